// A writer process for the cross-process ring tests. Modes:
//   write <writer> <count> <start event>            numbered lines through log_shared_ring
//   claim <writer> <count> <start event> <out file> raw claims, each start and size saved
//   log <writer> <count> <start event>              the log call itself, as a host makes it
// Both wait for the parent's start event so that the writers run at the same time. Claim
// mode also keeps pace with the other writers on the parent's "<start event>-progress"
// board, one LONG per writer holding how many claims it has made.
#include "core_log/log_api.h"
#include "core_log/wire/log_ring_format.h"
#include "log_module_table.h"
#include "log_ring_claim.h"
#include "log_shared_ring.h"
#include "ring_test_lines.h"
#include "utils/Handle.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr DWORD START_WAIT_MS = 20000;
constexpr int WRITERS = 2;
// How many claims a writer may run ahead of the slowest one. Small enough that the claims
// of the two writers interleave all through the run; large enough that both claim freely,
// and so contend, while they both have a processor.
constexpr int PACE_WINDOW = 8;
constexpr DWORD PACE_WAIT_MS = 20000;

// Says it is ready on "<start event>-ready-<writer>", then waits for the start.
int wait_for_start(const wchar_t* event_name, const wchar_t* writer) {
    utils::CHandle start(::OpenEventW(SYNCHRONIZE, FALSE, event_name));
    const std::wstring ready_name = std::wstring(event_name) + L"-ready-" + writer;
    utils::CHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_name.c_str()));
    if (!start || !ready) {
        return 3;
    }
    ::SetEvent(ready.get());
    return ::WaitForSingleObject(start.get(), START_WAIT_MS) == WAIT_OBJECT_0 ? 0 : 4;
}

int write_lines(int writer, int count) {
    core_log::log_shared_ring ring;
    const DWORD pid = ::GetCurrentProcessId();
    for (int n = 0; n < count; ++n) {
        const std::string line = ring_test::numbered_line(pid, writer, n);
        // The writer reads the line's bytes up to the next 16-byte boundary, zeros included.
        std::vector<char> buffer(core_log::log_record_size(static_cast<std::uint32_t>(line.size())),
                                 0);
        line.copy(buffer.data(), line.size());
        ring.write(core_log::find_module_name(core_log::LOG_MODULE_SELF),
                   ring_test::CHILD_FILE_NAME, buffer.data(),
                   static_cast<std::uint32_t>(line.size()));
    }
    return 0;
}

// The host's own path: the enable check, then the call, made whatever the check said so
// that both the poll and the write meet whatever section the viewer left.
int log_lines(int writer, int count) {
    static constexpr core_log::log_source_path SOURCE{"C:\\src\\RingChild.cpp"};
    for (int n = 0; n < count; ++n) {
        core_log::is_log_enabled();
        core_log::write_log(SOURCE.text, core_log::LOG_MODULE_SELF, "writer %d line %d", writer, n);
    }
    return 0;
}

// Waits until every other writer has made at least `claims` claims. False after
// PACE_WAIT_MS: a writer that died would otherwise hold this one for ever.
bool wait_for_pace(volatile LONG* progress, int writer, int claims) {
    const DWORD begun = ::GetTickCount();
    for (int other = 0; other < WRITERS; ++other) {
        if (other == writer) {
            continue;
        }
        while (::InterlockedCompareExchange(&progress[other], 0, 0) < claims) {
            if (::GetTickCount() - begun > PACE_WAIT_MS) {
                return false;
            }
            // Under load the other writer may be waiting for a processor; give it this one.
            ::Sleep(0);
        }
    }
    return true;
}

int claim_space(int writer, int count, const wchar_t* start_name, const wchar_t* out_path) {
    if (writer < 0 || writer >= WRITERS) {
        return 2;
    }
    const std::wstring board_name = std::wstring(start_name) + L"-progress";
    utils::CHandle board(
        ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, board_name.c_str()));
    if (!board) {
        return 9;
    }
    utils::CMappedView board_view(
        ::MapViewOfFile(board.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (!board_view) {
        return 10;
    }
    auto* progress = static_cast<volatile LONG*>(board_view.get());

    utils::CHandle mapping(
        ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, core_log::LOG_RING_SECTION_NAME));
    if (!mapping) {
        return 5;
    }
    utils::CMappedView view(
        ::MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (!view) {
        return 6;
    }
    auto* header = static_cast<core_log::log_ring_header*>(view.get());
    const std::uint32_t capacity = header->capacity;
    std::vector<std::uint32_t> claims;
    claims.reserve(static_cast<std::size_t>(count) * 2);
    for (int n = 0; n < count; ++n) {
        if (n >= PACE_WINDOW && !wait_for_pace(progress, writer, n - PACE_WINDOW)) {
            return 11;
        }
        const std::uint32_t size = 16u * static_cast<std::uint32_t>(1 + n % 4);
        std::uint32_t start = 0;
        if (!core_log::reserve_ring_space(&header->write_offset, size, capacity, &start)) {
            return 12;
        }
        claims.push_back(start);
        claims.push_back(size);
        ::InterlockedExchange(&progress[writer], n + 1);
        // A little work between claims, as a real writer has, so that the two writers'
        // claims spread over the same stretch of time instead of one finishing first.
        for (int spin = 0; spin < 500; ++spin) {
            asm volatile("" ::: "memory");
        }
    }
    FILE* out = ::_wfopen(out_path, L"w");
    if (out == nullptr) {
        return 7;
    }
    for (std::size_t i = 0; i < claims.size(); i += 2) {
        std::fprintf(out, "%lu %lu\n", static_cast<unsigned long>(claims[i]),
                     static_cast<unsigned long>(claims[i + 1]));
    }
    return std::fclose(out) == 0 ? 0 : 8;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 5) {
        return 2;
    }
    const int writer = static_cast<int>(std::wcstol(argv[2], nullptr, 10));
    const int count = static_cast<int>(std::wcstol(argv[3], nullptr, 10));
    if (const int started = wait_for_start(argv[4], argv[2]); started != 0) {
        return started;
    }
    if (std::wcscmp(argv[1], L"write") == 0) {
        return write_lines(writer, count);
    }
    if (std::wcscmp(argv[1], L"log") == 0) {
        return log_lines(writer, count);
    }
    if (std::wcscmp(argv[1], L"claim") == 0 && argc >= 6) {
        return claim_space(writer, count, argv[4], argv[5]);
    }
    return 2;
}
