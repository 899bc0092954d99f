// Shared helpers of the tests.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <cstdint>
#include <string>

namespace jalt_test {

// Makes sure this process runs in a private network namespace whose loopback
// is up and routes 224.0.0.0/4: either it already does (the test command runs
// everything under `unshare -n`), or it enters a new one itself. False when
// neither is possible; socket tests then skip.
bool private_net();

// IPv4 socket address from dotted text and a host-order port.
sockaddr_in addr(const char *dotted, uint16_t port);
inline const sockaddr *sa(const sockaddr_in &a) { return reinterpret_cast<const sockaddr *>(&a); }

// A port for this test: distinct per call within a process.
uint16_t next_port();

// Runs the idle time-out of socket s as the tick's sweep would when it comes
// due.
void fire_idle_timeout(int s);

// Starts the library for the test and checks on tear-down that every buffer
// and control block made during the test is gone again.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  int live_buffers_at_start_ = 0;
};

// LibraryTest that also needs the private network namespace.
class NetTest : public LibraryTest {
 protected:
  void SetUp() override;
};

}  // namespace jalt_test
