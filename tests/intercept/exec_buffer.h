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

    exec_buffer() {
        m_base = static_cast<std::uint8_t*>(
            ::VirtualAlloc(nullptr, SIZE, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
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
    std::uint8_t* m_base = nullptr;
};

}  // namespace intercept_test
