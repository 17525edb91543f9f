#include "log_viewer/ring_filter_check.h"

#include "core_log/wire/log_filter_grammar.h"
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
    // The entries as the user wrote them, each with where it starts, for naming; whether
    // each can match is what the writers' reading of the grammar makes of it.
    using core_log::LOG_FILTER_ENTRY_END;
    std::vector<std::string> entries;
    std::vector<std::size_t> starts;
    std::size_t at = 0;
    for (std::size_t end = filter.find(LOG_FILTER_ENTRY_END); end != std::string::npos;
         end = filter.find(LOG_FILTER_ENTRY_END, at)) {
        entries.push_back(filter.substr(at, end - at));
        starts.push_back(at);
        at = end + 1;
    }
    // One ';' at the very end closes the list and spoils nothing.
    if (at < filter.size() || entries.empty()) {
        entries.push_back(filter.substr(at));
        starts.push_back(at);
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
        std::size_t read_at = starts[i];
        core_log::log_filter_entry read;
        if (!core_log::next_log_filter_entry(filter, &read_at, &read) ||
            read.module_part.size() >= entry.size()) {
            return named + "it has no '_' between a module part and a file part";
        }
        if (read.module_part.empty()) {
            return named + "its module part (before the '_') is empty";
        }
        if (read.file_part.empty()) {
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
