// The secure mode from the command line: key files, a secured transfer
// through the relay, a receiver with the wrong key or no secure mode, and
// the dissector's view of secured packets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using namespace tool_run;

// Runs the built tools as child processes and judges them by exit status, the statistics on
// standard error and the files they leave. Each test makes its keys in a Scratch directory and,
// for a transfer, joins everything into one shell line: listeners start in the background,
// wait_joined holds the sender back until their memberships exist, and the exit statuses are
// folded into the one that sh returns. Groups and ports come from ToolsNet, shifted by SecureCli
// to a pair of its own. The dissector test sends first and then reads the relay's capture with
// tshark.
const std::string kSend = JALT_SEND_PATH, kRecv = JALT_RECV_PATH, kRelay = JALT_RELAY_PATH,
                  kLua = JALT_LUA_PATH;

class SecureCli : public ToolsNet {
 protected:
  void SetUp() override {
    // The second byte of the groups: in() uses 239.72.x.x and out() 239.73.x.x, apart from the 66
    // and 69 pairs of tools_test.cpp.
    base_ = 72;
    ToolsNet::SetUp();
  }
};

// Reads the number after the first '=' that follows the label, so "Messages good            = 300"
// gives 300. A label that was not printed gives -1, so a missing statistic can't pass for a zero.
long stat_value(const std::string &text, const std::string &label) {
  auto at = text.find(label);
  if (at == std::string::npos) return -1;
  at = text.find('=', at);
  return std::strtol(text.c_str() + at + 1, nullptr, 10);
}

TEST_F(SecureCli, NewKeyIsPrivateNeverReplacedAndReadableKeysAreRefused) {
  Scratch tmp;
  ASSERT_EQ(sh(kSend + " --new-key " + tmp / "k"), 0);
  struct stat st {};
  ASSERT_EQ(stat((tmp / "k").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  const std::string first = slurp(tmp / "k");
  // The second run on the same path must fail and leave the key alone; the bytes are compared
  // below, since the message by itself would not prove it.
  EXPECT_EQ(sh(kSend + " --new-key " + tmp / "k" + " 2>" + tmp / "err"), 1);
  EXPECT_NE(slurp(tmp / "err").find("not replaced"), std::string::npos) << slurp(tmp / "err");
  EXPECT_EQ(slurp(tmp / "k"), first);
  ASSERT_EQ(sh(kSend + " --new-key " + tmp / "k2"), 0);
  EXPECT_NE(slurp(tmp / "k2"), first) << "keys are random";

  // In setup, K stands for the good key and B for the bad one about to be tried, so a setup
  // command may hold no other capital K or B.
  struct Case {
    const char *what, *setup, *message;
  } cases[] = {
      {"readable by group", "cp K B && chmod 640 B", "readable or writable by group or others"},
      {"readable by others", "cp K B && chmod 604 B", "readable or writable by group or others"},
      {"short", "head -c 31 K > B && chmod 600 B", "exactly 32 bytes"},
      {"a link", "ln -s K B", ""},
      {"missing", "true", "No such file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // One pass over the template: the paths put in may hold a 'K' or a 'B'
    // themselves (mkdtemp's letters), which must stay as they are.
    std::string setup;
    for (const char *p = c.setup; *p; ++p)
      setup += *p == 'K' ? tmp / "k" : *p == 'B' ? tmp / "bad" : std::string(1, *p);
    // B is left over from the case before: "ln -s" would fail on it and "missing" needs it gone.
    // Removing a link leaves the key it points to.
    ASSERT_EQ(sh("rm -f " + tmp / "bad" + "; " + setup), 0);
    EXPECT_EQ(sh(kSend + " --secure auth --key-file " + tmp / "bad" + " --count 1 " + in() + " 2>" +
                 tmp / "err"), 1);
    EXPECT_NE(slurp(tmp / "err").find(c.message), std::string::npos) << slurp(tmp / "err");
  }
  // Mistakes on the command line exit with 2, whereas the unusable key files above exit with 1.
  EXPECT_EQ(sh(kSend + " --secure auth --count 1 " + in() + " 2>/dev/null"), 2) << "no key file";
  EXPECT_EQ(sh(kRecv + " --secure sign " + in() + " 2>/dev/null"), 2);
}

// One pairing of sender and receiver options. KEY and OTHER in them stand for two different key
// files, whose paths exist only once the test runs.
struct TransferCase {
  const char *name, *sender, *receiver;
  bool delivered;
  const char *warning;  // the receiver's one line on the likely cause; "" for none
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TransferCase; failures then show the case's name instead of raw bytes.
void PrintTo(const TransferCase &c, std::ostream *os) { *os << c.name; }

// SecureCli already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SecureTransfer : public SecureCli, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(SecureTransfer, ThroughALossyRelay) {
  const TransferCase &c = GetParam();
  Scratch tmp;
  ASSERT_EQ(sh(kSend + " --new-key " + tmp / "key" + " && " + kSend + " --new-key " + tmp / "other"), 0);
  // Puts the real paths in: "--key-file KEY" becomes "--key-file" and the path of "key" in the
  // scratch directory. The search is case-sensitive, so the "key" of the option's own name is not
  // touched.
  auto opts = [&](const std::string &o) {
    std::string r = o;
    for (const char *k : {"KEY", "OTHER"}) {
      auto at = r.find(k);
      if (at != std::string::npos) r.replace(at, std::string(k).size(), tmp / (k[0] == 'K' ? "key" : "other"));
    }
    return r;
  };
  // The relay is job 1 and the receiver job 2, so "wait %2" fetches the receiver's status and the
  // bare "wait" lets the relay finish. A failed sender turns into 9, which is neither the 0 nor
  // the 3 expected below, so it can't be mistaken for a receiver's refusal.
  std::string cmd = kRelay + " --from " + in() + " --to " + out() + " --loss 0.05 --seed 3 --idle 2 --duration 30 --quiet & " +
                    kRecv + " " + opts(c.receiver) + " --check --discard --count 300 --timeout 2 " + out() + " 2>" +
                    tmp / "recv.err" + " & " + wait_joined(in_group()) + wait_joined(out_group()) + kSend + " " +
                    opts(c.sender) + " --count 300 --size 2000 --rate 2000000 --quiet " + in() +
                    "; s=$?; wait %2; r=$?; wait; [ $s -eq 0 ] && exit $r; exit 9";
  const int status = sh(cmd);
  const std::string err = slurp(tmp / "recv.err");
  if (c.delivered) {
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(stat_value(err, "Messages good"), 300) << err;
    EXPECT_EQ(stat_value(err, "Messages corrupted"), 0) << err;
    // Guards against a run that proves nothing: 300 messages of 4 + 3 packets are 2100 datagrams,
    // of which 5 % loss takes about 105.
    EXPECT_GT(stat_value(err, "Total JALT data corrected"), 0) << "losses were repaired: " << err;
  } else {
    EXPECT_EQ(status, 3) << err;
    // The statistics must be printed even when nothing was accepted; without them this would read
    // -1.
    EXPECT_EQ(stat_value(err, "Messages delivered"), 0) << err;
  }
  // Exactly one warning names the secure mode's cause, or none does.
  size_t lines = 0;
  // Counts the causes found, each once however often it is printed. The fragments must not
  // overlap: "secured packets came" would also match inside "unsecured packets came".
  for (const char *cause : {"--secure is not set", "the other mode", "unsecured packets came",
                            "failed authentication"})
    lines += err.find(cause) != std::string::npos;
  if (*c.warning) {
    EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    EXPECT_EQ(lines, 1u) << err;
  } else {
    EXPECT_EQ(lines, 0u) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SecureTransfer,
    ::testing::Values(
        TransferCase{"Auth", "--secure auth --key-file KEY", "--secure auth --key-file KEY", true, ""},
        TransferCase{"Encrypt", "--secure encrypt --key-file KEY", "--secure encrypt --key-file KEY", true,
                     ""},
        TransferCase{"ReceiverWithAnotherKey", "--secure encrypt --key-file KEY",
                     "--secure encrypt --key-file OTHER", false, "failed authentication: wrong key?"},
        TransferCase{"ReceiverWithoutTheMode", "--secure auth --key-file KEY", "", false,
                     "secured packets came, but --secure is not set"},
        TransferCase{"ReceiverInTheOtherMode", "--secure encrypt --key-file KEY",
                     "--secure auth --key-file KEY", false,
                     "secured in the other mode came: the sender uses --secure encrypt"},
        TransferCase{"SecuredReceiverPlainSender", "", "--secure auth --key-file KEY", false,
                     "unsecured packets came: the sender has no --secure"}),
    [](const auto &info) { return std::string(info.param.name); });

// A file sent with the defaults: its messages fill the datagrams with room
// for the trailer, in both modes.
TEST_F(SecureCli, FileWithTheDefaultSizesInBothModes) {
  // The last message is the short one: 50,000 - 3 x 16,208 = 1,376 bytes. The receiver's --count 4
  // below depends on this split.
  Scratch tmp;
  ASSERT_EQ(sh(kSend + " --new-key " + tmp / "key"), 0);
  // 50,000 bytes: 4 messages of at most 4 x (4096 - 44) = 16,208 bytes.
  ASSERT_EQ(sh("head -c 50000 /dev/urandom > " + tmp / "file"), 0);
  for (const char *mode : {"auth", "encrypt"}) {
    SCOPED_TRACE(mode);
    const std::string sec = std::string(" --secure ") + mode + " --key-file " + tmp / "key";
    // No relay here: the receiver joins the sender's group itself and is therefore job 1.
    const std::string cmd = kRecv + sec + " --count 4 --timeout 5 --output " + tmp / "got" + " " +
                            in() + " 2>" + tmp / "recv.err" + " & " + wait_joined(in_group()) +
                            kSend + sec + " --type lr --quiet " + in() + " " + tmp / "file" + " 2>" +
                            tmp / "send.err" + "; s=$?; wait %1; r=$?; [ $s -eq 0 ] && exit $r; exit 9";
    EXPECT_EQ(sh(cmd), 0) << slurp(tmp / "send.err") << slurp(tmp / "recv.err");
    // A plain comparison, because EXPECT_EQ would print both files, 50,000 random bytes each, on a
    // mismatch.
    EXPECT_TRUE(slurp(tmp / "got") == slurp(tmp / "file")) << "the file came altered or cut";
  }
}

TEST_F(SecureCli, DissectorShowsSessionTagAndEncryptedPayloads) {
  Scratch tmp;
  ASSERT_EQ(sh(kSend + " --new-key " + tmp / "key"), 0);
  // The two senders run one after the other, so the encrypted block comes first in the capture and
  // the JALT_UR packet last. The "wait" lets the relay end before tshark reads the file.
  std::string cmd = kRelay + " --from " + in() + " --to " + out() + " --pcap " + tmp / "cap.pcap" +
                    " --idle 1 --duration 20 --quiet & " + wait_joined(in_group()) + kSend +
                    " --secure encrypt --key-file " + tmp / "key" + " --count 1 --size 40 --quiet " + in() +
                    " && " + kSend + " --secure auth --key-file " + tmp / "key" +
                    " --type ur --count 1 --size 30 --quiet " + in() + "; s=$?; wait; exit $s";
  ASSERT_EQ(sh(cmd), 0);
  const std::string out_file = tmp / "rows";
  // The backslash before the separator reaches the inner shell, which would otherwise take the ';'
  // as the end of the command.
  ASSERT_EQ(sh("tshark -X lua_script:" + kLua + " -r " + tmp / "cap.pcap" +
               " -T fields -E separator=\\; -e jalt.type -e jalt.secured -e jalt.encrypted"
               " -e jalt.payload_len -e jalt.session_id -e jalt.tag -e jalt.checksum.status 2>/dev/null > " +
               out_file),
            0);
  std::vector<std::string> rows;
  std::string all = slurp(out_file);
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
    rows.push_back(all.substr(at, nl - at));
  ASSERT_EQ(rows.size(), 8u) << all;  // 4 + 3 of the block, 1 JALT_UR
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    std::vector<std::string> f;
    // Splits at each ';' and keeps empty cells, so a field the dissector did not fill still holds
    // its place. In the last cell semi is npos, and substr cuts the oversized count to the end of
    // the row.
    for (size_t at = 0;;) {
      auto semi = rows[i].find(';', at);
      f.push_back(rows[i].substr(at, semi - at));
      if (semi == std::string::npos) break;
      at = semi + 1;
    }
    ASSERT_EQ(f.size(), 7u);
    const bool ur = i == 7;
    // Every packet here carries 128 for secured, and the encrypted ones add 64: 128 + 64 + 0 = 192
    // for data, 128 + 64 + 2 = 194 for redundancy, 128 + 1 = 129 for JALT_UR.
    EXPECT_EQ(f[0], ur ? "129" : (i < 4 ? "192" : "194"));  // flags + data / redundancy
    EXPECT_EQ(f[1], "1");
    EXPECT_EQ(f[2], ur ? "0" : "1");
    // 40 bytes over k = 4 data packets make 10 each, and redundancy packets are as long; JALT_UR
    // carries its 30 bytes whole.
    EXPECT_EQ(f[3], ur ? "30" : "10");
    EXPECT_EQ(f[4].size(), 16u) << "8-byte session id";
    EXPECT_EQ(f[5].size(), 32u) << "16-byte tag";
    EXPECT_EQ(f[6], "Good");
  }
}

}  // namespace
