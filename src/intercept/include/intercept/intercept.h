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
// Only the calling thread is ever enlisted and no thread is suspended. Which moments are safe
// while other threads call the function:
//
// - The plain form, a jmp rel32 over the first instructions: every write is one locked
//   write, or a 2-byte self-loop first and the rest behind it, so a thread that enters the
//   function meanwhile meets the old instruction or the new one, never half of either. The
//   one moment that is not safe is a thread that has run some but not all of the
//   instructions the jump replaces (pre-empted between two of them) while the jump goes in
//   or comes out: it resumes inside the new bytes. Interceptions of this form belong at
//   start-up, before other threads call the function.
// - The hot-patch form (32-bit code: `mov edi, edi` after five bytes of padding) is safe at
//   every moment, attached, detached and attached again with the same or another
//   replacement while any number of threads call it. The first attach writes, in one locked
//   8-byte write, the padding's jmp rel32 to a relay of the entry's own (`jmp [pointer]`,
//   the pointer aligned) and the entry's `jmp short` back to the padding; no thread can be
//   inside the padding before that. From then on the padding and the relay's code never
//   change: a detach writes the entry's two bytes back to `mov edi, edi` (8B FF), an attach
//   writes `jmp short` (EB F9) again, each in one locked write, and an attach with another
//   replacement first changes the relay's pointer in one locked write. A thread stopped at
//   any instruction it can occupy (the entry, the padding's jump, the relay's jump) resumes
//   into the original function past `mov edi, edi`, or into a replacement: the one that was
//   attached when it passed the entry, or a later one. After a detach the padding still
//   holds its jump, so compare the entry's own two bytes to tell whether it is intercepted.
//
// In both forms a thread already inside a replacement or a trampoline keeps running it after
// a detach: stubs are never freed, and a replacement must stay loaded as long as a thread can
// be in it.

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
