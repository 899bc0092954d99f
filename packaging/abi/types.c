/* The structures of jalt.h that travel only through the void * of the
 * options (and JALTDATA, through JALT_Startup): one function takes each, so
 * that their layout is part of the ABI that abidw records. */
#include <jalt.h>

void jalt_abi_types(JALTDATA *data, JALT_STATS *stats, JALT_SECURITY_STATS *security) {
  (void)data;
  (void)stats;
  (void)security;
}
