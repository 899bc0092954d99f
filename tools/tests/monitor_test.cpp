// Monitoring of jalt-send and jalt-recv: --stats-interval reports while the
// tools run, with rates since the last report that add up to the totals;
// --json makes every report one flat JSON object on a line, with the field
// names the help text documents.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using namespace tool_run;
using Object = std::map<std::string, std::string>;

// The build supplies the three paths as macros. They are held as std::string so that the tests can
// join them with + into shell commands; the tools then run as separate processes, and the tests
// see only their exit status and the files their output was sent to.
const std::string kSend = JALT_SEND_PATH, kRecv = JALT_RECV_PATH, kRelay = JALT_RELAY_PATH;

// A flat JSON object of string and number values; false unless the whole
// line is one.
bool parse_object(const std::string &line, Object *o) {
  // Group 1 is the name, 2 the value, 5 the comma or closing brace; 3 and 4 are the fraction and
  // exponent. No blanks are allowed, nor a backslash in a string, so an escaped or nested value
  // fails the parse. The brace counts only at the very end of the text.
  static const std::regex member(R"re("([a-z_]+)":("[^"\\]*"|-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?)(,|\}$))re");
  if (line.size() < 2 || line[0] != '{') return false;
  size_t at = 1;
  std::smatch m;
  while (at < line.size()) {
    std::string rest = line.substr(at);
    // match_continuous ties each match to the start of what is left; without it the search would
    // skip over junk between two members and accept the line.
    if (!std::regex_search(rest, m, member, std::regex_constants::match_continuous)) return false;
    std::string v = m[2];
    // The quotes go, so a string and a number look alike in the map; num() would convert "5" in
    // quotes as well.
    if (v[0] == '"') v = v.substr(1, v.size() - 2);
    if (!o->emplace(m[1], v).second) return false;  // a name twice
    at += static_cast<size_t>(m.length(0));
    if (m[5] == "}") return at == line.size();
  }
  // Reached when the text runs out after a comma, as in {"a":1, with no brace. An empty {} is
  // refused earlier, since at least one member must match.
  return false;
}

std::vector<Object> reports(const std::string &text) {
  std::vector<Object> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Object o;
    // A bad line is recorded as a failure but its object, with the members read so far, is still
    // added, so report numbers keep matching line numbers.
    EXPECT_TRUE(parse_object(line, &o)) << "not one JSON object: " << line;
    out.push_back(o);
  }
  return out;
}

// A missing field fails the test and yields NaN, which also fails the comparisons made with it. A
// field that holds text makes stod throw.
double num(const Object &o, const std::string &k) {
  auto it = o.find(k);
  if (it == o.end()) {
    ADD_FAILURE() << "no field " << k;
    return NAN;
  }
  return std::stod(it->second);
}

// The counters of JALT_STATS a report carries, by their names in jalt.h.
const char *kStats[] = {"data_sent",           "ctrl_sent",           "proto_data_sent",
                        "data_received",       "stale_dropped",       "ctrl_received",
                        "proto_data_received", "proto_data_dropped",  "bad_checksum",
                        "proto_data_corrected", "udp_data_sent",      "udp_data_received",
                        "udp_data_dropped",    "max_loss"};

// Checks the reports of one tool: intervals first, one final last, every
// documented field in each, and rates that, multiplied by the time they
// cover, give the growth of their total since the line before.
void check_reports(const std::vector<Object> &r, const std::string &tool,
                   const std::vector<std::pair<std::string, std::string>> &rate_of,
                   const std::string &help) {
  // ASSERT leaves only this function, so the callers go on after it and must check for an empty
  // list themselves before they use back().
  ASSERT_GE(r.size(), 3u) << tool << ": at least two periodic reports and the final one";
  Object prev;
  for (size_t i = 0; i < r.size(); ++i) {
    const Object &o = r[i];
    SCOPED_TRACE(tool + " report " + std::to_string(i));
    EXPECT_EQ(o.at("tool"), tool);
    EXPECT_EQ(o.at("report"), i + 1 == r.size() ? "final" : "interval");
    for (const auto &[name, value] : o) {
      bool stat = false;
      for (const char *s : kStats) stat = stat || name == s;
      // The library's counters are exempt from the help text and are required by name further
      // down. For the others a plain substring search is enough, so a name also passes as part of
      // a longer word.
      if (!stat) {
        EXPECT_NE(help.find(name), std::string::npos) << name << " is not in --help";
      }
    }
    for (const char *s : kStats) EXPECT_TRUE(o.count(s)) << s;
    double dt = num(o, "interval_s");
    EXPECT_GT(dt, 0);
    if (i + 1 == r.size()) {
      EXPECT_NEAR(dt, num(o, "time_s"), 0.002) << "the final rates cover the whole run";
      // The final report covers the run from its start, so its growth is measured from zero, as
      // for the first report, where prev is empty too. Left in place, prev would make the final
      // totals look too small for their interval.
      prev.clear();
    } else if (i > 0) {
      EXPECT_GT(num(o, "time_s"), num(r[i - 1], "time_s"));
    }
    for (const auto &[rate, total] : rate_of) {
      double grown = num(o, total) - (prev.empty() ? 0 : num(prev, total));
      // Within the rounding of the printed rate (0.1 or 0.0001 MB) and time.
      double scale = rate == "mb_per_s" ? 1e6 : 1;
      double per_s = num(o, rate) * scale;
      // Half a printed step is 50 bytes/s for MB and 0.05/s for the others, hence 60 and 0.06 with
      // a little to spare; the last term allows 1 ms of error in the time. At 150000 bytes/s over
      // 0.25 s the growth is 37500 and the tolerance 1 + 15 + 150 = 166 bytes.
      EXPECT_NEAR(per_s * dt, grown, 1 + dt * (scale > 1 ? 60 : 0.06) + 0.001 * per_s)
          << rate << " against " << total;
    }
    prev = o;
  }
}

class ToolsMonitor : public ToolsNet {
 protected:
  ToolsMonitor() { base_ = 68; }
};

TEST_F(ToolsMonitor, JsonReportsAtEachIntervalWithRatesThatAddUpToTheTotals) {
  Scratch tmp;
  // JALT_LR through a relay that loses 5 %: repairs to count. 300 messages
  // of 500 bytes at 150 kB/s take about 1.5 s.
  std::string cmd = kRelay + " --from " + in() + " --to " + out() +
                    " --loss 0.05 --seed 7 --idle 2 --duration 30 --quiet & " + kRecv +
                    " --json --stats-interval 0.25 --check --discard --count 300 --timeout 3 " + out() +
                    " >" + tmp / "recv.json 2>" + tmp / "recv.err" + " & rp=$!; " + wait_joined(in_group()) +
                    wait_joined(out_group()) + kSend +
                    " --json --stats-interval 0.25 --count 300 --size 500 --rate 150000 " + in() + " >" +
                    tmp / "send.json 2>" +
                    tmp / "send.err" + "; s=$?; wait $rp; r=$?; wait; exit $((s * 10 + r))";
  // Relay and receiver run in the background and the sender starts after both groups were waited
  // for, as multicast sent before a join is lost. The status is ten times the sender's plus the
  // receiver's, so 3 means the sender succeeded and the receiver returned 3. The bare wait also
  // collects the relay.
  int rc = sh(cmd);
  ASSERT_TRUE(rc == 0 || rc == 3) << rc;  // 3: a block given up (rare at 5 %)
  ASSERT_EQ(sh(kSend + " --help >" + tmp / "send.help"), 0);
  ASSERT_EQ(sh(kRecv + " --help >" + tmp / "recv.help"), 0);

  // JSON on standard output, apart from anything on standard error.
  EXPECT_EQ(slurp(tmp / "send.err").find('{'), std::string::npos) << slurp(tmp / "send.err");
  EXPECT_EQ(slurp(tmp / "recv.err").find('{'), std::string::npos) << slurp(tmp / "recv.err");
  auto sent = reports(slurp(tmp / "send.json"));
  // Each rate is paired with the running total it must add up to; mb_per_s is the one that
  // check_reports scales, from megabytes to bytes.
  check_reports(sent, "jalt-send",
                {{"messages_per_s", "messages"}, {"mb_per_s", "bytes"}, {"credit_waits_per_s", "credit_waits"}},
                slurp(tmp / "send.help"));
  ASSERT_FALSE(sent.empty());
  const Object &sf = sent.back();
  EXPECT_EQ(num(sf, "messages"), 300);
  EXPECT_EQ(num(sf, "bytes"), 150000);
  EXPECT_EQ(num(sf, "data_sent"), 300 * 7) << "k = 4 + m = 3 datagrams per message";
  EXPECT_GT(num(sf, "credit_waits"), 10) << "a paced sender waits for credit";
  // At most one wait is counted per message, so 300 is the ceiling.
  EXPECT_LE(num(sf, "credit_waits"), 300);
  // A third of the roughly 1.5 s the run takes, which leaves room for a slow machine.
  EXPECT_GT(num(sf, "credit_wait_s"), 0.5);

  auto got = reports(slurp(tmp / "recv.json"));
  check_reports(got, "jalt-recv",
                {{"messages_per_s", "messages"}, {"mb_per_s", "bytes"},
                 {"repaired_per_s", "packets_repaired"}, {"lost_per_s", "packets_lost"}},
                slurp(tmp / "recv.help"));
  ASSERT_FALSE(got.empty());
  const Object &rf = got.back();
  // A block given up is a message not delivered, so the sum stays 300 for both accepted exit
  // codes.
  EXPECT_EQ(num(rf, "messages") + num(rf, "blocks_given_up"), 300);
  EXPECT_EQ(num(rf, "messages_good"), num(rf, "messages"));
  EXPECT_EQ(num(rf, "messages_corrupted"), 0);
  // The tool's own count and the library's counter must agree.
  EXPECT_EQ(num(rf, "packets_repaired"), num(rf, "proto_data_corrected"));
  // 5 % of 2100 is about 105; the bound of 20 is far below that, so it shows that repairs are
  // counted without fixing their number.
  EXPECT_GT(num(rf, "packets_repaired"), 20) << "about 5 % of 2100 packets were rebuilt";
  EXPECT_EQ(num(rf, "proto_data_received"), num(rf, "messages"));
}

TEST_F(ToolsMonitor, TextReportsWhileRunningAndTheUsualStatisticsAtTheEnd) {
  Scratch tmp;
  std::string cmd = kRecv + " --type ur --stats-interval 0.2 --discard --count 200 --timeout 3 " + out() +
                    " 2>" + tmp / "recv.err" + " & rp=$!; " + wait_joined(out_group()) + kSend +
                    " --type ur --stats-interval 0.2 --count 200 --size 500 --rate 100000 " + out() + " 2>" +
                    tmp / "send.err" + "; s=$?; wait $rp; exit $((s * 10 + $?))";
  // Both tools use the same group here, with no relay between them. Zero means that both
  // succeeded: the sender's status is kept in s, and $? is that of the wait for the receiver, so
  // no command may come between that wait and the exit.
  ASSERT_EQ(sh(cmd), 0);
  const std::regex recv_line(
      R"(jalt-recv: [0-9.]+ s: [0-9.]+ messages/s, [0-9.]+ MB/s, [0-9.]+ repaired/s, [0-9.]+ lost/s; [0-9]+ messages delivered)");
  const std::regex send_line(
      R"(jalt-send: [0-9.]+ s: [0-9.]+ messages/s, [0-9.]+ MB/s, [0-9.]+ credit waits/s; [0-9]+ messages sent)");
  for (auto [file, re] : {std::pair{tmp / "recv.err", recv_line}, std::pair{tmp / "send.err", send_line}}) {
    SCOPED_TRACE(file);
    std::string text = slurp(file);
    std::istringstream in(text);
    std::string line;
    int periodic = 0;
    // The first empty line ends the periodic part. Every line before it must match the pattern in
    // full, so a stray warning on standard error fails the test too.
    while (std::getline(in, line) && !line.empty()) {
      EXPECT_TRUE(std::regex_match(line, re)) << line;
      ++periodic;
    }
    EXPECT_GE(periodic, 2) << text;
    EXPECT_NE(text.find("\n--------------------------------------------------\n"), std::string::npos)
        << "the statistics print follows" << text;
    EXPECT_EQ(text.find('{'), std::string::npos) << "no JSON without --json";
  }
}

TEST(ToolsMonitorCli, BadMonitoringOptionsAreUsageErrors) {
  Scratch tmp;
  // Neither tool needs the network for this, so it is a plain TEST. The values are zero, a word, a
  // negative number, a value for a flag that takes none, and a missing value; in the last case the
  // address that follows stands where the interval should be.
  for (const std::string &tool : {kSend, kRecv}) {
    for (const char *args : {"--stats-interval 0", "--stats-interval soon", "--stats-interval -1",
                             "--json=yes", "--stats-interval"}) {
      SCOPED_TRACE(tool + " " + args);
      // Standard input is /dev/null so that a tool that wrongly accepts the options and reads it
      // meets the end at once instead of waiting for a terminal.
      EXPECT_EQ(sh(tool + " " + args + " 239.1.1.1:7000 </dev/null >" + tmp / "out 2>" + tmp / "err"), 2);
      EXPECT_NE(slurp(tmp / "err").find("Try '"), std::string::npos);
    }
  }
}

}  // namespace
