#pragma once

// Glue shared by the log call's test programs: temporary folders, the registry switch of the
// window route, and child processes (a viewer window of our own, and exit-time checks).

#include "core_log/log_view_window.h"
#include "support/ProgramFolder.h"
#include "support/StartProcess.h"
#include "support/UniqueName.h"
#include "utils/Handle.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace log_test {

// The helper program's modes.
inline constexpr char CHILD_PROGRAM[] = "log_test_child.exe";
inline constexpr char CHILD_MODE_WINDOW[] = "window";
inline constexpr char CHILD_MODE_HUNG_WINDOW[] = "hung-window";
inline constexpr char CHILD_MODE_AFTER_EXIT[] = "after-exit";
// Exit codes of the after-exit mode.
inline constexpr DWORD AFTER_EXIT_PASSED = 0;
inline constexpr DWORD AFTER_EXIT_NOT_ENABLED = 2;
inline constexpr DWORD AFTER_EXIT_STILL_ENABLED = 3;
inline constexpr DWORD AFTER_EXIT_DESTROYED_AT_EXIT = 4;

// Every wait on a child is bounded by this.
inline constexpr DWORD CHILD_WAIT_MS = 20000;

inline std::wstring Widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

inline bool FileExists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The whole file, or an empty string when it cannot be read.
inline std::string ReadWholeFile(const std::wstring& path) {
    utils::CFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    std::string bytes;
    if (!file) {
        return bytes;
    }
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(file.get(), chunk, sizeof(chunk), &got, nullptr) && got != 0) {
        bytes.append(chunk, got);
    }
    return bytes;
}

inline bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
    utils::CFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                          CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    return file &&
           ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       nullptr) &&
           written == bytes.size();
}

// The registry switch of the window route, in the 32-bit view that the code under test reads
// whatever its own architecture. The switch may be the user's own setting: an object of
// this class notes what the key and value held when it was made, lets the test change them,
// and puts back exactly that when it goes, so it deletes only what it created.
class CLogViewSwitch {
public:
    static constexpr wchar_t PARENT_KEY[] = L"SOFTWARE\\Veltrano";
    static constexpr wchar_t KEY[] = L"SOFTWARE\\Veltrano\\Ardentia";
    static constexpr wchar_t VALUE[] = L"EnableLogToView";
    // The 32-bit view unless a test asks for the 64-bit one.
    explicit CLogViewSwitch(REGSAM view = KEY_WOW64_32KEY) : VIEW(view) {
        m_had_parent = Exists(PARENT_KEY);
        m_had_key = Exists(KEY);
        utils::CRegKey key;
        if (m_had_key && ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, KEY, 0, KEY_QUERY_VALUE | VIEW,
                                         key.put()) == ERROR_SUCCESS) {
            DWORD size = 0;
            if (::RegQueryValueExW(key.get(), VALUE, nullptr, &m_type, nullptr, &size) ==
                ERROR_SUCCESS) {
                m_bytes.resize(size);
                m_had_value = ::RegQueryValueExW(key.get(), VALUE, nullptr, &m_type, m_bytes.data(),
                                                 &size) == ERROR_SUCCESS;
                m_bytes.resize(size);
            }
        }
    }
    ~CLogViewSwitch() { Restore(); }

    CLogViewSwitch(const CLogViewSwitch&) = delete;
    CLogViewSwitch& operator=(const CLogViewSwitch&) = delete;

    bool Set(DWORD type, const void* data, DWORD size) {
        utils::CRegKey key;
        if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, KEY, 0, nullptr, 0, KEY_SET_VALUE | VIEW, nullptr,
                              key.put(), nullptr) != ERROR_SUCCESS) {
            return false;
        }
        return ::RegSetValueExW(key.get(), VALUE, 0, type, static_cast<const BYTE*>(data), size) ==
               ERROR_SUCCESS;
    }
    bool CreateKeyOnly() {
        utils::CRegKey key;
        return ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, KEY, 0, nullptr, 0, KEY_SET_VALUE | VIEW,
                                 nullptr, key.put(), nullptr) == ERROR_SUCCESS;
    }
    bool SetDword(DWORD value) { return Set(REG_DWORD, &value, sizeof(value)); }

    // No value and, where nothing else lives in them, no keys: the switch as on a machine
    // that never had it. What stood there before comes back when this object goes.
    void Remove() {
        DeleteValue();
        DeleteIfEmpty(KEY);
        DeleteIfEmpty(PARENT_KEY);
    }

    bool KeyExists() const { return Exists(KEY); }

private:
    bool Exists(const wchar_t* path) const {
        utils::CRegKey key;
        return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | VIEW, key.put()) ==
               ERROR_SUCCESS;
    }

    // Other values or subkeys, the user's or other settings', keep the key.
    void DeleteIfEmpty(const wchar_t* path) const {
        utils::CRegKey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | VIEW, key.put()) !=
            ERROR_SUCCESS) {
            return;
        }
        DWORD subkeys = 0;
        DWORD values = 0;
        if (::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                               &values, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
            subkeys != 0 || values != 0) {
            return;
        }
        key.reset();
        ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path, VIEW, 0);
    }

    void DeleteValue() const {
        utils::CRegKey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, KEY, 0, KEY_SET_VALUE | VIEW, key.put()) ==
            ERROR_SUCCESS) {
            ::RegDeleteValueW(key.get(), VALUE);
        }
    }

    void Restore() {
        if (m_had_value) {
            Set(m_type, m_bytes.data(), static_cast<DWORD>(m_bytes.size()));
            return;
        }
        DeleteValue();
        if (m_had_key) {
            CreateKeyOnly();
            return;
        }
        DeleteIfEmpty(KEY);
        if (!m_had_parent) {
            DeleteIfEmpty(PARENT_KEY);
        }
    }

    const REGSAM VIEW;
    bool m_had_parent = false;
    bool m_had_key = false;
    bool m_had_value = false;
    DWORD m_type = REG_NONE;
    std::vector<BYTE> m_bytes;
};

// A run of the helper program.
class CChildProcess {
public:
    bool Start(const std::wstring& arguments) {
        return m_process.Start(L"\"" + test_support::ProgramFolder() + Widen(CHILD_PROGRAM) +
                               L"\" " + arguments);
    }

    // The exit code, or STILL_ACTIVE when the child did not end within the bound.
    DWORD Wait() { return m_process.WaitOrEnd(CHILD_WAIT_MS, 99); }

    HANDLE Handle() const { return m_process.Handle(); }

private:
    test_support::CChildProcess m_process;
};

// One WM_COPYDATA message as the helper's window received it.
struct CCopyData {
    std::uint32_t data_tag;
    std::string bytes;
};

// A viewer window in a second process. The helper appends every WM_COPYDATA it processes
// to a report file before it returns from the message, so once a synchronous send has come
// back the report already holds it.
class CViewWindowProcess {
public:
    ~CViewWindowProcess() { Stop(); }

    bool Start() {
        m_report = TempFolder() + test_support::UniqueName(L"dnsgate-logview") + L".bin";
        std::wstring ready_name = test_support::UniqueName(L"Local\\dnsgate-logview-ready");
        utils::CHandle ready(::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
        if (!ready ||
            !m_child.Start(Widen(CHILD_MODE_WINDOW) + L" \"" + m_report + L"\" " + ready_name)) {
            return false;
        }
        HANDLE waits[] = {ready.get(), m_child.Handle()};
        m_running = ::WaitForMultipleObjects(2, waits, FALSE, CHILD_WAIT_MS) == WAIT_OBJECT_0;
        return m_running;
    }

    void Stop() {
        if (!m_running) {
            return;
        }
        m_running = false;
        if (HWND window = ::FindWindowA(core_log::LOG_VIEW_WINDOW_CLASS, nullptr)) {
            ::PostMessageW(window, WM_CLOSE, 0, 0);
        }
        m_child.Wait();
        ::DeleteFileW(m_report.c_str());
    }

    std::vector<CCopyData> Received() const {
        std::string bytes = ReadWholeFile(m_report);
        std::vector<CCopyData> messages;
        std::size_t at = 0;
        while (at + 8 <= bytes.size()) {
            std::uint32_t tag = 0;
            std::uint32_t length = 0;
            std::memcpy(&tag, bytes.data() + at, 4);
            std::memcpy(&length, bytes.data() + at + 4, 4);
            at += 8;
            if (at + length > bytes.size()) {
                break;
            }
            messages.push_back({tag, bytes.substr(at, length)});
            at += length;
        }
        return messages;
    }

    static std::wstring TempFolder() {
        wchar_t path[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, path);
        return path;
    }

private:
    CChildProcess m_child;
    std::wstring m_report;
    bool m_running = false;
};

// A viewer window in a second process whose thread never processes a message, so a send to
// it blocks the sender for the whole time-out.
class CHungWindowProcess {
public:
    ~CHungWindowProcess() {
        if (m_child.Handle() != nullptr) {
            ::TerminateProcess(m_child.Handle(), 0);
            ::WaitForSingleObject(m_child.Handle(), CHILD_WAIT_MS);
        }
    }

    bool Start() {
        const std::wstring ready_name = test_support::UniqueName(L"Local\\dnsgate-hung-ready");
        const std::wstring sent_name = test_support::UniqueName(L"Local\\dnsgate-hung-sent");
        utils::CHandle ready(::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
        m_sent.reset(::CreateEventW(nullptr, TRUE, FALSE, sent_name.c_str()));
        if (!ready || !m_sent ||
            !m_child.Start(Widen(CHILD_MODE_HUNG_WINDOW) + L" " + ready_name + L" " + sent_name)) {
            return false;
        }
        HANDLE waits[] = {ready.get(), m_child.Handle()};
        return ::WaitForMultipleObjects(2, waits, FALSE, CHILD_WAIT_MS) == WAIT_OBJECT_0;
    }

    // True once a message sent to the window waits in its queue.
    bool WaitForSentMessage() {
        return ::WaitForSingleObject(m_sent.get(), CHILD_WAIT_MS) == WAIT_OBJECT_0;
    }

private:
    CChildProcess m_child;
    utils::CHandle m_sent;
};

}  // namespace log_test
