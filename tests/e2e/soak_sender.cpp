// Sends `count` self-checking JALT_LR messages of `size` bytes to group:port,
// paced at `rate` bytes per second, from 127.0.0.1 with multicast TTL 0.
// Prints "sent <messages> <datagrams>" when done. Used by the soak test.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jalt.h"
#include "soak_payload.h"

// Runs once, straight through: start the library, set up one socket, send the numbered messages
// from one reused buffer, then report the socket's counters. A wrong argument count exits with 2,
// a failed start, set-up or send with 1.
int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: soak_sender GROUP PORT COUNT SIZE RATE\n");
    return 2;
  }
  const char *group = argv[1];
  int port = std::atoi(argv[2]);
  long count = std::atol(argv[3]);
  int size = std::atoi(argv[4]);
  int rate = std::atoi(argv[5]);
  JALTDATA d;
  if (JALT_Startup(0x0101, &d) != 0) return 1;
  int s = mc_socket(MC_FAMILY, JALT_LR, 0);
  sockaddr_in l{}, g{};
  l.sin_family = g.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &l.sin_addr);
  inet_pton(AF_INET, group, &g.sin_addr);
  g.sin_port = htons(static_cast<uint16_t>(port));
  unsigned char ttl = 0;
  // The chain stops at the first failure, so a bad socket is never bound. Success is 1 for bind
  // and connect but 0 for the options.
  if (s < 0 || mc_bind(s, (sockaddr *)&l, sizeof l) != 1 ||
      mc_connect(s, (sockaddr *)&g, sizeof g) != 1 ||
      mc_setsockopt(s, MC_LEVEL, MC_OPT_MULTICAST_TTL, &ttl, 1) != 0 ||
      mc_setsockopt(s, MC_LEVEL, MC_OPT_RATE, &rate, 4) != 0) {
    std::fprintf(stderr, "set-up failed: %d\n", JALT_GetLastError());
    return 1;
  }
  // The size includes the 12-byte header: 600 leaves 588 bytes of filler.
  std::vector<uint8_t> msg(static_cast<size_t>(size));
  for (long i = 0; i < count; ++i) {
    // The loop number seeds the filler, so a receiver can tell which message arrived.
    soak_fill(msg.data(), msg.size(), static_cast<uint32_t>(i));
    if (mc_send(s, msg.data(), size, 0) != size) {
      std::fprintf(stderr, "send %ld failed: %d\n", i, JALT_GetLastError());
      return 1;
    }
  }
  // Read before the close, while the handle is still valid.
  JALT_STATS st;
  int len = sizeof st;
  mc_getsockopt(s, MC_LEVEL, MC_OPT_STATISTICS, &st, &len);
  std::printf("sent %u %u\n", st.proto_data_sent, st.data_sent);
  mc_close(s);
  JALT_Cleanup();
  return 0;
}
