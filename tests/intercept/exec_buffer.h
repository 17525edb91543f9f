#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace intercept_test {

// A private page of executable memory for synthetic functions, filled with int3 so that a
// stray jump shows as a fault rather than as a wrong result.
class exec_buffer {
public:
    static constexpr std::size_t SIZE = 0x2000;

    // Where the page goes. In a 64-bit process, system DLLs may lie above 4 GB and far from
    // the program: there a stub must be found near the function, a moved call's return
    // address has a high half, and the replacement is out of a rel32's reach.
    enum class placement { anywhere, above_4gb };

    explicit exec_buffer(placement where = placement::anywhere) {
        if (where == placement::above_4gb && sizeof(void*) == 8) {
            m_base = allocate_above_4gb();
        } else {
            m_base = static_cast<std::uint8_t*>(
                ::VirtualAlloc(nullptr, SIZE, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
        }
        if (m_base != nullptr) {
            std::memset(m_base, 0xCC, SIZE);
        }
    }
    ~exec_buffer() {
        if (m_base != nullptr) {
            ::VirtualFree(m_base, 0, MEM_RELEASE);
        }
    }
    exec_buffer(const exec_buffer&) = delete;
    exec_buffer& operator=(const exec_buffer&) = delete;

    std::uint8_t* base() const { return m_base; }

    // Puts bytes at offset and returns their address.
    std::uint8_t* put(std::size_t offset, const std::uint8_t* bytes, std::size_t length) {
        std::memcpy(m_base + offset, bytes, length);
        ::FlushInstructionCache(::GetCurrentProcess(), m_base + offset, length);
        return m_base + offset;
    }
    std::uint8_t* put(std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
        return put(offset, bytes.begin(), bytes.size());
    }

private:
    // Far from the program (at 0x1_4000_0000) too: from 16 GB on, in 256 MB steps.
    static std::uint8_t* allocate_above_4gb() {
        for (unsigned long long at = 0x400000000ull; at < 0x7F0000000000ull; at += 0x10000000ull) {
            void* got = ::VirtualAlloc(reinterpret_cast<void*>(static_cast<std::uintptr_t>(at)),
                                       SIZE, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
            if (got != nullptr) {
                return static_cast<std::uint8_t*>(got);
            }
        }
        return nullptr;
    }

    std::uint8_t* m_base = nullptr;
};

}  // namespace intercept_test
