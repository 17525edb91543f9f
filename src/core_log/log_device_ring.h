#pragma once

#include "base_log_device.h"
#include "log_shared_ring.h"

namespace core_log {

// The ring route as a device: each line goes into the viewer's shared-memory ring through
// log_shared_ring, which opens, writes and closes the section within the one call. Not for
// two threads at once: the manager's lock serialises its writes and polls.
class log_device_ring final : public base_log_device {
public:
    log_device_ring() noexcept = default;
    ~log_device_ring() override = default;

    log_device_ring(const log_device_ring&) = delete;
    log_device_ring& operator=(const log_device_ring&) = delete;

    void write(const log_line_record& record) noexcept override {
        m_ring.write(record.module_name, record.file_name, record.line, record.length);
    }

    // True when the viewer's ring exists and is not paused.
    bool is_accepting() noexcept { return m_ring.is_accepting(); }
    // Lets go of a section and view that a writer killed inside the ring left open.
    void close() noexcept { m_ring.close(); }

private:
    log_shared_ring m_ring;
};

}  // namespace core_log
