#pragma once

#include <cstdint>

namespace core_log {

// One composed line as a device receives it: views into the log call's own buffers, valid
// for the write only. The module name is looked up once per line, by the composer, for
// every device that needs it (the ring's filter tests it with the file name).
struct log_line_record {
    // The writer's module, from the module table; never null.
    const char* module_name;
    // The source file's base name; never null, may be empty.
    const char* file_name;
    // length bytes of text, no terminator implied. The bytes after them up to length
    // rounded up to a multiple of 16 are readable and zero: the ring encrypts whole blocks.
    const char* line;
    std::uint32_t length;
};

// Where a composed line goes. A device reports nothing: a line it cannot deliver is dropped.
class base_log_device {
public:
    virtual ~base_log_device() = default;
    virtual void write(const log_line_record& record) noexcept = 0;

protected:
    base_log_device() = default;
    base_log_device(const base_log_device&) = default;
    base_log_device& operator=(const base_log_device&) = default;
};

}  // namespace core_log
