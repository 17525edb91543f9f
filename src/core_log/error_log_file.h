#pragma once

#include "utils/Handle.h"

#include <windows.h>

namespace core_log {

// The error log file stops growing once it is longer than this.
inline constexpr DWORD ERR_LOG_MAX_SIZE = 10240;

// One flagged message's visit to the error log file: the path is worked out when the record
// is built, append opens the file and adds the message's bytes, and the owner closes the
// handle right after. Nothing is kept between messages, so the file can be moved, deleted
// or shared with other processes at any time.
struct err_log_file {
    err_log_file() noexcept;

    err_log_file(const err_log_file&) = delete;
    err_log_file& operator=(const err_log_file&) = delete;

    // Appends the message without terminator or separator, unless the file cannot be opened
    // or is over the cap. Leaves the file open in m_handle.
    void append(const char* message) noexcept;

    utils::CFileHandle m_handle;
    wchar_t m_path[MAX_PATH];
};

}  // namespace core_log
