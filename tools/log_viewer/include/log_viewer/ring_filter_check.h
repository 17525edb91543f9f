#pragma once

// Before the viewer puts a filter into the ring's header: writers test every line against it
// by the ring filter's grammar (core_log/wire/log_filter_grammar.h), in which some entries can
// never match (an empty filter, an entry without '_', an empty part, and the entry after an empty
// one or after a leading ';'). Such a filter would show nothing and say nothing, so the viewer
// refuses it and names the entry.

#include <string>

namespace log_viewer {

// Empty when every entry can match some line and the filter fits the header's field; else
// one line that names the first entry that cannot, or the length.
std::string filter_problem(const std::string& filter);

}  // namespace log_viewer
