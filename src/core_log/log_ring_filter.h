#pragma once

#include "core_log/wire/log_ring_format.h"

namespace core_log {

// The viewer's filter test: ';'-separated entries of module part '_' file part, each part
// either '*' or a name compared whole, ignoring ASCII case. A leading ';', an empty entry or
// one without '_' spoils the entry after it (its module part reaches back across the ';').
// All three strings are zero-terminated.
bool match_log_filter(const char* filter, const char* module_name, const char* file_name) noexcept;

// The viewer may rewrite its filter while a writer tests it, and need not terminate it: the
// test runs on a private copy that ends at the field's first zero or at the header's end.
void copy_log_filter(const log_ring_header& header,
                     char (&filter)[LOG_RING_FILTER_SIZE + 1]) noexcept;

}  // namespace core_log
