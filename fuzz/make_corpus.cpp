// Writes the seed corpus of the receive-path fuzz target: datagrams captured
// from the library's own senders of both socket types (taken at the datagram
// seam, so nothing is sent), arranged as real runs and as the hostile cases
// of the receive tests: losses, duplicates, reordering, foreign senders,
// bad checksums, cut datagrams, a sequence number far ahead, short buffers.
//
// usage: fuzz_make_corpus DIR
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "jalt.h"
#include "platform/net.h"
#include "wire.h"

namespace {

using Datagram = std::vector<uint8_t>;
std::vector<Datagram> g_captured;

ssize_t capture_sendmsg(int, const msghdr *msg, int) {
  Datagram d;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) {
    const auto *p = static_cast<const uint8_t *>(msg->msg_iov[i].iov_base);
    d.insert(d.end(), p, p + msg->msg_iov[i].iov_len);
  }
  size_t len = d.size();
  g_captured.push_back(std::move(d));
  return static_cast<ssize_t>(len);
}

// The datagrams of `count` messages of `size` bytes from a new sender (in
// secure mode `secure` with the fuzz key when it is 1 or 2).
std::vector<Datagram> capture(bool lr, int count, int size, uint8_t secure = 0) {
  g_captured.clear();
  int s = mc_socket(MC_FAMILY, lr ? JALT_LR : JALT_UR, 0);
  sockaddr_in g{};
  g.sin_family = AF_INET;
  g.sin_port = htons(jalt_fuzz::kPort);
  inet_pton(AF_INET, jalt_fuzz::kGroup, &g.sin_addr);
  if (s < 0 || mc_connect(s, reinterpret_cast<sockaddr *>(&g), sizeof g) != 1) {
    std::fprintf(stderr, "fuzz_make_corpus: no sender socket\n");
    return {};
  }
  if (secure && (mc_setsockopt(s, MC_LEVEL, MC_OPT_GROUP_KEY, jalt_fuzz::kFuzzKey, 32) != 0 ||
                 mc_setsockopt(s, MC_LEVEL, MC_OPT_SECURITY, &secure, 1) != 0)) {
    std::fprintf(stderr, "fuzz_make_corpus: secure mode refused\n");
    return {};
  }
  std::string msg(static_cast<size_t>(size), 'a');
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < size; ++j) msg[static_cast<size_t>(j)] = static_cast<char>('a' + (i * 7 + j) % 26);
    if (mc_send(s, msg.data(), size, 0) != size) std::fprintf(stderr, "fuzz_make_corpus: send failed\n");
  }
  mc_close(s);
  return g_captured;
}

void refresh_checksum(Datagram *d) {
  if (d->size() >= MC_HEADER_LEN)
    mc_header_finish(d->data(), static_cast<uint16_t>((*d)[4] << 8 | (*d)[5]));
}

bool write(const std::string &dir, const std::string &name, bool lr, uint16_t len,
           const std::vector<std::pair<uint8_t, Datagram>> &ds, uint8_t secure = 0) {
  std::vector<uint8_t> out;
  jalt_fuzz::put_prefix(&out, lr, 4, 3, len, secure);
  for (const auto &[src, d] : ds) jalt_fuzz::put_datagram(&out, src, d);
  std::string path = dir + "/" + name;
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return std::fclose(f) == 0 && ok;
}

std::vector<std::pair<uint8_t, Datagram>> from(const std::vector<Datagram> &ds, uint8_t src = 0) {
  std::vector<std::pair<uint8_t, Datagram>> r;
  for (const auto &d : ds) r.push_back({src, d});
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_corpus DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  JALTDATA jd{};
  if (JALT_Startup(0x0101, &jd) != 0) return 1;
  mc_net_force_path(MC_NET_PATH_SINGLE);
  mc_net_io_ops.sendmsg = capture_sendmsg;

  const auto ur = capture(false, 4, 300);
  const auto lr = capture(true, 4, 1000);
  const auto lr_big = capture(true, 1, 16000);
  if (ur.empty() || lr.size() != 28 || lr_big.empty()) {
    std::fprintf(stderr, "fuzz_make_corpus: capture failed (%zu, %zu)\n", ur.size(), lr.size());
    return 1;
  }
  bool ok = true;
  ok &= write(dir, "ur-stream", false, 0, from(ur));
  ok &= write(dir, "ur-short-buffer", false, 100, from(ur));
  ok &= write(dir, "lr-stream", true, 0, from(lr));
  ok &= write(dir, "lr-big-message", true, 0, from(lr_big));
  ok &= write(dir, "lr-short-buffer", true, 17, from(lr));

  auto lost = [&](std::vector<int> drop) {
    std::vector<Datagram> r;
    for (int i = 0; i < static_cast<int>(lr.size()); ++i)
      if (std::find(drop.begin(), drop.end(), i) == drop.end()) r.push_back(lr[static_cast<size_t>(i)]);
    return r;
  };
  ok &= write(dir, "lr-repairable", true, 0, from(lost({0, 2, 8})));
  ok &= write(dir, "lr-given-up", true, 0, from(lost({0, 1, 2, 3, 9})));
  ok &= write(dir, "lr-last-block-cut", true, 0, from(lost({27})));

  auto dup = from(lr);
  dup.insert(dup.begin() + 3, dup[2]);
  std::swap(dup[8], dup[10]);
  ok &= write(dir, "lr-duplicated-reordered", true, 0, dup);

  auto mixed = from(lr);
  mixed.insert(mixed.begin() + 2, {1, lr[5]});  // another port of the same host
  mixed.insert(mixed.begin() + 4, {2, lr[6]});  // another host
  mixed.insert(mixed.begin() + 6, {0, ur[0]});  // the other socket type's data
  ok &= write(dir, "lr-foreign-senders", true, 0, mixed);

  auto bad = from(lr);
  bad[1].second[18] ^= 0xFF;                            // bad checksum
  bad[3].second.resize(12);                             // shorter than a header
  bad[5].second.resize(bad[5].second.size() - 3);       // payload shorter than it says
  bad[9].second[16] = 0x00, bad[9].second[17] = 0x20;   // position beyond the block
  refresh_checksum(&bad[9].second);
  bad[12].second[6] = 0xFF, bad[12].second[7] = 0xFF;   // message longer than the block
  refresh_checksum(&bad[12].second);
  ok &= write(dir, "lr-malformed", true, 0, bad);

  // A datagram of the locked sender with its stream id and a sequence
  // number 1,000 ahead, between two runs of the real stream.
  auto jump = from(std::vector<Datagram>(lr.begin(), lr.begin() + 14));
  Datagram forged(lr[13].begin(), lr[13].begin() + MC_HEADER_LEN);
  forged.insert(forged.end(), 5, 'f');
  uint32_t seq = static_cast<uint32_t>(forged[8] << 24 | forged[9] << 16 | forged[10] << 8 | forged[11]) + 1000;
  for (int i = 0; i < 4; ++i) forged[8 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  forged[4] = 0, forged[5] = 5;
  refresh_checksum(&forged);
  jump.push_back({0, forged});
  for (size_t i = 14; i < lr.size(); ++i) jump.push_back({0, lr[i]});
  ok &= write(dir, "lr-forged-jump", true, 0, jump);

  auto control = from(ur);
  Datagram c(MC_HEADER_LEN, 0);
  c[0] = MC_PKT_CONTROL;
  c[2] = ur[0][2], c[3] = ur[0][3];
  refresh_checksum(&c);
  control.insert(control.begin() + 1, {0, c});
  control.push_back({0, Datagram()});  // a datagram of zero bytes
  ok &= write(dir, "ur-control-and-empty", false, 0, control);

  // Secured streams, whole, with a loss, with a replay and with an
  // unsecured packet among them.
  for (uint8_t mode : {uint8_t{1}, uint8_t{2}}) {
    const std::string tag = mode == 1 ? "auth" : "encrypt";
    const auto sur = capture(false, 3, 300, mode);
    const auto slr = capture(true, 3, 1000, mode);
    if (sur.empty() || slr.size() != 21) {
      std::fprintf(stderr, "fuzz_make_corpus: secured capture failed\n");
      return 1;
    }
    ok &= write(dir, "ur-secure-" + tag, false, 0, from(sur), mode);
    auto s = from(slr);
    s.erase(s.begin() + 1);
    s.insert(s.begin() + 6, s[0]);
    s.insert(s.begin() + 9, {0, ur[1]});
    ok &= write(dir, "lr-secure-" + tag, true, 0, s, mode);
  }

  mc_net_io_reset();
  JALT_Cleanup();
  if (!ok) std::fprintf(stderr, "fuzz_make_corpus: cannot write to %s\n", dir.c_str());
  return ok ? 0 : 1;
}
