#pragma once

// dnsgate-stat's outputs: the list and one process in full as text, and the three formats for
// programs (one JSON object per line, CSV with one header line, and the text exposition
// format of metrics scrapers).

#include "live_stat/state_reader.h"
#include "options/tool_options.h"

#include <string>
#include <vector>

namespace live_stat {

using tool_options::output_format;

// UTF-8 of a wide string.
std::string utf8(const std::wstring& text);

// One line per process under a header line; a line that says so when there is none.
std::string format_list_text(const std::vector<process_state>& states);
// Everything about one process.
std::string format_process_text(const process_state& state);
// One JSON object and its newline.
std::string format_jsonl(const process_state& state);
// The CSV header line and one process's line: the same keys as jsonl's, in its order, without
// the nested entries.
std::string csv_header();
std::string format_csv(const process_state& state);
// Every process, each metric's # HELP and # TYPE once.
std::string format_prometheus(const std::vector<process_state>& states);

// The whole output for the processes in the format; `full` shows one process in full.
std::string format_states(const std::vector<process_state>& states, output_format format,
                          bool full);

}  // namespace live_stat
