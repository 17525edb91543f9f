#pragma once

// The grammar of the ring's filter, which the viewer writes into the header and every writer
// reads: ';'-separated entries of a module part, '_', and a file part; a part is '*' or a name
// compared whole, ignoring ASCII case. An entry's module part runs from its start to the first
// '_', so after an empty entry, a leading ';' or an entry without '_' the next entry's module
// part holds a ';' and matches no module. One ';' at the very end closes the list.

#include <cstddef>
#include <string_view>

namespace core_log {

inline constexpr char LOG_FILTER_ENTRY_END = ';';
inline constexpr char LOG_FILTER_PART_SPLIT = '_';
inline constexpr char LOG_FILTER_ANY = '*';

struct log_filter_entry {
    std::string_view module_part;
    std::string_view file_part;
};

// The entry that starts at `*at`, as writers read it; `*at` moves past it. False when no
// entry starts there (no '_' after it).
bool next_log_filter_entry(std::string_view filter, std::size_t* at,
                           log_filter_entry* entry) noexcept;

// Whether a part lets a name through: '*' any name, else the same name ignoring ASCII case.
// An empty part or an empty name never matches.
bool log_filter_part_matches(std::string_view part, std::string_view name) noexcept;

}  // namespace core_log
