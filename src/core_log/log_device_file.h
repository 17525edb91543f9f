#pragma once

#include "base_log_device.h"

#include <cstdint>
#include <cstdio>

namespace core_log {

// Appends each line (its length bytes) to a C stream, followed by "\r\n", and flushes at
// once so that a line survives a crash of the host. The device owns the stream it is given.
class log_device_file final : public base_log_device {
public:
    explicit log_device_file(std::FILE* stream) noexcept : m_stream(stream) {}
    ~log_device_file() override;

    log_device_file(const log_device_file&) = delete;
    log_device_file& operator=(const log_device_file&) = delete;

    void write(const log_line_record& record) noexcept override;

private:
    std::FILE* m_stream;
};

}  // namespace core_log
