#pragma once

#include "core_log/log_api.h"

#include <cstddef>
#include <cstdint>

namespace core_log {

// The longest name the table may hold; the line buffer is sized by it.
constexpr std::size_t LOG_MODULE_NAME_MAX = 17;

// The module's name for a log line and for the ring's filter; "Unknown" for an id that the
// table lacks (all 32 bits are compared). Never null, never empty, at most 17 characters.
const char* find_module_name(std::uint32_t module_id) noexcept;

}  // namespace core_log
