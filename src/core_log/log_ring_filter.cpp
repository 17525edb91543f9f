#include "log_ring_filter.h"

#include "core_log/wire/log_filter_grammar.h"

#include <cstddef>
#include <string_view>

namespace core_log {
namespace {

std::string_view view_or_empty(const char* text) noexcept {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace

// The filter here is the writer's terminated copy, so a scan for its zero is safe on it; only
// the copy out of the shared header must be bounded.
bool match_log_filter(const char* filter, const char* module_name, const char* file_name) noexcept {
    if (filter == nullptr) {
        return false;
    }
    const std::string_view text(filter);
    const std::string_view module = view_or_empty(module_name);
    const std::string_view file = view_or_empty(file_name);
    std::size_t at = 0;
    log_filter_entry entry;
    while (next_log_filter_entry(text, &at, &entry)) {
        if (log_filter_part_matches(entry.module_part, module) &&
            log_filter_part_matches(entry.file_part, file)) {
            return true;
        }
    }
    return false;
}

void copy_log_filter(const log_ring_header& header,
                     char (&filter)[LOG_RING_FILTER_SIZE + 1]) noexcept {
    // A scan bounded by the field, not strlen: the header is another process's memory and
    // its field may hold no zero at all.
    std::uint32_t i = 0;
    for (; i < LOG_RING_FILTER_SIZE; ++i) {
        const char c = header.filter[i];
        if (c == '\0') {
            break;
        }
        filter[i] = c;
    }
    filter[i] = '\0';
}

}  // namespace core_log
