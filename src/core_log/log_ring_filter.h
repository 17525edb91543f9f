#pragma once

#include "core_log/wire/log_ring_format.h"

namespace core_log {

// The viewer's filter test, by the ring filter's grammar (core_log/wire/log_filter_grammar.h):
// true when an entry lets both names through. All three strings are zero-terminated.
bool match_log_filter(const char* filter, const char* module_name, const char* file_name) noexcept;

// The viewer may rewrite its filter while a writer tests it, and need not terminate it: the
// test runs on a private copy that ends at the field's first zero or at the header's end.
void copy_log_filter(const log_ring_header& header,
                     char (&filter)[LOG_RING_FILTER_SIZE + 1]) noexcept;

}  // namespace core_log
