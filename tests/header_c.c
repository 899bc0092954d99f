/* The public header is usable from C: compile, link and make a few calls. */
#include "jalt.h"
#include <stddef.h>
#include <stdio.h>
#include <string.h>

_Static_assert(offsetof(JALTDATA, szDescription) == 4, "szDescription at 4");
_Static_assert(offsetof(JALTDATA, szSystemStatus) == 261, "szSystemStatus at 261");
_Static_assert(offsetof(JALTDATA, iMaxSockets) == 390, "iMaxSockets at 390");
_Static_assert(offsetof(JALTDATA, iMaxUdpDg) == 392, "iMaxUdpDg at 392");
_Static_assert(offsetof(JALTDATA, lpVendorInfo) == 396, "lpVendorInfo at 396");
_Static_assert(offsetof(JALT_STATS, max_loss) == 80, "max_loss at 80");

int main(void) {
  /* Before start-up every socket call fails with WSANOTINITIALISED. */
  if (mc_send(3, "x", 1, 0) != -1 || JALT_GetLastError() != WSANOTINITIALISED) {
    fprintf(stderr, "started check failed\n");
    return 1;
  }
  JALTDATA d;
  memset(&d, 0, sizeof d);
  if (JALT_Startup(0x0101, &d) != 0 || strcmp(d.szDescription, "JALT V2.04") != 0) {
    fprintf(stderr, "start-up failed\n");
    return 1;
  }
  return JALT_Cleanup();
}
