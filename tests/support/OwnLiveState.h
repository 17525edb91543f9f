#pragma once

#include <windows.h>

#include <cstdio>

#include "live_state/LiveStateLayout.h"
#include "utils/Handle.h"

namespace test_support {

// The live state that the DLL loaded into this process publishes, mapped for reading for as
// long as the object lives; empty while the DLL has made none (its first count makes it).
class COwnLiveState {
public:
    COwnLiveState() noexcept {
        wchar_t name[64];
        std::swprintf(name, 64, L"%ls%lu", live_state::SECTION_PREFIX,
                      static_cast<unsigned long>(::GetCurrentProcessId()));
        const utils::CHandle section(::OpenFileMappingW(FILE_MAP_READ, FALSE, name));
        if (section) {
            m_view.reset(::MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0,
                                         sizeof(live_state::CStateSection)));
        }
    }

    // Null while there is no live state to read.
    const live_state::CStateSection* View() const noexcept {
        return static_cast<const live_state::CStateSection*>(m_view.get());
    }

private:
    utils::CMappedView m_view;
};

}  // namespace test_support
