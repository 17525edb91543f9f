#pragma once

#include "utils/Handle.h"
#include "utils/SehFilter.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace core_log {

struct log_ring_header;

// The writer's side of the viewer's shared-memory ring. Nothing stays open between calls:
// each operation opens the viewer's section, maps it, works on it, and releases both.
// Not for two threads at once: the log device manager's lock serialises every call of its
// ring device.
class log_shared_ring {
public:
    log_shared_ring() noexcept = default;
    ~log_shared_ring() { close(); }

    log_shared_ring(const log_shared_ring&) = delete;
    log_shared_ring& operator=(const log_shared_ring&) = delete;

    // 1 when the section is open and mapped, else 0 with nothing held.
    int open() noexcept;
    void close() noexcept;
    // True when the section exists and its pause word is 0.
    bool is_accepting() noexcept;
    // Stores one composed line as an encrypted record when the viewer's filter passes its
    // module and file names. text must be readable, and zero after the line, up to length
    // rounded up to a multiple of 16.
    void write(const char* module_name, const char* file_name, const char* text,
               std::uint32_t length) noexcept;

    // Sets the viewer's wrap event if it exists.
    static void wake_reader() noexcept;

private:
    // The body of write, run under the guard against faults of the view.
    void write_mapped(const char* module_name, const char* file_name, const char* text,
                      std::uint32_t length) noexcept;

    utils::CHandle m_mapping;
    utils::CMappedView m_view;
    log_ring_header* m_header = nullptr;
    // The view's committed bytes from its start, as the system reports them: the bound of
    // every write, whatever the header claims, and the range in which a fault is the
    // section's and not ours.
    utils::CMemoryRange m_view_range{nullptr, 0};
};

}  // namespace core_log
