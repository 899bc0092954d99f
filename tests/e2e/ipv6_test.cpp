// IPv6 multicast between a library sender and receiver on the two ends of a
// veth pair in the test's own network namespace: the addressing calls with
// their refusals, both socket types, losses through the relay, the sender
// check, and the options that differ by family.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "jalt.h"
#include "jalt.hpp"
#include "jalt_test.h"
#include "loopback.h"
#include "pcb.h"
#include "relay.h"
#include "soak_payload.h"
#include "stats.h"
#include "veth.h"

namespace {

using jalt_test::addr;
using jalt_test::addr6;
using jalt_test::Datagram;
using jalt_test::sa;
using jalt_test::VethPair;

constexpr int kLen6 = sizeof(sockaddr_in6);

class Ipv6Test : public jalt_test::LibraryTest {
 protected:
  static void SetUpTestSuite() {
    static bool made = false;
    if (!made) {
      made = true;
      ok_ = jalt_test::veth_pair(&net_, &why_);
    }
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "no IPv6 test network: " << why_;
    LibraryTest::SetUp();
    port_ = jalt_test::next_port();
  }
  void TearDown() override {
    for (int s : socks_) mc_close(s);
    for (int fd : fds_) close(fd);
    if (ok_) LibraryTest::TearDown();
  }
  int sock(int type) {
    int s = mc_socket(MC_FAMILY, type, 0);
    socks_.push_back(s);
    return s;
  }
  // A receiver on end B: bound to its address (the membership goes on B),
  // joined to the group.
  int receiver(int type, const char *group, uint16_t port) {
    int s = sock(type);
    sockaddr_in6 l = addr6(VethPair::kAddrB, port), g = addr6(group, port);
    EXPECT_EQ(mc_bind(s, sa(l), kLen6), 1);
    EXPECT_EQ(mc_join(s, sa(g), kLen6), 1) << JALT_GetLastError();
    return s;
  }
  // A sender on end A: bound to its address, so that it sends through A.
  int sender(int type, const char *group, uint16_t port) {
    int s = sock(type);
    sockaddr_in6 l = addr6(VethPair::kAddrA, 0), g = addr6(group, port);
    EXPECT_EQ(mc_bind(s, sa(l), kLen6), 1);
    EXPECT_EQ(mc_connect(s, sa(g), kLen6), 1) << JALT_GetLastError();
    return s;
  }
  static std::vector<uint8_t> message(uint32_t index, size_t size) {
    std::vector<uint8_t> m(size);
    soak_fill(m.data(), size, index);
    return m;
  }
  // One receive that fails instead of hanging: the message's index, -1 for
  // a corrupted delivery, -2 for none.
  static long receive(int s, int ms = 2000) {
    std::vector<uint8_t> buf(65536);
    jalt_test::Watchdog w(s, ms);
    int r = mc_recv(s, buf.data(), static_cast<int>(buf.size()), 0);
    if (r < 0) return -2;
    uint32_t index;
    return soak_check(buf.data(), static_cast<size_t>(r), &index) ? long(index) : -1;
  }
  // A plain IPv6 socket on end A that sends raw datagrams to the group.
  int raw_sender6(const char *local, uint16_t port = 0) {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    fds_.push_back(fd);
    sockaddr_in6 l = addr6(local, port);
    EXPECT_EQ(bind(fd, sa(l), sizeof l), 0) << strerror(errno);
    unsigned ifindex = net_.index_a;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex);
    return fd;
  }
  void send_raw(int fd, const char *group, uint16_t port, const Datagram &d) {
    sockaddr_in6 g = addr6(group, port);
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, sa(g), sizeof g), static_cast<ssize_t>(d.size()));
  }

  static inline VethPair net_;
  static inline bool ok_ = false;
  static inline std::string why_;
  std::vector<int> socks_, fds_;
  uint16_t port_ = 0;
};

// --- the addressing calls --------------------------------------------------

TEST_F(Ipv6Test, RefusalsOfTheAddressingCalls) {
  const sockaddr_in6 wildcard = addr6("::", port_), a = addr6(VethPair::kAddrA, port_),
                     group = addr6("ff15::16:1", port_);
  const sockaddr_in v4 = addr("127.0.0.1", port_), v4group = addr("239.16.6.1", port_);
  struct Case {
    const char *what;
    int (*call)(int, const sockaddr *, int);
    const sockaddr *address;
    int len;
    int error;
  } fresh[] = {
      {"bind ::", mc_bind, sa(wildcard), kLen6, WSAEFAULT},
      {"connect ::", mc_connect, sa(wildcard), kLen6, WSAEFAULT},
      {"join ::", mc_join, sa(wildcard), kLen6, WSAEFAULT},
      {"bind short length", mc_bind, sa(a), kLen6 - 1, WSAEFAULT},
      {"connect short length", mc_connect, sa(group), 16, WSAEFAULT},
      {"join short length", mc_join, sa(group), 0, WSAEFAULT},
      {"bind an address of no interface", mc_bind, nullptr, kLen6, EADDRNOTAVAIL},
      {"bind a link-local address without its scope id", mc_bind, nullptr, kLen6, EINVAL},
  };
  const sockaddr_in6 nowhere = addr6("fd00:99::1", port_);
  fresh[6].address = sa(nowhere);
  sockaddr_in6 link_local = addr6("::1", port_);
  link_local.sin6_addr = net_.link_local_a;
  fresh[7].address = sa(link_local);
  for (const Case &c : fresh) {
    int s = sock(JALT_UR);
    EXPECT_EQ(c.call(s, c.address, c.len), -1) << c.what;
    EXPECT_EQ(JALT_GetLastError(), c.error) << c.what;
    // Nothing changed: the socket still takes an IPv4 address.
    EXPECT_EQ(mc_bind(s, sa(v4), 16), 1) << c.what;
  }

  // The family is fixed by the first bind or connect.
  int b6 = sock(JALT_LR);
  ASSERT_EQ(mc_bind(b6, sa(a), kLen6), 1);
  EXPECT_EQ(mc_bind(b6, sa(a), kLen6), -1) << "a second bind";
  EXPECT_EQ(JALT_GetLastError(), EINVAL);
  EXPECT_EQ(mc_connect(b6, sa(v4group), 16), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(mc_join(b6, sa(v4group), 16), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEAFNOSUPPORT);
  ASSERT_EQ(mc_connect(b6, sa(group), kLen6), 1);

  int b4 = sock(JALT_LR);
  ASSERT_EQ(mc_bind(b4, sa(v4), 16), 1);
  for (auto call : {mc_bind, mc_connect, mc_join}) {
    EXPECT_EQ(call(b4, sa(group), kLen6), -1);
    EXPECT_EQ(JALT_GetLastError(), WSAEAFNOSUPPORT);
  }

  int c6 = sock(JALT_UR);  // unbound: connect fixes the family
  ASSERT_EQ(mc_connect(c6, sa(group), kLen6), 1);
  int len = kLen6;
  sockaddr_in6 none{};
  EXPECT_EQ(mc_getsockopt(c6, MC_LEVEL, MC_OPT_LOCKED_SENDER, &none, &len), 0);
  EXPECT_EQ(len, 0);

  // Leave: the other family, a short length and :: are refused, the socket
  // stays joined; the group it joined is left.
  int r = receiver(JALT_UR, "ff15::16:1", port_);
  EXPECT_EQ(mc_leave(r, sa(v4group), 16), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(mc_leave(r, sa(group), kLen6 - 4), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEFAULT);
  EXPECT_EQ(mc_leave(r, sa(wildcard), kLen6), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEFAULT);
  const sockaddr_in6 other = addr6("ff15::16:99", port_);
  EXPECT_EQ(mc_leave(r, sa(other), kLen6), -1) << "never joined";
  EXPECT_EQ(JALT_GetLastError(), EADDRNOTAVAIL);
  EXPECT_EQ(mc_leave(r, sa(group), kLen6), 1);
}

// --- traffic ---------------------------------------------------------------

class Ipv6Traffic : public Ipv6Test, public ::testing::WithParamInterface<int> {};

TEST_P(Ipv6Traffic, MessagesCrossThePairAndTheSenderIsKnown) {
  const int type = GetParam();
  const char *group = "ff15::16:2";
  int rx = receiver(type, group, port_);
  int tx = sender(type, group, port_);
  for (uint32_t i = 0; i < 20; ++i) {
    auto m = message(i, 100 + 190 * i);  // one packet each on JALT_UR
    ASSERT_EQ(mc_send(tx, m.data(), static_cast<int>(m.size()), 0), static_cast<int>(m.size()));
    EXPECT_EQ(receive(rx), long(i));
  }
  // The locked sender is the sender's IPv6 address and port.
  sockaddr_in6 got{}, bound{};
  int len = kLen6;
  ASSERT_EQ(mc_getsockopt(rx, MC_LEVEL, MC_OPT_LOCKED_SENDER, &got, &len), 0);
  EXPECT_EQ(len, kLen6);
  socklen_t blen = sizeof bound;
  getsockname(tx, reinterpret_cast<sockaddr *>(&bound), &blen);
  EXPECT_EQ(got.sin6_family, AF_INET6);
  EXPECT_EQ(got.sin6_port, bound.sin6_port);
  EXPECT_EQ(std::memcmp(&got.sin6_addr, &bound.sin6_addr, 16), 0);
  uint16_t id = 0;
  len = 2;
  ASSERT_EQ(mc_getsockopt(rx, MC_LEVEL, MC_OPT_STREAM_ID, &id, &len), 0);
  std::lock_guard<std::mutex> g(mc_core_lock());
  EXPECT_EQ(id, mc_pcb_find(static_cast<uint32_t>(tx))->stream_id);
}

// A receiver bound to a link-local group with the scope id of end B joins
// there; a sender bound to A's link-local address sends through A.
TEST_P(Ipv6Traffic, LinkLocalGroupByScopeId) {
  const int type = GetParam();
  int rx = sock(type);
  sockaddr_in6 g = addr6("ff12::16:3", port_, net_.index_b);
  ASSERT_EQ(mc_bind(rx, sa(g), kLen6), 1) << JALT_GetLastError();
  ASSERT_EQ(mc_join(rx, sa(g), kLen6), 1) << JALT_GetLastError();
  int tx = sock(type);
  sockaddr_in6 l{};
  l.sin6_family = AF_INET6;
  l.sin6_addr = net_.link_local_a;
  l.sin6_scope_id = net_.index_a;
  ASSERT_EQ(mc_bind(tx, sa(l), kLen6), 1) << JALT_GetLastError();
  sockaddr_in6 dest = addr6("ff12::16:3", port_);
  ASSERT_EQ(mc_connect(tx, sa(dest), kLen6), 1) << JALT_GetLastError();
  unsigned mif = 0;
  socklen_t mlen = sizeof mif;
  ASSERT_EQ(getsockopt(tx, IPPROTO_IPV6, IPV6_MULTICAST_IF, &mif, &mlen), 0);
  EXPECT_EQ(mif, net_.index_a) << "sends through the bound interface";
  auto m = message(7, 1000);
  ASSERT_EQ(mc_send(tx, m.data(), 1000, 0), 1000);
  EXPECT_EQ(receive(rx), 7);
  sockaddr_in6 got{};
  int len = kLen6;
  ASSERT_EQ(mc_getsockopt(rx, MC_LEVEL, MC_OPT_LOCKED_SENDER, &got, &len), 0);
  EXPECT_EQ(std::memcmp(&got.sin6_addr, &net_.link_local_a, 16), 0);
  EXPECT_EQ(got.sin6_scope_id, net_.index_b) << "a link-local sender comes with its interface";
}

// Option 0 sets the hop limit of an IPv6 socket, from a one-byte TTL or an int.
TEST_P(Ipv6Traffic, TtlOptionSetsTheHopLimit) {
  int tx = sender(GetParam(), "ff15::16:4", port_);
  for (int hops : {3, 7}) {
    if (hops == 3) {
      unsigned char ttl = 3;
      ASSERT_EQ(mc_setsockopt(tx, MC_LEVEL, MC_OPT_MULTICAST_TTL, &ttl, 1), 0);
    } else {
      ASSERT_EQ(mc_setsockopt(tx, MC_LEVEL, MC_OPT_MULTICAST_TTL, &hops, 4), 0);
    }
    int v = 0;
    socklen_t l = sizeof v;
    ASSERT_EQ(getsockopt(tx, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &v, &l), 0);
    EXPECT_EQ(v, hops);
    int back = 0, blen = 4;
    ASSERT_EQ(mc_getsockopt(tx, MC_LEVEL, MC_OPT_MULTICAST_TTL, &back, &blen), 0);
    EXPECT_EQ(back, hops);
  }
}

// The relay drops a tenth of the datagrams between two groups: a JALT_LR
// receiver repairs what it can and delivers only whole messages; a JALT_UR
// receiver delivers every packet that came and counts the rest.
TEST_P(Ipv6Traffic, LossesThroughTheRelay) {
  const int type = GetParam();
  jalt_relay::Config c;
  c.from = {"ff15::16:5", port_};
  c.to = {"ff15::16:6", port_};
  c.from_iface = VethPair::kB;
  c.to_iface = VethPair::kA;
  c.loss = 0.10;
  c.seed = 16;
  jalt_relay::Relay relay(c);
  ASSERT_TRUE(relay.start()) << relay.error();
  int rx = receiver(type, "ff15::16:6", port_);
  int big = 16 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  int tx = sender(type, "ff15::16:5", port_);
  const uint32_t count = 300;
  std::atomic<long> delivered{0}, corrupt{0};
  std::thread t([&] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      int r = mc_recv(rx, buf.data(), static_cast<int>(buf.size()), 0);
      if (r < 0) return;
      uint32_t index;
      if (soak_check(buf.data(), static_cast<size_t>(r), &index) && index < count)
        delivered++;
      else
        corrupt++;
    }
  });
  for (uint32_t i = 0; i < count; ++i) {
    // JALT_UR: one packet per message, so each loss is one message.
    auto m = message(i, type == JALT_LR ? 2000 : 1000);
    ASSERT_EQ(mc_send(tx, m.data(), static_cast<int>(m.size()), 0), static_cast<int>(m.size()));
    if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 100 && relay.counters().received < (type == JALT_LR ? 7u : 1u) * count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  shutdown(rx, SHUT_RD);
  t.join();
  relay.stop();
  const auto n = relay.counters();
  const JALT_STATS st = *mc_stats_snapshot();
  EXPECT_EQ(corrupt, 0);
  EXPECT_GT(n.dropped, 0u);
  EXPECT_EQ(st.udp_data_received, n.forwarded) << "every forwarded datagram was taken in";
  if (type == JALT_LR) {
    EXPECT_GT(st.proto_data_corrected, 0u) << "some blocks were repaired";
    // Every block is delivered or given up, but for a last block whose last
    // packet was lost: nothing after it decides it.
    EXPECT_GE(delivered + long(st.proto_data_dropped), long(count) - 1);
    EXPECT_LE(delivered + long(st.proto_data_dropped), long(count));
    EXPECT_GT(delivered, long(count * 9 / 10));
  } else {
    EXPECT_EQ(delivered, long(n.forwarded));
    EXPECT_GT(st.udp_data_dropped, 0u);
  }
}

// The C++ layer takes IPv6 endpoints as it takes IPv4 ones, and reads the
// locked sender of either family.
TEST_P(Ipv6Traffic, CppApiOverIpv6) {
  const auto type = GetParam() == JALT_LR ? jalt::socket_type::lr : jalt::socket_type::ur;
  auto rx = jalt::receiver(type, {VethPair::kAddrB, port_}, {"ff15::16:8", port_});
  auto tx = jalt::sender(type, {VethPair::kAddrA, 0}, {"ff15::16:8", port_});
  tx.set_ttl(1);
  jalt::endpoint sender;
  EXPECT_FALSE(rx.locked_sender(sender)) << "none locked before the first packet";
  rx.set_sender_timeout(250);
  EXPECT_EQ(rx.sender_timeout(), 250u);
  auto m = message(9, 900);
  tx.send(std::as_bytes(std::span(m)));
  std::vector<std::byte> buf(65536);
  jalt_test::Watchdog w(rx.native_handle(), 2000);
  ASSERT_EQ(rx.receive(buf), 900u);
  uint32_t index = 0;
  EXPECT_TRUE(soak_check(reinterpret_cast<const uint8_t *>(buf.data()), 900, &index));
  ASSERT_TRUE(rx.locked_sender(sender));
  ASSERT_EQ(sender.size(), kLen6);
  const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sender.data());
  in6_addr a{};
  inet_pton(AF_INET6, VethPair::kAddrA, &a);
  EXPECT_EQ(std::memcmp(&in6->sin6_addr, &a, 16), 0);
}

INSTANTIATE_TEST_SUITE_P(BothTypes, Ipv6Traffic, ::testing::Values(JALT_UR, JALT_LR),
                         [](const auto &info) { return info.param == JALT_UR ? "UR" : "LR"; });

// The sender check over IPv6: once locked, a receiver takes a packet only
// when its source address, source port and stream id are all the sender's.
TEST_F(Ipv6Test, SenderCheckTakesOnlyTheLockedSender) {
  const char *group = "ff15::16:7";
  ASSERT_EQ(system("ip -6 addr replace fd00:16::3/64 dev jalt6a nodad"), 0);
  int rx = receiver(JALT_UR, group, port_);
  const uint16_t sport = jalt_test::next_port();
  int first = raw_sender6(VethPair::kAddrA, sport);
  auto ur = [](uint32_t seq, uint16_t stream, uint32_t index) {
    auto m = message(index, 200);
    return jalt_test::packet(1, stream, 0, seq, 1, 0, Datagram(m.begin(), m.end()));
  };
  send_raw(first, group, port_, ur(1, 77, 1));
  ASSERT_EQ(receive(rx), 1);
  int other_port = raw_sender6(VethPair::kAddrA, static_cast<uint16_t>(sport + 1000));
  int other_addr = raw_sender6("fd00:16::3", sport);
  send_raw(other_port, group, port_, ur(2, 77, 100));  // another port
  send_raw(other_addr, group, port_, ur(2, 77, 101));  // another address, same port
  send_raw(first, group, port_, ur(2, 78, 102));       // another stream
  send_raw(first, group, port_, ur(2, 77, 2));
  EXPECT_EQ(receive(rx), 2) << "only the locked sender's packet is delivered";
  EXPECT_EQ(mc_stats_snapshot()->udp_data_received, 2u);
}

// A receiver that takes several senders tells them apart by address, port
// and stream id over IPv6 too, and mc_recvfrom names each as a sockaddr_in6.
TEST_F(Ipv6Test, SeveralSendersAreNamedWithTheirIpv6Addresses) {
  const char *group = "ff15::16:8";
  ASSERT_EQ(system("ip -6 addr replace fd00:16::3/64 dev jalt6a nodad"), 0);
  int rx = receiver(JALT_UR, group, port_);
  const uint32_t n = 4;
  ASSERT_EQ(mc_setsockopt(rx, MC_LEVEL, MC_OPT_MAX_SENDERS, &n, 4), 0);
  const uint16_t sport = jalt_test::next_port();
  int a = raw_sender6(VethPair::kAddrA, sport), b = raw_sender6("fd00:16::3", sport);
  auto ur = [](uint32_t seq, uint16_t stream, uint32_t index) {
    auto m = message(index, 200);
    return jalt_test::packet(1, stream, 0, seq, 1, 0, Datagram(m.begin(), m.end()));
  };
  // Two addresses on one port, and a second stream of the first address.
  send_raw(a, group, port_, ur(1, 77, 10));
  send_raw(b, group, port_, ur(1, 77, 20));
  send_raw(a, group, port_, ur(1, 78, 30));
  send_raw(a, group, port_, ur(2, 77, 11));
  struct Want {
    const char *addr;
    uint16_t stream;
    uint32_t index;
  } want[] = {{VethPair::kAddrA, 77, 10}, {"fd00:16::3", 77, 20}, {VethPair::kAddrA, 78, 30},
              {VethPair::kAddrA, 77, 11}};
  std::vector<uint8_t> buf(1000);
  for (const Want &w : want) {
    sockaddr_storage from{};
    int fromlen = sizeof from;
    uint16_t stream = 0;
    jalt_test::Watchdog dog(rx, 2000);
    const int r = mc_recvfrom(rx, buf.data(), static_cast<int>(buf.size()), 0,
                              reinterpret_cast<sockaddr *>(&from), &fromlen, &stream);
    ASSERT_EQ(r, 200) << w.index;
    uint32_t index = 0;
    ASSERT_TRUE(soak_check(buf.data(), 200, &index));
    EXPECT_EQ(index, w.index);
    ASSERT_EQ(fromlen, kLen6);
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&from);
    const sockaddr_in6 expect = addr6(w.addr, sport);
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(std::memcmp(&in6->sin6_addr, &expect.sin6_addr, 16), 0) << w.index;
    EXPECT_EQ(in6->sin6_port, expect.sin6_port);
    EXPECT_EQ(stream, w.stream);
  }
  std::vector<JALT_SENDER_STATS> st(n);
  int len = static_cast<int>(n * sizeof st[0]);
  ASSERT_EQ(mc_getsockopt(rx, MC_LEVEL, MC_OPT_SENDER_STATS, st.data(), &len), 0);
  ASSERT_EQ(len, static_cast<int>(3 * sizeof st[0])) << "three senders";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(st[i].family, AF_INET6);
}

}  // namespace
