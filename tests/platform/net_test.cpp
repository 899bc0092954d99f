// The batched datagram calls of the platform layer on loopback multicast:
// runs of datagrams sent each way the kernel offers arrive as the same
// datagrams, and a receive ring hands a run the kernel kept together back one
// datagram at a time.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "jalt.h"
#include "jalt_test.h"
#include "loopback.h"
#include "platform/net.h"

namespace {

using jalt_test::addr;
using jalt_test::Datagram;

class NetBatchTest : public jalt_test::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    port_ = jalt_test::next_port();
    rx_ = jalt_test::raw_listener("239.5.9.1", port_);
    tx_ = jalt_test::raw_sender();
    ASSERT_GE(rx_, 0);
    ASSERT_GE(tx_, 0);
    group_ = addr("239.5.9.1", port_);
  }
  void TearDown() override {
    mc_net_force_path(MC_NET_PATH_GSO);
    mc_net_force_single_recv(false);
    if (rx_ >= 0) close(rx_);
    if (tx_ >= 0) close(tx_);
    NetTest::TearDown();
  }
  // Datagrams of the given sizes, each a 4-byte header "H<i>" and a body of
  // bytes derived from its index.
  void make(const std::vector<uint32_t> &sizes) {
    heads_.assign(sizes.size(), std::string());
    bodies_.assign(sizes.size(), Datagram());
    d_.clear();
    for (size_t i = 0; i < sizes.size(); ++i) {
      heads_[i] = "H" + std::to_string(100 + i);
      bodies_[i].resize(sizes[i] - 4);
      for (size_t j = 0; j < bodies_[i].size(); ++j) bodies_[i][j] = static_cast<uint8_t>(i * 31 + j);
    }
    for (size_t i = 0; i < sizes.size(); ++i)
      d_.push_back({heads_[i].data(), 4, bodies_[i].data(), static_cast<uint32_t>(bodies_[i].size())});
  }
  Datagram expected(size_t i) const {
    Datagram e(heads_[i].begin(), heads_[i].end());
    e.insert(e.end(), bodies_[i].begin(), bodies_[i].end());
    return e;
  }
  int send_all(uint8_t *path) {
    return mc_net_send_batch(path, tx_, d_.data(), static_cast<int>(d_.size()),
                             group_.sin_addr.s_addr, group_.sin_port);
  }
  int rx_ = -1, tx_ = -1;
  uint16_t port_ = 0;
  sockaddr_in group_{};
  std::vector<std::string> heads_;
  std::vector<Datagram> bodies_;
  std::vector<mc_net_dgram> d_;
};

TEST_F(NetBatchTest, EveryPathDeliversTheSameDatagramsInOrder) {
  // Equal sizes with a shorter last one (one segmentation run), a longer one
  // after a shorter (a new run), more than one batch of datagrams, and one
  // alone.
  const std::vector<std::vector<uint32_t>> runs = {
      {1000, 1000, 1000, 400},
      {600, 600, 300, 900, 900},
      std::vector<uint32_t>(70, 500),
      {4096},
  };
  for (mc_net_path way : {MC_NET_PATH_GSO, MC_NET_PATH_MMSG, MC_NET_PATH_SINGLE}) {
    mc_net_force_path(way);
    for (const auto &sizes : runs) {
      make(sizes);
      uint8_t path = MC_NET_PATH_UNKNOWN;
      ASSERT_EQ(send_all(&path), static_cast<int>(sizes.size())) << way;
      EXPECT_NE(path, MC_NET_PATH_UNKNOWN) << "the first batch chose the socket's path";
      auto got = jalt_test::drain(rx_, sizes.size());
      ASSERT_EQ(got.size(), sizes.size()) << way;
      for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(got[i], expected(i)) << way << " " << i;
    }
  }
}

TEST_F(NetBatchTest, ARingHandsOutARunOneDatagramAtATime) {
  for (bool single : {false, true}) {
    // A socket of its own each time: a ring keeps runs together on its
    // socket for good.
    close(rx_);
    rx_ = jalt_test::raw_listener("239.5.9.1", port_);
    ASSERT_GE(rx_, 0);
    mc_net_force_single_recv(single);
    mc_net_ring *ring = mc_net_ring_create(rx_);
    EXPECT_EQ(ring == nullptr, single) << "the test switch makes no ring";
    mc_net_force_path(MC_NET_PATH_GSO);
    make({3000, 3000, 3000, 3000, 3000, 3000, 1200});  // one segmentation run
    uint8_t path = MC_NET_PATH_UNKNOWN;
    ASSERT_EQ(send_all(&path), 7);
    // A plain datagram after the run, and one longer than the receive.
    const Datagram plain(700, 0x5A), longer(2000, 0xA5);
    jalt_test::send_to(tx_, "239.5.9.1", port_, plain);
    jalt_test::send_to(tx_, "239.5.9.1", port_, longer);
    sockaddr_in local{};
    socklen_t l = sizeof local;
    getsockname(tx_, reinterpret_cast<sockaddr *>(&local), &l);
    std::vector<Datagram> want;
    for (size_t i = 0; i < 7; ++i) want.push_back(expected(i));
    want.push_back(plain);
    want.push_back(Datagram(longer.begin(), longer.begin() + 1500));
    for (size_t i = 0; i < want.size(); ++i) {
      uint8_t buf[4096];
      sockaddr_in src{};
      uint32_t drops = 0;
      const size_t len = i + 1 == want.size() ? 1500 : sizeof buf;
      ssize_t n = mc_net_recv_ring(ring, rx_, -1, buf, len, &src, 2000, &drops);
      ASSERT_EQ(n, static_cast<ssize_t>(want[i].size())) << single << " " << i;
      EXPECT_EQ(Datagram(buf, buf + n), want[i]) << single << " " << i;
      EXPECT_EQ(src.sin_port, local.sin_port);
    }
    uint8_t buf[64];
    sockaddr_in src{};
    EXPECT_EQ(mc_net_recv_ring(ring, rx_, -1, buf, sizeof buf, &src, 50, nullptr), MC_NET_QUIET);
    mc_net_ring_free(ring);
  }
}

// Library sender to library receiver: runs of a whole block (two
// segmentation calls for k = 16, m = 4) and of a long JALT_UR message come
// out of the receiver's ring as the messages sent, with the ring and without.
TEST_F(NetBatchTest, MessagesArriveWholeThroughTheRing) {
  struct Case {
    int type;
    int size;
  } cases[] = {{JALT_LR, 65216}, {JALT_UR, 65000}, {JALT_LR, 3000}};
  for (bool single : {false, true}) {
    mc_net_force_single_recv(single);
    for (const auto &c : cases) {
      const uint16_t port = jalt_test::next_port();
      sockaddr_in g = addr("239.5.9.2", port), l = addr("127.0.0.1", 0);
      int rx = mc_socket(MC_FAMILY, c.type, 0), tx = mc_socket(MC_FAMILY, c.type, 0);
      ASSERT_EQ(mc_bind(rx, jalt_test::sa(g), 16), 1);
      ASSERT_EQ(mc_join(rx, jalt_test::sa(g), 16), 1);
      ASSERT_EQ(mc_bind(tx, jalt_test::sa(l), 16), 1);
      ASSERT_EQ(mc_connect(tx, jalt_test::sa(g), 16), 1);
      int rcvbuf = 4 << 20;  // the three messages at once
      ASSERT_EQ(mc_setsockopt(rx, MC_LEVEL, MC_OPT_RCVBUF, &rcvbuf, 4), 0);
      if (c.type == JALT_LR) {
        uint16_t k = 16, m = 4;
        for (int s : {rx, tx}) {
          ASSERT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_DATA_SIZE, &k, 2), 0);
          ASSERT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_FEC_SIZE, &m, 2), 0);
        }
      }
      std::vector<Datagram> sent;
      for (int i = 0; i < 3; ++i) {
        Datagram msg(static_cast<size_t>(c.size));
        for (size_t j = 0; j < msg.size(); ++j) msg[j] = static_cast<uint8_t>(j * 7 + i);
        ASSERT_EQ(mc_send(tx, msg.data(), c.size, 0), c.size);
        sent.push_back(msg);
      }
      // JALT_UR delivers packet by packet: the bytes joined are the messages.
      Datagram want, got;
      for (const auto &m : sent) want.insert(want.end(), m.begin(), m.end());
      jalt_test::Watchdog dog(rx, 3000);
      std::vector<uint8_t> buf(65536);
      while (got.size() < want.size()) {
        int n = mc_recv(rx, buf.data(), 65536, 0);
        if (n < 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
      EXPECT_FALSE(dog.fired()) << single << " " << c.size;
      EXPECT_TRUE(got == want) << single << " " << c.type << " " << c.size;
      mc_close(tx);
      mc_close(rx);
    }
  }
}

}  // namespace
