// The exported interface: start-up, clean-up, last error and the started
// check in front of every socket call.
#include "api.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "fec/codec.h"
#include "fec/gf.h"
#include "jalt.h"
#include "options.h"
#include "recv.h"
#include "registry.h"
#include "send.h"
#include "timer.h"

extern "C" {

JALT_EXTERN int JALT_Startup(int version, JALTDATA *data) {
  // No socket-layer start-up exists on this platform; step 1 always succeeds.
  int major = version & 0xFF;
  int minor = (version >> 8) & 0xFF;
  // The major version is in the low byte: 0x0002 (2.0) and 0x0901 (1.9) pass, 0x0102 (2.1) is
  // refused. The code is returned directly, not stored as the last error.
  if (major > 2 || (major == 2 && minor > 0)) return WSAVERNOTSUPPORTED;
  if (data) {
    data->wVersion = 2;
    data->wHighVersion = 2;
    // sizeof counts the terminating null, so 11 bytes are copied.
    std::memcpy(data->szDescription, "JALT V2.04", sizeof "JALT V2.04");
    data->szSystemStatus[0] = 0;
    data->iMaxSockets = 0;
    data->iMaxUdpDg = 0;
    data->lpVendorInfo = 0;
  }
  mc_random_seed(static_cast<unsigned>(std::time(nullptr)));
  // On failure mc_started is left as it was, though *data has already been filled in.
  if (mc_timer_start() != 0) {
    std::printf("JALT_Startup:%d: Unable to setup timers!\n", 209);
    std::fflush(stdout);
    return -1;
  }
  mc_gf_init();
  // Set last, so that a call let through by the started check finds the timer and the field tables
  // ready.
  mc_started.store(1);
  return 0;
}

JALT_EXTERN int JALT_Cleanup(void) {
  // Calls after clean-up fail with WSANOTINITIALISED until the next start-up;
  // open sockets keep their state.
  mc_started.store(0);
  // Released only after the flag is down, so that calls arriving from here on are already refused.
  mc_timer_release();
  mc_send_flusher_release();
  // Empties the cached plans as well; a plan in use lives on through its reference, and later
  // coding rebuilds what it needs.
  mc_fec_release_template();
  return 0;
}

// Makes no started check, so it also answers before start-up and after clean-up.
JALT_EXTERN int JALT_GetLastError(void) { return mc_last_error.load(); }

// Returns from the function that uses it, so it has to come before any work there. The do/while
// makes it one statement.
#define MC_STARTED_CHECK()              \
  do {                                  \
    if (!mc_started.load()) {           \
      mc_set_error(WSANOTINITIALISED);  \
      return -1;                        \
    }                                   \
  } while (0)

JALT_EXTERN int mc_socket(int family, int type, int protocol) {
  MC_STARTED_CHECK();
  return mc_socket_impl(family, type, protocol);
}

JALT_EXTERN int mc_bind(int s, const struct sockaddr *addr, int addrlen) {
  MC_STARTED_CHECK();
  return mc_bind_impl(s, addr, addrlen);
}

JALT_EXTERN int mc_connect(int s, const struct sockaddr *addr, int addrlen) {
  MC_STARTED_CHECK();
  return mc_connect_impl(s, addr, addrlen);
}

JALT_EXTERN int mc_join(int s, const struct sockaddr *addr, int addrlen) {
  MC_STARTED_CHECK();
  return mc_join_impl(s, addr, addrlen);
}

JALT_EXTERN int mc_leave(int s, const struct sockaddr *addr, int addrlen) {
  MC_STARTED_CHECK();
  return mc_leave_impl(s, addr, addrlen);
}

JALT_EXTERN int mc_close(int s) {
  MC_STARTED_CHECK();
  return mc_close_impl(s);
}

JALT_EXTERN int mc_send(int s, const void *buf, int len, int flags) {
  MC_STARTED_CHECK();
  return mc_send_impl(s, buf, len, flags);
}

JALT_EXTERN int mc_recv(int s, void *buf, int len, int flags) {
  MC_STARTED_CHECK();
  return mc_recv_impl(s, buf, len, flags);
}

JALT_EXTERN int mc_recvfrom(int s, void *buf, int len, int flags, struct sockaddr *from,
                            int *fromlen, uint16_t *stream_id) {
  MC_STARTED_CHECK();
  // Checked before receiving, so a bad length is reported without a message being taken. With a
  // null from, fromlen is not checked.
  if (from && (!fromlen || *fromlen < 0)) {
    mc_set_error(WSAEFAULT);
    return -1;
  }
  mc_from who{};
  const int r = mc_recvfrom_impl(s, buf, len, flags, &who);
  // On an error from, fromlen and stream_id are left unwritten.
  if (r < 0) return r;
  if (from) {
    // Copies what fits: with *fromlen 16 and a 28-byte address, 16 bytes are copied and 28 is
    // reported below, which tells the caller of the cut.
    const int n = *fromlen < who.addr_len ? *fromlen : who.addr_len;
    std::memcpy(from, &who.addr, static_cast<size_t>(n));
  }
  if (fromlen) *fromlen = who.addr_len;
  if (stream_id) *stream_id = who.stream_id;
  return r;
}

JALT_EXTERN int mc_getsockopt(int s, int level, int option, void *value, int *len) {
  // The thread's own error is read without a socket, and before start-up
  // too, so that the read never stores an error of its own.
  if (level == MC_LEVEL && option == MC_OPT_THREAD_ERROR) return mc_thread_error_get(value, len);
  MC_STARTED_CHECK();
  return mc_getsockopt_impl(s, level, option, value, len);
}

JALT_EXTERN int mc_setsockopt(int s, int level, int option, const void *value, int len) {
  // Unlike mc_getsockopt, this exempts no option: setting MC_OPT_THREAD_ERROR before start-up
  // fails here.
  MC_STARTED_CHECK();
  return mc_setsockopt_impl(s, level, option, value, len);
}

}  // extern "C"
