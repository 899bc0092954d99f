/*
 * Keeps the library's sender and receiver on separate groups with one shared port, so a datagram
 * reaches the receiver only when a test passes what sent() returned, or its own bytes, to
 * inject().
 */
#include "group_pair.h"

#include <unistd.h>

#include "jalt.h"

namespace jalt_test {

void GroupPairTest::SetUp() {
  NetTest::SetUp();
  // A skip in the base SetUp only returns from that function, so without this check the raw
  // sockets would still be opened.
  if (IsSkipped()) return;
  port_ = next_port();
  injector_ = raw_sender();
  capture_ = raw_listener(send_group_, port_);
}

void GroupPairTest::TearDown() {
  for (int s : {rx_, tx_})
    if (s >= 0) mc_close(s);
  for (int fd : {injector_, capture_})
    if (fd >= 0) close(fd);
  NetTest::TearDown();
}

void GroupPairTest::open_rx(int type) {
  rx_ = mc_socket(MC_FAMILY, type, 0);
  sockaddr_in g = addr(recv_group_, port_);
  ASSERT_EQ(mc_bind(rx_, sa(g), 16), 1);
  ASSERT_EQ(mc_join(rx_, sa(g), 16), 1);
}

void GroupPairTest::open_tx(int type) {
  tx_ = mc_socket(MC_FAMILY, type, 0);
  sockaddr_in l = addr("127.0.0.1", 0), g = addr(send_group_, port_);
  ASSERT_EQ(mc_bind(tx_, sa(l), 16), 1);
  ASSERT_EQ(mc_connect(tx_, sa(g), 16), 1);
}

std::vector<Datagram> GroupPairTest::sent(const std::string &msg) {
  EXPECT_EQ(mc_send(tx_, msg.data(), static_cast<int>(msg.size()), 0),
            static_cast<int>(msg.size()));
  return drain(capture_, 1000);
}

void GroupPairTest::inject(const Datagram &d) { send_to(injector_, recv_group_, port_, d); }

}  // namespace jalt_test
