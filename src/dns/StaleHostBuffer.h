#pragma once

#include <winsock2.h>
#include <windows.h>

#include "dns/StaleAnswer.h"

// The host entry that a stale answer is handed out in. As with the real gethostbyname, the
// entry belongs to the calling thread and stays valid until that thread's next lookup: each
// thread has one buffer of its own, allocated at its first stale answer and freed when the
// thread detaches, so no other thread ever writes into it.
//
// Its layout is the real function's: the entry, its null-terminated alias and address
// pointer lists, the addresses, then the strings.
class CStaleHostBuffer {
public:
    // Copies the answer into the calling thread's buffer, allocating the buffer first if the
    // thread has none. Null when no buffer can be had (no thread slot, no memory). Leaves
    // the thread's last-error value as it was.
    static hostent* FillForThisThread(const CStaleAnswer& answer) noexcept;

    // Frees the calling thread's buffer, if it has one: at thread detach, where the loader
    // allows no more than freeing memory. Leaves the last-error value as it was.
    static void ReleaseForThisThread() noexcept;

    // Buffers allocated and not yet freed, over all threads.
    static LONG LiveBuffers() noexcept;

private:
    hostent m_entry;
    char* m_aliasList[STALE_MAX_ALIASES + 1];
    char* m_addressList[STALE_MAX_ADDRESSES + 1];
    IN_ADDR m_addresses[STALE_MAX_ADDRESSES];
    char m_officialName[STALE_MAX_NAME_CHARS + 1];
    char m_aliases[STALE_MAX_ALIASES][STALE_MAX_NAME_CHARS + 1];

    void Fill(const CStaleAnswer& answer) noexcept;
};
