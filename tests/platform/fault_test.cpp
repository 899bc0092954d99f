// Faults injected at the platform layer, between a library sender and a
// library receiver on loopback: sends the kernel refuses (ENOBUFS, EAGAIN,
// EPERM), receives that fail (ENOMEM, EINTR), and an allocator that fails at
// the Nth allocation, for every allocation point of a send and of a receive
// in turn. Each time the caller gets -1 with the error, or the message goes
// through; nothing delivered is ever corrupted; the socket works again once
// the fault stops; and the fixture's tear-down finds every buffer freed and
// no timer armed after the close.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "jalt.h"
#include "jalt_test.h"
#include "loopback.h"
#include "platform/net.h"

namespace {

using jalt_test::addr;
using jalt_test::sa;

constexpr const char *kGroup = "239.5.8.1";

// --- The injected faults -----------------------------------------------------

std::atomic<int> g_send_errno{0};     // non-zero: sends fail with it
std::atomic<int> g_send_fail_left{0}; // failures still to come (-1: every send)
std::atomic<int> g_recv_errno{0};
std::atomic<int> g_recv_fail_left{0};
std::atomic<int> g_recv_drop_at{0};   // this datagram read is lost (0: none)
std::atomic<int> g_recv_reads{0};
std::atomic<int> g_allocs{0};         // allocations counted while armed
std::atomic<int> g_alloc_fail_at{0};  // this allocation fails (0: none)

bool take_failure(std::atomic<int> &left) {
  int n = left.load();
  while (n != 0) {
    if (n < 0) return true;
    if (left.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

ssize_t faulty_sendmsg(int fd, const msghdr *msg, int flags) {
  if (g_send_errno && take_failure(g_send_fail_left)) {
    errno = g_send_errno;
    return -1;
  }
  return ::sendmsg(fd, msg, flags);
}

int faulty_sendmmsg(int fd, mmsghdr *vec, unsigned int n, int flags) {
  if (g_send_errno && take_failure(g_send_fail_left)) {
    errno = g_send_errno;
    return -1;
  }
  return ::sendmmsg(fd, vec, n, flags);
}

ssize_t faulty_recvmsg(int fd, msghdr *msg, int flags) {
  if (g_recv_errno && take_failure(g_recv_fail_left)) {
    errno = g_recv_errno;
    return -1;
  }
  ssize_t r = ::recvmsg(fd, msg, flags);
  if (r >= 0 && ++g_recv_reads == g_recv_drop_at) {  // read and lost on the way
    errno = EAGAIN;
    return -1;
  }
  return r;
}

bool counting_alloc() { return ++g_allocs == g_alloc_fail_at; }

// A sender and a receiver of one socket type on a loopback group, with the
// fault hooks in place (and taken out again at the end).
class FaultTest : public jalt_test::NetTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    type_ = GetParam();
    const uint16_t port = jalt_test::next_port();
    sockaddr_in g = addr(kGroup, port), l = addr("127.0.0.1", 0);
    rx_ = mc_socket(MC_FAMILY, type_, 0);
    tx_ = mc_socket(MC_FAMILY, type_, 0);
    ASSERT_GE(rx_, 0);
    ASSERT_GE(tx_, 0);
    ASSERT_EQ(mc_bind(rx_, sa(g), 16), 1);
    ASSERT_EQ(mc_join(rx_, sa(g), 16), 1);
    ASSERT_EQ(mc_bind(tx_, sa(l), 16), 1);
    ASSERT_EQ(mc_connect(tx_, sa(g), 16), 1);
    mc_net_io_ops.sendmsg = faulty_sendmsg;
    mc_net_io_ops.sendmmsg = faulty_sendmmsg;
    mc_net_io_ops.recvmsg = faulty_recvmsg;
    // The faults are per datagram read: every datagram is read on its own,
    // not as part of a run the kernel kept together.
    mc_net_force_single_recv(true);
    mc_alloc_fail_set(counting_alloc);
    clear_faults();
  }
  void TearDown() override {
    clear_faults();
    mc_alloc_fail_set(nullptr);
    mc_net_io_reset();
    mc_net_force_single_recv(false);
    for (int s : {rx_, tx_}) {
      if (s >= 0) {
        EXPECT_EQ(mc_close(s), 1);
      }
    }
    NetTest::TearDown();
  }
  static void clear_faults() {
    g_send_errno = 0;
    g_send_fail_left = 0;
    g_recv_errno = 0;
    g_recv_fail_left = 0;
    g_alloc_fail_at = 0;
    g_allocs = 0;
    g_recv_drop_at = 0;
    g_recv_reads = 0;
  }
  static std::string message(const char *tag, int i) {
    std::string m = std::string(tag) + " " + std::to_string(i) + " ";
    while (m.size() < 900) m += static_cast<char>('a' + m.size() % 26);
    return m;
  }
  int send(const std::string &m) { return mc_send(tx_, m.data(), static_cast<int>(m.size()), 0); }
  // One receive, bounded in time; "<error N>" on failure.
  std::string receive() {
    std::string buf(65536, '\0');
    jalt_test::Watchdog w(rx_, 3000);
    int r = mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0);
    EXPECT_FALSE(w.fired()) << "receive timed out";
    if (r < 0) return "<error " + std::to_string(JALT_GetLastError()) + ">";
    return buf.substr(0, static_cast<size_t>(r));
  }
  // Receives until `last` arrives (at most `calls` receives); every message
  // delivered on the way must be one of `maybe`, whole.
  void receive_until(const std::string &last, const std::vector<std::string> &maybe, int calls = 4) {
    for (int c = 0; c < calls; ++c) {
      std::string got = receive();
      if (got == last) return;
      if (got.rfind("<error", 0) == 0) continue;
      bool known = false;
      for (const std::string &m : maybe) known |= got == m;
      ASSERT_TRUE(known) << "a corrupted or unknown message of " << got.size() << " bytes";
    }
    ADD_FAILURE() << "the message after the fault never came";
  }

  int type_ = 0, rx_ = -1, tx_ = -1;
};

// --- Sends the kernel refuses ----------------------------------------------

// A refusal of every send: -1 with the platform's error, unchanged. Once the
// fault stops, the socket sends again and the receiver gets the new message
// whole, whatever part of the failed one left before.
TEST_P(FaultTest, RefusedSendsFailWithThePlatformsErrorAndTheSocketGoesOn) {
  for (int e : {ENOBUFS, EAGAIN, EPERM}) {
    SCOPED_TRACE(e);
    const std::string ok = message("before", e), failed = message("refused", e),
                      after = message("after", e);
    ASSERT_EQ(send(ok), static_cast<int>(ok.size()));
    ASSERT_EQ(receive(), ok);
    g_send_errno = e;
    g_send_fail_left = -1;
    EXPECT_EQ(send(failed), -1);
    EXPECT_EQ(JALT_GetLastError(), e);
    clear_faults();
    ASSERT_EQ(send(after), static_cast<int>(after.size()));
    receive_until(after, {failed});
  }
}

// A refusal now and then (the first datagram of the message, or a later one
// of a JALT_LR block): JALT_LR retries and the message goes through whole;
// JALT_UR fails that message with the error.
TEST_P(FaultTest, OccasionalRefusalIsRetriedByReliableSocketsOnly) {
  for (int e : {ENOBUFS, EAGAIN, EPERM}) {
    SCOPED_TRACE(e);
    const std::string m = message("once", e), after = message("then", e);
    g_send_errno = e;
    g_send_fail_left = 1;
    const int r = send(m);
    clear_faults();
    if (type_ == JALT_LR) {
      ASSERT_EQ(r, static_cast<int>(m.size()));
      EXPECT_EQ(receive(), m);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(JALT_GetLastError(), e);
    }
    ASSERT_EQ(send(after), static_cast<int>(after.size()));
    EXPECT_EQ(receive(), after);
  }
}

// --- Receives that fail ------------------------------------------------------

// ENOMEM from the kernel: the receive fails with it and the datagram stays
// queued, so the next receive delivers the message. EINTR is not a failure:
// the receive goes on by itself.
TEST_P(FaultTest, FailedReceiveReportsTheErrorAndTheNextOneDelivers) {
  const std::string m = message("queued", 1);
  ASSERT_EQ(send(m), static_cast<int>(m.size()));
  g_recv_errno = ENOMEM;
  g_recv_fail_left = 1;
  EXPECT_EQ(receive(), "<error " + std::to_string(ENOMEM) + ">");
  EXPECT_EQ(receive(), m);

  const std::string n = message("interrupted", 2);
  ASSERT_EQ(send(n), static_cast<int>(n.size()));
  g_recv_errno = EINTR;
  g_recv_fail_left = 3;
  EXPECT_EQ(receive(), n);
  EXPECT_EQ(g_recv_fail_left.load(), 0) << "each interruption was met";
}

// --- Memory that runs out ----------------------------------------------------

// Allocation N of one send fails, for every N the send makes: the send
// fails with WSAENOBUFS or completes; the next send completes and arrives
// whole; what arrives of the failed one is whole too.
TEST_P(FaultTest, EveryAllocationOfASendFailingInTurn) {
  g_allocs = 0;
  const std::string probe = message("count", 0);
  ASSERT_EQ(send(probe), static_cast<int>(probe.size()));
  const int per_send = g_allocs.load();
  ASSERT_EQ(receive(), probe);
  if (type_ == JALT_LR) {
    ASSERT_GT(per_send, 0) << "a block send allocates";
  } else {
    EXPECT_EQ(per_send, 0) << "a JALT_UR send cuts its packets from the caller's buffer";
  }
  for (int n = 1; n <= per_send; ++n) {
    SCOPED_TRACE(n);
    const std::string m = message("nomem", n), after = message("after", n);
    g_allocs = 0;
    g_alloc_fail_at = n;
    const int r = send(m);
    clear_faults();
    if (r == -1) {
      EXPECT_EQ(JALT_GetLastError(), WSAENOBUFS);
    } else {
      EXPECT_EQ(r, static_cast<int>(m.size()));
    }
    ASSERT_EQ(send(after), static_cast<int>(after.size()));
    receive_until(after, {m});
  }
}

// Allocation N of one receive fails, for every N the receive makes (the
// datagram buffers, the queue entries and, on JALT_LR, the rebuild of a
// block whose second data packet is lost on the way): the receive fails with
// WSAENOBUFS, or delivers, or gives the damaged message up; a message sent
// after it arrives whole.
TEST_P(FaultTest, EveryAllocationOfAReceiveFailingInTurn) {
  const int lost = type_ == JALT_LR ? 2 : 0;  // the datagram read lost, 0: none
  const std::string probe = message("count", 0);
  ASSERT_EQ(send(probe), static_cast<int>(probe.size()));
  g_allocs = 0;
  g_recv_drop_at = lost;
  ASSERT_EQ(receive(), probe);
  const int per_recv = g_allocs.load();
  ASSERT_GT(per_recv, 0) << "a receive allocates";
  for (int n = 1; n <= per_recv + 1; ++n) {
    SCOPED_TRACE(n);
    const std::string m = message("nomem", n), after = message("after", n);
    ASSERT_EQ(send(m), static_cast<int>(m.size()));
    ASSERT_EQ(send(after), static_cast<int>(after.size()));
    clear_faults();
    g_recv_drop_at = lost;
    g_alloc_fail_at = n;
    std::string got = receive();
    clear_faults();
    if (got == after) continue;  // m was given up
    if (got != m) {
      EXPECT_EQ(got, "<error " + std::to_string(WSAENOBUFS) + ">");
      receive_until(after, {m});
      continue;
    }
    EXPECT_EQ(receive(), after);
  }
}

INSTANTIATE_TEST_SUITE_P(Fault, FaultTest, ::testing::Values(JALT_UR, JALT_LR),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return std::string(i.param == JALT_LR ? "JALT_LR" : "JALT_UR");
                         });

}  // namespace
