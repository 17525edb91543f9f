#pragma once

#include <cstdint>

// The log call's own steps, against a given manager, for the log call and for the tests
// that build managers of their own.
namespace core_log {

class log_device_manager;

// The log call's steps after formatting, against a given manager: the error log file when
// the flags ask for it, then the manager's device. write_log hands the process's manager.
void route_log_message(log_device_manager& manager, std::uint32_t flags, const char* source_path,
                       const char* message) noexcept;
// is_log_enabled against a given manager: false once it has been destroyed.
bool is_log_enabled_on(log_device_manager& manager) noexcept;

}  // namespace core_log
