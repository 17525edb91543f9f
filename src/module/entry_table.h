#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <span>

#include "utils/Settings.h"

// The entries the module stands in front of, one row each. DllMain attaches and detaches them
// by walking this table, and the module's tests check it row by row: a new entry is a new row.
struct CEntry {
    // The function's export name and the module that exports it.
    const char* name;
    const wchar_t* module;
    // The variable that leads to the real function, and what the entry leads to instead.
    void** real;
    void* replacement;
    // The setting that turns the replacement's gating on; none when every call is gated. With
    // its setting off the replacement is still attached and passes every call straight on.
    std::optional<utils::SettingId> setting;
};

// The table, in attach order: gethostbyname first, then the other forward lookups, then the
// reverse ones. Made at the first call, so that it is whole for any static initialiser too.
std::span<const CEntry> Entries() noexcept;

// Which rows of Entries() lead into their replacements now. Each row goes in and comes out in a
// transaction of its own: an entry the kit refuses costs the others nothing. Not for more
// than one thread at a time (DllMain's calls are serialised by the loader).
class CEntryAttachment {
public:
    // Attaches every row, in the table's order; called once.
    void AttachAll() noexcept;
    // Detaches every attached row, in the reverse order; true when none is left attached.
    bool DetachAll() noexcept;

    bool IsAttached(std::size_t row) const noexcept { return (m_attached & Bit(row)) != 0; }
    bool AnyAttached() const noexcept { return m_attached != 0; }

private:
    static constexpr unsigned Bit(std::size_t row) noexcept { return 1u << row; }

    // Bit n for row n.
    unsigned m_attached = 0;
};
