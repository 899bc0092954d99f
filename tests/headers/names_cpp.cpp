// A C++ program with names of its own that the Windows Sockets style macros
// would break: with JALT_NO_LEGACY_NAMES both headers leave them alone.
#define JALT_NO_LEGACY_NAMES
#include "jalt.hpp"

namespace app {
constexpr int MC_LEVEL = 1;
constexpr int WSAEINTR = 4;
constexpr int MC_OPT_MTU = 7;
}  // namespace app

static_assert(app::MC_LEVEL + app::WSAEINTR + app::MC_OPT_MTU == 12);
static_assert(static_cast<int>(jalt::errc::shut_down) == JALT_ESHUTDOWN);

int main() { return jalt::error_symbol(JALT_EINTR) == nullptr; }
