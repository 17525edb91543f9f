#pragma once

// Runs a clean-up when the scope it was made in ends, however it ends: for a state that a tool
// holds for one stretch of code and that no owner of utils/Handle.h fits. Handles go to those
// owners.

#include <utility>

namespace tool_options {

template <class CleanUp>
class scope_exit {
public:
    explicit scope_exit(CleanUp clean_up) noexcept : m_clean_up(std::move(clean_up)) {}
    ~scope_exit() { reset(); }
    scope_exit(const scope_exit&) = delete;
    scope_exit& operator=(const scope_exit&) = delete;

    // Runs the clean-up now, unless it has run or been released: it runs at most once.
    void reset() noexcept {
        if (m_armed) {
            m_armed = false;
            m_clean_up();
        }
    }
    // The clean-up will not run.
    void release() noexcept { m_armed = false; }

private:
    CleanUp m_clean_up;
    bool m_armed = true;
};

}  // namespace tool_options
