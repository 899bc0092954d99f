// Fuzz target: the whole receive path of a JALT_UR or JALT_LR socket, as the
// application calls it (mc_recv), with the platform's datagram receive
// replaced at the datagram seam by datagrams taken from the input. The socket
// is real but receives nothing from the network; when the input is used up,
// its read side is shut down, which ends the blocked receive.
//
// After every call: the length returned lies within the caller's buffer, the
// statistics only grow; after the close: no buffer is left registered and no
// timer armed.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "buffers.h"
#include "fuzz_input.h"
#include "jalt.h"
#include "platform/net.h"
#include "stats.h"
#include "timer.h"
#include "wire.h"

namespace {

const uint8_t *g_data;
size_t g_size, g_at;
bool g_fix_checksums;

ssize_t fuzz_recvmsg(int fd, msghdr *msg, int /*flags*/) {
  if (g_at + 3 > g_size) {
    // Input used up: the receive sees its socket shut down.
    shutdown(fd, SHUT_RD);
    errno = EAGAIN;
    return -1;
  }
  const jalt_fuzz::Source &src = jalt_fuzz::kFuzzSources[g_data[g_at] % 3];
  size_t len = (size_t{g_data[g_at + 1]} << 8) | g_data[g_at + 2];
  g_at += 3;
  if (len > g_size - g_at) len = g_size - g_at;
  const uint8_t *bytes = g_data + g_at;
  g_at += len;
  // As the kernel does: what does not fit the buffer is cut off.
  size_t room = msg->msg_iovlen ? msg->msg_iov[0].iov_len : 0;
  size_t n = len < room ? len : room;
  if (n) std::memcpy(msg->msg_iov[0].iov_base, bytes, n);
  // Mutated headers almost never keep a valid checksum; unless the input
  // asks for its checksums as they are, each is made valid again, so that
  // the fuzzing reaches past the header check.
  if (g_fix_checksums && n >= MC_HEADER_LEN) {
    auto *h = static_cast<uint8_t *>(msg->msg_iov[0].iov_base);
    mc_header_finish(h, static_cast<uint16_t>(h[mc_wire_off::payload_len] << 8 |
                                              h[mc_wire_off::payload_len + 1]));
  }
  if (msg->msg_name && msg->msg_namelen >= sizeof(sockaddr_in)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(src.port);
    inet_pton(AF_INET, src.addr, &a.sin_addr);
    std::memcpy(msg->msg_name, &a, sizeof a);
    msg->msg_namelen = sizeof a;
  }
  msg->msg_controllen = 0;
  msg->msg_flags = n < len ? MSG_TRUNC : 0;
  return static_cast<ssize_t>(n);
}

[[noreturn]] void broken(const char *what) {
  std::fprintf(stderr, "recv_fuzz: invariant broken: %s\n", what);
  std::abort();
}

sockaddr_in group_addr() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(jalt_fuzz::kPort);
  inet_pton(AF_INET, jalt_fuzz::kGroup, &a.sin_addr);
  return a;
}

int armed_timers() {
  int armed = 0;
  for (int id = 0; id < MC_TIMER_SLOTS; ++id) armed += mc_timer_state(id) == MC_TIMER_ARMED;
  return armed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  JALTDATA d{};
  if (JALT_Startup(0x0101, &d) != 0) {
    std::fprintf(stderr, "recv_fuzz: start-up failed\n");
    std::exit(1);
  }
  mc_net_io_ops.recvmsg = fuzz_recvmsg;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < jalt_fuzz::kPrefix) return 0;
  const bool lr = data[0] & 1;
  g_fix_checksums = !(data[0] & 2);
  const uint16_t k = static_cast<uint16_t>(1 + data[1] % 16), m = static_cast<uint16_t>(data[2] % 9);
  int len = (data[3] << 8) | data[4];
  if (len == 0) len = 65536;
  g_data = data;
  g_size = size;
  g_at = jalt_fuzz::kPrefix;

  const int32_t live = mc_buf_registry_snapshot().live;
  int s = mc_socket(MC_FAMILY, lr ? JALT_LR : JALT_UR, 0);
  if (s < 0) broken("no socket");
  sockaddr_in g = group_addr();
  if (mc_bind(s, reinterpret_cast<sockaddr *>(&g), sizeof g) != 1 ||
      mc_join(s, reinterpret_cast<sockaddr *>(&g), sizeof g) != 1)
    broken("bind or join failed (run inside a network namespace with 224.0.0.0/4 on lo)");
  if (lr && (mc_setsockopt(s, MC_LEVEL, MC_OPT_DATA_SIZE, &k, 2) != 0 ||
             mc_setsockopt(s, MC_LEVEL, MC_OPT_FEC_SIZE, &m, 2) != 0))
    broken("k and m refused");
  const uint8_t secure = (data[0] >> 2) & 3;
  if (secure == 1 || secure == 2) {
    if (mc_setsockopt(s, MC_LEVEL, MC_OPT_GROUP_KEY, jalt_fuzz::kFuzzKey, 32) != 0 ||
        mc_setsockopt(s, MC_LEVEL, MC_OPT_SECURITY, &secure, 1) != 0)
      broken("secure mode refused");
  }

  // The caller's buffer, exactly `len` bytes, so that any write beyond it is
  // caught by AddressSanitizer.
  std::vector<uint8_t> buf(static_cast<size_t>(len));
  JALT_STATS before = *mc_stats_snapshot();
  for (int call = 0; call < 1000; ++call) {
    int r = mc_recv(s, buf.data(), len, 0);
    const JALT_STATS after = *mc_stats_snapshot();
    const uint32_t *a = reinterpret_cast<const uint32_t *>(&before);
    const uint32_t *b = reinterpret_cast<const uint32_t *>(&after);
    for (size_t i = 0; i < sizeof(JALT_STATS) / 4; ++i)
      if (b[i] < a[i]) broken("a statistics counter went down");
    if (after.proto_data_received - before.proto_data_received != (r > 0 ? 1u : 0u))
      broken("delivering calls and proto_data_received disagree");
    before = after;
    if (r < 0) break;
    if (r == 0 || r > len || r > 65535) broken("returned length outside the caller's buffer");
  }
  if (mc_close(s) != 1) broken("close failed");
  if (mc_buf_registry_snapshot().live != live) broken("buffers left registered after close");
  if (armed_timers() != 0) broken("a timer left armed after close");
  return 0;
}
