#pragma once

#include "utils/Handle.h"

#include <windows.h>

#include <cstdint>

namespace core_log {

// The error log file stops growing once it is longer than this.
inline constexpr std::uint64_t ERR_LOG_MAX_SIZE = 10240;

// One flagged message's visit to the error log file: the path is worked out when the object
// is built, append opens the file and adds the message's bytes, and the object closes the
// file when it goes. Nothing is kept between messages, so the file can be moved, deleted or
// shared with other processes at any time.
class err_log_file {
public:
    err_log_file() noexcept;
    ~err_log_file() = default;

    err_log_file(const err_log_file&) = delete;
    err_log_file& operator=(const err_log_file&) = delete;

    // Appends the message without terminator or separator, unless the file cannot be opened,
    // is over the cap, or (at the fallback path) is a link to somewhere else.
    void append(const char* message) noexcept;

    const wchar_t* path() const noexcept { return m_path; }
    bool is_open() const noexcept { return static_cast<bool>(m_handle); }

private:
    utils::CFileHandle m_handle;
    wchar_t m_path[MAX_PATH];
    // The fallback lies in a folder that anyone may have prepared, a privileged process's
    // messages included: there a link would send them into any file.
    bool m_at_fallback;
};

// True for a path that names its drive ("C:\...") or a UNC share ("\\server\..."): only
// such a folder is the user's own, whatever the current folder is.
bool is_absolute_err_log_path(const wchar_t* path) noexcept;

// Whether a file opened at the fallback path (without following a reparse point) may be
// written: not a reparse point, and not a name of a file that has others.
bool is_plain_err_log_target(const BY_HANDLE_FILE_INFORMATION& info) noexcept;

}  // namespace core_log
