// A library receiver on one group and a library sender on another, with a
// raw injector for the receiver's group and a capture of the sender's: the
// datagrams the sender made are replayed to the receiver as they are, with
// chosen ones lost, repeated or altered.
#pragma once
#include <string>
#include <vector>

#include "jalt_test.h"
#include "loopback.h"

namespace jalt_test {

class GroupPairTest : public NetTest {
 protected:
  GroupPairTest(const char *send_group, const char *recv_group)
      : send_group_(send_group), recv_group_(recv_group) {}
  void SetUp() override;
  void TearDown() override;  // closes rx_, tx_ and the raw sockets
  // A receiver bound to and joined on the receiver's group.
  void open_rx(int type);
  // A sender bound to 127.0.0.1 and connected to the sender's group.
  void open_tx(int type);
  // Sends a message with the library sender and returns its datagrams.
  std::vector<Datagram> sent(const std::string &msg);
  void inject(const Datagram &d);

  const char *send_group_, *recv_group_;
  int rx_ = -1, tx_ = -1, injector_ = -1, capture_ = -1;
  uint16_t port_ = 0;
};

}  // namespace jalt_test
