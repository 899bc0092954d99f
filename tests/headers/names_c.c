/* A C program whose own names clash with the Windows Sockets style ones:
 * with JALT_NO_LEGACY_NAMES it includes jalt.h and uses the JALT_ names. */
#include <errno.h>
#define WSAEINTR EINTR
#define MC_LEVEL 1
#define JALT_NO_LEGACY_NAMES
#include "jalt.h"

#include <stdio.h>
#include <string.h>

_Static_assert(WSAEINTR == EINTR && MC_LEVEL == 1, "the program's own names stay its own");
_Static_assert(JALT_LEVEL == 100 && JALT_FAMILY == 30 && JALT_OPT_RECV_TIMEOUT == 19, "prefixed names");
_Static_assert(JALT_EINTR == 10004 && JALT_ESHUTDOWN == 10058 && JALT_ENOTINITIALISED == 10093,
               "prefixed error numbers");
_Static_assert(JALT_VERSION == JALT_VERSION_MAJOR * 10000 + JALT_VERSION_MINOR * 100 + JALT_VERSION_PATCH,
               "version number");

#ifdef MC_OPT_MTU
#error "JALT_NO_LEGACY_NAMES leaves the old option names out"
#endif

int main(void) {
  /* The version of the header is the project's. */
  char v[32];
  snprintf(v, sizeof v, "%d.%d.%d", JALT_VERSION_MAJOR, JALT_VERSION_MINOR, JALT_VERSION_PATCH);
  if (strcmp(v, JALT_PROJECT_VERSION) != 0) {
    fprintf(stderr, "jalt.h says %s, the project %s\n", v, JALT_PROJECT_VERSION);
    return 1;
  }
  /* The typed helpers need no socket for the thread's error. */
  if (jalt_thread_error() != 0) return 1;
  uint16_t mtu = 0;
  if (jalt_get_mtu(3, &mtu) != -1 || jalt_thread_error() != JALT_ENOTINITIALISED) {
    fprintf(stderr, "helper before start-up: %d\n", jalt_thread_error());
    return 1;
  }
  if (JALT_Startup(0x0002, NULL) != 0) return 1;
  if (mc_close(987654) != -1 || jalt_thread_error() != JALT_ENOTSOCK) return 1;
  return JALT_Cleanup();
}
