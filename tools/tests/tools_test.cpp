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
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jalt_test.h"
#include "tool_run.h"

namespace {

using namespace tool_run;
using Bytes = std::vector<uint8_t>;

const std::string kSend = JALT_SEND_PATH, kRecv = JALT_RECV_PATH, kRelay = JALT_RELAY_PATH,
                  kDemo = JALT_DEMO_PATH, kLua = JALT_LUA_PATH;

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
      {kSend, "--rate -5 239.1.1.1:7000", "expected a number"},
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

TEST_F(ToolsNet, DemoWritesAPlotThatParsesAndRenders) {
  Scratch tmp;
  ASSERT_EQ(sh(kDemo + " --messages 300 --receivers 2 --losses 0,10 --svg " + tmp / "plot.svg" + " >" +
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

}  // namespace
