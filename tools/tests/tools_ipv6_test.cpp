// The tools over IPv6, as a user runs them: [GROUP]:PORT and --interface,
// a file through the lossy relay between the two ends of a veth pair, and the
// dissector on the IPv6 capture the relay writes. Each test process builds
// the pair in a network namespace of its own.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jalt_test.h"
#include "veth.h"

namespace {

using jalt_test::VethPair;

// Runs the tools in a network namespace with a veth pair and checks exit statuses, received files
// and tshark's reading of a capture. The pair is built once for the suite, and tests are skipped
// with the reason when that fails. In the file transfer the sender and the receiver use jalt6a and
// the relay jalt6b, so each datagram crosses the pair twice. As in the IPv4 tests, one shell line
// starts the listeners first and delays the sender until they have joined.
const std::string kSend = JALT_SEND_PATH, kRecv = JALT_RECV_PATH, kRelay = JALT_RELAY_PATH,
                  kDemo = JALT_DEMO_PATH, kLua = JALT_LUA_PATH;

// The command is wrapped in single quotes, so it may hold none itself. A run over the limit ends
// with timeout's own status, 124, and a shell that did not exit normally gives -1; the tests
// expect neither.
int sh(const std::string &cmd, int seconds = 60) {
  std::string line = "timeout " + std::to_string(seconds) + " sh -c '" + cmd + "'";
  int st = std::system(line.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A file that can't be opened reads as empty, so a tool that wrote nothing shows up as a failed
// comparison.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Waits (at most 5 s) until the namespace holds a membership of the IPv6
// group: /proc/net/igmp6 lists it as 32 hexadecimal digits.
std::string wait_joined6(const std::string &group) {
  in6_addr a{};
  inet_pton(AF_INET6, group.c_str(), &a);
  // 32 digits and the final zero byte. Each snprintf writes two digits and a terminator that the
  // next one overwrites; ff15::6:3 becomes ff15, twenty zeros and 00060003. The bytes are in
  // network order already, so nothing is swapped.
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", a.s6_addr[i]);
  return std::string("for i in $(seq 100); do grep -q ") + hex +
         " /proc/net/igmp6 && break; sleep 0.05; done; ";
}

class Scratch {
 public:
  Scratch() {
    // A writable array, since mkdtemp replaces the X's in place.
    char t[] = "/tmp/jalt-tools6-test-XXXXXX";
    dir_ = mkdtemp(t);
  }
  // Runs on an early return from a failed ASSERT too, so captures and files don't pile up in /tmp.
  ~Scratch() { std::system(("rm -rf " + dir_).c_str()); }
  // '/' binds tighter than '+', so a path can stand in a concatenated command line without
  // parentheses.
  std::string operator/(const std::string &name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

class Tools6 : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test and without an object, which is why the
  // outcome is kept in static members for SetUp to look at.
  static void SetUpTestSuite() { ok_ = jalt_test::veth_pair(&net_, &why_); }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "no IPv6 test network: " << why_;
    port_ = jalt_test::next_port();
  }
  static inline VethPair net_;
  static inline bool ok_ = false;
  static inline std::string why_;
  uint16_t port_ = 0;
};

// Each line breaks one rule of the address or interface options and must exit with 2. Standard
// error is dropped, so the status alone is checked, not the reason given.
TEST_F(Tools6, CommandLineRefusals) {
  const std::string p = std::to_string(port_);
  struct Case {
    const char *what;
    std::string cmd;
  } cases[] = {
      {"send: IPv6 group without --interface or --bind", kSend + " --count 1 [ff15::6:1]:" + p},
      {"send: IPv6 group with a port but no brackets", kSend + " --count 1 --interface jalt6a ff15::6:1:" + p},
      {"send: unclosed bracket", kSend + " --count 1 --interface jalt6a [ff15::6:1:" + p},
      {"send: --bind of the other family", kSend + " --count 1 --bind 127.0.0.1 [ff15::6:1]:" + p},
      {"send: --bind and --interface", kSend + " --count 1 --bind fd00:16::1 --interface jalt6a [ff15::6:1]:" + p},
      {"recv: IPv6 group without --interface or --bind", kRecv + " [ff15::6:1]:" + p},
      {"recv: IPv6 unicast address", kRecv + " --interface jalt6b [fd00:16::9]:" + p},
      {"relay: IPv6 without --interface", kRelay + " --from [ff15::6:1]:" + p + " --to [ff15::6:2]:" + p},
      {"relay: families mixed", kRelay + " --interface jalt6b --from [ff15::6:1]:" + p + " --to 239.1.1.1:" + p},
      {"relay: a group of global scope", kRelay + " --interface jalt6b --from [ff15::6:1]:" + p + " --to [ff0e::1]:" + p},
      {"relay: a unicast destination", kRelay + " --interface jalt6b --from [ff15::6:1]:" + p + " --to [fd00:16::1]:" + p},
  };
  for (const auto &c : cases) EXPECT_EQ(sh(c.cmd + " 2>/dev/null"), 2) << c.what;
  // This line is well formed and fails only when the interface is looked up, hence 1 and not 2.
  EXPECT_EQ(sh(kSend + " --count 1 --interface nosuch0 [ff15::6:1]:" + p + " 2>/dev/null"), 1)
      << "an interface that does not exist";
}

// --interface names the interface for IPv4 too: here lo, whose address is
// 127.0.0.1.
TEST_F(Tools6, InterfaceOptionForIpv4) {
  Scratch tmp;
  const std::string in = "239.16.9.1:" + std::to_string(port_), out = "239.16.9.2:" + std::to_string(port_);
  // The wait counts lines of /proc/net/igmp instead of looking for the two groups, and the short
  // sleep adds some margin. The receiver is job 2; a failed sender passes on its own status, and
  // otherwise the receiver's decides.
  std::string cmd = kRelay + " --interface lo --from " + in + " --to " + out + " --idle 1 --duration 20 --quiet & " +
                    kRecv + " --interface lo --check --discard --count 20 --timeout 5 " + out + " 2>" +
                    tmp / "recv.txt" + " & " +
                    "for i in $(seq 100); do [ $(grep -c . /proc/net/igmp) -gt 3 ] && break; sleep 0.05; done; " +
                    "sleep 0.2; " + kSend + " --quiet --interface lo --count 20 --size 500 " + in +
                    "; s=$?; wait %2; r=$?; wait; [ $s -eq 0 ] && exit $r; exit $s";
  EXPECT_EQ(sh(cmd), 0) << slurp(tmp / "recv.txt");
  // The newline belongs to the match: without it a count such as 200 would pass as well.
  EXPECT_NE(slurp(tmp / "recv.txt").find("Messages good            = 20\n"), std::string::npos)
      << slurp(tmp / "recv.txt");
  EXPECT_EQ(sh(kRelay + " --interface nosuch0 --from " + in + " --to " + out + " --duration 1 2>/dev/null"), 1)
      << "an interface that does not exist";
}

TEST_F(Tools6, FileThroughTheRelayAndItsCaptureDecoded) {
  Scratch tmp;
  const size_t kSize = 1000, kChunks = 300;
  std::vector<uint8_t> file(kSize * kChunks);
  // A fixed seed gives the same file in every run, so a failure can be repeated.
  std::mt19937 rng(16);
  for (auto &b : file) b = static_cast<uint8_t>(rng());
  {
    // The inner block closes the stream, which flushes the data before the sender opens the file.
    std::ofstream f(tmp / "in.bin", std::ios::binary);
    f.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  // The sender sends through A; the relay joins on B and sends through B, so
  // its output arrives at A, where the receiver joined.
  const std::string in = "[ff15::6:3]:" + std::to_string(port_),
                    out = "[ff15::6:4]:" + std::to_string(port_ + 1000);
  // Blocks are 7 packets, 4 data and 3 redundancy, numbered from 1. Packet 5 is redundancy of
  // block 1, and 40 and 41 are redundancy of block 6 (36 to 42); 900 is the last data packet of
  // block 129 (897 to 903), the one loss that needs a repair. No block loses more than the 3 it
  // can stand. The line exits with the sender's status, so the receiver is judged by its file.
  std::string cmd = kRelay + " --interface jalt6b --from " + in + " --to " + out +
                    " --drop-seq 5,40,41,900 --pcap " + tmp / "cap.pcap" +
                    " --idle 2 --duration 30 --quiet & " + kRecv + " --interface jalt6a --rcvbuf 4000000 --timeout 2 --output " +
                    tmp / "out.bin" + " " + out + " 2>" + tmp / "recv.txt" + " & " + wait_joined6("ff15::6:3") +
                    wait_joined6("ff15::6:4") + kSend + " --quiet --size 1000 --rate 3000000 --interface jalt6a " + in + " " +
                    tmp / "in.bin" + "; s=$?; wait; exit $s";
  ASSERT_EQ(sh(cmd), 0);
  std::string got = slurp(tmp / "out.bin");
  EXPECT_EQ(got.size(), file.size()) << slurp(tmp / "recv.txt");
  // EXPECT_TRUE keeps 300,000 random bytes out of the log; the size check above already tells a
  // cut file from an altered one.
  EXPECT_TRUE(got == std::string(file.begin(), file.end())) << "every block repaired, in order";

  // The capture is IPv6: tshark's own IPv6 and UDP dissectors, then ours.
  std::string rows_cmd = "tshark -X lua_script:" + kLua + " -o jalt.port:" + std::to_string(port_ + 1000) +
                         " -r " + tmp / "cap.pcap" +
                         " -T fields -E separator=\\; -e ipv6.dst -e udp.dstport -e jalt.type -e jalt.seq_no"
                         " -e jalt.checksum.status 2>/dev/null";
  // popen, because the rows are wanted and sh returns only a status. It also goes through a shell,
  // which takes the backslash off the separator.
  FILE *pipe = popen(rows_cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> rows;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) rows.emplace_back(line);
  pclose(pipe);
  // 300 x 7 - 4 = 2096 rows.
  ASSERT_EQ(rows.size(), kChunks * 7 - 4) << "every datagram forwarded, the dropped four not";
  EXPECT_EQ(rows[0], "ff15::6:4;" + std::to_string(port_ + 1000) + ";0;1;Good\n");
  // The fifth row would be packet 5; with that dropped it is 6, also redundancy (type 2). fgets
  // keeps the newline, so the expected rows end in one.
  EXPECT_EQ(rows[4], "ff15::6:4;" + std::to_string(port_ + 1000) + ";2;6;Good\n") << "seq 5 dropped";
}

TEST_F(Tools6, DemoOverIpv6) {
  Scratch tmp;
  ASSERT_EQ(sh(kDemo + " --ipv6 --losses 0,10 --messages 300 --receivers 2 --svg " + tmp / "plot.svg" + " >" +
                   tmp / "table.txt"),
            0)
      << slurp(tmp / "table.txt");
  std::string table = slurp(tmp / "table.txt");
  EXPECT_NE(table.find("veth pair, IPv6"), std::string::npos) << table;
  // Two socket types at two loss rates. The spacing is part of the match, so a change to the
  // table's column widths fails here.
  for (const char *row : {"JALT_UR    0.0%", "JALT_UR   10.0%", "JALT_LR    0.0%", "JALT_LR   10.0%"})
    EXPECT_NE(table.find(row), std::string::npos) << table;
  // The leading space keeps the search from matching inside a longer word.
  EXPECT_EQ(table.find(" NO"), std::string::npos) << table;
}

}  // namespace
