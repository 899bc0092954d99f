/*
 * Turns counter samples into report lines, either JSON or readable text, and offers JsonLine for
 * building other JSON objects. Monitor::start() runs a thread that samples at fixed times and
 * passes the current and previous counters to report(), which derives the rates. final_json() ends
 * that thread before it reports, so report() runs on one thread at a time. The mutex guards only
 * done_, the signal to stop.
 */
#include "monitor.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace jalt_tools {

namespace {

// The counters of JALT_STATS that a report shows, by their names in jalt.h.
#define JALT_REPORTED_STATS(X) \
  X(data_sent)                 \
  X(ctrl_sent)                 \
  X(proto_data_sent)           \
  X(data_received)             \
  X(stale_dropped)             \
  X(ctrl_received)             \
  X(proto_data_received)       \
  X(proto_data_dropped)        \
  X(bad_checksum)              \
  X(proto_data_corrected)      \
  X(udp_data_sent)             \
  X(udp_data_received)         \
  X(udp_data_dropped)          \
  X(max_loss)

// One report: named numbers, printed as a JSON object or as a text line.
class Line {
 public:
  void add(const char *name, uint64_t v) { fields_.push_back({name, std::to_string(v), true}); }
  void add(const char *name, double v, const char *fmt = "%.3f") {
    char b[64];
    std::snprintf(b, sizeof b, fmt, v);
    fields_.push_back({name, b, true});
  }
  void add(const char *name, const std::string &text) { fields_.push_back({name, text, false}); }

  // Text values go between quotes unescaped, so add() must get text without quotes, backslashes or
  // control characters; report() passes the tool's name and fixed words.
  std::string json() const {
    std::string s = "{";
    for (const Field &f : fields_) {
      if (s.size() > 1) s += ",";
      s += "\"" + f.name + "\":" + (f.number ? f.value : "\"" + f.value + "\"");
    }
    return s + "}";
  }
  // Returns the value as already formatted, so the text line shows the same digits as JSON would.
  // The reference lasts only while the line exists and gets no further fields.
  const std::string &get(const std::string &name) const {
    for (const Field &f : fields_)
      if (f.name == name) return f.value;
    static const std::string none = "?";
    return none;
  }

 private:
  struct Field {
    std::string name, value;
    bool number;
  };
  std::vector<Field> fields_;
};

}  // namespace

void JsonLine::key(const char *name) {
  if (body_.size() > 1) body_ += ",";
  body_ += "\"";
  body_ += name;
  body_ += "\":";
}

JsonLine &JsonLine::add(const char *name, uint64_t v) {
  key(name);
  body_ += std::to_string(v);
  return *this;
}

JsonLine &JsonLine::add(const char *name, double v, const char *fmt) {
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  key(name);
  body_ += b;
  return *this;
}

JsonLine &JsonLine::add(const char *name, const std::string &text) {
  key(name);
  body_ += "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      body_ += '\\';
      body_ += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      body_ += b;
    } else {
      body_ += static_cast<char>(c);
    }
  }
  body_ += "\"";
  return *this;
}

// The caller vouches that json is a complete JSON value; it is inserted as it stands.
JsonLine &JsonLine::add_raw(const char *name, const std::string &json) {
  key(name);
  body_ += json;
  return *this;
}

void JsonLine::print(std::FILE *f) const {
  std::fprintf(f, "%s\n", text().c_str());
  std::fflush(f);
}

// Null means failure, already printed. The result may also be stdout, so a caller that closes it
// must tell the two apart.
std::FILE *open_json_out(const char *tool, const MonitorOptions &o) {
  if (o.json_file.empty()) return stdout;
  std::FILE *f = std::fopen(o.json_file.c_str(), "w");
  if (!f) std::fprintf(stderr, "%s: cannot open %s: %s\n", tool, o.json_file.c_str(), std::strerror(errno));
  return f;
}

namespace {

// The counters are unsigned, so a smaller now would wrap to a huge difference; that case gives 0,
// as does an empty interval. From 1000 to 1500 in 2 s gives 250.
double per_s(uint64_t now, uint64_t prev, double s) {
  return s > 0 && now >= prev ? static_cast<double>(now - prev) / s : 0.0;
}

}  // namespace

bool MonitorOptions::parse_option(const std::string &opt, Args &a) {
  if (opt == "--stats-interval") {
    interval = parse_double(opt, a.value(), 0.01, 86400.0);
  } else if (opt == "--json") {
    json = a.flag();
  } else if (opt == "--json-file") {
    json_file = a.file_value();
    json = true;
  } else {
    return false;
  }
  return true;
}

Monitor::Monitor(const char *tool, Kind kind, const MonitorOptions &o)
    : tool_(tool), kind_(kind), o_(o) {}

// sample is called on the new thread without mu_ held, so it must tolerate running alongside the
// tool's own work.
void Monitor::start(Sampler sample) {
  if (o_.interval <= 0 || thread_.joinable()) return;
  sample_ = std::move(sample);
  thread_ = std::thread([this] {
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.interval));
    Counters prev;
    auto last = t0_;
    // wait_until() returns done_, so a stop ends the loop and a timeout enters it. The lock is
    // released while sampling and printing, so stop() can set done_ meanwhile.
    std::unique_lock<std::mutex> l(mu_);
    // Reports at t0 + n * interval, so that the lines do not drift.
    for (auto due = t0_ + step; !cv_.wait_until(l, due, [this] { return done_; }); due += step) {
      l.unlock();
      Counters now = sample_();
      auto t = Clock::now();
      // The measured time is the divisor, not the nominal interval, so a late wake-up does not
      // inflate the rates.
      report("interval", now, prev, std::chrono::duration<double>(t - last).count(), {});
      prev = now;
      last = t;
      l.lock();
    }
  });
}

Monitor::~Monitor() {
  // The thread must be joined before the file it writes to is closed.
  stop();
  if (json_out_ && json_out_ != stdout) std::fclose(json_out_);
}

// Belongs before start(), because the reporting thread uses json_out_ without a lock.
bool Monitor::open() {
  if (o_.json_file.empty() || json_out_ != stdout) return true;
  json_out_ = std::fopen(o_.json_file.c_str(), "w");
  if (!json_out_) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", tool_, o_.json_file.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

void Monitor::stop() {
  {
    // Setting done_ under the lock keeps the notification from falling between the thread's test
    // of done_ and its wait. A second call finds nothing to join and is harmless.
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Monitor::final_json(const Counters &c, const std::vector<std::pair<std::string, uint64_t>> &extra) {
  stop();
  // Against empty counters and the time since t0_, the rates become averages over the whole run.
  report("final", c, Counters{}, std::chrono::duration<double>(Clock::now() - t0_).count(), extra);
}

// The text form looks values up by field name, so renaming a field here means changing the lookup
// too. A receiver's sample without statistics shows "?" for the repaired and lost rates.
void Monitor::report(const char *what, const Counters &now, const Counters &prev, double interval,
                     const std::vector<std::pair<std::string, uint64_t>> &extra) {
  Line l;
  l.add("tool", std::string(tool_));
  l.add("report", std::string(what));
  l.add("time_s", std::chrono::duration<double>(Clock::now() - t0_).count());
  l.add("interval_s", interval);
  l.add("messages", now.messages);
  l.add("bytes", now.bytes);
  l.add("messages_per_s", per_s(now.messages, prev.messages, interval), "%.1f");
  // A megabyte is 1,000,000 bytes here: 25,000,000 bytes in 2 s print as 12.5000.
  l.add("mb_per_s", per_s(now.bytes, prev.bytes, interval) / 1e6, "%.4f");
  const JALT_STATS &st = now.stats, &ps = prev.stats;
  if (kind_ == Kind::kSender) {
    l.add("credit_waits", now.credit_waits);
    l.add("credit_wait_s", now.credit_wait_s);
    l.add("credit_waits_per_s", per_s(now.credit_waits, prev.credit_waits, interval), "%.1f");
  } else if (now.have_stats) {
    l.add("packets_repaired", uint64_t{st.proto_data_corrected});
    l.add("repaired_per_s", per_s(st.proto_data_corrected, ps.proto_data_corrected, interval), "%.1f");
    l.add("packets_lost", uint64_t{st.udp_data_dropped});
    l.add("lost_per_s", per_s(st.udp_data_dropped, ps.udp_data_dropped, interval), "%.1f");
    l.add("blocks_given_up", uint64_t{st.proto_data_dropped});
  }
  if (now.have_stats) {
// For data_sent this expands to l.add("data_sent", uint64_t{st.data_sent}), so the JSON names
// follow the struct's members. The braces also select the integer overload of add().
#define JALT_ADD_STAT(name) l.add(#name, uint64_t{st.name});
    JALT_REPORTED_STATS(JALT_ADD_STAT)
#undef JALT_ADD_STAT
  }
  for (const auto &[name, v] : extra) l.add(name.c_str(), v);

  std::string text;
  if (o_.json) {
    text = l.json();
  } else if (kind_ == Kind::kSender) {
    text = std::string(tool_) + ": " + l.get("time_s") + " s: " + l.get("messages_per_s") +
           " messages/s, " + l.get("mb_per_s") + " MB/s, " + l.get("credit_waits_per_s") +
           " credit waits/s; " + l.get("messages") + " messages sent";
  } else {
    text = std::string(tool_) + ": " + l.get("time_s") + " s: " + l.get("messages_per_s") +
           " messages/s, " + l.get("mb_per_s") + " MB/s, " + l.get("repaired_per_s") +
           " repaired/s, " + l.get("lost_per_s") + " lost/s; " + l.get("messages") +
           " messages delivered";
  }
  // Text reports go to standard error, which keeps them out of anything the tool writes to
  // standard output.
  std::FILE *f = o_.json ? json_out_ : stderr;
  std::fprintf(f, "%s\n", text.c_str());
  std::fflush(f);
}

}  // namespace jalt_tools
