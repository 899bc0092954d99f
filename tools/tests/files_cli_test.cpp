// jalt-push and jalt-pull as a user runs them: a 20 MB set of files through
// lossy relays and to a receiver that joins late, a run with too few rounds,
// a hostile sender, the refusals of the command lines, and the dissector on
// a capture of file messages.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framing.h"
#include "jalt.h"
#include "jalt_test.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace {

// The build passes each tool's path in as a macro. The command-line tests take the bare tool name
// after the last slash; for a path with no slash, rfind gives npos, npos + 1 wraps to 0, and the
// whole string is the name.
const std::string kSend = JALT_SEND_PATH, kPush = JALT_PUSH_PATH, kPull = JALT_PULL_PATH, kRelay = JALT_RELAY_PATH,
                  kDemo = JALT_FILES_DEMO_PATH, kLua = JALT_LUA_PATH;

using tool_run::sh;
using tool_run::wait_joined;

// A whole file in one read (fast in unoptimised builds too).
std::string slurp(const fs::path &p) {
  // Opening at the end makes tellg() the file size, so the buffer is allocated once and filled by
  // one read. A file that cannot be opened gives the same "" as an empty one, so a check against
  // "" does not tell the two apart.
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  if (!f) return "";
  std::string b(static_cast<size_t>(f.tellg()), '\0');
  f.seekg(0);
  f.read(b.data(), static_cast<std::streamsize>(b.size()));
  return b;
}

// Each pass stores 8 bytes at an offset below n, so the last store may run up to 7 bytes past n;
// the 8 spare bytes take it and resize() cuts them off. For n = 17 the stores start at 0, 8 and 16
// and end at 24, within the 25 allocated. The same seed and size give the same content, and the
// unnamed stream closes the file before the function returns.
void write_random(const fs::path &p, size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string b(n + 8, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&b[i], &v, 8);
  }
  b.resize(n);
  std::ofstream(p, std::ios::binary) << b;
}

// Lists directories as well as files, as paths relative to root, in a set so that the order of the
// directory walk does not matter. The iterator does not follow directory symlinks: a link shows up
// as one entry and what it points at is not listed.
std::set<std::string> tree(const fs::path &root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

// A fresh directory for one test, removed with all its contents on scope exit. Tests declare it
// before the threads and senders that use it, so it is destroyed after them.
class Scratch {
 public:
  Scratch() {
    // mkdtemp writes the unique suffix over the X's in place, so the template has to be a writable
    // array and not a pointer to a literal.
    char t[] = "/tmp/jalt-files-cli-XXXXXX";
    dir_ = mkdtemp(t);
  }
  // remove_all deletes a symlink itself and not its target, so links made by a test do not lead
  // the cleanup out of the directory.
  ~Scratch() { fs::remove_all(dir_); }
  fs::path operator/(const std::string &name) const { return dir_ / name; }
  // The string form goes into shell command lines without quotes, so a name used there must hold
  // no spaces or shell characters. Names such as "set/sub dir/b c.bin" go through operator/
  // instead, which never meets the shell.
  std::string s(const std::string &name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

// ------------------------------------------------------------ command lines

TEST(FilesCli, ToolsExplainThemselvesAndRefuseBadArguments) {
  Scratch tmp;
  for (const auto &tool : {kPush, kPull}) {
    std::string name = tool.substr(tool.rfind('/') + 1);
    EXPECT_EQ(sh(tool + " --help >" + tmp.s("out") + " 2>&1"), 0);
    std::string out = slurp(tmp / "out");
    EXPECT_EQ(out.rfind("usage: " + name, 0), 0u) << out;
    EXPECT_NE(out.find("Exit status"), std::string::npos);
  }
  // Each row must fail while the command line is parsed. The chunk limits follow from the packet
  // size: with an MTU of 1044 and a 20-byte packet header, 1024 bytes remain; framing 1 spreads a
  // message over 4 data packets, 4 x 1024 - 36 = 4060, so 4061 is refused. Framing 2 has one
  // packet and 12 bytes more overhead: 1024 - 36 - 12 = 976, so 977 is refused.
  struct Case {
    const std::string &tool;
    std::string args, reason;
  } cases[] = {
      {kPush, "", "missing GROUP:PORT"},
      {kPush, "239.1.1.1:7000", "missing PATH"},
      {kPush, "--rounds 0 239.1.1.1:7000 x", "out of range"},
      {kPush, "--chunk 20000 239.1.1.1:7000 x", "do not fit a block"},
      {kPush, "--framing 1 --mtu 1044 --chunk 4061 239.1.1.1:7000 x", "at most 4060"},
      // Framing 2: one packet per message, 12 bytes of symbol header.
      {kPush, "--mtu 1044 --chunk 977 239.1.1.1:7000 x", "at most 976"},
      {kPush, "--framing 3 239.1.1.1:7000 x", "out of range"},
      {kPush, "--group 255 239.1.1.1:7000 x", "out of range"},
      {kPull, "--framing 0 --files . 239.1.1.1:7000", "out of range"},
      {kPush, "--k 200 --m 100 239.1.1.1:7000 x", "at most 255"},
      {kPush, "--frob 239.1.1.1:7000 x", "unknown option --frob"},
      {kPull, "239.1.1.1:7000", "missing --files DIR"},
      {kPull, "--files d 127.0.0.1:7000", "not a multicast group"},
      {kPull, "--files d --objects 0 239.1.1.1:7000", "out of range"},
      {kPull, "--files d --timeout x 239.1.1.1:7000", "expected a number"},
      {kPull, "--files= 239.1.1.1:7000", "needs"},
  };
  for (const auto &c : cases) {
    std::string name = c.tool.substr(c.tool.rfind('/') + 1);
    SCOPED_TRACE(name + " " + c.args);
    // Status 2 stands for a refused command line, against 1 for the run-time failures below and 3,
    // in later tests, for a run that ended incomplete. Standard output has to stay empty, so that
    // a script reading the report never takes an error message for one.
    EXPECT_EQ(sh(c.tool + " " + c.args + " </dev/null >" + tmp.s("out") + " 2>" + tmp.s("err")), 2);
    std::string err = slurp(tmp / "err");
    EXPECT_NE(err.find(name + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(slurp(tmp / "out"), "");
  }
  // Runtime failures: a path that is not there, a directory that is not.
  EXPECT_EQ(sh(kPush + " --quiet 239.1.1.1:7000 /nonexistent 2>" + tmp.s("err")), 1);
  EXPECT_NE(slurp(tmp / "err").find("/nonexistent"), std::string::npos);
  EXPECT_EQ(sh(kPull + " --files /nonexistent 239.1.1.1:7000 2>" + tmp.s("err")), 1);
  EXPECT_NE(slurp(tmp / "err").find("cannot open directory"), std::string::npos);
}

// ------------------------------------------------------------ on loopback

class FilesNet : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the bodies can take the private
  // network and a port of their own for granted.
  void SetUp() override {
    if (!jalt_test::private_net()) GTEST_SKIP() << "no private network namespace";
    port_ = jalt_test::next_port();
  }
  // A group of this test alone.
  std::string group(int base) const {
    return "239." + std::to_string(base) + "." + std::to_string(port_ >> 8) + "." + std::to_string(port_ & 0xFF);
  }
  // The offset moves the port alone and leaves the address as group(base) gives it, so waiting for
  // a join on group(81) also serves a receiver on at(81, 1).
  std::string at(int base, int port_offset) const {
    return group(base) + ":" + std::to_string(port_ + port_offset);
  }
  uint16_t port_ = 0;
};

// The report line of the object named name ("" when there is none).
std::string report_line(const std::string &report, const std::string &name) {
  // Compares the end of each line with the name in its quotes. The opening quote keeps "b.bin"
  // from matching a line for "a/b.bin". A line with text after the name, such as the one for a
  // kept partial file, does not match.
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line))
    if (line.size() >= name.size() + 2 && line.compare(line.size() - name.size() - 2, std::string::npos, "\"" + name + "\"") == 0)
      return line;
  return "";
}

// Four relays listen on one input group, and each forwards to a group and port of its own with its
// own loss rate, so a single sender feeds four receivers under different conditions. Everything
// runs from one shell script, built up in cmd, so that job numbers and the final wait work across
// its parts. The results come back through report, error and status files.
TEST_F(FilesNet, TwentyMegabytesArriveWholeThroughLossAndForALateReceiver) {
  Scratch tmp;
  // Several sizes, one empty, one of exactly one chunk (16268 bytes with the
  // defaults), a name with spaces, a subdirectory; 20 MB in all, the chunks
  // of all files interleaved.
  fs::create_directories(tmp / "set/sub dir");
  // The sizes add up to exactly 20,000,000 bytes. The one-chunk size is 4 x (4096 - 20) - 36 =
  // 16268; one byte more would need a second chunk.
  write_random(tmp / "set/a.bin", 9000000, 1);
  write_random(tmp / "set/sub dir/b c.bin", 7000000, 2);
  write_random(tmp / "set/c.bin", 3983715, 3);
  write_random(tmp / "set/one chunk", 16268, 4);
  write_random(tmp / "set/tiny", 17, 5);
  std::ofstream(tmp / "set/empty").close();
  const std::vector<std::string> names = {"set/a.bin", "set/c.bin", "set/empty", "set/one chunk", "set/sub dir/b c.bin",
                                          "set/tiny"};
  // The name serves as the receiver's directory and as the stem of its .report, .err and .status
  // files.
  struct Rx {
    const char *name;
    double loss;
  } rxs[] = {{"r0", 0}, {"r5", 0.05}, {"r20", 0.20}, {"late", 0.05}};
  std::string cmd;
  for (size_t i = 0; i < 4; ++i) {
    fs::create_directory(tmp / rxs[i].name);
    // Relay i sends to base 71 + i and port offset 1 + i, the same pair that pull(i) listens on;
    // change both together. The different seeds give the two relays with 5 % loss different drop
    // patterns. Each relay's process number is gathered in $relays for the kill at the end.
    cmd += kRelay + " --from " + at(70, 0) + " --to " + at(71 + static_cast<int>(i), 1 + static_cast<int>(i)) +
           " --loss " + std::to_string(rxs[i].loss) + " --seed " + std::to_string(7 + i) +
           " --idle 10 --duration 100 --quiet & relays=\"$relays $!\"; ";
  }
  // The subshell runs in the background and writes the exit status once the tool has ended. A
  // non-empty .status file therefore means that this receiver is done and its report is complete,
  // which the polling loop below relies on.
  auto pull = [&](size_t i) {
    std::string n = rxs[i].name;
    return "(" + kPull + " --files " + tmp.s(n) + " --timeout 20 --wait 30 " + at(71 + static_cast<int>(i), 1 + static_cast<int>(i)) +
           " >" + tmp.s(n + ".report") + " 2>" + tmp.s(n + ".err") + "; echo $? >" + tmp.s(n + ".status") + ") & ";
  };
  for (size_t i = 0; i < 3; ++i) cmd += pull(i);
  // A multicast datagram sent before a group is joined is lost to that receiver, so the sender
  // must not start until the relays and the first three receivers have joined. Otherwise losses at
  // the start would add to the configured rate.
  cmd += wait_joined(group(70));
  for (int i = 0; i < 3; ++i) cmd += wait_joined(group(71 + i));  // the late one joins later
  // Six rounds at most; the sender is stopped once every receiver is done.
  cmd += kPush + " --rounds 6 --rate 20000000 --interleave " + at(70, 0) + " " + tmp.s("set") + " 2>" + tmp.s("push.err") +
         " & push=$!; ";
  // Polls the sender's progress output, for at most 400 x 0.05 = 20 s, until round 2 is announced,
  // and then starts the fourth receiver. This is why the sender runs without --quiet here, and it
  // is what lets the check below demand that no file of the late receiver completed in round 1.
  cmd += "for i in $(seq 400); do grep -q \"round 2 of\" " + tmp.s("push.err") + " && break; sleep 0.05; done; ";
  cmd += pull(3);
  // Waits for the four status files with -s, which asks for content and not mere existence,
  // because the shell creates the file before echo has written to it. The limit is 1200 x 0.05 =
  // 60 s.
  cmd += "for i in $(seq 1200); do [ -s " + tmp.s("r0.status") + " ] && [ -s " + tmp.s("r5.status") + " ] && [ -s " +
         tmp.s("r20.status") + " ] && [ -s " + tmp.s("late.status") + " ] && break; sleep 0.05; done; ";
  // A sender still busy with later rounds is of no more use, and the relays would otherwise sit
  // out their idle time. The wait lets the shell end after its background jobs have gone.
  cmd += "kill $push $relays 2>/dev/null; wait";
  auto t0 = std::chrono::steady_clock::now();
  sh(cmd, 150);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("20 MB to four receivers: %.1f s\n", secs);
  for (const auto &r : rxs) {
    SCOPED_TRACE(r.name);
    std::string report = slurp(tmp / (std::string(r.name) + ".report"));
    EXPECT_EQ(slurp(tmp / (std::string(r.name) + ".status")), "0\n") << report << slurp(tmp / (std::string(r.name) + ".err"));
    EXPECT_NE(report.find("complete: 6 of 6 objects"), std::string::npos) << report;
    for (const auto &n : names) {
      SCOPED_TRACE(n);
      // The comparison is made inside EXPECT_TRUE, so a mismatch does not print megabytes of
      // binary data as EXPECT_EQ would.
      EXPECT_TRUE(slurp(tmp / r.name / n) == slurp(tmp / n)) << "byte-identical";
      std::string line = report_line(report, n);
      EXPECT_NE(line.find(" complete "), std::string::npos) << line;
      if (std::string(r.name) == "late") {
        // Nothing of round 1 reached it.
        EXPECT_EQ(line.find(" round 1 "), std::string::npos) << line;
      }
    }
    EXPECT_EQ(tree(tmp / r.name).size(), 8u) << "the files and their two directories, no temporary files";
    // Files finish in different rounds, so the largest number counts for the receiver. " round "
    // is 7 characters long, which puts at + 7 on the first digit, and atoi stops at the first
    // character after the number.
    int last_round = 0;
    for (size_t at = report.find(" round "); at != std::string::npos; at = report.find(" round ", at + 1))
      last_round = std::max(last_round, std::atoi(report.c_str() + at + 7));
    std::printf("%-5s %4.0f %% loss: complete after round %d\n", r.name, r.loss * 100, last_round);
  }
  std::string push_err = slurp(tmp / "push.err");
  EXPECT_NE(push_err.find("round 1 of 6"), std::string::npos) << push_err;
}

// With 7 packets a block, message m, counted from 0, has the packets 7m + 1 to 7m + 7. c1 is
// message 3, packets 22 to 28; c4 is message 6, packets 43 to 49. Dropping four of seven leaves
// three, one short of the four needed to rebuild a block. That loses bytes 1000-1999 and the 500
// bytes of the last chunk, 1500 in all.
TEST_F(FilesNet, TooFewRoundsReportTheExactMissingRanges) {
  Scratch tmp;
  write_random(tmp / "f.bin", 4500, 9);
  fs::create_directory(tmp / "plain");
  fs::create_directory(tmp / "keep");
  // One round of 1000-byte chunks: messages D A c0 c1 c2 c3 c4 D A F F F,
  // each one JALT_LR block of 7 packets numbered on from 1. Four packets of
  // the blocks of c1 (message 3) and c4 (message 6) are dropped.
  std::string cmd = kRelay + " --from " + at(80, 0) + " --to " + at(81, 1) +
                    " --drop-seq 22-25,43-46 --idle 1 --duration 30 --quiet & ";
  for (std::string d : {"plain", "keep"})
    cmd += "(" + kPull + " --framing 1 --files " + tmp.s(d) + (d == "keep" ? " --keep-partial" : "") + " --timeout 10 --wait 30 " + at(81, 1) +
           " >" + tmp.s(d + ".report") + " 2>" + tmp.s(d + ".err") + "; echo $? >" + tmp.s(d + ".status") + ") & ";
  cmd += wait_joined(group(80)) + wait_joined(group(81), 2);  // both receivers
  // A plain wait returns 0 whatever its jobs returned, so the status of the whole command says
  // nothing about the receivers. Theirs are read from the files.
  cmd += kPush + " --framing 1 --quiet --chunk 1000 " + at(80, 0) + " " + tmp.s("f.bin") + "; wait";
  ASSERT_EQ(sh(cmd, 60), 0);
  const std::string want = "object 1 incomplete 4500 bytes, 1500 missing: 1000-1999,4000-4499 \"f.bin\"";
  std::string plain = slurp(tmp / "plain.report"), keep = slurp(tmp / "keep.report");
  EXPECT_EQ(plain, want + "\ncomplete: 0 of 1 objects\n") << slurp(tmp / "plain.err");
  EXPECT_EQ(keep, want + " kept as \"f.bin.partial\"\ncomplete: 0 of 1 objects\n") << slurp(tmp / "keep.err");
  EXPECT_EQ(slurp(tmp / "plain.status"), "3\n");
  EXPECT_EQ(slurp(tmp / "keep.status"), "3\n");
  EXPECT_TRUE(fs::is_empty(tmp / "plain")) << "no partial file";
  EXPECT_EQ(tree(tmp / "keep"), std::set<std::string>{"f.bin.partial"});
  std::string kept = slurp(tmp / "keep/f.bin.partial"), orig = slurp(tmp / "f.bin");
  // The partial file has the full size, with the received chunks at their own offsets. The size is
  // asserted first because substr throws when its start lies beyond the end of the string. The
  // bytes inside the missing ranges are not checked.
  ASSERT_EQ(kept.size(), 4500u);
  EXPECT_EQ(kept.substr(0, 1000), orig.substr(0, 1000));
  EXPECT_EQ(kept.substr(2000, 2000), orig.substr(2000, 2000));
}

// Waits (at most 5 s) until group has at least n members in this namespace
// (the "Users" column of /proc/net/igmp).
bool members(const std::string &group, int n) {
  in_addr a{};
  inet_pton(AF_INET, group.c_str(), &a);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", a.s_addr);
  for (int i = 0; i < 500; ++i) {
    std::ifstream f("/proc/net/igmp");  // no size to read it by: stream it
    std::istringstream in(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()));
    std::string word;
    while (in >> word) {
      int users = 0;
      if (word == hex && in >> users && users >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A sender of hand-made messages through the C interface.
class RawSender {
 public:
  // The order matters: the library is started before the socket is made, and the socket is bound
  // to the loopback address before it is connected to the group. TTL 0 keeps the packets on this
  // host. The constructor cannot return a failure, so the result is kept for ok().
  explicit RawSender(const std::string &group, uint16_t port) {
    JALTDATA d{};
    JALT_Startup(2, &d);
    s_ = mc_socket(MC_FAMILY, JALT_LR, 0);
    sockaddr_in local = jalt_test::addr("127.0.0.1", 0), g = jalt_test::addr(group.c_str(), port);
    unsigned char ttl = 0;
    int32_t rate = 2000000;
    // The chain stops at the first step that fails. Success is 1 for mc_bind and mc_connect but 0
    // for mc_setsockopt, so the comparisons differ on purpose.
    ok_ = s_ >= 0 && mc_bind(s_, jalt_test::sa(local), 16) == 1 && mc_connect(s_, jalt_test::sa(g), 16) == 1 &&
          mc_setsockopt(s_, MC_LEVEL, MC_OPT_MULTICAST_TTL, &ttl, 1) == 0 &&
          mc_setsockopt(s_, MC_LEVEL, MC_OPT_RATE, &rate, 4) == 0;
  }
  // The socket is closed before JALT_Cleanup, which undoes the JALT_Startup of the constructor.
  ~RawSender() {
    if (s_ >= 0) mc_close(s_);
    JALT_Cleanup();
  }
  bool ok() const { return ok_; }
  void send(const std::vector<uint8_t> &m) { EXPECT_EQ(mc_send(s_, m.data(), static_cast<int>(m.size()), 0), static_cast<int>(m.size())); }

 private:
  int s_ = -1;
  bool ok_ = false;
};

// Sends eight crafted objects to two receivers at once. The first has a symlink planted in its
// directory and must refuse or discard all but the last object; the second has none and stops
// after one complete object. Messages are built with the tools' own encoding functions, so that
// just the chosen field is wrong.
TEST_F(FilesNet, HostileSenderIsRefusedAndWritesNothingOutsideTheDirectory) {
  Scratch tmp;
  fs::create_directory(tmp / "in");
  fs::create_directory(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", tmp / "in/link");
  const std::string pull = kPull + " --framing 1 --files " + tmp.s("in") + " --max-size 1000000 --timeout 5 --wait 30 " + at(90, 0) + " >" +
                           tmp.s("report") + " 2>" + tmp.s("err") + "; echo $? >" + tmp.s("status");
  // A second receiver that expects one object only.
  fs::create_directory(tmp / "one");
  const std::string pull_one = kPull + " --framing 1 --files " + tmp.s("one") + " --objects 1 --timeout 5 --wait 30 " + at(90, 0) +
                               " >" + tmp.s("one.report") + " 2>/dev/null; echo $? >" + tmp.s("one.status");
  // sh() blocks until its command ends, so each receiver gets a thread while this one sends. Up to
  // the joins nothing may return early, as an ASSERT would: destroying a std::thread that can
  // still be joined ends the whole program.
  std::thread rx([&] { sh(pull, 60); });
  std::thread rx_one([&] { sh(pull_one, 60); });
  EXPECT_TRUE(members(group(90), 2)) << "both receivers joined";  // (the threads are joined below either way)
  {
    // The braces end the sender's life before the joins, so its socket is closed while the
    // receivers wait out their quiet time.
    RawSender tx(group(90), static_cast<uint16_t>(port_));
    EXPECT_TRUE(tx.ok());
    using jalt_files::Header;
    const uint32_t kSet = 8;
    // Sends one chunk and then the descriptor, so the receiver has data in hand before it learns
    // the name and hash. The claimed size is separate from the data: object 5 claims 5,000,000
    // bytes but carries 4, and object 6 carries 10 bytes for a claimed 8. The flags are set after
    // the chunk is encoded, so they travel in the descriptor alone. bad_hash flips one bit of a
    // true digest.
    auto object = [&](uint32_t id, const std::string &name, const std::string &data, uint64_t size, bool bad_hash,
                      uint64_t offset = 0, uint16_t flags = 0) {
      jalt_files::Sha256 h;
      h.update(reinterpret_cast<const uint8_t *>(data.data()), data.size());
      jalt_files::Digest d = h.final();
      if (bad_hash) d[5] ^= 0x10;
      Header hd;
      hd.object_id = id;
      hd.round = 1;
      hd.object_size = size;
      hd.offset = offset;
      tx.send(jalt_files::encode_chunk(hd, reinterpret_cast<const uint8_t *>(data.data()), data.size()));
      hd.flags = flags;
      tx.send(jalt_files::encode_descriptor(hd, d, kSet, 1, name));
    };
    object(1, "../x", "escape", 6, false);
    object(2, (tmp / "outside/abs").string(), "escape", 6, false);
    object(3, "link/x", "escape", 6, false);
    object(4, std::string(2000, 'n'), "long", 4, false);
    object(5, "huge", "huge", 5000000, false);
    object(6, "beyond", "0123456789", 8, false, 0);
    object(7, "bent", "bent data", 9, true);
    object(8, "good file", "all good", 8, false, 0, jalt_files::kFlagFinal);
    object(8, "good file", "all good", 8, false, 0, jalt_files::kFlagFinal);
  }
  rx.join();
  rx_one.join();
  // Without a link planted in its directory, "link/x" is a plain name there,
  // and the first object it completes ends its run: done, whatever else it
  // refused before.
  EXPECT_EQ(slurp(tmp / "one.status"), "0\n") << slurp(tmp / "one.report");
  EXPECT_NE(slurp(tmp / "one.report").find("complete: 1 of 1 objects"), std::string::npos);
  EXPECT_EQ(slurp(tmp / "one/link/x"), "escape") << slurp(tmp / "one.report");
  EXPECT_EQ(tree(tmp / "one"), (std::set<std::string>{"link", "link/x"}));
  std::string report = slurp(tmp / "report");
  EXPECT_EQ(slurp(tmp / "status"), "3\n") << report;
  // The path of object 2 contains the random scratch directory, so its line is checked in two
  // fixed pieces. Object 4 is split too, to avoid spelling out its 2000-character name.
  for (const char *want : {
           "object 1 refused \"../x\": parent directory reference",
           "refused \"" , "absolute path",
           "object 3 refused \"link/x\": \"link\" is a symbolic link",
           "object 4 refused \"nnnn", "longer than 1024 bytes",
           "object 5 refused \"huge\": 5000000 bytes, more than the 1000000 allowed per object",
           "object 6 incomplete 8 bytes, 8 missing: 0-7 \"beyond\"",
           "object 7 incomplete 9 bytes, 9 missing: 0-8 \"bent\" (discarded 1 time(s): SHA-256 mismatch)",
           "object 8 complete 8 bytes round 1",
           "complete: 1 of 8 objects"})
    EXPECT_NE(report.find(want), std::string::npos) << want << "\n" << report;
  EXPECT_NE(slurp(tmp / "err").find("beyond the object's size"), std::string::npos);
  EXPECT_EQ(slurp(tmp / "in/good file"), "all good");
  // tree() lists the link without entering it, so a write through it would not show here. The next
  // checks look at its target, and at the place where "../x" would have landed.
  EXPECT_EQ(tree(tmp / "in"), (std::set<std::string>{"link", "good file"}));
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

// The 8/8 in the first row is 2 receivers times 4 objects. Beyond the table, xmllint checks that
// the plot is well-formed XML and rsvg-convert that it can be drawn, so both programs must be
// installed.
TEST_F(FilesNet, DemoPrintsCompletionBesideTheExpectationAndPlotsIt) {
  Scratch tmp;
  ASSERT_EQ(sh(kDemo + " --losses 0,20 --rounds 2 --receivers 2 --objects 4 --blocks 4 --svg " + tmp.s("plot.svg") +
               " >" + tmp.s("table.txt") + " 2>&1", 90),
            0)
      << slurp(tmp / "table.txt");
  std::string table = slurp(tmp / "table.txt");
  // Without loss every file is complete after the first round.
  for (const char *row : {"  0.0%    0.00%      1    8/8        1.0000     1.0000", "  0.0%    0.00%      2",
                          " 20.0%", "expected"})
    EXPECT_NE(table.find(row), std::string::npos) << row << "\n" << table;
  EXPECT_EQ(sh("xmllint --noout " + tmp.s("plot.svg")), 0);
  EXPECT_EQ(sh("rsvg-convert -o " + tmp.s("plot.png") + " " + tmp.s("plot.svg")), 0);
  EXPECT_NE(slurp(tmp / "plot.svg").find("20% loss"), std::string::npos);
}

TEST_F(FilesNet, DemoMeasuresTheWireBytesOfTheCodeAgainstTheLimitAndTheCarousel) {
  Scratch tmp;
  ASSERT_EQ(sh(kDemo + " --loss 20 --objects 4 --rounds 3 --code-rounds 6 --svg " + tmp.s("plot.svg") + " >" +
                   tmp.s("table.txt") + " 2>&1",
               120),
            0)
      << slurp(tmp / "table.txt");
  const std::string table = slurp(tmp / "table.txt");
  double w = 0, limit = 0;
  unsigned done = 0, of = 0;
  // The search runs from the end because the summary is the last line; the check further down
  // makes sure that its newline is the last character of the output.
  const size_t at = table.rfind("files-demo: ");
  ASSERT_NE(at, std::string::npos) << table;
  ASSERT_EQ(std::sscanf(table.c_str() + at, "files-demo: 8 receivers, loss 20 %%, complete %u of %u, wire/set %lf, limit %lf",
                        &done, &of, &w, &limit),
            4)
      << table;
  EXPECT_EQ(table.substr(at).find('\n'), table.size() - at - 1) << "the closing line";
  EXPECT_EQ(std::make_pair(done, of), std::make_pair(8u, 8u)) << table;
  // At 20 % loss the limit is 1 / (1 - 0.2) = 1.25 bytes sent for each byte of the set. The
  // measured value may fall at most 3 % below it, to 1.2125, and must match the code's column in
  // the table.
  EXPECT_DOUBLE_EQ(limit, 1.25);
  // No better than the limit less the framing's share, and far below the
  // carousel's (which takes 2 to 3 rounds of 1.8 here).
  EXPECT_GE(w, 1.25 * 0.97) << table;
  double carousel = 0, code = 0;
  ASSERT_EQ(std::sscanf(table.c_str() + table.find(" 20.0%     1.25"), " 20.0%% 1.25 %lf %lf", &carousel, &code), 2)
      << table;
  EXPECT_DOUBLE_EQ(code, w);
  EXPECT_LT(w, carousel / 2) << table;
  EXPECT_EQ(sh("xmllint --noout " + tmp.s("plot.svg")), 0);
  EXPECT_NE(slurp(tmp / "plot.svg").find("limit 1/(1-p)"), std::string::npos);
}

// Framing 2 (the code) and framing 1 (the carousel) between the tools of
// either choice: taken when both sides agree, and plainly refused by a
// receiver that takes only the old framing.
TEST_F(FilesNet, FramingsAreTakenOrRefusedPlainly) {
  Scratch tmp;
  write_random(tmp / "f.bin", 300000, 31);
  struct Case {
    const char *what, *push, *pull;
    int status;
    const char *err;  // on the receiver's standard error
  } cases[] = {
      {"the code", "", "", 0, ""},
      {"the carousel to a receiver of both", "--framing 1", "--k 4 --m 3", 0, ""},
      {"the carousel to a receiver of it alone", "--framing 1", "--framing 1", 0, ""},
      {"the code to a receiver of the carousel alone", "", "--framing 1 --k 1 --m 0", 3,
       "message(s) of framing version 2: this jalt-pull takes version 1 (run it with --framing 2)"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own group and port, 110 + n and offset n, so late packets of one case
    // cannot reach the receiver of the next. n is raised only after the command is built, since
    // the wait for the join uses it too.
    const std::string rx = "rx" + std::to_string(n), addr = at(110 + n, n);
    fs::create_directory(tmp / rx);
    const std::string cmd = "(" + kPull + " " + c.pull + " --files " + tmp.s(rx) + " --timeout 2 --wait 30 " + addr +
                            " >" + tmp.s(rx + ".report") + " 2>" + tmp.s(rx + ".err") + "; echo $? >" +
                            tmp.s(rx + ".status") + ") & " + wait_joined(group(110 + n)) + kPush + " --quiet " + c.push +
                            " --rounds 2 " + addr + " " + tmp.s("f.bin") + "; wait";
    ++n;
    ASSERT_EQ(sh(cmd, 60), 0);
    EXPECT_EQ(slurp(tmp / (rx + ".status")), std::to_string(c.status) + "\n") << slurp(tmp / (rx + ".err"));
    EXPECT_NE(slurp(tmp / (rx + ".err")).find(c.err), std::string::npos) << slurp(tmp / (rx + ".err"));
    if (c.status == 0) {
      EXPECT_TRUE(slurp(tmp / rx / "f.bin") == slurp(tmp / "f.bin"));
    } else {
      EXPECT_TRUE(fs::is_empty(tmp / rx)) << "nothing written";
    }
  }
}

// Two receivers listen on the same group, but one holds a different key. To that one the traffic
// must count for nothing: it ends with status 3 and an empty directory. The 16172 bytes of the
// second file are 4 x 4052 - 36, the largest single chunk once security has taken its share of
// each packet.
TEST_F(FilesNet, SecuredFilesReachOnlyTheKeyHolders) {
  Scratch tmp;
  fs::create_directories(tmp / "set");
  write_random(tmp / "set/a", 100000, 21);
  write_random(tmp / "set/b", 16172, 22);  // one full chunk: 4 x (4096 - 44) - 36
  for (const char *d : {"good", "other"}) fs::create_directory(tmp / d);
  ASSERT_EQ(sh(kSend + " --new-key " + tmp.s("key") + " && " + kSend + " --new-key " + tmp.s("other.key")), 0);
  std::string cmd;
  for (std::string d : {"good", "other"})
    cmd += "(" + kPull + " --files " + tmp.s(d) + " --secure encrypt --key-file " + tmp.s(d == "good" ? "key" : "other.key") +
           (d == "good" ? " --wait 10" : " --wait 1") + " --timeout 3 " + at(99, 0) + " >" + tmp.s(d + ".report") + " 2>&1; echo $? >" + tmp.s(d + ".status") +
           ") & ";
  cmd += wait_joined(group(99)) + "sleep 0.2; " + kPush + " --quiet --secure encrypt --key-file " + tmp.s("key") + " " +
         at(99, 0) + " " + tmp.s("set") + "; wait";
  ASSERT_EQ(sh(cmd, 60), 0);
  EXPECT_EQ(slurp(tmp / "good.status"), "0\n") << slurp(tmp / "good.report");
  EXPECT_EQ(slurp(tmp / "good/set/a"), slurp(tmp / "set/a"));
  EXPECT_EQ(slurp(tmp / "good/set/b"), slurp(tmp / "set/b"));
  EXPECT_EQ(slurp(tmp / "other.status"), "3\n") << slurp(tmp / "other.report");
  EXPECT_TRUE(fs::is_empty(tmp / "other"));
}

TEST_F(FilesNet, WithoutASenderTheWaitEndsTheRun) {
  Scratch tmp;
  fs::create_directory(tmp / "in");
  // The quiet time is set shorter than the wait, 0.1 s against 0.3 s. If it were counted from the
  // start, the run would end too early and fail the lower bound below.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sh(kPull + " --files " + tmp.s("in") + " --wait 0.3 --timeout 0.1 " + at(98, 0) + " >" + tmp.s("report") +
               " 2>/dev/null", 30),
            3);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 0.3) << "the quiet time counts only once traffic has come";
  EXPECT_LT(secs, 10);
  EXPECT_EQ(slurp(tmp / "report"), "complete: 0 of 0 objects\n");
}

TEST_F(FilesNet, DirectoriesArriveAsCpKeepsThemAndNamesPrintAsUtf8) {
  Scratch tmp;
  const fs::path t = tmp / "t";
  fs::create_directories(t / "empty");
  fs::create_directories(t / "\xc3\xa9t\xc3\xa9");
  write_random(t / "run.sh", 100, 1);
  write_random(t / "\xc3\xa9t\xc3\xa9/caf\xc3\xa9", 3000, 2);
  fs::create_symlink("run.sh", t / "link");
  fs::permissions(t / "run.sh", fs::perms(0750));
  fs::permissions(t / "empty", fs::perms(0700));
  // UTIME_OMIT leaves the access time alone and sets just the modification time, with 500 ns to
  // show that fractions of a second survive. AT_SYMLINK_NOFOLLOW sets the time of the link itself
  // and not that of run.sh.
  const struct timespec when[2] = {{0, UTIME_OMIT}, {1234567890, 500}};
  for (const char *n : {"run.sh", "empty", "link"}) utimensat(AT_FDCWD, (t / n).c_str(), when, AT_SYMLINK_NOFOLLOW);
  fs::create_directory(tmp / "rx");
  // The sender's status is saved before the wait and returned after it, so the assertion covers
  // the sender, and the receiver has finished by the time its files are read.
  std::string cmd = "(" + kPull + " --links --files " + tmp.s("rx") + " --timeout 10 --wait 30 " + at(103, 0) + " >" +
                    tmp.s("report") + " 2>" + tmp.s("pull.err") + "; echo $? >" + tmp.s("status") + ") & " +
                    wait_joined(group(103)) + kPush + " --quiet --links --rounds 2 " + at(103, 0) + " " + tmp.s("t") +
                    "; s=$?; wait; exit $s";
  ASSERT_EQ(sh(cmd, 60), 0);
  const std::string report = slurp(tmp / "report");
  EXPECT_EQ(slurp(tmp / "status"), "0\n") << report << slurp(tmp / "pull.err");
  // The two objects are the regular files. The four entries are the rest of the tree: t, its two
  // subdirectories and the link.
  EXPECT_NE(report.find("complete: 2 of 2 objects\nentries: 4 of 4\n"), std::string::npos) << report;
  EXPECT_NE(report.find(" \"t/\xc3\xa9t\xc3\xa9/caf\xc3\xa9\"\n"), std::string::npos) << "UTF-8 as it is: " << report;
  struct stat st {};
  ASSERT_EQ(lstat(tmp.s("rx/t/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  ASSERT_EQ(lstat(tmp.s("rx/t/empty").c_str(), &st), 0) << "the empty directory";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  // lstat looks at the link itself; stat would follow it and report a regular file.
  ASSERT_EQ(lstat(tmp.s("rx/t/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fs::read_symlink(tmp / "rx/t/link"), "run.sh");
  EXPECT_TRUE(slurp(tmp / "rx/t/\xc3\xa9t\xc3\xa9/caf\xc3\xa9") == slurp(t / "\xc3\xa9t\xc3\xa9/caf\xc3\xa9"));
}

TEST_F(FilesNet, UnwritableDirectoryIsRefusedAtStart) {
  // Root writes anywhere: the receiver runs as nobody then.
  Scratch tmp;
  fs::create_directory(tmp / "ro");
  fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // mkdtemp creates the scratch directory for its owner alone. Without these added bits, user
  // 65534 could not reach "ro" at all, and the test would meet a different error from the one it
  // is after.
  fs::permissions(tmp / "", fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  const std::string as = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  EXPECT_EQ(sh(as + kPull + " --files " + tmp.s("ro") + " --wait 5 " + at(97, 0) + " >/dev/null 2>" + tmp.s("ro.err"), 30), 1);
  EXPECT_NE(slurp(tmp / "ro.err").find("cannot write into directory"), std::string::npos) << slurp(tmp / "ro.err");
}

TEST_F(FilesNet, SetsOfMoreFilesThanTheOpenFileLimitArriveWhole) {
  // 300 files, both tools limited to 64 open files: object after object and
  // interleaved, two rounds each.
  Scratch tmp;
  fs::create_directories(tmp / "many/sub");
  // Every third file goes into sub/. Sizes run from 100 to 3987 bytes, which at 1000 bytes a chunk
  // makes one to four chunks a file, and the index as seed gives each file different content.
  for (int i = 0; i < 300; ++i)
    write_random(tmp / ("many/" + std::string(i % 3 ? "" : "sub/") + "f" + std::to_string(i)), 100 + 13 * i,
                 static_cast<uint32_t>(i));
  const std::set<std::string> want = tree(tmp / "many");
  int run = 0;
  for (std::string how : {"", " --interleave"}) {
    SCOPED_TRACE(how.empty() ? "file after file" : "interleaved");
    const std::string rx = "rx" + std::to_string(run), addr = at(100 + run, run);
    ++run;
    fs::create_directory(tmp / rx);
    // The limit is set in the shell itself, so both tools inherit it. run has already been raised
    // here, hence the run - 1 that finds the group of this pass.
    std::string cmd = "ulimit -n 64; (" + kPull + " --quiet --files " + tmp.s(rx) + " --timeout 10 --wait 30 " + addr +
                      " >" + tmp.s(rx + ".report") + "; echo $? >" + tmp.s(rx + ".status") + ") & " +
                      wait_joined(group(100 + run - 1)) + kPush + " --quiet --rounds 2 --chunk 1000" + how + " " + addr +
                      " " + tmp.s("many") + " 2>" + tmp.s(rx + ".push") + "; echo $? >" + tmp.s(rx + ".push.status") + "; wait";
    ASSERT_EQ(sh(cmd, 120), 0);
    EXPECT_EQ(slurp(tmp / (rx + ".push.status")), "0\n") << slurp(tmp / (rx + ".push"));
    const std::string report = slurp(tmp / (rx + ".report"));
    EXPECT_EQ(slurp(tmp / (rx + ".status")), "0\n") << report;
    EXPECT_NE(report.find("complete: 300 of 300 objects"), std::string::npos) << report;
    EXPECT_EQ(tree(tmp / (rx + "/many")), want) << "every file, no temporary one";
    // Compares the content of every 37th file, nine in all. 0, 111 and 222 are multiples of 3, so
    // files in sub/ are among them.
    for (int i = 0; i < 300; i += 37) {
      const std::string n = "many/" + std::string(i % 3 ? "" : "sub/") + "f" + std::to_string(i);
      EXPECT_TRUE(slurp(tmp / n) == slurp(tmp / (rx + "/" + n))) << n;
    }
  }
}

// ------------------------------------------------------------ dissector

TEST_F(FilesNet, DissectorDecodesFileMessagesWhenAsked) {
  Scratch tmp;
  write_random(tmp / "d.bin", 2500, 11);
  // No receiver takes part: the relay records in the capture what it forwards, and its one-second
  // idle limit ends it after the sender has finished.
  std::string cmd = kRelay + " --from " + at(95, 0) + " --to " + at(96, 1) + " --pcap " + tmp.s("cap.pcap") +
                    " --idle 1 --duration 20 --quiet & " + wait_joined(group(95)) + kPush +
                    " --framing 1 --quiet --chunk 1000 " + at(95, 0) + " " + tmp.s("d.bin") + "; s=$?; wait; exit $s";
  ASSERT_EQ(sh(cmd, 60), 0);
  // Data packets at block position 0 carry the start of a message.
  const std::string fields =
      " -T fields -E separator=\\; -e jalt.block_index -e jalt.file.kind -e jalt.file.object_id"
      " -e jalt.file.object_size -e jalt.file.offset -e jalt.file.length -e jalt.file.round 2>/dev/null";
  // Runs tshark with the Lua dissector and returns one string per packet, its fields parted by
  // semicolons. A field the packet lacks leaves an empty place, so the columns keep their
  // positions. fgets keeps the newline, which is why the expected rows end in one.
  auto rows = [&](const std::string &prefs) {
    std::vector<std::string> out;
    FILE *p = popen(("tshark -X lua_script:" + kLua + " " + prefs + " -r " + tmp.s("cap.pcap") +
                     " -Y \"jalt.block_index == 0\"" + fields).c_str(), "r");
    char line[1024];
    while (p && std::fgets(line, sizeof line, p)) out.emplace_back(line);
    if (p) pclose(p);
    return out;
  };
  // D A c0 c1 c2 D A F F F: ten messages.
  auto on = rows("-o jalt.files:TRUE");
  ASSERT_EQ(on.size(), 10u);
  EXPECT_EQ(on[2], "0;chunk;1;2500;0;1000;1\n");
  EXPECT_EQ(on[3], "0;chunk;1;2500;1000;1000;1\n");
  EXPECT_EQ(on[4], "0;chunk;1;2500;2000;500;1\n");
  // A descriptor's first packet holds ceil(81 / 4) = 21 bytes of it, the
  // attributes' ceil(52 / 4) = 13: not their round.
  EXPECT_EQ(on[0], "0;descriptor;1;;;;1\n");
  EXPECT_EQ(on[1], "0;attributes;1;;;;\n");
  auto off = rows("");
  ASSERT_EQ(off.size(), 10u);
  EXPECT_EQ(off[2], "0;;;;;;\n") << "not decoded unless asked";

  // Framing 2: symbols of one packet each, with their place in the code.
  std::string coded = kRelay + " --from " + at(97, 2) + " --to " + at(98, 3) + " --pcap " + tmp.s("coded.pcap") +
                      " --idle 1 --duration 20 --quiet & " + wait_joined(group(97)) + kPush +
                      " --quiet --rounds 2 --chunk 1000 " + at(97, 2) + " " + tmp.s("d.bin") + "; s=$?; wait; exit $s";
  ASSERT_EQ(sh(coded, 60), 0);
  // The quotes around symbol pass through two readers: the C++ literal leaves a backslash and a
  // quote for the shell, and the shell leaves a plain quote for tshark's filter.
  FILE *p = popen(("tshark -X lua_script:" + kLua + " -o jalt.files:TRUE -r " + tmp.s("coded.pcap") +
                   " -Y \"jalt.file.kind == \\\"symbol\\\"\" -T fields -E separator=\\; -e jalt.file.version"
                   " -e jalt.file.round -e jalt.file.offset -e jalt.file.code_K -e jalt.file.code_k -e jalt.file.position"
                   " 2>/dev/null").c_str(), "r");
  std::vector<std::string> sym;
  char line[256];
  while (p && std::fgets(line, sizeof line, p)) sym.emplace_back(line);
  if (p) pclose(p);
  // 2500 bytes in three data symbols, then four repair symbols from 64 on.
  ASSERT_EQ(sym.size(), 7u);
  // The columns are version, round, offset, K, k and position. K is 64 although this block has
  // just 3 data symbols, and repair symbols are numbered from K on, so round 2 starts at position
  // 64 and not at 3.
  EXPECT_EQ(sym[0], "2;1;0;64;3;0\n");
  EXPECT_EQ(sym[2], "2;1;0;64;3;2\n");
  EXPECT_EQ(sym[3], "2;2;0;64;3;64\n");
  EXPECT_EQ(sym[6], "2;2;0;64;3;67\n");
}

}  // namespace
