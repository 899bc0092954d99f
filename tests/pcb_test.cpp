#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "buffers.h"
#include "fec/codec.h"
#include "jalt.h"
#include "jalt_test.h"
#include "pcb.h"
#include "recv.h"
#include "registry.h"
#include "send.h"
#include "wire.h"

namespace {

using jalt_test::addr;

class PcbTest : public jalt_test::LibraryTest {
 protected:
  void TearDown() override {
    for (uint32_t d : made_) mc_pcb_destroy(d);
    LibraryTest::TearDown();
  }
  // A block that is not tied to a socket, with an unused descriptor number.
  mc_pcb *make(uint8_t type_flags, uint8_t state) {
    mc_pcb *p = mc_pcb_create();
    EXPECT_NE(p, nullptr);
    p->desc = 100000 + static_cast<uint32_t>(made_.size());
    p->type_flags = type_flags;
    p->state = state;
    mc_pcb_install_ops(p);
    made_.push_back(p->desc);
    return p;
  }
  std::vector<uint32_t> made_;
};

// mc_leave stores CLOSED while a receive is locking the block onto its first
// sender: the leave stands, the packet is not taken and the receive fails.
// The test holds the peer lock, which the locking takes between reading
// JOINED and storing LOCKED, while it leaves.
TEST_F(PcbTest, LeaveWhileLockingStands) {
  mc_pcb *p = make(MC_TYPE_UR, MC_PCB_JOINED);
  mc_header h{};
  h.type = MC_PKT_UR_DATA;
  h.stream_id = 7;
  h.seq_no = 1;
  sockaddr_in src = addr("127.0.0.1", 4000);
  std::atomic<int> taken{-1};
  std::thread t;
  {
    std::lock_guard<std::mutex> g(p->peer->lock);
    t = std::thread([&] { taken = mc_pcb_take(p, &h, &src) ? 1 : 0; });
    // Give the locking time to read JOINED and wait for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p->state = MC_PCB_CLOSED;  // what mc_leave stores
  }
  t.join();
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(p->state, MC_PCB_CLOSED);
}

TEST_F(PcbTest, NewBlockHasTheDefaults) {
  mc_pcb *p = make(MC_TYPE_LR, MC_PCB_NEW);
  EXPECT_EQ(p->mtu, 4096);
  EXPECT_EQ(p->seq->data_size, 4);
  EXPECT_EQ(p->seq->fec_size, 3);
  EXPECT_EQ(p->ops->rate, 3000000);
  EXPECT_EQ(p->ops->credit, 3000000);
  EXPECT_EQ(p->ops->first_send, 1);
  EXPECT_EQ(p->seq->next_seq, 1u);
  EXPECT_EQ(p->seq->block_no, 1);
  EXPECT_EQ(p->seq->block_index, 0);
  EXPECT_EQ(p->seq->idle_ms, 6000000);
  EXPECT_EQ(p->seq->refill_timer, -1);
  EXPECT_EQ(p->seq->idle_timer, -1);
  EXPECT_EQ(p->seq->spare_timer, -1);
  EXPECT_EQ(p->peer->last_seq, 0u);
  EXPECT_EQ(p->peer->first_data, 1);
  EXPECT_LE(p->stream_id, 32767);
  mc_pcb *fresh = mc_pcb_create();
  EXPECT_EQ(fresh->state, MC_PCB_NEW);
  fresh->desc = 99999;
  mc_pcb_destroy(99999);
}

TEST_F(PcbTest, OperationTableFollowsTheSocketType) {
  mc_pcb *ur = make(MC_TYPE_UR, MC_PCB_OPEN);
  mc_pcb *lr = make(MC_TYPE_LR, MC_PCB_OPEN);
  EXPECT_EQ(ur->ops->send, &mc_send_ur);
  EXPECT_EQ(ur->ops->encode_block, nullptr);
  EXPECT_EQ(ur->ops->decode_block, nullptr);
  EXPECT_EQ(lr->ops->send, &mc_send_lr);
  EXPECT_EQ(lr->ops->encode_block, &mc_fec_encode_adapter);
  EXPECT_EQ(lr->ops->decode_block, &mc_fec_decode_adapter);
  for (mc_pcb *p : {ur, lr}) {
    EXPECT_EQ(p->ops->on_control, &mc_recv_control);
    EXPECT_EQ(p->ops->on_data, &mc_recv_data);
    EXPECT_EQ(p->ops->send_control, &mc_send_control);
  }
}

TEST_F(PcbTest, DestroyFreesQueuedPacketsAndToleratesMissingBlocks) {
  EXPECT_EQ(mc_pcb_destroy(424242), 1);
  mc_pcb *p = make(MC_TYPE_LR, MC_PCB_LOCKED);
  int live = mc_buf_registry_snapshot().live;
  mc_header h{};
  h.type = MC_PKT_LR_DATA;
  for (uint32_t s = 1; s <= 3; ++s) {
    h.seq_no = s;
    h.block_index = static_cast<uint16_t>(s - 1);
    ASSERT_EQ(mc_queue_insert(p, mc_buf_alloc(MC_BUF_PAYLOAD, 64), 64, &h), 0);
  }
  mc_chain_append_copy(&p->send_chain, "abc", 3);
  EXPECT_EQ(mc_buf_registry_snapshot().live, live + 4);
  uint32_t d = p->desc;
  int freed_before = mc_buf_registry_snapshot().freed;
  EXPECT_EQ(mc_pcb_destroy(d), 1);
  made_.pop_back();
  EXPECT_EQ(mc_buf_registry_snapshot().freed - freed_before, 4);
  std::lock_guard<std::mutex> g(mc_core_lock());
  EXPECT_EQ(mc_pcb_find(d), nullptr);
}

// A send that found the idle time-out destroys the block, waiting for the
// other calls in flight; an mc_close arriving meanwhile must wait for that
// destruction instead of freeing the block a second time.
TEST_F(PcbTest, CloseDuringADestructionByACallInFlightWaitsForIt) {
  int s = mc_socket(MC_FAMILY, JALT_UR, 0);
  ASSERT_GE(s, 0);
  mc_pcb *p;
  {
    std::lock_guard<std::mutex> g(mc_core_lock());
    p = mc_pcb_acquire_locked(static_cast<uint32_t>(s));  // the timed-out send's use
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(mc_pcb_acquire_locked(static_cast<uint32_t>(s)), p);  // another call in flight
  }
  std::thread destroyer([p] { mc_pcb_destroy_from_user(p, WSAETIMEDOUT); });
  std::atomic<int> closed{0};
  std::thread closer([&] { closed = mc_close(s); });
  // Both wait on the call in flight: the destroyer with the block dying, the
  // close with its entry marked closing.
  for (bool waiting = false; !waiting; std::this_thread::yield()) {
    std::lock_guard<std::mutex> g(mc_core_lock());
    mc_sock_entry *e = mc_sock_find(static_cast<uint32_t>(s));
    waiting = p->dying && e && e->closing;
  }
  mc_pcb_release(p);
  destroyer.join();
  closer.join();
  EXPECT_EQ(closed, 1);
  std::lock_guard<std::mutex> g(mc_core_lock());
  EXPECT_EQ(mc_sock_find(static_cast<uint32_t>(s)), nullptr);
  EXPECT_EQ(mc_pcb_find(static_cast<uint32_t>(s)), nullptr);
}

TEST_F(PcbTest, ReceiverLocksOntoTheFirstSenderAndTakesOnlyItsStream) {
  mc_pcb *r = make(MC_TYPE_UR, MC_PCB_JOINED);
  mc_header h{};
  h.stream_id = 0x1234;
  sockaddr_in first = addr("10.0.0.5", 5000);
  ASSERT_EQ(mc_pcb_match(r->desc, &h, &first), r);
  EXPECT_EQ(r->state, MC_PCB_LOCKED);
  EXPECT_EQ(r->stream_id, 0x1234);
  EXPECT_EQ(r->peer->family, AF_INET);
  EXPECT_EQ(r->peer->addr, first.sin_addr.s_addr);
  EXPECT_EQ(r->peer->port, first.sin_port);

  struct Case {
    const char *ip;
    uint16_t port;
    uint16_t stream;
    bool taken;
  } cases[] = {
      {"10.0.0.5", 5000, 0x1234, true},
      {"10.0.0.5", 6000, 0x1234, false},  // same host, another program
      {"10.0.0.9", 5000, 0x1234, false},  // another host, same port
      {"10.0.0.9", 6000, 0x1234, false},
      {"10.0.0.5", 5000, 0x4321, false},  // same socket, another stream
  };
  for (const auto &c : cases) {
    sockaddr_in src = addr(c.ip, c.port);
    h.stream_id = c.stream;
    EXPECT_EQ(mc_pcb_match(r->desc, &h, &src) == r, c.taken) << c.ip << ":" << c.port;
  }
}

TEST_F(PcbTest, MatchUsesOnlyTheBlockOfTheDescriptorTheDatagramWasReadFrom) {
  mc_pcb *locked = make(MC_TYPE_UR, MC_PCB_JOINED);
  mc_pcb *other = make(MC_TYPE_UR, MC_PCB_JOINED);
  mc_pcb *sender = make(MC_TYPE_UR, MC_PCB_SENDING);
  mc_header h{};
  sockaddr_in src = addr("10.0.0.5", 5000);
  ASSERT_EQ(mc_pcb_match(locked->desc, &h, &src), locked);
  // The same sender's datagram read from another receiver locks that one,
  // instead of being handed to the first.
  EXPECT_EQ(mc_pcb_match(other->desc, &h, &src), other);
  EXPECT_EQ(mc_pcb_match(sender->desc, &h, &src), nullptr) << "a sender never locks";
  EXPECT_EQ(sender->state, MC_PCB_SENDING);
  EXPECT_EQ(mc_pcb_match(777777, &h, &src), nullptr);
}

}  // namespace
