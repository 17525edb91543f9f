#include "dns/stale/AddrInfoStaleAnswers.h"

#include "utils/LastErrorSaver.h"

#include <cstdio>
#include <cwchar>

namespace {

// An ASCII copy of a wide node, or false for a null, longer or non-ASCII one.
bool AsciiNode(PCWSTR node, char (&ascii)[STALE_MAX_NAME_CHARS + 1]) noexcept {
    if (node == nullptr) {
        return false;
    }
    for (int i = 0; i <= STALE_MAX_NAME_CHARS; ++i) {
        const wchar_t c = node[i];
        if (c >= 0x80) {
            return false;
        }
        ascii[i] = static_cast<char>(c);
        if (c == L'\0') {
            return true;
        }
    }
    return false;
}

// The IPv4 addresses of a result list, in order, each once.
template <class AddrInfo>
int CollectIpv4(const AddrInfo* list, IN_ADDR (&addresses)[STALE_MAX_ADDRESSES]) noexcept {
    int count = 0;
    for (const AddrInfo* entry = list; entry != nullptr && count < STALE_MAX_ADDRESSES;
         entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
            entry->ai_addrlen < sizeof(sockaddr_in)) {
            continue;
        }
        const IN_ADDR address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        bool seen = false;
        for (int i = 0; i < count && !seen; ++i) {
            seen = addresses[i].S_un.S_addr == address.S_un.S_addr;
        }
        if (!seen) {
            addresses[count++] = address;
        }
    }
    return count;
}

// The hints for the numeric call: the caller's, with AI_NUMERICHOST; false when their family
// cannot take an IPv4 address, or when they ask for the canonical name: the list would carry
// the address text as its name, and no other name can be put into a list that the real
// function built and freeaddrinfo frees.
template <class AddrInfo>
bool NumericHints(const AddrInfo* hints, AddrInfo* numeric) noexcept {
    *numeric = AddrInfo{};
    if (hints != nullptr) {
        if ((hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET) ||
            (hints->ai_flags & AI_CANONNAME) != 0) {
            return false;
        }
        numeric->ai_flags = hints->ai_flags;
        numeric->ai_family = hints->ai_family;
        numeric->ai_socktype = hints->ai_socktype;
        numeric->ai_protocol = hints->ai_protocol;
    }
    numeric->ai_flags |= AI_NUMERICHOST;
    return true;
}

const unsigned char* Bytes(const IN_ADDR& address) noexcept {
    return reinterpret_cast<const unsigned char*>(&address);
}

}  // namespace

void RememberAddrInfo(CStaleCache& cache, PCSTR node, const ADDRINFOA* list,
                      ULONGLONG tick) noexcept {
    IN_ADDR addresses[STALE_MAX_ADDRESSES];
    const int count = CollectIpv4(list, addresses);
    cache.RememberAddresses(node, addresses, count, tick);
}

void RememberAddrInfoW(CStaleCache& cache, PCWSTR node, const ADDRINFOW* list,
                       ULONGLONG tick) noexcept {
    char ascii[STALE_MAX_NAME_CHARS + 1];
    if (!AsciiNode(node, ascii)) {
        return;
    }
    IN_ADDR addresses[STALE_MAX_ADDRESSES];
    const int count = CollectIpv4(list, addresses);
    cache.RememberAddresses(ascii, addresses, count, tick);
}

bool ServeStaleAddrInfo(CStaleCache& cache, DWORD maxAgeMs, GetAddrInfoFn real, PCSTR node,
                        PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result,
                        INT* code) noexcept {
    ADDRINFOA numericHints;
    IN_ADDR address;
    if (!NumericHints(hints, &numericHints) || !cache.FirstAddress(node, maxAgeMs, &address)) {
        return false;
    }
    utils::CLastErrorSaver callerError;
    char text[16];
    const unsigned char* b = Bytes(address);
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    PADDRINFOA built = nullptr;
    const INT status = real(text, service, &numericHints, &built);
    if (status != 0) {
        return false;
    }
    *result = built;
    *code = status;
    return true;
}

bool ServeStaleAddrInfoW(CStaleCache& cache, DWORD maxAgeMs, GetAddrInfoWFn real, PCWSTR node,
                         PCWSTR service, const ADDRINFOW* hints, PADDRINFOW* result,
                         INT* code) noexcept {
    char ascii[STALE_MAX_NAME_CHARS + 1];
    ADDRINFOW numericHints;
    IN_ADDR address;
    if (!AsciiNode(node, ascii) || !NumericHints(hints, &numericHints) ||
        !cache.FirstAddress(ascii, maxAgeMs, &address)) {
        return false;
    }
    utils::CLastErrorSaver callerError;
    wchar_t text[16];
    const unsigned char* b = Bytes(address);
    std::swprintf(text, 16, L"%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    PADDRINFOW built = nullptr;
    const INT status = real(text, service, &numericHints, &built);
    if (status != 0) {
        return false;
    }
    *result = built;
    *code = status;
    return true;
}
