// The price of a log line on each route, beside what the platform charges for the same
// traffic, and the record cipher's throughput.
//
//   ring:   log_shared_ring::write (open, map, filter, claim, encrypt, unmap, close) against a
//           bare open, map, touch, unmap and close of the same section;
//   window: log_device_logview::write to a "LogView_ardentia" window of another process
//           against a bare SendMessageTimeoutW of the same bytes to the same window.
//
// The window lives in a child: this program started again with --window-host.
#include "bench_report.h"
#include "core_log/wire/log_ring_format.h"
#include "core_log/wire/record_cipher.h"
#include "log_device_logview.h"
#include "log_module_table.h"
#include "log_shared_ring.h"
#include "log_viewer/log_ring_reader.h"
#include "utils/Handle.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int ROUNDS = 8;
constexpr long RING_LINES = 10000;
constexpr long WINDOW_LINES = 20000;
// The viewer's default: a write that wraps sets the viewer's event, once in about 680 lines.
const std::uint32_t RING_CAPACITY = log_viewer::ring_settings{}.capacity;
constexpr DWORD WINDOW_HOST_WAIT_MS = 30000;
// A window host whose parent vanished gives up on its own after this.
constexpr UINT WINDOW_HOST_LIFETIME_MS = 300000;
constexpr UINT_PTR LIFETIME_TIMER = 1;

// A line as the fail level writes it, zero-padded to the record size the ring expects.
constexpr char LINE[] =
    "(1234) 12:34:56.789 DnsGate_FailLevel: GetFailLevel:: Deta=45000, DetaSpeed=7, Faillevel=3";
constexpr std::uint32_t LINE_LENGTH = sizeof LINE - 1;
alignas(16) char g_paddedLine[(LINE_LENGTH + 16) / 16 * 16] = {};

// --- the cipher ------------------------------------------------------------------------------

double CipherMegabytesPerSecond(std::int32_t recordSize) {
    std::vector<std::uint8_t> input(recordSize, 0x5a);
    std::vector<std::uint8_t> output(recordSize);
    const long iterations = 8 * 1024 * 1024 / recordSize;
    const double nanos = bench::MedianNanosPerIteration(ROUNDS, iterations, [&](long n) {
        for (long i = 0; i < n; ++i) {
            core_log::encrypt_record(input.data(), output.data(), recordSize);
            // Feeds the result back, so the compiler cannot drop the calls.
            input[i % recordSize] ^= output[0];
        }
    });
    return recordSize / nanos * 1e3;
}

// --- the ring --------------------------------------------------------------------------------

// What every ring write pays the platform before it can do anything of its own.
void BareSectionCycle() {
    utils::CHandle mapping(
        ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, core_log::LOG_RING_SECTION_NAME));
    utils::CMappedView view(
        ::MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    volatile std::uint32_t sink = *static_cast<volatile std::uint32_t*>(view.get());
    (void)sink;
}

// The same, plus what a write asks of the platform besides: the size of the view, and the
// first store into a page of the data area, which a fresh view brings in with a fault.
void PlatformPartOfAWrite(std::uint32_t& at) {
    utils::CHandle mapping(
        ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, core_log::LOG_RING_SECTION_NAME));
    utils::CMappedView view(
        ::MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    MEMORY_BASIC_INFORMATION region{};
    ::VirtualQuery(view.get(), &region, sizeof region);
    auto* bytes = static_cast<volatile std::uint8_t*>(view.get());
    volatile std::uint32_t sink = bytes[0];
    (void)sink;
    // Walks the data area as the records do, and puts back what it found.
    volatile std::uint8_t* data = bytes + core_log::LOG_RING_HEADER_SIZE + at;
    *data = *data;
    at = (at + core_log::log_record_size(LINE_LENGTH)) % RING_CAPACITY;
}

void RingWrite(core_log::log_shared_ring& ring) {
    ring.write(core_log::find_module_name(core_log::LOG_MODULE_SELF), "FailLevel", g_paddedLine,
               LINE_LENGTH);
}

bool RingRows() {
    log_viewer::log_ring_reader reader;
    const log_viewer::ring_create_result created = reader.create(log_viewer::ring_settings{});
    if (created != log_viewer::ring_create_result::created) {
        std::fprintf(stderr, "log_bench: cannot create the ring: %s\n",
                     log_viewer::describe(created));
        return false;
    }
    // A write that was dropped (filter, pause, a failed open) would look fast: one line must
    // come back through the reader, and the runs below must move the write offset.
    core_log::log_shared_ring ring;
    RingWrite(ring);
    std::vector<std::string> lines;
    reader.drain(lines);
    if (lines.size() != 1 || lines[0] != LINE) {
        std::fprintf(stderr, "log_bench: the ring did not give back the line it was given\n");
        return false;
    }
    const LONG before = reader.header()->write_offset;
    double bare = 0, write = 0, platform = 0, pairedWrite = 0;
    bench::PairedMedianNanos(
        RING_LINES, BareSectionCycle, [&] { RingWrite(ring); }, &bare, &write);
    std::uint32_t at = 0;
    bench::PairedMedianNanos(
        RING_LINES / 2, [&] { PlatformPartOfAWrite(at); }, [&] { RingWrite(ring); }, &platform,
        &pairedWrite);
    if (reader.header()->write_offset == before) {
        std::fprintf(stderr, "log_bench: the ring took no line\n");
        return false;
    }
    bench::Row("log ring", "floor: open + map + touch + unmap + close", 1e9 / bare, "per s");
    bench::Row("log ring", "log_shared_ring::write", 1e9 / write, "lines/s");
    bench::Row("log ring", "write / floor", bare / write * 100.0, "%");
    bench::Row("log ring", "floor + view size + a store into the data area", 1e9 / platform,
               "per s");
    bench::Row("log ring", "write's own work beyond that (paired with it)",
               (pairedWrite - platform) / 1000.0, "us");
    return true;
}

// --- the window ------------------------------------------------------------------------------

LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COPYDATA: {
            // Reads the bytes, as a viewer would, so that the copy cannot be skipped.
            const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            volatile char sink = copy->cbData != 0 ? static_cast<const char*>(copy->lpData)[0] : 0;
            (void)sink;
            return TRUE;
        }
        case WM_TIMER:
        case WM_CLOSE:
            ::DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// The child: a window of the viewer's class, until told to close.
int WindowHost(const wchar_t* readyEventName) {
    utils::CHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, readyEventName));
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &HostWindowProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = core_log::LOG_VIEW_WINDOW_CLASS;
    if (!ready || ::RegisterClassA(&windowClass) == 0) {
        return 1;
    }
    HWND window = ::CreateWindowA(core_log::LOG_VIEW_WINDOW_CLASS, "log_bench", WS_OVERLAPPED, 0, 0,
                                  10, 10, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (window == nullptr) {
        return 1;
    }
    ::SetTimer(window, LIFETIME_TIMER, WINDOW_HOST_LIFETIME_MS, nullptr);
    ::SetEvent(ready.get());
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::DispatchMessageW(&message);
    }
    return 0;
}

class CWindowHost {
public:
    bool Start() {
        wchar_t eventName[64];
        std::swprintf(eventName, 64, L"log_bench_ready_%lu", ::GetCurrentProcessId());
        utils::CHandle ready(::CreateEventW(nullptr, TRUE, FALSE, eventName));
        wchar_t self[MAX_PATH];
        if (!ready || ::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) {
            return false;
        }
        wchar_t commandLine[MAX_PATH + 96];
        std::swprintf(commandLine, MAX_PATH + 96, L"\"%ls\" --window-host %ls", self, eventName);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process)) {
            return false;
        }
        m_process.reset(process.hProcess);
        utils::CHandle thread(process.hThread);
        const HANDLE waits[] = {ready.get(), m_process.get()};
        return ::WaitForMultipleObjects(2, waits, FALSE, WINDOW_HOST_WAIT_MS) == WAIT_OBJECT_0;
    }

    ~CWindowHost() {
        if (!m_process) {
            return;
        }
        HWND window = ::FindWindowA(core_log::LOG_VIEW_WINDOW_CLASS, nullptr);
        if (window != nullptr) {
            ::PostMessageW(window, WM_CLOSE, 0, 0);
        }
        if (::WaitForSingleObject(m_process.get(), WINDOW_HOST_WAIT_MS) != WAIT_OBJECT_0) {
            ::TerminateProcess(m_process.get(), 1);
        }
    }

private:
    utils::CHandle m_process;
};

bool WindowRows() {
    CWindowHost host;
    if (!host.Start()) {
        std::fprintf(stderr, "log_bench: the window host did not come up\n");
        return false;
    }
    core_log::log_device_logview device;
    device.find_window();
    HWND window = device.window();
    if (window == nullptr) {
        std::fprintf(stderr, "log_bench: the device found no viewer window\n");
        return false;
    }
    auto bare = [window] {
        COPYDATASTRUCT copy{0, LINE_LENGTH, const_cast<char*>(g_paddedLine)};
        DWORD_PTR result = 0;
        ::SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_BLOCK,
                              core_log::LOG_VIEW_SEND_TIMEOUT_MS, &result);
    };
    auto write = [&device] { device.write({"DnsGate", "FailLevel", g_paddedLine, LINE_LENGTH}); };
    double bareNanos = 0, writeNanos = 0;
    bench::PairedMedianNanos(WINDOW_LINES, bare, write, &bareNanos, &writeNanos);
    const double bareRate = 1e9 / bareNanos;
    const double writeRate = 1e9 / writeNanos;
    bench::Row("log window", "floor: SendMessageTimeoutW(WM_COPYDATA) to another process", bareRate,
               "per s");
    bench::Row("log window", "log_device_logview::write", writeRate, "lines/s");
    bench::Row("log window", "write / floor", writeRate / bareRate * 100.0, "%");
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"--window-host") == 0) {
        return WindowHost(argv[2]);
    }
    std::memcpy(g_paddedLine, LINE, LINE_LENGTH);

    bench::Row("record cipher", "encrypt_record, 64-byte records", CipherMegabytesPerSecond(64),
               "MB/s");
    bench::Row("record cipher", "encrypt_record, 1 KiB records", CipherMegabytesPerSecond(1024),
               "MB/s");
    bool ok = RingRows();
    ok = WindowRows() && ok;
    return ok ? 0 : 1;
}
