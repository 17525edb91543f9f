#include "ring_filter_check.h"

#include "core_log/wire/log_ring_format.h"

#include <vector>

namespace log_viewer {

std::string filter_problem(const std::string& filter) {
    if (filter.size() >= core_log::LOG_RING_FILTER_SIZE) {
        return "the filter is " + std::to_string(filter.size()) +
               " bytes long; the ring's field holds " +
               std::to_string(core_log::LOG_RING_FILTER_SIZE - 1);
    }
    if (filter.empty()) {
        return "the filter is empty: it lets no line through";
    }
    std::vector<std::string> entries;
    std::size_t at = 0;
    for (std::size_t semicolon = filter.find(';'); semicolon != std::string::npos;
         semicolon = filter.find(';', at)) {
        entries.push_back(filter.substr(at, semicolon - at));
        at = semicolon + 1;
    }
    // One ';' at the very end closes the list and spoils nothing.
    if (at < filter.size() || entries.empty()) {
        entries.push_back(filter.substr(at));
    }
    bool any_entry = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& entry = entries[i];
        const std::string named = "filter entry '" + entry + "' can never match: ";
        if (entry.empty()) {
            // What can never match is the entry after it, whose module part the writers read
            // back across the ';'; at the end there is none to spoil.
            if (i + 1 == entries.size()) {
                continue;
            }
            return "filter entry '" + entries[i + 1] + "' can never match: it follows " +
                   (i == 0 ? std::string("a leading ';'") : std::string("an empty entry (';;')"));
        }
        const std::size_t underscore = entry.find('_');
        if (underscore == std::string::npos) {
            return named + "it has no '_' between a module part and a file part";
        }
        if (underscore == 0) {
            return named + "its module part (before the '_') is empty";
        }
        if (underscore + 1 == entry.size()) {
            return named + "its file part (after the '_') is empty";
        }
        any_entry = true;
    }
    if (!any_entry) {
        return "the filter has no entry, only ';'";
    }
    return {};
}

}  // namespace log_viewer
