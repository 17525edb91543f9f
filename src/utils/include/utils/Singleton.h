#pragma once

#include "utils/OwnedLock.h"

#include <windows.h>

#include <atomic>
#include <new>

namespace utils {

// Process-wide object built lazily by whichever thread asks first. The instance word holds 0
// until the object is finished, then its address; after that GetInstance is one load and one
// comparison.
//
// Building is claimed through an owned lock rather than a mark in the word, so a builder
// killed half-way (the log manager is built on a lookup thread) does not leave the word
// "being built" for good: the next caller finds the builder ended, takes the claim over and
// builds again in the same storage, abandoning the half-built object. When the constructor
// throws, the claim is released and a later call builds again.
//
// The object lives in static storage and nothing registers its destructor with the runtime:
// at process exit the other threads were ended wherever they stood, and code that a
// replacement can still reach must find the object whole. Only a module unloaded by
// FreeLibrary destroys it, explicitly (DestroyInstance).
template <class T>
class CSingleton {
public:
    // Builds the object if need be, yielding while another live thread builds it.
    static T* GetInstance();
    // The object if it is finished, else null; never builds and never waits.
    static T* Existing() noexcept { return s_instance.load(std::memory_order_acquire); }
    // Builds the object if nobody else is building it; null while a live thread is.
    static T* TryGetInstance();
    // Runs the destructor of a finished object in place. The word keeps the address: a call
    // after this point finds the destroyed object, which the module never makes.
    static void DestroyInstance() noexcept;

    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

protected:
    CSingleton() = default;
    virtual ~CSingleton() = default;

private:
    enum class EBuild { BUILT, BUSY };
    static EBuild TryBuild(T** instance);

    static inline std::atomic<T*> s_instance{nullptr};
    static inline COwnedLock s_builder;
    static inline std::atomic<bool> s_destroyed{false};
};

// Apart from the template, which T derives from while it is still incomplete.
template <class T>
struct CSingletonStorage {
    alignas(T) static inline unsigned char s_bytes[sizeof(T)];
};

template <class T>
typename CSingleton<T>::EBuild CSingleton<T>::TryBuild(T** instance) {
    COwnedLockGuard claim = s_builder.TryLock();
    if (!claim.Owns()) {
        return EBuild::BUSY;
    }
    T* existing = s_instance.load(std::memory_order_acquire);
    if (existing == nullptr) {
        // A builder that was killed left its object half-built here: built over, never
        // destroyed. A throw leaves the word at 0 and the claim released.
        existing = ::new (static_cast<void*>(CSingletonStorage<T>::s_bytes)) T();
        s_instance.store(existing, std::memory_order_release);
    }
    *instance = existing;
    return EBuild::BUILT;
}

template <class T>
T* CSingleton<T>::GetInstance() {
    for (;;) {
        T* instance = Existing();
        if (instance != nullptr) {
            return instance;
        }
        if (TryBuild(&instance) == EBuild::BUILT) {
            return instance;
        }
        ::SwitchToThread();
    }
}

template <class T>
T* CSingleton<T>::TryGetInstance() {
    T* instance = Existing();
    if (instance != nullptr) {
        return instance;
    }
    return TryBuild(&instance) == EBuild::BUILT ? instance : nullptr;
}

template <class T>
void CSingleton<T>::DestroyInstance() noexcept {
    T* instance = Existing();
    if (instance != nullptr && !s_destroyed.exchange(true)) {
        instance->~T();
    }
}

}  // namespace utils
