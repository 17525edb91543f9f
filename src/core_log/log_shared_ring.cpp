#include "log_shared_ring.h"

#include "core_log/wire/log_ring_format.h"
#include "core_log/wire/record_cipher.h"
#include "log_ring_claim.h"
#include "log_ring_filter.h"
#include "utils/LastErrorSaver.h"
#include "utils/SehGuard.h"

namespace core_log {

int log_shared_ring::open() noexcept {
    close();
    m_mapping.reset(
        ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, LOG_RING_SECTION_NAME));
    if (!m_mapping) {
        return 0;
    }
    m_view.reset(::MapViewOfFile(m_mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    // The first region of the view: pages of one state from its start. Only committed pages
    // can be touched; a section made with SEC_RESERVE has none until its maker commits them.
    MEMORY_BASIC_INFORMATION region{};
    if (!m_view || ::VirtualQuery(m_view.get(), &region, sizeof(region)) == 0 ||
        region.State != MEM_COMMIT || region.RegionSize < LOG_RING_HEADER_SIZE) {
        close();
        return 0;
    }
    m_header = static_cast<log_ring_header*>(m_view.get());
    m_view_range = {m_view.get(), region.RegionSize};
    return 1;
}

void log_shared_ring::close() noexcept {
    m_header = nullptr;
    m_view_range = {nullptr, 0};
    m_view.reset();
    m_mapping.reset();
}

bool log_shared_ring::is_accepting() noexcept {
    utils::CLastErrorSaver last_error;
    bool accepting = false;
    auto poll = [this, &accepting] {
        if (open() != 0) {
            accepting = m_header->paused == 0;
        }
    };
    DWORD code = 0;
    utils::Guarded(poll, utils::AcceptMappedViewFault, &m_view_range, &code);
    close();
    return accepting;
}

void log_shared_ring::write(const char* module_name, const char* file_name, const char* text,
                            std::uint32_t length) noexcept {
    utils::CLastErrorSaver last_error;
    auto body = [&] { write_mapped(module_name, file_name, text, length); };
    DWORD code = 0;
    // A page of the view that cannot be brought in, or that the section does not really
    // have (its file was cut short behind it), abandons the write where it stood; the view
    // and handle are let go below either way. The filter reads the view's range as open
    // leaves it, at the moment of the fault.
    utils::Guarded(body, utils::AcceptMappedViewFault, &m_view_range, &code);
    close();
}

void log_shared_ring::write_mapped(const char* module_name, const char* file_name, const char* text,
                                   std::uint32_t length) noexcept {
    if (open() == 0) {
        return;
    }
    log_ring_header& header = *m_header;
    if (header.paused != 0) {
        return;
    }
    char filter[LOG_RING_FILTER_SIZE + 1];
    copy_log_filter(header, filter);
    if (!match_log_filter(filter, module_name, file_name)) {
        return;
    }

    // Taken once: a viewer that changes it meanwhile cannot move this write's bounds. A
    // capacity that does not fit behind the header in the view is refused outright; the
    // test is done by subtraction so that a capacity near 2^32 cannot wrap it.
    const std::uint32_t capacity = header.capacity;
    if (capacity > m_view_range.size - LOG_RING_HEADER_SIZE) {
        return;
    }
    const std::uint32_t size = log_record_size(length);
    if (size == 0 || size > capacity) {
        return;
    }

    const log_ring_claim claim = claim_record_space(&header.write_offset, size, capacity);
    if (!claim.claimed) {
        return;
    }
    auto* data = reinterpret_cast<std::uint8_t*>(m_view.get()) + LOG_RING_HEADER_SIZE;
    encrypt_record(text, data + claim.start, static_cast<std::int32_t>(claim.size));
    // Only after the record's bytes: a woken reader reads them.
    if (claim.wrapped) {
        wake_reader();
    }
}

void log_shared_ring::wake_reader() noexcept {
    utils::CHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, LOG_RING_EVENT_NAME));
    if (event) {
        ::SetEvent(event.get());
    }
}

}  // namespace core_log
