#include "core_log/error_log_file.h"

#include <shlwapi.h>

#include <cstring>
#include <cwchar>

namespace core_log {
namespace {

constexpr wchar_t ERR_LOG_FOLDER[] = L"%APPDATA%\\Veltrano\\Ardentia\\";
constexpr wchar_t ERR_LOG_FILE_NAME[] = L"ErrLogFile.log";
constexpr wchar_t ERR_LOG_FALLBACK_PATH[] = L"C:\\ErrLogFile.log";

// Copies as much of source as fits after the text already in target, always terminated.
void append_cut(wchar_t (&target)[MAX_PATH], const wchar_t* source) noexcept {
    std::size_t used = std::wcslen(target);
    while (used + 1 < MAX_PATH && *source != L'\0') {
        target[used++] = *source++;
    }
    target[used] = L'\0';
}

}  // namespace

err_log_file::err_log_file() noexcept : m_path{} {
    wchar_t folder[MAX_PATH] = {};
    // One character short of the buffer, so the last one stays zero whatever comes back.
    DWORD count = ::ExpandEnvironmentStringsW(ERR_LOG_FOLDER, folder, MAX_PATH - 1);
    if (count != 0 && count <= MAX_PATH - 1 && ::PathFileExistsW(folder)) {
        append_cut(m_path, folder);
        append_cut(m_path, ERR_LOG_FILE_NAME);
    } else {
        append_cut(m_path, ERR_LOG_FALLBACK_PATH);
    }
}

void err_log_file::append(const char* message) noexcept {
    if (!m_handle) {
        m_handle.reset(::CreateFileW(m_path, GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_ARCHIVE, nullptr));
        if (!m_handle) {
            return;
        }
    }
    DWORD size = ::GetFileSize(m_handle.get(), nullptr);
    if (size == INVALID_FILE_SIZE || size > ERR_LOG_MAX_SIZE) {
        return;
    }
    ::SetFilePointer(m_handle.get(), 0, nullptr, FILE_END);
    DWORD written = 0;
    ::WriteFile(m_handle.get(), message, static_cast<DWORD>(std::strlen(message)), &written,
                nullptr);
}

}  // namespace core_log
