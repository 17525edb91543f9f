#include "entry_table.h"

#include "dns/entries/Entries.h"
#include "intercept/intercept.h"

#include <climits>
#include <iterator>

namespace {

template <class Function>
void** RealOf(Function* variable) noexcept {
    return reinterpret_cast<void**>(variable);
}

template <class Function>
void* ReplacementOf(Function* replacement) noexcept {
    return reinterpret_cast<void*>(replacement);
}

constexpr wchar_t WINSOCK[] = L"ws2_32.dll";
constexpr utils::SettingId GATE_ALL = utils::SETTING_GATE_ALL;
constexpr utils::SettingId GATE_REVERSE = utils::SETTING_GATE_REVERSE;

LONG RunTransaction(const CEntry& entry, bool attach) noexcept {
    DetourTransactionBegin();
    DetourUpdateThread(::GetCurrentThread());
    if (attach) {
        DetourAttach(entry.real, entry.replacement);
    } else {
        DetourDetach(entry.real, entry.replacement);
    }
    return DetourTransactionCommit();
}

}  // namespace

std::span<const CEntry> Entries() noexcept {
    static const CEntry entries[] = {
        {"gethostbyname", WINSOCK, RealOf(&g_realGetHostByName), ReplacementOf(&HookGetHostByName),
         std::nullopt},
        {"getaddrinfo", WINSOCK, RealOf(&g_realGetAddrInfo), ReplacementOf(&HookGetAddrInfo),
         GATE_ALL},
        {"GetAddrInfoW", WINSOCK, RealOf(&g_realGetAddrInfoW), ReplacementOf(&HookGetAddrInfoW),
         GATE_ALL},
        {"GetAddrInfoExW", WINSOCK, RealOf(&g_realGetAddrInfoExW),
         ReplacementOf(&HookGetAddrInfoExW), GATE_ALL},
        {"gethostbyaddr", WINSOCK, RealOf(&g_realGetHostByAddr), ReplacementOf(&HookGetHostByAddr),
         GATE_REVERSE},
        {"getnameinfo", WINSOCK, RealOf(&g_realGetNameInfo), ReplacementOf(&HookGetNameInfo),
         GATE_REVERSE},
        {"GetNameInfoW", WINSOCK, RealOf(&g_realGetNameInfoW), ReplacementOf(&HookGetNameInfoW),
         GATE_REVERSE},
    };
    static_assert(std::size(entries) <= sizeof(unsigned) * CHAR_BIT, "a bit per row");
    return entries;
}

void CEntryAttachment::AttachAll() noexcept {
    const std::span<const CEntry> entries = Entries();
    for (std::size_t row = 0; row < entries.size(); ++row) {
        if (RunTransaction(entries[row], true) == 0) {
            m_attached |= Bit(row);
        }
    }
}

bool CEntryAttachment::DetachAll() noexcept {
    const std::span<const CEntry> entries = Entries();
    for (std::size_t row = entries.size(); row-- > 0;) {
        if (IsAttached(row) && RunTransaction(entries[row], false) == 0) {
            m_attached &= ~Bit(row);
        }
    }
    return !AnyAttached();
}
