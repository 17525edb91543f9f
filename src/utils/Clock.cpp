#include "utils/Clock.h"

namespace utils {
namespace {
constinit CSystemClock g_systemClock;
}

CClock& SystemClock() noexcept {
    return g_systemClock;
}

}  // namespace utils
