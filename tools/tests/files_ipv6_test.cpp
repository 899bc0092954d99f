// jalt-push and jalt-pull over IPv6 between the two ends of a veth pair
// (MTU 1500) in the test process's own network namespace: [GROUP]:PORT,
// --interface and --bind, datagrams sized from the interface so that none
// is fragmented, and IPv6 addresses written with brackets.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "jalt_test.h"
#include "veth.h"

namespace fs = std::filesystem;

namespace {

// Both paths are pasted unquoted into shell command lines below, so they must hold no spaces or
// shell metacharacters.
const std::string kPush = JALT_PUSH_PATH, kPull = JALT_PULL_PATH;

// Wraps cmd in single quotes for an inner sh, so cmd itself must contain none; $?, $s and $(...)
// in it are then expanded by that inner shell. A command that overruns the limit yields 124, the
// status of timeout, and a shell ended by a signal yields -1.
int sh(const std::string &cmd, int seconds = 60) {
  std::string line = "timeout " + std::to_string(seconds) + " sh -c '" + cmd + "'";
  int st = std::system(line.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The fixed seed gives the same bytes on each run; each byte is the low eight bits of one
// generator output.
void write_random(const fs::path &p, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string b(n, '\0');
  for (auto &c : b) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary) << b;
}

// Waits (at most 5 s) until the namespace holds a membership of the IPv6
// group: /proc/net/igmp6 lists it as 32 hexadecimal digits.
std::string wait_joined6(const std::string &group) {
  in6_addr a{};
  inet_pton(AF_INET6, group.c_str(), &a);
  char hex[33];
  // Each snprintf writes two digits and a terminator that the next one overwrites; the last lands
  // in hex[32]. ff15::16:1 becomes ff15, twenty-two zeros, then 160001.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", a.s6_addr[i]);
  // Nothing waits here: the result is shell text to put in front of another command, hence the
  // closing "; ". If the membership never shows up, the loop runs out and that command starts
  // anyway.
  return std::string("for i in $(seq 100); do grep -q ") + hex + " /proc/net/igmp6 && break; sleep 0.05; done; ";
}

// A counter of /proc/net/snmp6 (this namespace's).
long snmp6(const std::string &name) {
  std::ifstream f("/proc/net/snmp6");
  std::string key;
  long v = 0;
  while (f >> key >> v)
    if (key == name) return v;
  return -1;
}

// The veth pair is made once and shared by the tests through the static members, while each test
// gets its own port and directory.
class Files6 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ok_ = jalt_test::veth_pair(&net_, &why_); }
  void SetUp() override {
    // The skip returns from SetUp at once, leaving dir_ empty; TearDown still runs, which is why
    // it checks dir_ before removing anything.
    if (!ok_) GTEST_SKIP() << "no IPv6 test network: " << why_;
    port_ = jalt_test::next_port();
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char t[] = "/tmp/jalt-files6-test-XXXXXX";
    dir_ = mkdtemp(t);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  static inline jalt_test::VethPair net_;
  static inline bool ok_ = false;
  static inline std::string why_;
  uint16_t port_ = 0;
  fs::path dir_;
};

TEST_F(Files6, SetArrivesWholeUnfragmentedWithInterfaceOrBind) {
  fs::create_directories(dir_ / "set/sub");
  write_random(dir_ / "set/big", 200000, 1);
  write_random(dir_ / "set/sub/small", 999, 2);
  // The sender through A, the receiver on B; once named by interface, once
  // by address (bracketed or bare).
  struct Run {
    const char *what, *push_local, *pull_local;
  } runs[] = {{"by interface", "--interface jalt6a", "--interface jalt6b"},
              {"by address", "--bind [fd00:16::1]", "--bind fd00:16::2"}};
  int i = 0;
  for (const auto &r : runs) {
    SCOPED_TRACE(r.what);
    // Each run has its own group, port and directory (ff15::16:1 on port_, then ff15::16:2 on
    // port_ + 1), so nothing left from the first can satisfy the second.
    const std::string g = "ff15::16:" + std::to_string(1 + i), rx = "rx" + std::to_string(i);
    const std::string addr = "[" + g + "]:" + std::to_string(port_ + i);
    ++i;
    fs::create_directory(dir_ / rx);
    // The counter covers the whole namespace and keeps counting, so only its change over the run
    // matters.
    const long frags = snmp6("Ip6FragCreates");
    // The receiver runs in the background and leaves its exit status in a file; the sender starts
    // after the wait for the group membership. The sender's status is saved in s before wait
    // overwrites $?, so sh returns the sender's result once both have ended.
    std::string cmd = "(" + kPull + " --quiet " + r.pull_local + " --files " + (dir_ / rx).string() + " --timeout 10 --wait 30 " +
                      addr + " >" + (dir_ / (rx + ".report")).string() + "; echo $? >" + (dir_ / (rx + ".status")).string() +
                      ") & " + wait_joined6(g) + kPush + " " + r.push_local + " --rounds 2 --rate 5000000 " + addr + " " +
                      (dir_ / "set").string() + " 2>" + (dir_ / (rx + ".push")).string() + "; s=$?; wait; exit $s";
    ASSERT_EQ(sh(cmd), 0) << slurp(dir_ / (rx + ".push"));
    const std::string report = slurp(dir_ / (rx + ".report")), push = slurp(dir_ / (rx + ".push"));
    EXPECT_EQ(slurp(dir_ / (rx + ".status")), "0\n") << report;
    EXPECT_NE(report.find("complete: 2 of 2 objects"), std::string::npos) << report;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 200000 random bytes.
    EXPECT_TRUE(slurp(dir_ / rx / "set/big") == slurp(dir_ / "set/big"));
    EXPECT_TRUE(slurp(dir_ / rx / "set/sub/small") == slurp(dir_ / "set/sub/small"));
    // 1500 less 48 bytes of IPv6 and UDP headers: a symbol of one packet,
    // 1432 - 36 - 12 bytes.
    EXPECT_NE(push.find("Datagram size limit      = 1452 (MTU of jalt6a)"), std::string::npos) << push;
    EXPECT_NE(push.find("Symbol bytes             = 1384"), std::string::npos) << push;
    EXPECT_EQ(snmp6("Ip6FragCreates"), frags) << "no datagram fragmented";
  }
}

TEST_F(Files6, RefusalsAndAddressesInBrackets) {
  const std::string p = std::to_string(port_);
  fs::create_directory(dir_ / "in");
  write_random(dir_ / "f", 10, 3);
  const std::string in = (dir_ / "in").string(), f = (dir_ / "f").string();
  // Status 2 goes with command lines refused for their options, 1 with well-formed ones whose
  // address or interface this host lacks. The push case gives its address bare but expects
  // brackets in the message.
  struct Case {
    const char *what;
    std::string cmd;
    int status;
    std::string says;  // on standard error
  } cases[] = {
      {"push: IPv6 group alone", kPush + " [ff15::16:9]:" + p + " " + f, 2, "needs --interface or --bind"},
      {"pull: IPv6 group alone", kPull + " --files " + in + " [ff15::16:9]:" + p, 2, "needs --interface or --bind"},
      {"push: --bind of the other family", kPush + " --bind 127.0.0.1 [ff15::16:9]:" + p + " " + f, 2, "address family"},
      {"pull: --bind and --interface", kPull + " --files " + in + " --bind fd00:16::2 --interface jalt6b [ff15::16:9]:" + p,
       2, "exclude each other"},
      {"pull: an address this host does not have", kPull + " --files " + in + " --bind [fd00:16::9] --wait 1 [ff15::16:9]:" + p,
       1, "cannot bind to [fd00:16::9]:" + p},
      {"push: an address this host does not have", kPush + " --bind fd00:16::9 [ff15::16:9]:" + p + " " + f, 1,
       "cannot bind to [fd00:16::9]"},
      {"pull: no such interface", kPull + " --files " + in + " --interface nosuch0 [ff15::16:9]:" + p, 1, "nosuch0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Standard output is dropped, so the expected text must come from standard error. A command
    // that hangs ends with 124 and fails the status check too.
    EXPECT_EQ(sh(c.cmd + " >/dev/null 2>" + (dir_ / "err").string()), c.status);
    EXPECT_NE(slurp(dir_ / "err").find(c.says), std::string::npos) << slurp(dir_ / "err");
  }
}

}  // namespace
