#pragma once

// Whether an address lies inside the image of ws2_32.dll. The gated entries call one another
// inside ws2_32 (GetAddrInfoW calls getaddrinfo through its patched entry, and so does the
// worker of an asynchronous GetAddrInfoExW): a call from there is part of one that has
// already passed the gate, or of one that must not be gated. The image's bounds are read at
// the first call, never in DllMain. Leaves the last-error value as it was.
bool IsInsideWinsock(const void* address) noexcept;
