#pragma once

#include <windows.h>

// The function-interception kit: redirect the entry of a function to a replacement, keep a
// callable way to the original, and undo it again.
//
// Work is batched in a transaction: DetourTransactionBegin opens it for the calling thread,
// DetourAttach and DetourDetach record operations, and DetourTransactionCommit carries out
// all of them or, if any one cannot be done, none, leaving every pointer as it was. Each call
// returns a Windows error code, 0 for success:
//
//   ERROR_INVALID_OPERATION  no transaction is open, it belongs to another thread, one is
//                            already open, or the same function appears twice in it
//   ERROR_INVALID_PARAMETER  a null pointer or replacement
//   ERROR_NOT_SUPPORTED      DetourUpdateThread with a thread other than the caller
//   ERROR_INVALID_HANDLE     DetourUpdateThread with a null handle
//   ERROR_INVALID_BLOCK      the function's entry cannot be moved or written safely
//   ERROR_NOT_FOUND          a detach without a matching attach
//   ERROR_INVALID_DATA       the entry no longer holds what the kit wrote (or read) there
//   ERROR_NOT_ENOUGH_MEMORY  no executable memory for a stub, or too many operations
//
// A failed call inside an open transaction also fails its commit. The commit ends the
// transaction whatever its outcome.
//
// Only the calling thread is ever enlisted and no thread is suspended. The entry is written
// so that a thread entering the function meanwhile never runs a half-written instruction;
// what cannot be made safe without stopping threads is a thread standing between two of the
// instructions that a 5-byte jump replaces at that very moment, so interceptions belong at
// start-up, before other threads call the function.

// Opens a transaction owned by the calling thread.
LONG DetourTransactionBegin() noexcept;

// Enlists a thread. Only the calling thread is accepted (GetCurrentThread() or a real handle
// to it); it is not suspended, since it is the one doing the work.
LONG DetourUpdateThread(HANDLE thread) noexcept;

// Records that the function *pointer points at is to be redirected to detour. After the
// commit, *pointer leads to the original behaviour.
LONG DetourAttach(void** pointer, void* detour) noexcept;

// Records that the redirection made by an earlier attach with this pointer and detour is to
// be undone. After the commit the original bytes are back and *pointer is the function's
// own address again.
LONG DetourDetach(void** pointer, void* detour) noexcept;

LONG DetourTransactionCommit() noexcept;
