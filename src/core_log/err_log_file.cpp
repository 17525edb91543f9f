#include "err_log_file.h"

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

bool is_drive_letter(wchar_t c) noexcept {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

}  // namespace

bool is_absolute_err_log_path(const wchar_t* path) noexcept {
    if (is_drive_letter(path[0]) && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) {
        return true;
    }
    return path[0] == L'\\' && path[1] == L'\\';
}

bool is_plain_err_log_target(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && info.nNumberOfLinks <= 1;
}

err_log_file::err_log_file() noexcept : m_path{}, m_at_fallback(false) {
    wchar_t folder[MAX_PATH] = {};
    // One character short of the buffer, so the last one stays zero whatever comes back.
    // Without APPDATA the text comes back unexpanded, a path relative to the current
    // folder; any other relative result would be as much a stranger's folder. Whether the
    // folder exists is asked of kernel32: shlwapi, and what it loads, stay out of the host.
    DWORD count = ::ExpandEnvironmentStringsW(ERR_LOG_FOLDER, folder, MAX_PATH - 1);
    if (count != 0 && count <= MAX_PATH - 1 && is_absolute_err_log_path(folder) &&
        ::GetFileAttributesW(folder) != INVALID_FILE_ATTRIBUTES) {
        append_cut(m_path, folder);
        append_cut(m_path, ERR_LOG_FILE_NAME);
    } else {
        append_cut(m_path, ERR_LOG_FALLBACK_PATH);
        m_at_fallback = true;
    }
}

void err_log_file::append(const char* message) noexcept {
    if (!m_handle) {
        const DWORD flags =
            FILE_ATTRIBUTE_ARCHIVE | (m_at_fallback ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
        m_handle.reset(::CreateFileW(m_path, GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                     flags, nullptr));
        if (!m_handle) {
            return;
        }
    }
    if (m_at_fallback) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(m_handle.get(), &info) ||
            !is_plain_err_log_target(info)) {
            return;
        }
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(m_handle.get(), &size) ||
        static_cast<std::uint64_t>(size.QuadPart) > ERR_LOG_MAX_SIZE) {
        return;
    }
    ::SetFilePointer(m_handle.get(), 0, nullptr, FILE_END);
    DWORD written = 0;
    ::WriteFile(m_handle.get(), message, static_cast<DWORD>(std::strlen(message)), &written,
                nullptr);
}

}  // namespace core_log
