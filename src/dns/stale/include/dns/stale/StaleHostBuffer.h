#pragma once

#include <winsock2.h>
#include <windows.h>

#include "dns/stale/StaleAnswer.h"

// The host entry that a stale answer is handed out in. As with the real gethostbyname, the
// entry belongs to the calling thread and stays valid until that thread's next lookup: each
// thread holds one buffer of its own from its first stale answer until it detaches, so no
// other thread ever writes into it.
//
// Buffers are kept in one list for the life of the module and handed from thread to thread:
// a detaching thread gives its buffer back, and a thread that needs one takes a given-back
// buffer, else the buffer of a thread that was killed (which never detaches), before it
// allocates. So the buffers never outnumber the threads that held one at the same time.
//
// Its layout is the real function's: the entry, its null-terminated alias and address
// pointer lists, the addresses, then the strings.
class CStaleHostBuffer {
public:
    // The calling thread's buffer, taking or allocating one first if the thread has none.
    // Null when none can be had (no thread slot, no memory). Leaves the thread's last-error
    // value as it was.
    static CStaleHostBuffer* ForThisThread() noexcept;

    // Copies the answer in and returns the entry.
    hostent* Fill(const CStaleAnswer& answer) noexcept;

    // Gives the calling thread's buffer back, if it has one: at thread detach, where the
    // loader allows no more than that. Leaves the last-error value as it was.
    static void ReleaseForThisThread() noexcept;

    // Buffers held by a thread now, and buffers allocated over the module's life.
    static LONG LiveBuffers() noexcept;
    static LONG AllocatedBuffers() noexcept;

private:
    hostent m_entry;
    char* m_aliasList[STALE_MAX_ALIASES + 1];
    char* m_addressList[STALE_MAX_ADDRESSES + 1];
    IN_ADDR m_addresses[STALE_MAX_ADDRESSES];
    char m_officialName[STALE_MAX_NAME_CHARS + 1];
    char m_aliases[STALE_MAX_ALIASES][STALE_MAX_NAME_CHARS + 1];
};
