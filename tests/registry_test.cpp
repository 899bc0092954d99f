/*
 * Exercises the socket table behind mc_socket and mc_close: lookup by descriptor, which calls a
 * socket's state admits, and cleanup when creation fails or a receive is blocked. The tests drive
 * the public calls, then inspect the registry entry and its mc_pcb, usually under mc_core_lock,
 * because the list and counts are process-wide. Since a library descriptor is also the kernel's
 * UDP descriptor, some tests apply plain getsockopt, poll, recv or shutdown to it to observe or
 * cause effects from outside.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "jalt.h"
#include "jalt_test.h"
#include "pcb.h"
#include "registry.h"

namespace {

using jalt_test::addr;
using jalt_test::sa;

// Sockets made with open_socket are owned by the fixture until closed() releases them; a test that
// calls mc_socket directly must close the result itself.
class RegistryTest : public jalt_test::NetTest {
 protected:
  // Leftover sockets go first, while whatever the base fixture set up is still in place.
  void TearDown() override {
    for (int s : open_) mc_close(s);
    NetTest::TearDown();
  }
  int open_socket(int type = JALT_UR) {
    int s = mc_socket(MC_FAMILY, type, 0);
    EXPECT_GE(s, 0);
    open_.push_back(s);
    return s;
  }
  // Call this after a successful mc_close. Otherwise TearDown would close the number again, and by
  // then it may belong to a newer socket.
  void closed(int s) { open_.erase(std::remove(open_.begin(), open_.end(), s), open_.end()); }
  // The lock covers the lookup only. Callers read the returned block after it is released, so no
  // other thread may close the socket meanwhile.
  static mc_pcb *pcb_of(int s) {
    std::lock_guard<std::mutex> g(mc_core_lock());
    return mc_pcb_find(static_cast<uint32_t>(s));
  }
  // Returns 0 when the descriptor has no entry, so a missing socket fails a comparison instead of
  // crashing the test.
  static uint16_t entry_state(int s) {
    std::lock_guard<std::mutex> g(mc_core_lock());
    mc_sock_entry *e = mc_sock_find(static_cast<uint32_t>(s));
    return e ? e->state : 0;
  }
  std::vector<int> open_;
};

// Lookups go through an index by descriptor: it follows every open and
// close, and descriptor numbers handed out again find the new socket.
TEST_F(RegistryTest, LookupsFollowOpensAndClosesInAnyOrder) {
  std::vector<int> all;
  for (int i = 0; i < 40; ++i) all.push_back(open_socket(i % 2 ? JALT_LR : JALT_UR));
  // Indexes 0, 3, ..., 39 close, 14 of the 40, which leaves gaps at both ends and throughout the
  // middle of the table.
  for (size_t i = 0; i < all.size(); i += 3) {
    ASSERT_EQ(mc_close(all[i]), 1);
    closed(all[i]);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    // Both lookups share one lock hold, so the entry and block compared belong to the same moment.
    // The mutex is not recursive: pcb_of or entry_state called in here would deadlock.
    std::lock_guard<std::mutex> g(mc_core_lock());
    mc_sock_entry *e = mc_sock_find(static_cast<uint32_t>(all[i]));
    mc_pcb *p = mc_pcb_find(static_cast<uint32_t>(all[i]));
    if (i % 3 == 0) {
      EXPECT_EQ(e, nullptr) << i;
      EXPECT_EQ(p, nullptr) << i;
    } else {
      ASSERT_NE(e, nullptr) << i;
      EXPECT_EQ(e->desc, static_cast<uint32_t>(all[i]));
      EXPECT_EQ(p, e->pcb);
      EXPECT_EQ(p->type_flags, i % 2 ? MC_TYPE_LR : MC_TYPE_UR);
    }
  }
  // The closed numbers come back with new sockets, of the other type.
  for (size_t i = 0; i < all.size(); i += 3) {
    // Index 0 was JALT_UR and returns as JALT_LR, index 3 the reverse. An index still pointing at
    // a closed socket's block would show the old type.
    int s = open_socket(i % 2 ? JALT_UR : JALT_LR);
    mc_pcb *p = pcb_of(s);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->desc, static_cast<uint32_t>(s));
    EXPECT_EQ(p->type_flags, i % 2 ? MC_TYPE_UR : MC_TYPE_LR);
  }
}

TEST_F(RegistryTest, SocketChecksFamilyThenType) {
  struct Case {
    int family, type, result_ok, error;
  } cases[] = {
      {2, JALT_UR, 0, WSAEAFNOSUPPORT},
      {MC_FAMILY, 1, 0, WSAEPROTOTYPE},
      {2, 1, 0, WSAEAFNOSUPPORT},
      {MC_FAMILY, JALT_UR, 1, 0},
      {MC_FAMILY, JALT_LR, 1, 0},
  };
  // The row with both family and type wrong fixes the order of the checks: it must report
  // WSAEAFNOSUPPORT, not WSAEPROTOTYPE.
  for (const auto &c : cases) {
    // The protocol argument must not influence the outcome, so even a negative one gives the same
    // result.
    for (int protocol : {0, 17, -5}) {
      int s = mc_socket(c.family, c.type, protocol);
      if (c.result_ok) {
        ASSERT_GE(s, 0);
        EXPECT_EQ(entry_state(s), MC_SOCK_OPEN);
        mc_pcb *p = pcb_of(s);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->state, MC_PCB_OPEN);
        EXPECT_EQ(p->type_flags, c.type == JALT_UR ? MC_TYPE_UR : MC_TYPE_LR);
        EXPECT_EQ(p->desc, static_cast<uint32_t>(s)) << "the descriptor is the UDP socket";
        EXPECT_EQ(mc_close(s), 1);
      } else {
        EXPECT_EQ(s, -1);
        EXPECT_EQ(JALT_GetLastError(), c.error);
      }
    }
  }
}

TEST_F(RegistryTest, AddressChecksOfBindConnectJoinLeave) {
  sockaddr_in wildcard = addr("0.0.0.0", 5000);
  sockaddr_in other_family = addr("127.0.0.1", 5000);
  other_family.sin_family = 23;
  using Fn = int (*)(int, const sockaddr *, int);
  struct Call {
    const char *name;
    Fn fn;
    // mc_leave refuses a socket that is not active with WSAENOTSOCK, which would hide the address
    // errors tested here, so that socket is connected first.
    bool needs_active;
  } calls[] = {{"bind", mc_bind, false},
               {"connect", mc_connect, false},
               {"join", mc_join, false},
               {"leave", mc_leave, true}};
  for (const auto &c : calls) {
    int s = open_socket();
    if (c.needs_active) {
      sockaddr_in g = addr("239.1.1.1", 5000);
      ASSERT_EQ(mc_connect(s, sa(g), 16), 1);
    }
    EXPECT_EQ(c.fn(s, sa(wildcard), 16), -1) << c.name;
    EXPECT_EQ(JALT_GetLastError(), WSAEFAULT) << c.name;
    EXPECT_EQ(c.fn(s, sa(other_family), 16), -1) << c.name;
    EXPECT_EQ(JALT_GetLastError(), WSAEAFNOSUPPORT) << c.name;
    EXPECT_EQ(c.fn(s, nullptr, 16), -1) << c.name;
    EXPECT_EQ(JALT_GetLastError(), WSAEFAULT) << c.name;
    // The address is bad too, so WSAENOTSOCK here shows that the descriptor is looked up before
    // the address is judged.
    EXPECT_EQ(c.fn(999999, sa(wildcard), 16), -1) << c.name;
    EXPECT_EQ(JALT_GetLastError(), WSAENOTSOCK) << c.name;
  }
}

TEST_F(RegistryTest, CallsAllowedByEntryState) {
  uint16_t port = jalt_test::next_port();
  sockaddr_in local = addr("127.0.0.1", port);
  sockaddr_in group = addr("239.1.2.3", port);
  char buf[16] = {};
  int len = 2;
  // Expects data and option calls to be refused; used for the states before a connect or join and
  // after a leave.
  auto fails_not_sock = [&](int s, const char *what) {
    EXPECT_EQ(mc_send(s, buf, 1, 0), -1) << what;
    EXPECT_EQ(JALT_GetLastError(), WSAENOTSOCK) << what;
    EXPECT_EQ(mc_recv(s, buf, 16, 0), -1) << what;
    EXPECT_EQ(JALT_GetLastError(), WSAENOTSOCK) << what;
    EXPECT_EQ(mc_getsockopt(s, MC_LEVEL, MC_OPT_MTU, buf, &len), -1) << what;
    EXPECT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_MTU, buf, 2), -1) << what;
    EXPECT_EQ(JALT_GetLastError(), WSAENOTSOCK) << what;
  };

  int s = open_socket();
  fails_not_sock(s, "created");
  ASSERT_EQ(mc_bind(s, sa(local), 16), 1);
  EXPECT_EQ(pcb_of(s)->state, MC_PCB_BOUND);
  // Binding moves only the block's state. The entry stays open, and it is the entry that decides
  // whether send, receive and options are allowed.
  EXPECT_EQ(entry_state(s), MC_SOCK_OPEN);
  fails_not_sock(s, "bound");
  EXPECT_EQ(mc_leave(s, sa(group), 16), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAENOTSOCK);

  // A second bind fails with the platform's error and leaves the socket usable.
  EXPECT_EQ(mc_bind(s, sa(local), 16), -1);
  EXPECT_EQ(JALT_GetLastError(), EINVAL);
  ASSERT_EQ(mc_connect(s, sa(group), 16), 1);
  EXPECT_EQ(entry_state(s), MC_SOCK_ACTIVE);
  EXPECT_EQ(pcb_of(s)->state, MC_PCB_SENDING);
  EXPECT_EQ(mc_join(s, sa(group), 16), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAENOTSOCK);
  EXPECT_EQ(mc_bind(s, sa(local), 16), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAENOTSOCK);
  // Option calls report success as 0, whereas bind, connect, join, leave and close report it as 1.
  EXPECT_EQ(mc_getsockopt(s, MC_LEVEL, MC_OPT_MTU, buf, &len), 0);

  // Leaving a group the sender never joined fails with the platform's error.
  EXPECT_EQ(mc_leave(s, sa(group), 16), -1);
  EXPECT_EQ(JALT_GetLastError(), EADDRNOTAVAIL);
  EXPECT_EQ(entry_state(s), MC_SOCK_ACTIVE);

  int r = open_socket();
  ASSERT_EQ(mc_join(r, sa(group), 16), 1);
  EXPECT_EQ(pcb_of(r)->state, MC_PCB_JOINED);
  EXPECT_EQ(mc_connect(r, sa(group), 16), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAENOTSOCK);
  ASSERT_EQ(mc_leave(r, sa(group), 16), 1);
  // Leaving retires the socket without removing it: entry and block can still be looked up until
  // mc_close, which must still succeed.
  EXPECT_EQ(entry_state(r), MC_SOCK_INACTIVE);
  EXPECT_EQ(pcb_of(r)->state, MC_PCB_CLOSED);
  fails_not_sock(r, "left");
  EXPECT_EQ(mc_close(r), 1);
  closed(r);
}

TEST_F(RegistryTest, ConnectSetsTheMulticastInterfaceOnlyForGroups) {
  struct Case {
    const char *dest;
    bool bound;
    const char *iface;  // IP_MULTICAST_IF afterwards
  } cases[] = {
      {"10.0.0.1", true, "0.0.0.0"},       // unicast: no option call
      {"223.255.255.255", true, "0.0.0.0"},
      {"224.0.0.1", true, "127.0.0.1"},
      {"240.1.2.3", true, "127.0.0.1"},
      {"239.9.9.9", false, "0.0.0.0"},     // never bound: the default interface
  };
  for (const auto &c : cases) {
    int s = open_socket();
    if (c.bound) {
      sockaddr_in l = addr("127.0.0.1", 0);
      ASSERT_EQ(mc_bind(s, sa(l), 16), 1);
    }
    sockaddr_in d = addr(c.dest, 7000);
    ASSERT_EQ(mc_connect(s, sa(d), 16), 1) << c.dest;
    in_addr got{};
    socklen_t gl = sizeof got;
    ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &got, &gl), 0);
    char text[32];
    inet_ntop(AF_INET, &got, text, sizeof text);
    EXPECT_STREQ(text, c.iface) << c.dest;
    // The block keeps address and port in network byte order, so they compare directly with the
    // sockaddr fields.
    EXPECT_EQ(pcb_of(s)->dest.addr, d.sin_addr.s_addr);
    EXPECT_EQ(pcb_of(s)->dest.port, d.sin_port);
  }
}

// Waits up to a second for a datagram on the protocol socket's own descriptor.
static ssize_t raw_receive(int fd, char *buf, size_t len) {
  pollfd p{fd, POLLIN, 0};
  // Without the poll, a datagram that never arrives would leave recv blocking; a time-out becomes
  // -1 instead.
  if (poll(&p, 1, 1000) != 1) return -1;
  return recv(fd, buf, len, 0);
}

static void send_raw(const char *group, uint16_t port, const char *text) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in l = addr("127.0.0.1", 0);
  ASSERT_EQ(bind(fd, sa(l), sizeof l), 0);
  in_addr lo{};
  inet_pton(AF_INET, "127.0.0.1", &lo);
  // Sends the group datagram out through loopback, independent of the machine's default multicast
  // route.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  sockaddr_in d = addr(group, port);
  ASSERT_GT(sendto(fd, text, strlen(text), 0, sa(d), sizeof d), 0);
  close(fd);
}

TEST_F(RegistryTest, ReceiverBoundToAnInterfaceOrToTheGroupGetsGroupDatagrams) {
  for (const char *bind_to : {"127.0.0.1", "239.4.5.6"}) {
    // Receivers from earlier rounds remain open until TearDown, so every round takes its own port.
    uint16_t port = jalt_test::next_port();
    int r = open_socket();
    sockaddr_in l = addr(bind_to, port);
    ASSERT_EQ(mc_bind(r, sa(l), 16), 1) << bind_to;
    sockaddr_in g = addr("239.4.5.6", port);
    ASSERT_EQ(mc_join(r, sa(g), 16), 1) << bind_to << ": " << JALT_GetLastError();
    EXPECT_EQ(pcb_of(r)->local.addr, l.sin_addr.s_addr) << "local keeps the bound address";
    send_raw("239.4.5.6", port, "hello");
    char buf[16] = {};
    // Five bytes arrive because the terminator is not sent; the zeroed buffer supplies it for the
    // string comparison.
    EXPECT_EQ(raw_receive(r, buf, sizeof buf), 5) << bind_to;
    EXPECT_STREQ(buf, "hello");
    ASSERT_EQ(mc_leave(r, sa(g), 16), 1) << bind_to << ": " << JALT_GetLastError();
  }
}

// Runs `body` with the descriptor limit `extra` above the lowest free
// descriptor, so that mc_socket's UDP socket can still be made while its wake
// descriptor cannot (extra 1), or only some of several at once can.
template <typename F>
void near_descriptor_limit(int extra, F body) {
  // dup returns the lowest free number, which is then released so that the body can use it.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // The limit is one above the highest number allowed. With lowest 7 and extra 1 it becomes 8:
  // descriptor 7 can be made, 8 cannot. Only the soft limit changes, so it can be raised again
  // afterwards.
  low.rlim_cur = static_cast<rlim_t>(lowest + extra);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  body();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

// Every entry of the registry has a descriptor of its own, and the count
// matches the list.
bool registry_consistent() {
  // Takes the core lock itself, so the caller must not hold it. Under it, the list and its count
  // cannot change between the walk and the comparison.
  std::lock_guard<std::mutex> g(mc_core_lock());
  std::set<uint32_t> seen;
  uint16_t n = 0;
  for (mc_sock_entry *e = mc_sock_list; e; e = e->next, ++n)
    if (!seen.insert(e->desc).second) return false;
  return n == mc_sock_count;
}

TEST_F(RegistryTest, SocketFailingNearTheDescriptorLimitLeavesTheRegistryIntact) {
  int keep = open_socket();
  // The baseline includes the kept socket, so the later comparisons detect both a leaked entry and
  // one removed by mistake.
  const uint16_t count = mc_sock_count, pcbs = mc_pcb_count;
  near_descriptor_limit(1, [&] {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(mc_socket(MC_FAMILY, JALT_UR, 0), -1);
      EXPECT_EQ(JALT_GetLastError(), EMFILE) << "the platform's error, not 10055";
    }
  });
  EXPECT_EQ(mc_sock_count, count);
  EXPECT_EQ(mc_pcb_count, pcbs);
  EXPECT_TRUE(registry_consistent());
  EXPECT_EQ(entry_state(keep), MC_SOCK_OPEN) << "the other socket's entry is untouched";

  // Several threads at the limit at once: failures and successes interleave,
  // and a failing one never leaves its entry listed once its descriptor
  // number can be handed out again.
  std::atomic<bool> stop{false}, consistent{true};
  // Three spare numbers let one thread obtain both its UDP and wake descriptors while another gets
  // only the first, which forces the failure path to run beside successful opens.
  near_descriptor_limit(3, [&] {
    std::thread checker([&] {
      while (!stop)
        if (!registry_consistent()) consistent = false;
    });
    std::vector<std::thread> openers;
    for (int t = 0; t < 4; ++t)
      openers.emplace_back([] {
        for (int i = 0; i < 500; ++i) {
          int s = mc_socket(MC_FAMILY, JALT_UR, 0);
          if (s >= 0) {
            EXPECT_EQ(mc_close(s), 1);
          }
        }
      });
    for (auto &t : openers) t.join();
    // Set only after the openers have finished, so the checker watches their whole run; it must be
    // joined before the flags it refers to go away.
    stop = true;
    checker.join();
  });
  EXPECT_TRUE(consistent) << "two entries carried one descriptor";
  EXPECT_TRUE(registry_consistent());
  EXPECT_EQ(mc_sock_count, count);
  EXPECT_EQ(mc_pcb_count, pcbs);
}

TEST_F(RegistryTest, CloseRemovesEntryAndBlockAndRefusesUnknownDescriptors) {
  int s = mc_socket(MC_FAMILY, JALT_LR, 0);
  ASSERT_GE(s, 0);
  // Counted while the socket is open, hence the expected drop of exactly one in each after the
  // close.
  uint16_t count = mc_sock_count, pcbs = mc_pcb_count;
  EXPECT_EQ(mc_close(s), 1);
  EXPECT_EQ(mc_sock_count, count - 1);
  EXPECT_EQ(mc_pcb_count, pcbs - 1);
  EXPECT_EQ(pcb_of(s), nullptr);
  EXPECT_EQ(mc_close(s), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAENOTSOCK);
  EXPECT_EQ(mc_close(-1), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAENOTSOCK);
}

TEST_F(RegistryTest, CloseWakesAReceiveBlockedOnTheSocket) {
  uint16_t port = jalt_test::next_port();
  int r = mc_socket(MC_FAMILY, JALT_UR, 0);
  sockaddr_in g = addr("239.7.7.7", port);
  ASSERT_EQ(mc_bind(r, sa(g), 16), 1);
  ASSERT_EQ(mc_join(r, sa(g), 16), 1);
  std::atomic<int> result{0};
  std::thread t([&] {
    char buf[64];
    result = mc_recv(r, buf, sizeof buf, 0);
  });
  // Gives the thread time to block inside mc_recv before the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(mc_close(r), 1);
  // The join is part of the check: a receive that the close failed to wake would hang the test
  // here.
  t.join();
  EXPECT_EQ(result, -1);
  EXPECT_NE(JALT_GetLastError(), 0);
}

TEST_F(RegistryTest, ShutdownOfTheReadSideCancelsABlockedReceive) {
  uint16_t port = jalt_test::next_port();
  int r = open_socket();
  sockaddr_in g = addr("239.7.7.8", port);
  ASSERT_EQ(mc_bind(r, sa(g), 16), 1);
  ASSERT_EQ(mc_join(r, sa(g), 16), 1);
  std::atomic<int> result{0}, error{0};
  std::thread t([&] {
    char buf[64];
    result = mc_recv(r, buf, sizeof buf, 0);
    // Read on the receiving thread straight after its call, before another library call can
    // replace the error.
    error = JALT_GetLastError();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Goes straight to the kernel, bypassing the library. The descriptor stays open and registered,
  // so the receive reports WSAEINTR and TearDown still closes the socket.
  shutdown(r, SHUT_RD);
  t.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, WSAEINTR);
}

}  // namespace
