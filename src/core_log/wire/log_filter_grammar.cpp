#include "core_log/wire/log_filter_grammar.h"

namespace core_log {
namespace {

// ASCII letters only, whatever locale the C runtime is in.
char lower_ascii(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool next_log_filter_entry(std::string_view filter, std::size_t* at,
                           log_filter_entry* entry) noexcept {
    const std::size_t split = filter.find(LOG_FILTER_PART_SPLIT, *at);
    if (split == std::string_view::npos) {
        return false;
    }
    const std::size_t end = filter.find(LOG_FILTER_ENTRY_END, split + 1);
    const std::size_t file_end = end == std::string_view::npos ? filter.size() : end;
    entry->module_part = filter.substr(*at, split - *at);
    entry->file_part = filter.substr(split + 1, file_end - split - 1);
    *at = end == std::string_view::npos ? filter.size() : end + 1;
    return true;
}

bool log_filter_part_matches(std::string_view part, std::string_view name) noexcept {
    if (part.empty() || name.empty()) {
        return false;
    }
    if (part.size() == 1 && part[0] == LOG_FILTER_ANY) {
        return true;
    }
    if (part.size() != name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lower_ascii(part[i]) != lower_ascii(name[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace core_log
