/*
 * Turns the text records of a vector into real files and file-carousel messages, and turns results
 * back into text for comparison. Sending parses the plan and file records, writes the files into a
 * temporary directory, hashes them and collects each message the carousel emits. Pulling feeds the
 * deliveries to a receiver over another temporary directory, then reads the completed objects back
 * from disk. Both directories vanish on return, so results are copied out first. Helpers that can
 * fail return false and put the reason in *why.
 */
#include "file_vectors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "receiver.h"

namespace jalt_test {

// Splits on whitespace, so a value cannot contain a blank. Only the first '=' separates: "a=b=c"
// gives a the value "b=c". An item without '=' becomes a name with an empty value, and a repeated
// name keeps its last value.
NamedFields fields_of(const std::string &text) {
  NamedFields f;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    const size_t eq = item.find('=');
    f[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
  }
  return f;
}

bool plan_of(const std::string &text, jalt_files::CarouselPlan *plan, std::string *why) {
  *plan = jalt_files::CarouselPlan{};
  plan->attributes = true;  // as jalt-push sends
  // The map yields names in sorted order, not record order, so if both chunk and symbol are given,
  // symbol is applied last and sets the chunk size.
  for (const auto &[name, value] : fields_of(text)) {
    const double x = std::strtod(value.c_str(), nullptr);
    if (name == "framing") plan->coded = value == "2";
    else if (name == "symbol" || name == "chunk") plan->chunk = static_cast<size_t>(x);
    else if (name == "group") plan->group = static_cast<unsigned>(x);
    else if (name == "repair") plan->repair = x;
    else if (name == "rounds") plan->rounds = static_cast<uint16_t>(x);
    else if (name == "interval") plan->interval = static_cast<uint32_t>(x);
    else if (name == "final_copies") plan->final_copies = static_cast<int>(x);
    else if (name == "datagram_extra") plan->datagram_extra = static_cast<uint32_t>(x);
    else return *why = "unknown plan field " + name, false;
  }
  return true;
}

bool set_file_of(const std::string &text, SetFile *out, std::string *why) {
  NamedFields f = fields_of(text);
  // Tested before any lookup, because operator[] on the map would silently add a missing field as
  // an empty string.
  if (!f.count("name") || !f.count("mode") || !f.count("mtime") || !f.count("data"))
    return *why = "a file record has name, mode, mtime and data: " + text, false;
  out->name = f["name"];
  if (out->name.find('/') != std::string::npos) return *why = "a file of a vector has a plain name", false;
  // Base 8, so "644" becomes 420, the number chmod expects.
  out->mode = static_cast<uint32_t>(std::stoul(f["mode"], nullptr, 8));
  out->mtime = std::stoll(f["mtime"]);
  // "-" stands for an empty file.
  out->data = f["data"] == "-" ? Bytes{} : from_hex(f["data"]);
  return true;
}

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/jalt-vectors.XXXXXX";
  // mkdtemp replaces the X's in t in place, so t then holds the real name. On failure path_ stays
  // empty, which callers must test before use.
  if (mkdtemp(t.data())) path_ = t;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::filesystem::remove_all(path_, ec);
}

bool send_files(const Vector &v, std::vector<Bytes> *messages, std::string *why) {
  jalt_files::CarouselPlan plan;
  if (!plan_of(v.plan, &plan, why)) return false;
  TempDir dir;
  if (dir.path().empty()) return *why = "no temporary directory", false;
  std::vector<jalt_files::SourceFile> files;
  for (const auto &rec : v.files) {
    SetFile sf;
    if (!set_file_of(rec, &sf, why)) return false;
    // set_file_of has refused names containing '/', so the joined path names an entry directly in
    // dir.
    const std::string path = dir.path() + "/" + sf.name;
    {
      std::ofstream o(path, std::ios::binary);
      o.write(reinterpret_cast<const char *>(sf.data.data()), static_cast<std::streamsize>(sf.data.size()));
      if (!o) return *why = "cannot write " + path, false;
    }
    // Set only after the block above has closed the stream, since a later flush would move the
    // modification time. Access and modification time both get the recorded second with zero
    // nanoseconds.
    const timespec times[2] = {{static_cast<time_t>(sf.mtime), 0}, {static_cast<time_t>(sf.mtime), 0}};
    if (chmod(path.c_str(), sf.mode) != 0 || utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
      return *why = "cannot set the mode and time of " + path, false;
    jalt_files::SourceFile f;
    f.path = path;
    f.name = sf.name;
    files.push_back(f);
  }
  if (!jalt_files::hash_files(&files, why)) return false;
  messages->clear();
  auto emit = [&](const std::vector<uint8_t> &m) {
    messages->push_back(m);
    return true;
  };
  bool skipped = false;
  const bool ok = jalt_files::run_carousel(files, plan, emit, {}, {}, why,
                                           [&](size_t, const std::string &) { skipped = true; });
  // Tested before ok, so a skipped file fails the run even if the carousel itself reports success.
  if (skipped) return *why = "a file was left out", false;
  return ok;
}

bool pull_files(const Vector &v, Pulled *out, std::string *why) {
  TempDir dir;
  if (dir.path().empty()) return *why = "no temporary directory", false;
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return *why = "cannot open " + dir.path(), false;
  std::vector<jalt_files::ObjectReport> reports;
  uint64_t rebuilt = 0, malformed = 0, duplicates = 0, complete = 0;
  bool final_seen = false, set_complete = false;
  {
    // The receiver lives in its own block: it is destroyed before the files are read back and
    // before fd is closed. The counts are taken before finish, which ends the run and yields the
    // reports.
    jalt_files::Receiver rx(fd, jalt_files::Limits{}, [](const std::string &) {});
    for (const auto &d : v.deliver) rx.take(d.data(), d.size());
    set_complete = rx.set_complete();
    final_seen = rx.final_seen();
    rebuilt = rx.groups_rebuilt();
    malformed = rx.malformed();
    duplicates = rx.duplicates();
    complete = rx.complete();
    reports = rx.finish(false);
  }
  out->counts = {{"objects", reports.size()}, {"complete", complete},
                 {"set_complete", set_complete}, {"final", final_seen},
                 {"groups_rebuilt", rebuilt},  {"malformed", malformed},
                 {"duplicates", duplicates}};
  out->placed.clear();
  bool ok = true;
  for (const auto &r : reports) {
    if (r.state != jalt_files::ObjectState::kComplete) continue;
    SetFile f;
    f.name = r.name;
    const std::string path = dir.path() + "/" + r.name;
    struct stat st {};
    std::ifstream in(path, std::ios::binary);
    // A missing file does not end the loop; the other objects are still collected, and *why names
    // the last one missing.
    if (!in || stat(path.c_str(), &st) != 0) {
      *why = "the complete object " + r.name + " is not in the directory";
      ok = false;
      continue;
    }
    f.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Drops the file type bits and keeps permissions with setuid, setgid and sticky: 0100644
    // becomes 0644.
    f.mode = static_cast<uint32_t>(st.st_mode & 07777);
    f.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    out->placed.push_back(std::move(f));
  }
  close(fd);
  return ok;
}

std::string pull_text(const Pulled &p) {
  std::string s;
  // A fixed list sets the order, since the map would give the names alphabetically. A count absent
  // from the map prints as 0.
  for (const char *n : {"objects", "complete", "set_complete", "final", "groups_rebuilt", "malformed",
                        "duplicates"}) {
    auto it = p.counts.find(n);
    s += (s.empty() ? "" : " ") + std::string(n) + "=" + std::to_string(it == p.counts.end() ? 0 : it->second);
  }
  return s;
}

std::string frame_text(const jalt_files::Message &m) {
  using jalt_files::Kind;
  // Indexed by the numeric value of Kind, so the order here must follow that enum; values from 5
  // up print as "unknown".
  static const char *kinds[] = {"chunk", "descriptor", "attributes", "entry", "symbol"};
  const auto k = static_cast<unsigned>(m.h.kind);
  std::ostringstream o;
  o << "kind=" << (k < 5 ? kinds[k] : "unknown") << " version=" << unsigned(m.h.version)
    << " object_id=" << m.h.object_id << " round=" << m.h.round << " flags=" << m.h.flags
    << " size=" << m.h.object_size;
  char mode[16];
  switch (m.h.kind) {
    case Kind::kChunk:
      o << " name_len=" << m.h.name_len << " offset=" << m.h.offset
        << " data=" << to_hex(Bytes(m.data, m.data + m.h.length));
      break;
    case Kind::kDescriptor:
      o << " sha256=" << jalt_files::hex(m.hash) << " objects=" << m.objects << " rounds=" << m.rounds
        << " name=" << m.name;
      break;
    case Kind::kAttributes:
    case Kind::kEntry:
      // Octal, as file records write modes: 420 prints as 644.
      std::snprintf(mode, sizeof mode, "%o", m.attrs.mode);
      if (m.h.kind == Kind::kEntry)
        o << " entries=" << m.entries << " type=" << unsigned(m.entry_type) << " name=" << m.name;
      o << " mode=" << mode << " mtime_sec=" << m.attrs.sec << " mtime_nsec=" << m.attrs.nsec;
      // An entry without a target omits the field altogether instead of printing it empty.
      if (m.h.kind == Kind::kEntry && !m.target.empty()) o << " target=" << m.target;
      break;
    case Kind::kSymbol:
      o << " offset=" << m.h.offset << " K=" << unsigned(m.code_K) << " k=" << unsigned(m.code_k)
        << " position=" << unsigned(m.position) << " wire=" << m.wire
        << " data=" << to_hex(Bytes(m.data, m.data + m.symbol_len));
      break;
  }
  return o.str();
}

}  // namespace jalt_test
