#pragma once

#include <windows.h>

#include <cstdlib>
#include <new>

namespace utils {

// Process-wide object built lazily by whichever thread asks first, without a lock object.
// The instance word reads 0 (empty), 1 (being built) or the object's address, so it is as wide
// as a pointer; after the first call GetInstance is a plain load and two comparisons.
//
// The object lives in static storage and is destroyed by the module's exit list. When the
// constructor throws, the word goes back to 0 so that a later call builds again, and a thread
// that was yielding meanwhile retries the claim instead of returning 0 or 1.
template <class T>
class CSingleton {
public:
    static T* GetInstance();

    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

protected:
    CSingleton() = default;
    virtual ~CSingleton() = default;

private:
    static T* Build();
    static void __cdecl Destroy();

    // No object lives at address 1.
    static inline void* const BUILDING = reinterpret_cast<void*>(1);

    static inline void* volatile s_instanceWord = nullptr;
};

template <class T>
T* CSingleton<T>::GetInstance() {
    for (;;) {
        void* word = s_instanceWord;
        if (word != nullptr && word != BUILDING) {
            return static_cast<T*>(word);
        }
        if (::InterlockedCompareExchangePointer(&s_instanceWord, BUILDING, nullptr) == nullptr) {
            T* instance = nullptr;
            try {
                instance = Build();
            } catch (...) {
                ::InterlockedExchangePointer(&s_instanceWord, nullptr);
                throw;
            }
            ::InterlockedExchangePointer(&s_instanceWord, instance);
            return instance;
        }
        while (s_instanceWord == BUILDING) {
            ::SwitchToThread();
        }
    }
}

template <class T>
struct CSingletonStorage {
    alignas(T) static inline unsigned char s_bytes[sizeof(T)];
    static inline bool s_constructed = false;
};

template <class T>
T* CSingleton<T>::Build() {
    using Storage = CSingletonStorage<T>;
    Storage::s_constructed = true;
    T* instance;
    try {
        instance = ::new (static_cast<void*>(Storage::s_bytes)) T();
    } catch (...) {
        Storage::s_constructed = false;
        throw;
    }
    std::atexit(&CSingleton<T>::Destroy);
    return instance;
}

template <class T>
void __cdecl CSingleton<T>::Destroy() {
    using Storage = CSingletonStorage<T>;
    if (Storage::s_constructed) {
        Storage::s_constructed = false;
        reinterpret_cast<T*>(Storage::s_bytes)->~T();
    }
}

}  // namespace utils
