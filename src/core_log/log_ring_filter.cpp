#include "core_log/log_ring_filter.h"

#include <cstddef>
#include <cstring>

namespace core_log {
namespace {

// ASCII letters only, whatever locale the C runtime is in.
bool equal_ignoring_ascii_case(const char* a, const char* b, std::size_t length) noexcept {
    for (std::size_t i = 0; i < length; ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool part_matches(const char* part, std::size_t part_length, const char* name,
                  std::size_t name_length) noexcept {
    if (part_length == 0 || name_length == 0) {
        return false;
    }
    if (part_length == 1 && part[0] == '*') {
        return true;
    }
    return part_length == name_length && equal_ignoring_ascii_case(part, name, name_length);
}

std::size_t length_or_zero(const char* text) noexcept {
    return text != nullptr ? std::strlen(text) : 0;
}

}  // namespace

// The filter here is the writer's terminated copy, so the C runtime's scans are safe on it;
// only the copy out of the shared header must be bounded.
bool match_log_filter(const char* filter, const char* module_name, const char* file_name) noexcept {
    if (filter == nullptr) {
        return false;
    }
    const std::size_t module_length = length_or_zero(module_name);
    const std::size_t file_length = length_or_zero(file_name);

    const char* p = filter;
    const char* u = std::strchr(p, '_');
    if (u == nullptr) {
        return false;
    }
    const char* s = std::strchr(u, ';');
    while (s != nullptr) {
        if (part_matches(p, static_cast<std::size_t>(u - p), module_name, module_length) &&
            part_matches(u + 1, static_cast<std::size_t>(s - u - 1), file_name, file_length)) {
            return true;
        }
        if (s[1] == '\0') {
            return false;
        }
        p = s + 1;
        u = std::strchr(p, '_');
        if (u == nullptr) {
            return false;
        }
        s = std::strchr(u, ';');
    }
    if (!part_matches(p, static_cast<std::size_t>(u - p), module_name, module_length)) {
        return false;
    }
    return part_matches(u + 1, std::strlen(u + 1), file_name, file_length);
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
