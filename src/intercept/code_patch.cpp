#include "code_patch.h"

#include <cstring>

namespace intercept {

namespace {

constexpr int CONTENTION_RETRIES = 64;

bool replace_in_one_line(std::uint8_t* at, const std::uint8_t* expected, const std::uint8_t* bytes,
                         unsigned length) {
    static_assert(ATOMIC_WRITE_LENGTH == sizeof(LONGLONG));
    volatile LONGLONG* word = reinterpret_cast<volatile LONGLONG*>(at);
    for (int attempt = 0; attempt < CONTENTION_RETRIES; ++attempt) {
        LONGLONG current = *word;
        std::uint8_t image[ATOMIC_WRITE_LENGTH];
        std::memcpy(image, &current, sizeof image);
        if (std::memcmp(image, expected, length) != 0) {
            return false;
        }
        std::memcpy(image, bytes, length);
        LONGLONG replacement;
        std::memcpy(&replacement, image, sizeof replacement);
        if (::InterlockedCompareExchange64(word, replacement, current) == current) {
            return true;
        }
        // Something else changed a byte beyond ours; read it again.
    }
    return false;
}

bool replace_behind_self_loop(std::uint8_t* at, const std::uint8_t* expected,
                              const std::uint8_t* bytes) {
    static_assert(SELF_LOOP_LENGTH == sizeof(SHORT));
    if (std::memcmp(at, expected, JMP_REL32_LENGTH) != 0) {
        return false;
    }
    volatile SHORT* head = reinterpret_cast<volatile SHORT*>(at);
    SHORT old_head;
    std::memcpy(&old_head, expected, sizeof old_head);
    const std::uint8_t loop_bytes[SELF_LOOP_LENGTH] = {
        0xEB, 0xFE};  // jmp $: a thread entering waits here
    SHORT loop;
    std::memcpy(&loop, loop_bytes, sizeof loop);
    if (::InterlockedCompareExchange16(head, loop, old_head) != old_head) {
        return false;
    }
    ::FlushInstructionCache(::GetCurrentProcess(), at, SELF_LOOP_LENGTH);
    volatile std::uint8_t* tail = at + SELF_LOOP_LENGTH;
    for (unsigned i = 0; i < JMP_REL32_LENGTH - SELF_LOOP_LENGTH; ++i) {
        tail[i] = bytes[SELF_LOOP_LENGTH + i];
    }
    ::FlushInstructionCache(::GetCurrentProcess(), at, JMP_REL32_LENGTH);
    SHORT new_head;
    std::memcpy(&new_head, bytes, sizeof new_head);
    // Only this thread writes the loop, so the exchange cannot miss.
    ::InterlockedCompareExchange16(head, new_head, loop);
    return true;
}

}  // namespace

LONG writable_code::open(void* at, SIZE_T length) noexcept {
    reset();
    DWORD old_protection = 0;
    if (!::VirtualProtect(at, length, PAGE_EXECUTE_READWRITE, &old_protection)) {
        const DWORD error = ::GetLastError();
        return error != 0 ? static_cast<LONG>(error) : ERROR_INVALID_FUNCTION;
    }
    m_at = at;
    m_length = length;
    m_old_protection = old_protection;
    return 0;
}

void writable_code::reset() noexcept {
    if (m_at != nullptr) {
        DWORD unused = 0;
        ::VirtualProtect(m_at, m_length, m_old_protection, &unused);
        m_at = nullptr;
    }
}

bool replace_code(std::uint8_t* at, const std::uint8_t* expected, const std::uint8_t* bytes,
                  unsigned length) noexcept {
    bool replaced = false;
    switch (write_method_for(at, length)) {
        case write_method::one_exchange:
            replaced = replace_in_one_line(at, expected, bytes, length);
            break;
        case write_method::behind_self_loop:
            replaced = replace_behind_self_loop(at, expected, bytes);
            break;
        case write_method::refused:
            break;
    }
    if (replaced) {
        ::FlushInstructionCache(::GetCurrentProcess(), at, length);
    }
    return replaced;
}

}  // namespace intercept
