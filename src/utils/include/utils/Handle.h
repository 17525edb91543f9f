#pragma once

#include <windows.h>

#include <atomic>

namespace utils {

// Move-only owner of one OS resource, closed through Traits::Close when the owner lets go
// of it. Each flavour names its own invalid value, because Win32 reports failure as null for
// some handles and as INVALID_HANDLE_VALUE for others.
template <class Traits>
class CUniqueResource {
    using T = typename Traits::Type;

public:
    CUniqueResource() noexcept = default;
    explicit CUniqueResource(T value) noexcept : m_value(value) {}
    ~CUniqueResource() { reset(); }

    CUniqueResource(CUniqueResource&& other) noexcept : m_value(other.release()) {}
    CUniqueResource& operator=(CUniqueResource&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    CUniqueResource(const CUniqueResource&) = delete;
    CUniqueResource& operator=(const CUniqueResource&) = delete;

    T get() const noexcept { return m_value; }
    explicit operator bool() const noexcept { return m_value != Traits::Invalid(); }

    T release() noexcept {
        T value = m_value;
        m_value = Traits::Invalid();
        return value;
    }

    // Lets go of the old value before it is closed: a thread killed between the two leaves
    // a resource unclosed, never a closed value behind that a later reset (a lock's taker
    // releasing what a dead holder left open) would close again, by then perhaps another
    // view or handle that the system gave the same value.
    void reset(T value = Traits::Invalid()) noexcept {
        const T old = m_value;
        m_value = value;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (old != Traits::Invalid()) {
            Traits::Close(old);
        }
    }

    // Closes what is held and hands out the slot for an out-parameter.
    T* put() noexcept {
        reset();
        return &m_value;
    }

private:
    T m_value = Traits::Invalid();
};

struct CNullHandleTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type handle) noexcept { ::CloseHandle(handle); }
};
struct CFileHandleTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Type handle) noexcept { ::CloseHandle(handle); }
};
struct CMappedViewTraits {
    using Type = void*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type view) noexcept { ::UnmapViewOfFile(view); }
};
struct CRegKeyTraits {
    using Type = HKEY;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type key) noexcept { ::RegCloseKey(key); }
};

// Handles that fail as null: sections, events, threads, processes.
using CHandle = CUniqueResource<CNullHandleTraits>;
// Files, which fail as INVALID_HANDLE_VALUE.
using CFileHandle = CUniqueResource<CFileHandleTraits>;
// A mapped view of a section, owned apart from the section's handle.
using CMappedView = CUniqueResource<CMappedViewTraits>;
using CRegKey = CUniqueResource<CRegKeyTraits>;

}  // namespace utils
