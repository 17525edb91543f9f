#pragma once

#include <array>
#include <cstddef>

// The viewer window's class name, part of the contract that writers and viewers share: the
// viewer registers the class, writers look the window up by it.
namespace core_log {

inline constexpr char LOG_VIEW_WINDOW_CLASS[] = "LogView_ardentia";

namespace detail {
template <std::size_t N>
constexpr std::array<wchar_t, N> widen_ascii(const char (&text)[N]) noexcept {
    std::array<wchar_t, N> wide{};
    for (std::size_t i = 0; i < N; ++i) {
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    }
    return wide;
}
}  // namespace detail

// The same name for the wide calls, made from the narrow one so that the two cannot drift.
inline constexpr std::array<wchar_t, sizeof(LOG_VIEW_WINDOW_CLASS)> LOG_VIEW_WINDOW_CLASS_W =
    detail::widen_ascii(LOG_VIEW_WINDOW_CLASS);

}  // namespace core_log
