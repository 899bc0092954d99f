// The command-line tools as a user runs them: --help and refusals, a file
// through a lossy relay, corruption caught by the payload check, the demo's
// plot, and the dissector on a capture written by the relay.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <regex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jalt.h"
#include "jalt_test.h"
#include "tool_run.h"

namespace {

using namespace tool_run;
using Bytes = std::vector<uint8_t>;

const std::string kSend = JALT_SEND_PATH, kRecv = JALT_RECV_PATH, kRelay = JALT_RELAY_PATH,
                  kDemo = JALT_DEMO_PATH, kLua = JALT_LUA_PATH, kPush = JALT_PUSH_PATH,
                  kPull = JALT_PULL_PATH, kFilesDemo = JALT_FILES_DEMO_PATH;

// The value after "LABEL = " in a statistics print.
long stat_value(const std::string &text, const std::string &label) {
  auto at = text.find(label);
  if (at == std::string::npos) return -1;
  at = text.find('=', at);
  return std::strtol(text.c_str() + at + 1, nullptr, 10);
}

// ------------------------------------------------------------ command lines

TEST(ToolsCli, EveryToolExplainsItself) {
  Scratch tmp;
  for (const auto &tool : {kSend, kRecv, kRelay, kDemo}) {
    std::string name = tool.substr(tool.rfind('/') + 1);
    SCOPED_TRACE(name);
    for (const char *flag : {"--help", "-h"}) {
      EXPECT_EQ(sh(tool + " " + flag + " >" + tmp / "out 2>&1"), 0);
      std::string out = slurp(tmp / "out");
      EXPECT_EQ(out.rfind("usage: " + name, 0), 0u) << out;
      EXPECT_NE(out.find("Exit status"), std::string::npos);
    }
  }
}

TEST(ToolsCli, BadArgumentsAreRefusedWithAReason) {
  struct Case {
    const std::string &tool;
    std::string args, reason;
  } cases[] = {
      {kSend, "", "missing GROUP:PORT"},
      {kSend, "--frobnicate 239.1.1.1:7000", "unknown option --frobnicate"},
      {kSend, "239.1.1.1", "expected ADDRESS:PORT"},
      {kSend, "239.1.1.1:0", "out of range"},
      {kSend, "239.1.1.1:70000", "out of range"},
      {kSend, "999.1.1.1:7000", "not an IPv4 address"},
      {kSend, "--type xr 239.1.1.1:7000", "expected ur or lr"},
      {kSend, "--k 0 239.1.1.1:7000", "out of range"},
      {kSend, "--k 200 --m 100 239.1.1.1:7000", "at most 255"},
      {kSend, "--type ur --m 2 239.1.1.1:7000", "apply to --type lr"},
      {kSend, "--mtu 20 239.1.1.1:7000", "out of range"},
      {kSend, "--size 65536 239.1.1.1:7000", "out of range"},
      {kSend, "--count 3 --size 15 239.1.1.1:7000", "at least 16"},
      {kSend, "--k 1 --size 5000 239.1.1.1:7000", "above 4076"},
      {kSend, "--size 20000 239.1.1.1:7000", "at most 16304 bytes fit"},
      {kSend, "--rate -5 239.1.1.1:7000", "-5 is out of range 0.."},
      {kSend, "--rate 100 239.1.1.1:7000", "--rate: 0 (unpaced) or at least 200"},
      {kSend, "--rate five 239.1.1.1:7000", "expected a number"},
      {kSend, "--ttl", "needs a value"},
      {kSend, "--count 5 239.1.1.1:7000 file", "no FILE"},
      {kSend, "--repeat 2 239.1.1.1:7000", "needs a FILE"},
      {kSend, "--quiet=yes 239.1.1.1:7000", "takes no value"},
      {kSend, "a:1 b c", "too many arguments"},
      {kRecv, "", "missing GROUP:PORT"},
      {kRecv, "127.0.0.1:7000", "not a multicast group"},
      {kRecv, "--timeout 0 239.1.1.1:7000", "out of range"},
      {kRecv, "--timeout soon 239.1.1.1:7000", "expected a number"},
      {kRecv, "--count 0 239.1.1.1:7000", "out of range"},
      {kRecv, "--discard --output x 239.1.1.1:7000", "exclude each other"},
      {kRecv, "--bind nowhere 239.1.1.1:7000", "not an IPv4 address"},
      {kRelay, "", "missing --from"},
      {kRelay, "--from 239.1.1.1:7000", "missing --to"},
      {kRelay, "--from 239.1.1.1:7000 --to 10.0.0.1:7001", "only multicast groups"},
      {kRelay, "--from 239.1.1.1:7000 --to 8.8.8.8:53", "only multicast groups"},
      {kRelay, "--from 239.1.1.1:7000 --to 239.1.1.2:7001 --loss 1.5", "out of range"},
      {kRelay, "--from 239.1.1.1:7000 --to 239.1.1.2:7001 --burst 0.1", "PGB,PBG"},
      {kRelay, "--from 239.1.1.1:7000 --to 239.1.1.2:7001 --drop-seq 5-2", "bad range"},
      {kRelay, "--from 239.1.1.1:7000 --to 239.1.1.2:7001 --drop-seq 1,x", "expected a number"},
      {kRelay, "--from 239.1.1.1:7000 --to 239.1.1.2:7001 extra", "unexpected argument"},
      {kDemo, "--losses 5,abc", "expected a number"},
      {kDemo, "--receivers 0", "out of range"},
      {kDemo, "--size 8", "out of range"},
      {kDemo, "--whatever", "unknown option"},
  };
  Scratch tmp;
  for (const auto &c : cases) {
    std::string name = c.tool.substr(c.tool.rfind('/') + 1);
    SCOPED_TRACE(name + " " + c.args);
    EXPECT_EQ(sh(c.tool + " " + c.args + " </dev/null >" + tmp / "out 2>" + tmp / "err"), 2);
    std::string err = slurp(tmp / "err");
    EXPECT_NE(err.find(name + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find("Try '" + name + " --help'"), std::string::npos) << err;
    EXPECT_EQ(slurp(tmp / "out"), "") << "nothing on standard output";
  }
}

TEST(ToolsCli, RuntimeFailuresExitWithOne) {
  Scratch tmp;
  // A file that is not there, a capture that cannot be written, a relay that
  // would feed itself.
  EXPECT_EQ(sh(kSend + " 239.1.1.1:7000 /nonexistent/file 2>" + tmp / "err"), 1);
  EXPECT_NE(slurp(tmp / "err").find("cannot open"), std::string::npos);
  EXPECT_EQ(sh(kRelay + " --from 239.1.1.1:7000 --to 239.1.1.2:7001 --pcap /nonexistent/x.pcap 2>" + tmp / "err"), 1);
  EXPECT_NE(slurp(tmp / "err").find("cannot open"), std::string::npos);
  EXPECT_EQ(sh(kRelay + " --from 239.1.1.1:7000 --to 239.1.1.1:7000 2>" + tmp / "err"), 1);
  EXPECT_NE(slurp(tmp / "err").find("feed itself"), std::string::npos);
  // A directory is no file to send, and the reason is given.
  EXPECT_EQ(sh(kSend + " 239.1.1.1:7000 /tmp 2>" + tmp / "err"), 1);
  EXPECT_NE(slurp(tmp / "err").find("cannot send /tmp: Is a directory"), std::string::npos)
      << slurp(tmp / "err");
}

// ------------------------------------------------------------ on loopback

TEST_F(ToolsNet, FileThroughALossyRelayArrivesWithItsMessagesIntact) {
  // Paced at 2 MB/s (3.5 MB/s on the wire with the redundancy), which the
  // receiver's default buffer takes in ticks of 70 kB of small datagrams.
  Scratch tmp;
  const size_t kSize = 1000, kChunks = 3000;  // 3 MB
  Bytes file(kSize * kChunks);
  std::mt19937 rng(1234);
  for (auto &b : file) b = static_cast<uint8_t>(rng());
  {
    std::ofstream f(tmp / "in.bin", std::ios::binary);
    f.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  std::string cmd = kRelay + " --from " + in() + " --to " + out() + " --loss 0.05 --seed 11 --idle 3 --duration 60 2>" +
                    tmp / "relay.err" + " & " + kRecv + " --timeout 3 --output " + tmp / "out.bin" + " " + out() +
                     " 2>" + tmp / "recv.err" + " & " + wait_joined(in_group()) + wait_joined(out_group()) + kSend + " --size 1000 --rate 2000000 --quiet " +
                    in() + " " + tmp / "in.bin" + "; s=$?; wait; exit $s";
  ASSERT_EQ(sh(cmd), 0);
  std::string got = slurp(tmp / "out.bin"), err = slurp(tmp / "recv.err"), relay = slurp(tmp / "relay.err");
  ASSERT_EQ(got.size() % kSize, 0u) << "JALT_LR delivers whole messages only";
  size_t n = got.size() / kSize, next = 0;
  for (size_t i = 0; i < n; ++i) {
    // Chunk i of the output is some later chunk of the input, byte for byte.
    bool found = false;
    for (size_t j = next; j < kChunks && !found; ++j) {
      if (std::memcmp(got.data() + i * kSize, file.data() + j * kSize, kSize) == 0) {
        found = true;
        next = j + 1;
      }
    }
    ASSERT_TRUE(found) << "delivered message " << i << " is not a message of the file, in order";
  }
  EXPECT_EQ(stat_value(err, "Total JALT data received"), static_cast<long>(n)) << err;
  EXPECT_EQ(stat_value(err, "Messages delivered"), static_cast<long>(n)) << err;
  EXPECT_GT(stat_value(err, "Total JALT data corrected"), 0) << "losses were repaired";
  EXPECT_NE(relay.find("received 21000,"), std::string::npos) << relay;  // 3000 x (4 + 3)
  // 5 % loss with k = 4, m = 3 loses about 0.02 % of the blocks.
  EXPECT_GE(n, kChunks * 99 / 100) << err;
}

// A command line run in a network namespace of its own, built by `setup`
// (loopback up first); the namespace goes with the process.
int in_own_netns(const Scratch &tmp, const std::string &setup, const std::string &cmd, int seconds = 60) {
  std::ofstream(tmp / "netns.sh") << "set -e\nip link set lo up\n" << setup << "\nset +e\n" << cmd << "\n";
  return sh("unshare -n sh " + tmp / "netns.sh", seconds);
}

TEST_F(ToolsNet, LastMessageOfAStreamArrivesWhenOnlyItsLastPacketIsLost) {
  Scratch tmp;
  // 200 messages of 7 packets: 1400 is the last block's last redundancy packet.
  std::string cmd = kRelay + " --from " + in() + " --to " + out() + " --drop-seq 1400 --idle 2 --duration 30 --quiet & " +
                    kRecv + " --check --discard --count 200 --timeout 5 " + out() + " 2>" + tmp / "recv.err" +
                    " & rp=$!; " + wait_joined(in_group()) + wait_joined(out_group()) + kSend +
                    " --count 200 --quiet " + in() + "; wait $rp; r=$?; wait; exit $r";
  EXPECT_EQ(sh(cmd), 0);
  std::string err = slurp(tmp / "recv.err");
  EXPECT_EQ(stat_value(err, "Messages good"), 200) << err;
  EXPECT_EQ(stat_value(err, "Total JALT data corrected"), 1) << err;
  EXPECT_EQ(err.find("warning"), err.find("warning: the kernel grants")) << "no warning but the buffer's: " << err;
  EXPECT_EQ(err.find("did not fit"), std::string::npos) << err;
}

struct IncompleteCase {
  const char *name, *drop, *send_args, *recv_args;
  std::vector<std::string> said;
  long given_up;  // -1: not checked
};

class ToolsIncomplete : public ToolsNet, public ::testing::WithParamInterface<IncompleteCase> {};

TEST_P(ToolsIncomplete, RunExitsWithThreeAndSaysWhy) {
  const IncompleteCase &c = GetParam();
  Scratch tmp;
  std::string drop = *c.drop ? std::string(" --drop-seq ") + c.drop : "";
  std::string cmd = kRelay + " --from " + in() + " --to " + out() + drop + " --idle 1 --duration 30 --quiet & " + kRecv +
                    " --discard --timeout 1 " + c.recv_args + " " + out() + " 2>" + tmp / "recv.err" + " & rp=$!; " +
                    wait_joined(in_group()) + wait_joined(out_group()) + kSend + " --count 20 --quiet " + c.send_args +
                    " " + in() + "; wait $rp; r=$?; wait; exit $r";
  EXPECT_EQ(sh(cmd), 3);
  std::string err = slurp(tmp / "recv.err");
  EXPECT_NE(err.find("jalt-recv: warning: "), std::string::npos) << err;
  for (const auto &text : c.said) EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
  if (c.given_up >= 0) {
    EXPECT_EQ(stat_value(err, "Blocks given up"), c.given_up) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ToolsIncomplete,
    ::testing::Values(
        IncompleteCase{"whole_block_lost", "8-14", "", "--check",
                       {"1 message(s) missing: blocks given up or lost whole", "1 of 20 checked messages missing"}, 1},
        IncompleteCase{"block_given_up", "1,3,5,7", "", "", {"1 message(s) missing"}, 1},
        IncompleteCase{"count_not_reached", "", "", "--count 25", {"20 of 25 messages came"}, 0},
        IncompleteCase{"unreliable_gaps", "3,9", "--type ur", "--type ur",
                       {"2 packet(s) missing (gaps in the sequence numbers)"}, -1},
        IncompleteCase{"other_type", "", "--type ur", "",
                       {"20 datagrams did not fit JALT_LR with k = 4, m = 3", "the sender's k/m differ from ours?"}, 0},
        IncompleteCase{"larger_k_and_m", "", "--k 8 --m 4", "", {"did not fit JALT_LR", "the sender's k/m differ from ours?"}, -1},
        IncompleteCase{"smaller_k_and_m", "", "--k 2 --m 1", "",
                       {"every block was given up", "the sender's k/m differ from ours?"}, -1},
        IncompleteCase{"kernel_drops", "", "--count 3000", "--rcvbuf 1024",
                       {"the receive buffer overflowed", "raise --rcvbuf"}, -1},
        IncompleteCase{"lr_to_ur", "", "", "--type ur",
                       {"JALT_LR datagrams came to this JALT_UR receiver", "--type differs from ours?"}, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToolsNet, SignalsToABlockedReceiverPrintItsStatistics) {
  // The last run without the right to lift the kernel's buffer cap.
  int run = 0;
  for (std::string sig : {"INT", "TERM", "INT without CAP_NET_ADMIN"}) {
    SCOPED_TRACE(sig);
    Scratch tmp;
    run_ports(run++);
    std::string prefix = sig.size() > 4 ? "setpriv --bounding-set -net_admin --inh-caps -net_admin " : "";
    sig = sig.substr(0, sig.find(' '));
    std::string cmd = prefix + kRecv + " --discard " + out() + " 2>" + tmp / "recv.err" + " & rp=$!; " + wait_joined(out_group()) +
                      kSend + " --count 5 --quiet " + out() + "; sleep 0.2; kill -" + sig + " $rp; wait $rp";
    EXPECT_EQ(sh(cmd, 30), 3) << "nothing missing, but a run cut short is not a success";
    std::string err = slurp(tmp / "recv.err");
    EXPECT_NE(err.find("\njalt-recv: interrupted\n"), std::string::npos) << err;
    EXPECT_EQ(stat_value(err, "Messages delivered"), 5) << err;
    EXPECT_EQ(stat_value(err, "Total JALT data received"), 5) << err;
    // 8 MB asked for; a warning says when the kernel grants less.
    EXPECT_EQ(stat_value(err, "Receive buffer") < 8388608,
              err.find("warning: the kernel grants a receive buffer of") != std::string::npos)
        << err;
  }
}

TEST_F(ToolsNet, InterruptedSendFinishesItsLineAndSaysWhatWasSent) {
  Scratch tmp;
  std::string cmd = kSend + " --count 100000 --size 1000 --rate 200000 " + out() + " 2>" + tmp / "send.err" +
                    " & sp=$!; sleep 0.5; kill -INT $sp; wait $sp";
  EXPECT_EQ(sh(cmd, 30), 3);
  std::string err = slurp(tmp / "send.err");
  long sent = stat_value(err, "Messages sent");
  EXPECT_GT(sent, 0) << err;
  EXPECT_LT(sent, 100000) << err;
  EXPECT_NE(err.find("jalt-send: interrupted: " + std::to_string(sent) + " messages"), std::string::npos) << err;
  EXPECT_EQ(stat_value(err, "Total JALT data sent"), sent) << err;

  // On a terminal the progress line is ended before the report.
  std::ofstream(tmp / "inner.sh") << kSend << " --count 100000 --size 1000 --rate 200000 " << out()
                                   << " & sp=$!; sleep 0.5; kill -INT $sp; wait $sp\n";
  EXPECT_EQ(sh("script -qfec \"sh " + tmp / "inner.sh" + "\" " + tmp / "tty.txt" + " >/dev/null", 30), 3);
  std::string tty = slurp(tmp / "tty.txt");
  auto at = tty.find("jalt-send: interrupted: ");
  ASSERT_NE(at, std::string::npos) << tty;
  EXPECT_NE(tty.rfind("% ", at), std::string::npos) << "a progress line came first: " << tty;
  EXPECT_EQ(tty[at - 1], '\n') << tty;
}

TEST_F(ToolsNet, FileMessagesFillTheirDatagrams) {
  Scratch tmp;
  std::ofstream(tmp / "in.bin") << std::string(100000, 'f');
  struct Case {
    const char *args;
    long size, datagram, datagrams;
  } cases[] = {
      {"", 16304, 4096, 7 * 7},               // 6 full blocks and a short one, k + m = 7 each
      {"--type ur", 4076, 4096, 25},          // one packet per message
      {"--k 8 --m 2", 32608, 4096, 4 * 10},
      {"--mtu 1000", 3920, 1000, 26 * 7},
  };
  int run = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    run_ports(run++);
    std::string cmd = kRelay + " --from " + in() + " --to " + out() + " --idle 1 --duration 30 2>" + tmp / "relay.err" +
                      " & " + wait_joined(in_group()) + kSend + " " + c.args + " " + in() + " " + tmp / "in.bin" + " 2>" +
                      tmp / "send.err" + "; s=$?; wait; exit $s";
    ASSERT_EQ(sh(cmd), 0);
    std::string err = slurp(tmp / "send.err"), relay = slurp(tmp / "relay.err");
    EXPECT_EQ(stat_value(err, "Message size"), c.size) << err;
    EXPECT_EQ(stat_value(err, "Datagram size"), c.datagram) << err;
    EXPECT_NE(relay.find("received " + std::to_string(c.datagrams) + ","), std::string::npos) << relay;
  }
  // Standard input keeps short messages, which leave as they come.
  ASSERT_EQ(sh(kSend + " " + out() + " <" + tmp / "in.bin" + " 2>" + tmp / "send.err"), 0);
  EXPECT_EQ(stat_value(slurp(tmp / "send.err"), "Message size"), 1024);
}

TEST_F(ToolsNet, DatagramLimitComesFromTheInterfaceSentFrom) {
  Scratch tmp;
  std::ofstream(tmp / "in.bin") << std::string(100000, 'f');
  // An Ethernet-sized veth pair in a namespace of the test's own: what is
  // sent through it ends at its peer.
  const std::string setup =
      "ip link add jt0 type veth peer name jt1\nip link set jt1 up\nip link set jt0 mtu 1500 up\n"
      "ip addr add 10.213.0.1/24 dev jt0\nip route add 224.0.0.0/4 dev jt0";
  struct Case {
    std::string args;
    long size, datagram;
    bool warned;
  } cases[] = {
      {"", 5808, 1472, false},
      {"--mtu 1000", 3920, 1000, false},
      {"--size 16304", 16304, 4096, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_EQ(in_own_netns(tmp, setup,
                           kSend + " --bind 10.213.0.1 " + c.args + " 239.1.2.3:7000 " + tmp / "in.bin" + " 2>" +
                               tmp / "send.err"),
              0);
    std::string err = slurp(tmp / "send.err");
    EXPECT_EQ(stat_value(err, "Message size"), c.size) << err;
    EXPECT_EQ(stat_value(err, "Datagram size"), c.datagram) << err;
    EXPECT_EQ(err.find("exceed the datagram limit of 1472 bytes (MTU of jt0)") != std::string::npos, c.warned) << err;
  }
}

// A file whose stream loses whole blocks: the receiver names the byte
// ranges missing, exits with 3, and its --output keeps every byte that came
// at its own offset (zeros in the holes), so nothing is silently shifted.
TEST_F(ToolsNet, LostBlocksAreNamedAsByteRangesAndLeaveHolesInTheOutput) {
  Scratch tmp;
  std::string data(20 * 1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  std::ofstream(tmp / "in.bin", std::ios::binary) << data;
  struct Case {
    const char *drop;  // datagrams of 7-packet blocks: block b is 7b+1 .. 7b+7
    std::vector<std::pair<size_t, size_t>> holes;  // [from, to) of the stream
    std::vector<std::string> said;
  } cases[] = {
      {"8-14", {{1000, 2000}}, {"bytes 1000 to 1999 of the stream missing (1 message(s))"}},
      {"22-28,50-63", {{3000, 4000}, {7000, 9000}},
       {"bytes 3000 to 3999 of the stream missing (1 message(s))",
        "bytes 7000 to 8999 of the stream missing (2 message(s))"}},
  };
  int run = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.drop);
    run_ports(run++);
    std::string cmd = kRelay + " --from " + in() + " --to " + out() + " --drop-seq " + c.drop +
                      " --timeout 1 --duration 30 --quiet & " + kRecv + " --timeout 1 --output " +
                      tmp / "out.bin " + out() + " 2>" + tmp / "recv.err" + " & rp=$!; " +
                      wait_joined(in_group()) + wait_joined(out_group()) + kSend +
                      " --size 1000 --quiet " + in() + " " + tmp / "in.bin" + "; wait $rp; r=$?; wait; exit $r";
    EXPECT_EQ(sh(cmd), 3);
    const std::string err = slurp(tmp / "recv.err");
    for (const auto &text : c.said) EXPECT_NE(err.find("jalt-recv: warning: " + text + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("holds zero bytes where the stream has holes"), std::string::npos) << err;
    std::string want = data;
    for (const auto &[from, to] : c.holes) std::fill(want.begin() + from, want.begin() + to, '\0');
    EXPECT_TRUE(slurp(tmp / "out.bin") == want) << "every byte at its own offset";
  }
}

// With the defaults a sender on the same host does not outrun its receiver:
// it is paced at 100 MB/s (40 MB take at least 0.39 s, whatever the
// machine; one burst of credit is 1 MB).
TEST_F(ToolsNet, SendIsPacedByDefault) {
  Scratch tmp;
  ASSERT_EQ(sh(kSend + " --count 2500 --size 16000 " + out() + " 2>" + tmp / "err"), 0);
  const long rate = stat_value(slurp(tmp / "err"), "Rate (bytes/s)");
  EXPECT_GT(rate, 0) << slurp(tmp / "err");
  EXPECT_LE(rate, 105000000) << slurp(tmp / "err");
}

// A key file the demo's children would each refuse is refused once, before
// any of them starts.
TEST_F(ToolsNet, DemoRefusesAnOpenKeyFileOnce) {
  Scratch tmp;
  ASSERT_EQ(sh("head -c 32 /dev/zero >" + tmp / "key" + " && chmod 644 " + tmp / "key"), 0);
  EXPECT_EQ(sh(kDemo + " --secure auth --key-file " + tmp / "key" + " --losses 0 --messages 10 --svg " +
               tmp / "d.svg >/dev/null 2>" + tmp / "err", 60),
            1);
  const std::string err = slurp(tmp / "err");
  EXPECT_EQ(err, "jalt-demo: key file " + tmp / "key" + ": readable or writable by group or others (chmod 600 " +
                     tmp / "key" + ")\n");
}

// The advice of the fragmentation warning is one that can be taken:
// synthetic messages are at least 16 bytes, so below that the limit must go
// up instead.
TEST_F(ToolsNet, FragmentationWarningAdvisesWhatCanBeDone) {
  Scratch tmp;
  struct Case {
    std::string args, advice;
  } cases[] = {
      {"--mtu 21 --count 3", "no message of 16 bytes or more fits: raise --mtu to 24 or more"},
      {"--mtu 100 --count 3 --size 1000", "lower --size to 320"},
      {"--mtu 100 --k 8 --count 3 --size 1000", "lower --size to 640"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_EQ(sh(kSend + " --quiet " + c.args + " " + out() + " 2>" + tmp / "err"), 0);
    const std::string err = slurp(tmp / "err");
    EXPECT_NE(err.find("losing one loses the packet; " + c.advice + "\n"), std::string::npos) << err;
  }
}

TEST_F(ToolsNet, NoStatisticsAfterAFailureBeforeAnythingWasSent) {
  Scratch tmp;
  // Sent from an interface that is down: the first send fails.
  EXPECT_EQ(in_own_netns(tmp, "ip link add jt0 type veth peer name jt1\nip addr add 10.213.0.1/24 dev jt0",
                         kSend + " --bind 10.213.0.1 --count 3 239.1.2.3:7000 2>" + tmp / "send.err"),
            1);
  std::string err = slurp(tmp / "send.err");
  EXPECT_NE(err.find("jalt-send: send of message 0 failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("Data sent"), std::string::npos) << err;
}

TEST_F(ToolsNet, SecondSenderRunIsHeardOnceTheFirstWentQuiet) {
  Scratch tmp;
  // Two runs, the second after the first went quiet for a second.
  const std::string follow = " --sender-timeout 500";
  const long want = 20;
  std::string cmd = kRecv + " --check --discard --timeout 3 --count 20" + follow + " " + out() + " 2>" +
                    tmp / "recv.err" + " & rp=$!; " + wait_joined(out_group()) + kSend + " --count 10 --quiet " +
                    out() + "; sleep 1; " + kSend + " --count 10 --quiet " + out() + "; wait $rp";
  sh(cmd, 30);
  std::string err = slurp(tmp / "recv.err");
  EXPECT_EQ(stat_value(err, "Messages delivered"), want) << err;
}

TEST_F(ToolsNet, CorruptedPayloadsAreCaughtByTheirOwnCheck) {
  Scratch tmp;
  // Payload bytes (offset 40 of the datagram) of three chosen packets changed.
  std::string cmd = kRelay + " --from " + in() + " --to " + out() +
                    " --corrupt-seq 5,17,33 --corrupt-at 40 --idle 2 --duration 30 --quiet & " + kRecv +
                    " --type ur --check --discard --count 200 --timeout 3 " + out() + " 2>" + tmp / "recv.err" +
                     " & rp=$!; " + wait_joined(in_group()) + wait_joined(out_group()) + kSend + " --type ur --count 200 --size 100 --rate 1000000 --quiet " + in() +
                    "; wait $rp; r=$?; wait; exit $r";
  EXPECT_EQ(sh(cmd), 3) << "corrupted deliveries make the exit status 3";
  std::string err = slurp(tmp / "recv.err");
  EXPECT_EQ(stat_value(err, "Messages corrupted"), 3) << err;
  EXPECT_EQ(stat_value(err, "Messages good"), 197) << err;
  EXPECT_EQ(stat_value(err, "Messages delivered"), 200) << err;
}

// The demo tests run at a sixth of the demo's default rate: under the
// sanitizers on a busy machine the relays and receivers fall behind at the
// full rate and the kernel drops datagrams.
TEST_F(ToolsNet, DemoWritesAPlotThatParsesAndRenders) {
  Scratch tmp;
  ASSERT_EQ(sh(kDemo + " --messages 300 --receivers 2 --losses 0,10 --rate 1000000 --svg " + tmp / "plot.svg" + " >" +
               tmp / "table.txt"),
            0);
  std::string table = slurp(tmp / "table.txt");
  for (const char *row : {"JALT_UR    0.0%", "JALT_UR   10.0%", "JALT_LR    0.0%", "JALT_LR   10.0%"})
    EXPECT_NE(table.find(row), std::string::npos) << table;
  EXPECT_EQ(table.find(" NO"), std::string::npos) << table;
  EXPECT_EQ(sh("xmllint --noout " + tmp / "plot.svg"), 0) << "well-formed XML";
  EXPECT_EQ(sh("rsvg-convert -o " + tmp / "plot.png " + tmp / "plot.svg"), 0) << "renders";
  EXPECT_EQ(slurp(tmp / "plot.png").rfind("\x89PNG", 0), 0u);
  std::string svg = slurp(tmp / "plot.svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("JALT_LR"), std::string::npos);
}

TEST_F(ToolsNet, DemoReportsEachRunAsJson) {
  Scratch tmp;
  ASSERT_EQ(sh(kDemo + " --json --messages 200 --receivers 1 --losses 0,10 --rate 1000000 --svg " + tmp / "plot.svg" + " >" +
               tmp / "runs.json"),
            0);
  std::istringstream lines(slurp(tmp / "runs.json"));
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 5u) << "four runs and the final report";
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].rfind("{\"tool\":\"jalt-demo\",\"report\":\"run\",\"type\":\"JALT_", 0), 0u) << got[i];
    EXPECT_NE(got[i].find("\"corrupted\":0,"), std::string::npos) << got[i];
    EXPECT_NE(got[i].find("\"within_3se\":true}"), std::string::npos) << got[i];
  }
  EXPECT_NE(got[3].find("\"loss_pct\":10.0,\"sent\":200,"), std::string::npos) << got[3];
  EXPECT_EQ(got[4].rfind("{\"tool\":\"jalt-demo\",\"report\":\"final\",\"runs\":4,", 0), 0u) << got[4];
  // Valid JSON, as a consumer parses it.
  EXPECT_EQ(sh("python3 -c \"import json,sys; [json.loads(l) for l in open(sys.argv[1])]\" " + tmp / "runs.json"), 0);
}

// One decoded row of tshark's field output.
std::vector<std::vector<std::string>> tshark_rows(const std::string &cmd) {
  std::vector<std::vector<std::string>> rows;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return rows;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    std::vector<std::string> cells;
    std::stringstream ss(l);
    std::string c;
    while (std::getline(ss, c, ';')) cells.push_back(c);
    if (l.back() == ';') cells.push_back("");
    rows.push_back(cells);
  }
  pclose(p);
  return rows;
}

TEST_F(ToolsNet, DissectorDecodesCapturedStreamsOfBothTypes) {
  Scratch tmp;
  {
    std::ofstream(tmp / "lr.bin") << "0123456789abcdefghij";  // two 10-byte messages
    std::ofstream(tmp / "ur.bin") << "UR-1+UR-2+";             // two 5-byte messages
  }
  // The header of the third datagram (JALT_LR data, index 2) gets a changed
  // block_index byte, so its checksum fails.
  std::string cmd = kRelay + " --from " + in() + " --to " + out() + " --pcap " + tmp / "cap.pcap" +
                    " --corrupt-seq 3 --corrupt-at 16 --idle 1 --duration 20 --quiet & " + wait_joined(in_group()) + kSend + " --quiet --size 10 " +
                    in() + " " + tmp / "lr.bin" + " && " + kSend + " --quiet --type ur --size 5 " + in() + " " +
                    tmp / "ur.bin" + "; s=$?; wait; exit $s";
  ASSERT_EQ(sh(cmd), 0);

  const std::string fields =
      " -T fields -E separator=\\; -e jalt.type -e jalt.subtype -e jalt.stream_id -e jalt.payload_len"
      " -e jalt.msg_len -e jalt.seq_no -e jalt.block_no -e jalt.block_index -e jalt.checksum.status"
      " -e jalt.socket_type -e jalt.redundancy -e jalt.fec_index 2>/dev/null";
  auto by_port = tshark_rows("tshark -X lua_script:" + kLua + " -o jalt.port:" + std::to_string(out_port()) +
                             " -r " + tmp / "cap.pcap" + fields);
  ASSERT_EQ(by_port.size(), 16u) << "14 JALT_LR and 2 JALT_UR datagrams";

  struct Row {
    const char *type, *payload_len, *msg_len, *seq, *block, *index, *status, *socket, *redundancy, *fec;
  } want[] = {
      {"0", "3", "10", "1", "1", "0", "Good", "JALT_LR", "0", ""},
      {"0", "3", "10", "2", "1", "1", "Good", "JALT_LR", "0", ""},
      {"0", "3", "10", "3", "1", nullptr, "Bad", "JALT_LR", "0", ""},
      {"0", "3", "10", "4", "1", "3", "Good", "JALT_LR", "0", ""},
      {"2", "3", "10", "5", "1", "4", "Good", "JALT_LR", "1", "0"},
      {"2", "3", "10", "6", "1", "5", "Good", "JALT_LR", "1", "1"},
      {"2", "3", "10", "7", "1", "6", "Good", "JALT_LR", "1", "2"},
      {"0", "3", "10", "8", "2", "0", "Good", "JALT_LR", "0", ""},
      {"0", "3", "10", "9", "2", "1", "Good", "JALT_LR", "0", ""},
      {"0", "3", "10", "10", "2", "2", "Good", "JALT_LR", "0", ""},
      {"0", "3", "10", "11", "2", "3", "Good", "JALT_LR", "0", ""},
      {"2", "3", "10", "12", "2", "4", "Good", "JALT_LR", "1", "0"},
      {"2", "3", "10", "13", "2", "5", "Good", "JALT_LR", "1", "1"},
      {"2", "3", "10", "14", "2", "6", "Good", "JALT_LR", "1", "2"},
      {"1", "5", "0", "1", "1", "0", "Good", "JALT_UR", "", ""},
      {"1", "5", "0", "2", "2", "0", "Good", "JALT_UR", "", ""},
  };
  for (size_t i = 0; i < by_port.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i + 1));
    const auto &r = by_port[i];
    ASSERT_EQ(r.size(), 12u);
    const Row &w = want[i];
    EXPECT_EQ(r[0], w.type);
    EXPECT_EQ(r[1], "0");
    EXPECT_EQ(r[3], w.payload_len);
    EXPECT_EQ(r[4], w.msg_len);
    EXPECT_EQ(r[5], w.seq);
    EXPECT_EQ(r[6], w.block);
    if (w.index) {
      EXPECT_EQ(r[7], w.index);
    }
    EXPECT_EQ(r[8], w.status);
    EXPECT_EQ(r[9], w.socket);
    EXPECT_EQ(r[10], w.redundancy);
    EXPECT_EQ(r[11], w.fec);
    // One stream id per sender (two senders started in the same second may
    // well draw the same one, so they are not compared with each other).
    EXPECT_EQ(r[2], by_port[i < 14 ? 0 : 14][2]);
  }

  // Without a port the heuristic finds every datagram whose header checks out.
  auto heuristic = tshark_rows("tshark -X lua_script:" + kLua + " -r " + tmp / "cap.pcap" + fields);
  ASSERT_EQ(heuristic.size(), 16u);
  for (size_t i = 0; i < heuristic.size(); ++i) {
    if (i == 2) {
      EXPECT_EQ(heuristic[i][0], "") << "a bad checksum is not taken for ours";
    } else {
      EXPECT_EQ(heuristic[i], by_port[i]) << "datagram " << i + 1;
    }
  }
}

TEST_F(ToolsNet, DissectorTakesJaltOnAClaimedPortAndMarksSequenceGaps) {
  Scratch tmp;
  std::ofstream(tmp / "lr.bin") << "0123456789abcdefghij";  // two 10-byte messages
  // To port 7001, which Wireshark gives to AFS; packets 3 and 5 to 6 never
  // reach the capture. The group is this test's own.
  const std::string to = out_group() + ":7001";
  std::string cmd = kRelay + " --from " + in() + " --to " + to + " --pcap " + tmp / "cap.pcap" +
                    " --drop-seq 3,5-6 --idle 1 --duration 20 --quiet & " + wait_joined(in_group()) + kSend +
                    " --quiet --size 10 " + in() + " " + tmp / "lr.bin" + "; s=$?; wait; exit $s";
  ASSERT_EQ(sh(cmd), 0);
  auto rows = tshark_rows("tshark -X lua_script:" + kLua + " -r " + tmp / "cap.pcap" +
                          " -T fields -E separator=\\; -e frame.protocols -e jalt.seq_no -e jalt.seq_gap"
                          " -e jalt.fec_index -e jalt.k -e _ws.expert.message 2>/dev/null");
  ASSERT_EQ(rows.size(), 11u) << "14 datagrams, 3 dropped";
  struct Row {
    const char *seq, *gap, *fec;
  } want[] = {{"1", "", ""},   {"2", "", ""},   {"4", "1", ""},  {"7", "2", "2"},  {"8", "", ""},  {"9", "", ""},
              {"10", "", ""},  {"11", "", ""},  {"12", "", "0"}, {"13", "", "1"}, {"14", "", "2"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i + 1));
    const auto &r = rows[i];
    ASSERT_GE(r.size(), 6u);
    EXPECT_NE(r[0].find("udp:jalt"), std::string::npos) << "jalt, not AFS: " << r[0];
    EXPECT_EQ(r[0].find("rx"), std::string::npos) << r[0];
    EXPECT_EQ(r[1], want[i].seq);
    EXPECT_EQ(r[2], want[i].gap);
    EXPECT_EQ(r[3], want[i].fec) << "redundancy positions with k learnt from the stream";
    if (*want[i].gap) {
      EXPECT_NE(r[5].find(std::string("Sequence gap: ") + want[i].gap + " packet(s) missing"), std::string::npos) << r[5];
    }
  }
  // Positions 4 and 5 lost: k = 4 comes from the lengths (10 bytes in packets
  // of 3) and the data indexes, not from the first redundancy index seen.
  EXPECT_EQ(rows[3][4], "4");
  EXPECT_EQ(rows[8][4], "4");
}

// ------------------------------------------------------------ one vocabulary

// The seven tools by name and path.
const std::pair<std::string, std::string> kAllTools[] = {
    {"jalt-send", kSend}, {"jalt-recv", kRecv}, {"jalt-relay", kRelay}, {"jalt-push", kPush},
    {"jalt-pull", kPull}, {"jalt-demo", kDemo}, {"jalt-files-demo", kFilesDemo}};

// The options a --help text lists: on each line that introduces options
// ("  -q, --quiet  ...", "  --a X, --b X"), the long names before the
// description, each with its short form when it has one.
std::map<std::string, std::string> help_options(const std::string &help) {
  std::map<std::string, std::string> out;
  std::istringstream in(help);
  static const std::regex opt(R"((?:(-[a-zA-Z]), )?(--[a-z0-9][a-z0-9-]*))");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    const size_t gap = line.find("  ", 2);
    const std::string head = line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2);
    for (std::sregex_iterator m(head.begin(), head.end(), opt), end; m != end; ++m)
      out[(*m)[2]] = (*m)[1];
  }
  return out;
}

TEST(ToolsVocabulary, EveryToolPrintsTheProjectVersion) {
  Scratch tmp;
  for (const auto &[name, path] : kAllTools) {
    for (const char *flag : {"--version", "-V"}) {
      SCOPED_TRACE(name + " " + flag);
      ASSERT_EQ(sh(path + " " + flag + " >" + tmp / "out 2>" + tmp / "err"), 0);
      EXPECT_EQ(slurp(tmp / "out"), name + " " + JALT_TOOLS_VERSION + "\n");
      EXPECT_EQ(slurp(tmp / "err"), "");
    }
  }
}

// docs/tools.md holds one table of every tool's options: a row per long
// option with its short form and a mark under each tool that takes it. It
// must say what each --help says, no more and no less.
TEST(ToolsVocabulary, TheFlagTableOfTheDocsMatchesEveryHelp) {
  const std::string doc = slurp(JALT_TOOLS_DOC);
  ASSERT_FALSE(doc.empty()) << JALT_TOOLS_DOC;
  std::istringstream in(doc);
  std::vector<std::string> columns;
  std::map<std::string, std::map<std::string, std::string>> table;  // tool -> option -> short
  auto cells = [](const std::string &line) {
    std::vector<std::string> c;
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) {
      const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      c.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
    }
    return c;
  };
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| option |", 0) == 0) {
      columns = cells(line);
      continue;
    }
    if (columns.empty() || line.rfind("| `--", 0) != 0) continue;
    std::vector<std::string> c = cells(line);
    ASSERT_EQ(c.size(), columns.size()) << line;
    const std::string option = c[0].substr(1, c[0].size() - 2);
    const std::string short_form = c[1].empty() ? "" : c[1].substr(1, c[1].size() - 2);
    for (size_t i = 2; i < c.size(); ++i)
      if (!c[i].empty()) table[columns[i]][option] = short_form;
  }
  ASSERT_EQ(columns.size(), 2 + std::size(kAllTools)) << "| option | short | one column per tool |";
  Scratch tmp;
  for (const auto &[name, path] : kAllTools) {
    SCOPED_TRACE(name);
    ASSERT_EQ(sh(path + " --help >" + tmp / "help"), 0);
    const auto listed = help_options(slurp(tmp / "help"));
    EXPECT_GE(listed.size(), 5u);
    EXPECT_EQ(table[name], listed) << "the table's column of " << name << " and its --help differ";
  }
}

// A short form means the same in every tool that has it, and a tool that
// lists none takes none: "-q" is never read as a group.
TEST(ToolsVocabulary, ShortFormsAreTheLongOptions) {
  Scratch tmp;
  std::map<std::string, std::string> meaning;
  for (const auto &[name, path] : kAllTools) {
    ASSERT_EQ(sh(path + " --help >" + tmp / "help"), 0);
    for (const auto &[option, short_form] : help_options(slurp(tmp / "help"))) {
      if (short_form.empty()) continue;
      auto [it, fresh] = meaning.emplace(short_form, option);
      EXPECT_EQ(it->second, option) << name << ": " << short_form;
    }
  }
  EXPECT_GE(meaning.size(), 8u);
  // jalt-relay has no --output: "-o" is an unknown option, named as given.
  EXPECT_EQ(sh(kRelay + " -o x --from 239.1.1.1:1 --to 239.1.1.2:1 2>" + tmp / "err"), 2);
  EXPECT_NE(slurp(tmp / "err").find("unknown option -o"), std::string::npos) << slurp(tmp / "err");
  // "-" alone stays a plain argument (standard input).
  EXPECT_EQ(sh(kSend + " --help - >/dev/null"), 0);
}

class ToolsCutShort : public ToolsNet {
 protected:
  ToolsCutShort() { base_ = 69; }
};

// The same outcome, the same exit status: a run cut short by a signal, or
// one that received nothing, says so and exits 3.
TEST_F(ToolsCutShort, EveryToolSaysSoAndExitsWithThree) {
  struct Case {
    const char *what;
    std::string cmd;  // stderr goes to err
    const char *said;
  };
  Scratch tmp;
  ASSERT_EQ(sh("mkdir -p " + tmp / "files"), 0);
  const std::string err = " 2>" + tmp / "err";
  const Case cases[] = {
      {"jalt-recv, a silent group", kRecv + " --discard --timeout 0.3 " + out() + err,
       "jalt-recv: nothing received\n"},
      {"jalt-recv, SIGTERM", kRecv + " --discard " + out() + err + " & p=$!; " + wait_joined(out_group()) +
                                 "kill -TERM $p; wait $p",
       "jalt-recv: interrupted\n"},
      {"jalt-relay, a silent group", kRelay + " --from " + in() + " --to " + out() + " --timeout 0.3 --duration 0.5" + err,
       "jalt-relay: nothing received\n"},
      {"jalt-relay, the old spelling", kRelay + " --from " + in() + " --to " + out() + " --idle 0.3 --duration 0.5" + err,
       "jalt-relay: nothing received\n"},
      {"jalt-relay, SIGINT", kRelay + " --from " + in() + " --to " + out() + err + " & p=$!; " +
                                 wait_joined(in_group()) + "kill -INT $p; wait $p",
       "jalt-relay: interrupted\n"},
      {"jalt-pull, SIGINT", kPull + " --files " + tmp / "files" + " " + in() + err + " & p=$!; " +
                                wait_joined(in_group()) + "kill -INT $p; wait $p",
       "jalt-pull: interrupted\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sh(c.cmd, 30), 3);
    EXPECT_NE(slurp(tmp / "err").find(c.said), std::string::npos) << slurp(tmp / "err");
  }
}

// jalt-push and jalt-pull report as JSON too: one object per line on
// standard output (or --json-file), nothing of it on standard error.
TEST_F(ToolsCutShort, PushAndPullReportAsJson) {
  Scratch tmp;
  ASSERT_EQ(sh("mkdir -p " + tmp / "files" + " " + tmp / "src" + " && head -c 300000 /dev/urandom >" +
               tmp / "src/a.bin && printf 'hello' >" + tmp / "src/b.txt"),
            0);
  const std::string cmd = kPull + " --json --timeout 10 --files " + tmp / "files" + " " + in() + " >" +
                          tmp / "pull.json 2>" + tmp / "pull.err & q=$!; " + wait_joined(in_group()) + kPush +
                          " --stats-interval 0.01 --rate 3000000 --json-file " + tmp / "push.json " + in() + " " +
                          tmp / "src" + " >" + tmp / "push.out 2>" + tmp / "push.err; s=$?; wait $q; exit $((s * 10 + $?))";
  ASSERT_EQ(sh(cmd, 40), 0) << slurp(tmp / "push.err") << slurp(tmp / "pull.err");
  for (const char *f : {"push.err", "pull.err", "push.out"})
    EXPECT_EQ(slurp(tmp / f).find('{'), std::string::npos) << f << ": " << slurp(tmp / f);
  const std::string push = slurp(tmp / "push.json"), pull = slurp(tmp / "pull.json");
  EXPECT_NE(push.find("{\"tool\":\"jalt-push\",\"report\":\"interval\""), std::string::npos) << push;
  EXPECT_NE(push.find("\"objects\":2,\"bytes_per_round\":300005,\"rounds\":1"), std::string::npos) << push;
  EXPECT_NE(push.find("\"interrupted\":0}"), std::string::npos) << push;
  EXPECT_EQ(push.back(), '\n');
  std::istringstream lines(pull);
  int objects = 0, finals = 0;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.front() == '{' && line.back() == '}') << line;
    if (line.find("\"report\":\"object\"") != std::string::npos) {
      ++objects;
      EXPECT_NE(line.find("\"state\":\"complete\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"missing_bytes\":0,\"missing\":[]"), std::string::npos) << line;
    }
    if (line.find("\"report\":\"final\"") != std::string::npos) {
      ++finals;
      EXPECT_NE(line.find("\"complete\":2,\"expected\":2"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(objects, 2) << pull;
  EXPECT_EQ(finals, 1) << pull;
}

// SIGINT to jalt-push mid-set: the summary, "interrupted", exit 3, and the
// end of the set announced, so that a jalt-pull waiting with a long
// time-out stops at once instead of waiting it out.
TEST_F(ToolsCutShort, InterruptedPushAnnouncesTheEndOfTheSet) {
  Scratch tmp;
  ASSERT_EQ(sh("mkdir -p " + tmp / "files" + " && head -c 4000000 /dev/zero >" + tmp / "big"), 0);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string cmd =
      kPull + " --timeout 60 --files " + tmp / "files" + " " + in() + " >" + tmp / "pull.out 2>" +
      tmp / "pull.err & q=$!; " + wait_joined(in_group()) + kPush + " --rate 400000 " + in() + " " +
      tmp / "big" + " 2>" + tmp / "push.err & p=$!; sleep 0.5; kill -INT $p; wait $p; s=$?; wait $q; " +
      "exit $((s * 10 + $?))";
  EXPECT_EQ(sh(cmd, 50), 33) << slurp(tmp / "push.err") << slurp(tmp / "pull.err");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30))
      << "jalt-pull heard the end of the set";
  const std::string push = slurp(tmp / "push.err");
  EXPECT_NE(push.find("jalt-push: interrupted"), std::string::npos) << push;
  EXPECT_NE(push.find("Messages sent"), std::string::npos) << push;
  EXPECT_NE(slurp(tmp / "pull.out").find("incomplete"), std::string::npos) << slurp(tmp / "pull.out");
}

}  // namespace
