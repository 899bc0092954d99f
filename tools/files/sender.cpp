#include "sender.h"

#include "code.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace jalt_files {

namespace {

// The name a top-level argument gives its files: the last component of its
// absolute, normalised path ("." is the current directory's name).
std::string root_name(const std::string &path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  return p.filename().string();
}

bool add_file(const fs::path &path, const std::string &name, std::vector<SourceFile> *out,
              std::map<std::string, std::string> *seen, std::string *why) {
  std::string problem = name_problem(name);
  if (!problem.empty()) {
    *why = path.string() + ": cannot be sent as " + printable(name) + ": " + problem;
    return false;
  }
  auto [it, fresh] = seen->emplace(name, path.string());
  if (!fresh) {
    *why = path.string() + " and " + it->second + " would both be sent as " + printable(name);
    return false;
  }
  SourceFile f;
  f.path = path.string();
  f.name = name;
  out->push_back(f);
  return true;
}

Attributes attributes_of(const struct stat &st) {
  Attributes a;
  a.mode = static_cast<uint32_t>(st.st_mode & 07777);
  a.sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  a.nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  return a;
}

// The directory or link at path as an entry named name; false with *why
// when it cannot be read or its name cannot be sent.
bool add_entry(const fs::path &path, const std::string &name, EntryType type, std::vector<SourceEntry> *entries,
               std::map<std::string, std::string> *seen, std::string *why) {
  std::string problem = name_problem(name);
  if (!problem.empty()) {
    *why = path.string() + ": cannot be sent as " + printable(name) + ": " + problem;
    return false;
  }
  auto [it, fresh] = seen->emplace(name, path.string());
  if (!fresh) {
    *why = path.string() + " and " + it->second + " would both be sent as " + printable(name);
    return false;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    *why = path.string() + ": " + std::strerror(errno);
    return false;
  }
  SourceEntry e;
  e.name = name;
  e.type = type;
  e.attrs = attributes_of(st);
  if (type == EntryType::kSymlink) {
    std::error_code ec;
    e.target = fs::read_symlink(path, ec).string();
    if (ec || e.target.empty() || e.target.size() > kMaxTargetLen) {
      *why = path.string() + ": " + (ec ? ec.message() : "a link target that cannot be sent");
      return false;
    }
  }
  entries->push_back(e);
  return true;
}

bool add_tree(const fs::path &dir, const std::string &prefix, std::vector<SourceFile> *out,
              std::vector<std::string> *skipped, std::map<std::string, std::string> *seen,
              std::string *why, std::vector<SourceEntry> *entries, bool links) {
  std::error_code ec;
  if (entries && !add_entry(dir, prefix, EntryType::kDirectory, entries, seen, why)) return false;
  std::vector<fs::directory_entry> listing;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) listing.push_back(*it);
  if (ec) {
    *why = dir.string() + ": " + ec.message();
    return false;
  }
  std::sort(listing.begin(), listing.end(),
            [](const auto &a, const auto &b) { return a.path().filename() < b.path().filename(); });
  for (const auto &e : listing) {
    std::string name = (prefix.empty() ? "" : prefix + "/") + e.path().filename().string();
    fs::file_status st = e.symlink_status(ec);
    if (ec) {
      *why = e.path().string() + ": " + ec.message();
      return false;
    }
    if (fs::is_regular_file(st)) {
      if (!add_file(e.path(), name, out, seen, why)) return false;
    } else if (fs::is_directory(st)) {
      if (!add_tree(e.path(), name, out, skipped, seen, why, entries, links)) return false;
    } else if (fs::is_symlink(st) && entries && links) {
      if (!add_entry(e.path(), name, EntryType::kSymlink, entries, seen, why)) return false;
    } else {
      skipped->push_back(e.path().string());
    }
  }
  return true;
}

}  // namespace

bool collect_files(const std::vector<std::string> &paths, std::vector<SourceFile> *out,
                   std::vector<std::string> *skipped, std::string *why, std::vector<SourceEntry> *entries,
                   bool links) {
  std::map<std::string, std::string> seen;
  for (const auto &p : paths) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    if (ec) {
      *why = p + ": " + ec.message();
      return false;
    }
    if (fs::is_regular_file(st)) {
      if (!add_file(p, root_name(p), out, &seen, why)) return false;
    } else if (fs::is_directory(st)) {
      if (!add_tree(p, root_name(p), out, skipped, &seen, why, entries, links)) return false;
    } else {
      *why = p + ": neither a regular file nor a directory";
      return false;
    }
  }
  return true;
}

bool hash_files(std::vector<SourceFile> *files, std::string *why) {
  for (auto &f : *files) {
    int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *why = "cannot open " + f.path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok) {
      f.size = static_cast<uint64_t>(st.st_size);
      f.dev = static_cast<uint64_t>(st.st_dev);
      f.ino = static_cast<uint64_t>(st.st_ino);
      f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      f.mode = static_cast<uint32_t>(st.st_mode & 07777);
      std::string w;
      ok = sha256_of_fd(fd, f.size, &f.hash, &w);
      if (!ok) *why = "cannot read " + f.path + ": " + w;
    } else {
      *why = "cannot read " + f.path + ": " + std::strerror(errno);
    }
    close(fd);
    if (!ok) return false;
  }
  return true;
}

namespace {

// The messages of one object in one round, step by step.
struct Stream {
  size_t index;       // into the file list
  uint64_t chunks;    // of the object
  uint64_t next = 0;  // next chunk to send
  int phase = 0;      // 0: opening descriptor due, 1: chunks, 2: closing descriptor due, 3: done
  uint32_t since_desc = 0;
};

uint64_t chunk_count(uint64_t size, size_t chunk) { return (size + chunk - 1) / chunk; }

}  // namespace

uint64_t messages_per_round(const std::vector<SourceFile> &files, const CarouselPlan &plan) {
  uint64_t n = 0;
  for (const auto &f : files) {
    uint64_t c = chunk_count(f.size, plan.chunk);
    n += 2 + c + (c > 0 ? (c - 1) / plan.interval : 0) + (plan.attributes ? 2 : 0);
  }
  return n + plan.entries.size();
}

namespace {

// The open files of a carousel run: at most kSenderOpenFiles, the least
// recently used closed first (and also when the process is out of
// descriptors). Each open checks that the file is still the one hashed.
class OpenFiles {
 public:
  explicit OpenFiles(const std::vector<SourceFile> &files) : files_(files), fds_(files.size(), -1) {}
  ~OpenFiles() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  OpenFiles(const OpenFiles &) = delete;
  OpenFiles &operator=(const OpenFiles &) = delete;

  // The descriptor of file i; -1 with the reason in *why.
  int get(size_t i, std::string *why) {
    if (fds_[i] >= 0) {
      touch(i);
      return fds_[i];
    }
    while (lru_.size() >= kSenderOpenFiles) drop(lru_.front());
    int fd;
    for (;;) {
      fd = open(files_[i].path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || lru_.empty()) break;
      drop(lru_.front());
    }
    if (fd < 0) {
      *why = std::string("cannot open: ") + std::strerror(errno);
      return -1;
    }
    const SourceFile &f = files_[i];
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      *why = std::string("cannot read: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != f.dev ||
               static_cast<uint64_t>(st.st_ino) != f.ino) {
      *why = "replaced since it was hashed";
    } else if (static_cast<uint64_t>(st.st_size) != f.size ||
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec != f.mtime_ns) {
      *why = "changed since it was hashed";
    } else {
      fds_[i] = fd;
      lru_.push_back(i);
      return fd;
    }
    close(fd);
    return -1;
  }
  void drop(size_t i) {
    if (fds_[i] < 0) return;
    close(fds_[i]);
    fds_[i] = -1;
    lru_.erase(std::find(lru_.begin(), lru_.end(), i));
  }
  size_t open_count() const { return lru_.size(); }

 private:
  void touch(size_t i) {
    if (lru_.back() == i) return;
    lru_.erase(std::find(lru_.begin(), lru_.end(), i));
    lru_.push_back(i);
  }
  const std::vector<SourceFile> &files_;
  std::vector<int> fds_;
  std::vector<size_t> lru_;  // open files, least recently used first (short: a linear search is enough)
};

}  // namespace

bool run_carousel(const std::vector<SourceFile> &files, const CarouselPlan &plan,
                  const std::function<bool(const std::vector<uint8_t> &)> &emit,
                  const std::function<void(uint16_t)> &on_round,
                  const std::function<void(size_t)> &on_chunk, std::string *why,
                  const std::function<void(size_t, const std::string &)> &on_skip) {
  if (plan.coded) return run_coded(files, plan, emit, on_round, on_chunk, why, on_skip);
  OpenFiles open_files(files);
  const uint32_t count = static_cast<uint32_t>(files.size());
  std::vector<uint8_t> data(plan.chunk);
  auto descriptor = [&](size_t i, uint16_t round, uint16_t flags) {
    Header h;
    h.object_id = static_cast<uint32_t>(i + 1);
    h.round = round;
    h.flags = static_cast<uint16_t>(flags | (plan.attributes ? kFlagAttributes : 0) |
                                    (plan.entries.empty() ? 0 : kFlagEntries));
    h.object_size = files[i].size;
    return encode_descriptor(h, files[i].hash, count, plan.rounds, files[i].name);
  };
  auto attributes = [&](size_t i, uint16_t round) {
    Header h;
    h.object_id = static_cast<uint32_t>(i + 1);
    h.round = round;
    h.object_size = files[i].size;
    Attributes a;
    a.mode = files[i].mode;
    a.sec = files[i].mtime_ns / 1000000000;
    a.nsec = static_cast<uint32_t>(files[i].mtime_ns % 1000000000);
    return encode_attributes(h, a);
  };
  auto entry = [&](size_t i, uint16_t round, uint16_t flags) {
    const SourceEntry &e = plan.entries[i];
    Header h;
    h.object_id = static_cast<uint32_t>(i + 1);
    h.round = round;
    h.flags = flags;
    h.object_size = count;
    return encode_entry(h, static_cast<uint32_t>(plan.entries.size()), e.type, e.attrs, e.name, e.target);
  };

  bool ok = true;
  for (uint16_t round = 1; ok && round <= plan.rounds; ++round) {
    if (on_round) on_round(round);
    for (size_t i = 0; ok && i < plan.entries.size(); ++i) ok = emit(entry(i, round, 0));
    std::vector<Stream> streams;
    for (size_t i = 0; i < files.size(); ++i) streams.push_back({i, chunk_count(files[i].size, plan.chunk)});
    size_t live = streams.size(), turn = 0;
    // Leaves the rest of the object out of this round.
    auto skip = [&](Stream *s, const std::string &reason) {
      open_files.drop(s->index);
      s->phase = 3;
      --live;
      if (on_skip) on_skip(s->index, reason);
    };
    while (ok && live > 0) {
      // Object after object, or one step of each in turn.
      Stream *s = nullptr;
      for (size_t tries = 0; tries < streams.size() && !s; ++tries) {
        Stream &c = streams[turn % streams.size()];
        if (c.phase != 3) s = &c;
        else ++turn;
      }
      if (plan.interleave) ++turn;
      const SourceFile &f = files[s->index];
      if (s->phase == 0) {
        // The file is checked before anything of it goes out this round.
        std::string reason;
        if (open_files.get(s->index, &reason) < 0) {
          skip(s, reason);
          continue;
        }
        if (s->chunks == 0) open_files.drop(s->index);
      }
      if (s->phase == 0 || s->phase == 2) {
        ok = emit(descriptor(s->index, round, 0));
        if (ok && plan.attributes) ok = emit(attributes(s->index, round));
        s->phase = s->phase == 0 ? (s->chunks > 0 ? 1 : 2) : 3;
        if (s->phase == 3) --live;
        continue;
      }
      if (s->since_desc == plan.interval) {
        ok = emit(descriptor(s->index, round, 0));
        s->since_desc = 0;
        continue;
      }
      std::string reason;
      const int fd = open_files.get(s->index, &reason);
      if (fd < 0) {
        skip(s, reason);
        continue;
      }
      uint64_t off = s->next * plan.chunk;
      size_t len = static_cast<size_t>(std::min<uint64_t>(plan.chunk, f.size - off));
      size_t got = 0;
      while (got < len) {
        ssize_t r = pread(fd, data.data() + got, len - got, static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          reason = r < 0 ? std::string("cannot read: ") + std::strerror(errno) : "the file has shrunk";
          break;
        }
        got += static_cast<size_t>(r);
      }
      if (got < len) {
        skip(s, reason);
        continue;
      }
      Header h;
      h.object_id = static_cast<uint32_t>(s->index + 1);
      h.round = round;
      h.object_size = f.size;
      h.offset = off;
      h.name_len = static_cast<uint16_t>(f.name.size());
      ok = emit(encode_chunk(h, data.data(), len));
      if (ok && on_chunk) on_chunk(len);
      ++s->since_desc;
      if (++s->next == s->chunks) {
        s->phase = 2;
        open_files.drop(s->index);
      }
    }
  }
  for (int i = 0; ok && i < plan.final_copies && !files.empty(); ++i)
    ok = emit(descriptor(files.size() - 1, plan.rounds, kFlagFinal));
  for (int i = 0; ok && i < plan.final_copies && files.empty() && !plan.entries.empty(); ++i)
    ok = emit(entry(plan.entries.size() - 1, plan.rounds, kFlagFinal));
  if (!ok) *why = "sending stopped";
  return ok;
}

unsigned coded_per_round(const CarouselPlan &plan, unsigned k, uint16_t round) {
  if (round <= 1) return k;
  // A small group needs more than its share to be as sure as a large one.
  const double n = std::ceil(static_cast<double>(k) * plan.repair / 100.0 - 1e-9);
  return static_cast<unsigned>(std::clamp(n, static_cast<double>(kMinRepairPerRound), static_cast<double>(kCodeLength)));
}

uint64_t coded_first(const CarouselPlan &plan, unsigned k, uint16_t round) {
  if (round <= 1) return 0;
  return k + static_cast<uint64_t>(round - 2) * coded_per_round(plan, k, 2);
}

unsigned coded_position(const CarouselPlan &plan, unsigned k, uint64_t nth) {
  const unsigned cycle = k + (kCodeLength - plan.group);
  const unsigned at = static_cast<unsigned>(nth % cycle);
  return at < k ? at : plan.group + (at - k);
}

namespace {

// Groups whose symbols of a round are sent interleaved.
constexpr uint64_t kWindowGroups = 16;

}  // namespace

bool run_coded(const std::vector<SourceFile> &files, const CarouselPlan &plan,
               const std::function<bool(const std::vector<uint8_t> &)> &emit,
               const std::function<void(uint16_t)> &on_round, const std::function<void(size_t)> &on_chunk,
               std::string *why, const std::function<void(size_t, const std::string &)> &on_skip) {
  const unsigned K = plan.group;
  // A file smaller than a symbol is sent in symbols of its own size.
  auto sym_of = [&](size_t i) { return std::max<size_t>(1, std::min<uint64_t>(plan.chunk, files[i].size)); };
  auto group_of = [&](size_t i) { return static_cast<uint64_t>(K) * sym_of(i); };
  const GroupCode &code = GroupCode::of(K);
  OpenFiles open_files(files);
  const uint32_t count = static_cast<uint32_t>(files.size());
  uint64_t wire = 0;
  auto send = [&](const std::vector<uint8_t> &msg) {
    wire += msg.size() + plan.datagram_extra;
    return emit(msg);
  };
  auto descriptor = [&](size_t i, uint16_t round, uint16_t flags) {
    Header h;
    h.version = kVersionCoded;
    h.object_id = static_cast<uint32_t>(i + 1);
    h.round = round;
    h.flags = static_cast<uint16_t>(flags | (plan.attributes ? kFlagAttributes : 0) |
                                    (plan.entries.empty() ? 0 : kFlagEntries));
    h.object_size = files[i].size;
    return encode_descriptor(h, files[i].hash, count, plan.rounds, files[i].name);
  };
  auto attributes = [&](size_t i, uint16_t round) {
    Header h;
    h.version = kVersionCoded;
    h.object_id = static_cast<uint32_t>(i + 1);
    h.round = round;
    h.object_size = files[i].size;
    Attributes a;
    a.mode = files[i].mode;
    a.sec = files[i].mtime_ns / 1000000000;
    a.nsec = static_cast<uint32_t>(files[i].mtime_ns % 1000000000);
    return encode_attributes(h, a);
  };
  auto entry = [&](size_t i, uint16_t round, uint16_t flags) {
    const SourceEntry &e = plan.entries[i];
    Header h;
    h.version = kVersionCoded;
    h.object_id = static_cast<uint32_t>(i + 1);
    h.round = round;
    h.flags = flags;
    h.object_size = count;
    return encode_entry(h, static_cast<uint32_t>(plan.entries.size()), e.type, e.attrs, e.name, e.target);
  };
  auto opening = [&](size_t i, uint16_t round) {
    return send(descriptor(i, round, 0)) && (!plan.attributes || send(attributes(i, round)));
  };
  auto groups_of = [&](size_t i) { return (files[i].size + group_of(i) - 1) / group_of(i); };
  auto k_of = [&](size_t i, uint64_t g) {
    const uint64_t len = std::min<uint64_t>(group_of(i), files[i].size - g * group_of(i));
    return static_cast<unsigned>((len + sym_of(i) - 1) / sym_of(i));
  };

  // The symbols of one group due in a round, from its rank `first` on
  // (at most n of them): read from the file, repair computed.
  struct Visit {
    unsigned k = 0;
    std::vector<unsigned> pos;
    std::vector<uint8_t> data, repair;
    std::vector<const uint8_t *> at;
  };
  std::vector<bool> skipped(files.size());
  auto visit = [&](size_t i, uint64_t g, uint16_t round, unsigned first, unsigned n, Visit *v) {
    v->k = k_of(i, g);
    v->pos.clear();
    v->at.clear();
    const uint64_t base_rank = coded_first(plan, v->k, round);
    for (unsigned t = 0; t < n; ++t) v->pos.push_back(coded_position(plan, v->k, base_rank + first + t));
    std::string reason;
    const int fd = open_files.get(i, &reason);
    const size_t S = sym_of(i);
    const uint64_t off = g * group_of(i), len = std::min<uint64_t>(group_of(i), files[i].size - off);
    v->data.assign(static_cast<size_t>(v->k) * S, 0);
    size_t got = 0;
    while (fd >= 0 && got < len) {
      ssize_t r = pread(fd, v->data.data() + got, static_cast<size_t>(len - got), static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        reason = r < 0 ? std::string("cannot read: ") + std::strerror(errno) : "the file has shrunk";
        break;
      }
      got += static_cast<size_t>(r);
    }
    if (fd < 0 || got < len) {
      open_files.drop(i);
      skipped[i] = true;
      if (on_skip) on_skip(i, reason);
      return false;
    }
    std::vector<const uint8_t *> in;
    for (unsigned j = 0; j < v->k; ++j) in.push_back(v->data.data() + static_cast<size_t>(j) * S);
    std::vector<unsigned> rpos;
    for (unsigned p : v->pos)
      if (p >= K) rpos.push_back(p);
    v->repair.resize(rpos.size() * S);
    std::vector<uint8_t *> out;
    for (size_t r = 0; r < rpos.size(); ++r) out.push_back(v->repair.data() + r * S);
    code.encode(v->k, in.data(), rpos.data(), rpos.size(), out.data(), S);
    size_t next = 0;
    for (unsigned p : v->pos) v->at.push_back(p < K ? in[p] : out[next++]);
    return true;
  };
  std::vector<uint32_t> since_desc(files.size());
  auto symbol = [&](size_t i, uint64_t g, uint16_t round, const Visit &v, size_t t) {
    // The descriptor, and the attributes with it: an object whose data is
    // whole waits for both, so neither may wait for the round's end.
    if (since_desc[i] >= plan.interval) {
      since_desc[i] = 0;
      if (!opening(i, round)) return false;
    }
    ++since_desc[i];
    Header h;
    h.object_id = static_cast<uint32_t>(i + 1);
    h.round = round;
    h.object_size = files[i].size;
    h.offset = g * group_of(i);
    const size_t S = sym_of(i);
    const uint64_t self = kHeaderLen + kSymbolFixedLen + S + plan.datagram_extra;
    if (!send(encode_symbol(h, static_cast<uint8_t>(K), static_cast<uint8_t>(v.k), static_cast<uint8_t>(v.pos[t]),
                            wire + self, v.at[t], S)))
      return false;
    if (on_chunk) on_chunk(S);
    return true;
  };

  bool ok = true;
  for (uint16_t round = 1; ok && round <= plan.rounds; ++round) {
    if (on_round) on_round(round);
    std::fill(skipped.begin(), skipped.end(), false);
    for (size_t i = 0; ok && i < plan.entries.size(); ++i) ok = send(entry(i, round, 0));
    if (round == 1) {
      // The data, object after object; within an object the symbols of 16
      // groups in turn, so that a burst of loss is spread over them.
      std::vector<Visit> window(kWindowGroups);
      for (size_t i = 0; ok && i < files.size(); ++i) {
        std::string reason;
        if (open_files.get(i, &reason) < 0) {
          if (on_skip) on_skip(i, reason);
          continue;
        }
        ok = opening(i, round);
        const uint64_t groups = groups_of(i);
        for (uint64_t g0 = 0; ok && !skipped[i] && g0 < groups; g0 += kWindowGroups) {
          const uint64_t gn = std::min<uint64_t>(kWindowGroups, groups - g0);
          size_t most = 0;
          for (uint64_t w = 0; w < gn && !skipped[i]; ++w) {
            visit(i, g0 + w, round, 0, coded_per_round(plan, k_of(i, g0 + w), round), &window[w]);
            most = std::max(most, window[w].pos.size());
          }
          for (size_t t = 0; ok && !skipped[i] && t < most; ++t)
            for (uint64_t w = 0; ok && w < gn; ++w)
              if (t < window[w].pos.size()) ok = symbol(i, g0 + w, round, window[w], t);
        }
        open_files.drop(i);
        if (ok && !skipped[i]) ok = opening(i, round);
      }
      continue;
    }
    // Repair rounds: every group of the set gets its next symbols before
    // any group gets more (four at a visit, to read each group less often),
    // so the set completes as soon as its last group has enough.
    constexpr unsigned kRanks = 4;
    unsigned most = 0;
    for (size_t i = 0; i < files.size(); ++i)  // a first group is a file's largest
      if (files[i].size > 0) most = std::max(most, coded_per_round(plan, k_of(i, 0), round));
    for (size_t i = 0; ok && i < files.size(); ++i) ok = opening(i, round);
    Visit v;
    for (unsigned first = 0; ok && first < most; first += kRanks)
      for (size_t i = 0; ok && i < files.size(); ++i)
        for (uint64_t g = 0; ok && !skipped[i] && g < groups_of(i); ++g) {
          const unsigned n = coded_per_round(plan, k_of(i, g), round);
          if (first >= n) continue;
          if (!visit(i, g, round, first, std::min(kRanks, n - first), &v)) break;
          for (size_t t = 0; ok && t < v.pos.size(); ++t) ok = symbol(i, g, round, v, t);
        }
    for (size_t i = 0; ok && i < files.size(); ++i) {
      open_files.drop(i);
      if (!skipped[i]) ok = opening(i, round);
    }
  }
  for (int i = 0; ok && i < plan.final_copies && !files.empty(); ++i)
    ok = send(descriptor(files.size() - 1, plan.rounds, kFlagFinal));
  for (int i = 0; ok && i < plan.final_copies && files.empty() && !plan.entries.empty(); ++i)
    ok = send(entry(plan.entries.size() - 1, plan.rounds, kFlagFinal));
  if (!ok) *why = "sending stopped";
  return ok;
}

}  // namespace jalt_files
