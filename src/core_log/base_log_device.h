#pragma once

#include <cstdint>

namespace core_log {

// Where a composed line goes. A device takes the bytes as they stand (pointer and length,
// no terminator implied) and reports nothing: a line it cannot deliver is dropped.
class base_log_device {
public:
    virtual ~base_log_device() = default;
    virtual void write(const char* data, std::uint32_t length) noexcept = 0;

protected:
    base_log_device() = default;
    base_log_device(const base_log_device&) = default;
    base_log_device& operator=(const base_log_device&) = default;
};

}  // namespace core_log
