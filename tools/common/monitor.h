// Monitoring of jalt-send and jalt-recv: --stats-interval SEC prints the
// counters every SEC seconds while the tool runs, with rates since the last
// report; --json makes every report, periodic and final, one JSON object on
// one line. Text reports go to standard error; JSON reports to standard
// output, or to the file of --json-file, never mixed with the warnings.
//
// Fields of a JSON report (a flat object; counts are totals since the start):
//   tool            "jalt-send" or "jalt-recv"
//   report          "interval" (every SEC seconds) or "final" (at the end)
//   time_s          seconds since the start
//   interval_s      seconds the rates cover: since the last report, or the
//                   whole run for "final"
//   messages, bytes messages and bytes sent or delivered
//   messages_per_s, mb_per_s   their rates (MB = 10^6 bytes)
// jalt-send adds
//   credit_waits    sends that waited for pacing credit (took over 1 ms)
//   credit_wait_s   seconds those sends took
//   credit_waits_per_s
// jalt-recv adds
//   packets_repaired, repaired_per_s   packets rebuilt from redundancy
//   packets_lost, lost_per_s           packets lost (JALT_LR: the packets of
//                                      the blocks given up)
//   blocks_given_up                    JALT_LR blocks not delivered
// and, in its final report with --check, messages_good, messages_corrupted,
// messages_duplicated and messages_missing, with --secure secured_accepted
// and secured_rejected. Both add the library's counters under the names of
// JALT_STATS in jalt.h (data_sent, ..., max_loss; reserved ones left out).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common.h"

namespace jalt_tools {

// The options --stats-interval SEC and --json.
struct MonitorOptions {
  double interval = 0;  // seconds; 0: no periodic reports
  bool json = false;
  std::string json_file;  // --json-file PATH (implies --json); empty: standard output
  // Takes opt with its value from a when it is one of the three; false for
  // any other option.
  bool parse_option(const std::string &opt, Args &a);
};

// One JSON object on one line, built field by field; text values are
// escaped (quotes, backslashes, control bytes).
class JsonLine {
 public:
  JsonLine &add(const char *name, uint64_t v);
  JsonLine &add(const char *name, double v, const char *fmt = "%.3f");
  JsonLine &add(const char *name, const std::string &text);
  // A value that is JSON already (a list, an object).
  JsonLine &add_raw(const char *name, const std::string &json);
  std::string text() const { return body_ + "}"; }
  // Writes the line and flushes.
  void print(std::FILE *f) const;

 private:
  void key(const char *name);
  std::string body_ = "{";
};

// Where a tool's JSON reports go: standard output, or the --json-file
// (opened once, kept open until the end). Null when it cannot be opened,
// after printing why.
std::FILE *open_json_out(const char *tool, const MonitorOptions &o);

// What a tool counts, read at each report.
struct Counters {
  uint64_t messages = 0, bytes = 0;
  uint64_t credit_waits = 0;  // jalt-send
  double credit_wait_s = 0;   // jalt-send
  JALT_STATS stats{};
  bool have_stats = false;
};

// Counts the sends of jalt-send that waited for pacing credit: a send that
// takes over 1 ms has waited for a refill (an unpaced send takes
// microseconds).
class SendTimer {
 public:
  void start() { t0_ = Clock::now(); }
  void stop(Counters *c) const {
    double s = std::chrono::duration<double>(Clock::now() - t0_).count();
    if (s > 0.001) {
      ++c->credit_waits;
      c->credit_wait_s += s;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point t0_;
};

class Monitor {
 public:
  enum class Kind { kSender, kReceiver };
  using Sampler = std::function<Counters()>;
  // The clock of the reports starts here.
  Monitor(const char *tool, Kind kind, const MonitorOptions &o);
  ~Monitor();  // stops the periodic reports, closes the --json-file
  // Opens the --json-file; false, with the reason printed, when it cannot.
  bool open();
  Monitor(const Monitor &) = delete;
  Monitor &operator=(const Monitor &) = delete;

  // With an interval, a thread calls sample() every interval seconds and
  // prints a report, until stop(). sample() runs on that thread.
  void start(Sampler sample);
  void stop();
  // The final report as one JSON object, with extra integer fields at the end.
  void final_json(const Counters &c,
                  const std::vector<std::pair<std::string, uint64_t>> &extra = {});

 private:
  using Clock = std::chrono::steady_clock;
  void report(const char *what, const Counters &now, const Counters &prev, double interval,
              const std::vector<std::pair<std::string, uint64_t>> &extra);

  const char *tool_;
  Kind kind_;
  MonitorOptions o_;
  Sampler sample_;
  Clock::time_point t0_ = Clock::now();
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::thread thread_;
  std::FILE *json_out_ = stdout;
};

}  // namespace jalt_tools
