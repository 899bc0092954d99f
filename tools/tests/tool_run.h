// Running the command-line tools from a test: a bounded shell command, a
// scratch directory, waiting for a membership, and a fixture with groups of
// its own in the private network namespace.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "jalt_test.h"

namespace tool_run {

// Runs a shell command line (bounded in time); its exit status.
inline int sh(const std::string &cmd, int seconds = 90) {
  std::string line = "timeout " + std::to_string(seconds) + " sh -c '" + cmd + "'";
  int st = std::system(line.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A shell snippet that waits (at most 5 s) until this namespace holds a
// membership of `group`, so that a sender starts only once its listener
// (relay or receiver) has joined. /proc/net/igmp lists groups as the
// address's 32-bit value in host order, in hexadecimal.
inline std::string wait_joined(const std::string &group) {
  in_addr a{};
  inet_pton(AF_INET, group.c_str(), &a);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", a.s_addr);
  return std::string("for i in $(seq 100); do grep -q ") + hex +
         " /proc/net/igmp && break; sleep 0.05; done; ";
}

// The same for `users` memberships of `group` (sockets of this namespace
// that joined it): /proc/net/igmp lists the group once, with its users.
inline std::string wait_joined(const std::string &group, int users) {
  in_addr a{};
  inet_pton(AF_INET, group.c_str(), &a);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", a.s_addr);
  return std::string("for i in $(seq 100); do [ \"$(awk \"\\$1 == \\\"") + hex +
         "\\\" { print \\$2 }\" /proc/net/igmp | sort -n | tail -n 1)\" -ge " + std::to_string(users) +
         " ] 2>/dev/null && break; sleep 0.05; done; ";
}

inline std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A scratch directory removed at the end of the test.
class Scratch {
 public:
  Scratch() {
    char t[] = "/tmp/jalt-tools-test-XXXXXX";
    dir_ = mkdtemp(t);
  }
  ~Scratch() { std::system(("rm -rf " + dir_).c_str()); }
  std::string operator/(const std::string &name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

class ToolsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!jalt_test::private_net()) GTEST_SKIP() << "no private network namespace";
    port_ = base_port_ = jalt_test::next_port();
  }
  // Groups of this test alone (derived from its port), so that waiting for a
  // membership never sees another test's.
  std::string group(int base) const {
    return "239." + std::to_string(base) + "." + std::to_string(port_ >> 8) + "." +
           std::to_string(port_ & 0xFF);
  }
  std::string in_group() const { return group(base_); }
  std::string out_group() const { return group(base_ + 1); }
  std::string in() const { return in_group() + ":" + std::to_string(port_); }
  std::string out() const { return out_group() + ":" + std::to_string(port_ + 1000); }
  uint16_t out_port() const { return static_cast<uint16_t>(port_ + 1000); }
  // Ports of the i-th run of a test that runs the tools several times. Test
  // processes started together have neighbouring ports (they come from the
  // process id), so the runs are spread far apart rather than taking the
  // next ports, which belong to those neighbours.
  void run_ports(int i) { port_ = static_cast<uint16_t>(base_port_ + 3001 * i); }
  uint16_t port_ = 0, base_port_ = 0;
  int base_ = 66;  // second byte of the groups: one pair per test file
};

}  // namespace tool_run
