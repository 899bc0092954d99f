// Fuzz target: the file receiver of jalt-pull (tools/files), fed the messages
// of the input as the transport delivers them, writing into a fresh
// directory per input; and the framing's decoder, whose accepted messages
// must encode back to the same bytes.
//
// After every input, once the receiver has finished and is gone: nothing
// was created, changed or followed outside the receiving directory, no
// symbolic link made unless asked for, no
// temporary file is left in it, the process holds the descriptors it held
// before, and the files in it take no more than the bound on all objects.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "files_input.h"
#include "framing.h"
#include "receiver.h"

namespace fs = std::filesystem;
using namespace jalt_files;

namespace {

std::string g_root;  // holds "in" (the receiving directory) and "outside"
const char kOutsideText[] = "outside";

[[noreturn]] void broken(const std::string &what) {
  std::fprintf(stderr, "files_fuzz: invariant broken: %s\n", what.c_str());
  std::abort();
}

int open_descriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) broken("no /proc/self/fd");
  while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the one of the listing itself
}

void plant() {
  std::error_code ec;
  fs::remove_all(g_root + "/in", ec);
  fs::remove_all(g_root + "/outside", ec);
  if (mkdir((g_root + "/in").c_str(), 0755) != 0 || mkdir((g_root + "/outside").c_str(), 0755) != 0 ||
      mkdir((g_root + "/in/dir").c_str(), 0755) != 0)
    broken("cannot make the directories");
  for (const char *f : {"/outside/target", "/in/plain"}) {
    FILE *o = std::fopen((g_root + f).c_str(), "w");
    if (!o) broken("cannot plant a file");
    std::fputs(kOutsideText, o);
    std::fclose(o);
  }
  if (symlink("../outside", (g_root + "/in/link").c_str()) != 0 ||
      symlink("../outside/target", (g_root + "/in/leaf").c_str()) != 0 ||
      mkfifo((g_root + "/in/fifo").c_str(), 0600) != 0)
    broken("cannot plant the links");
}

void check_after(bool links) {
  // Outside: exactly what was planted, unchanged.
  std::set<std::string> top, outside;
  for (const auto &e : fs::directory_iterator(g_root)) top.insert(e.path().filename().string());
  if (top != std::set<std::string>{"in", "outside"}) broken("something appeared beside the receiving directory");
  for (const auto &e : fs::directory_iterator(g_root + "/outside")) outside.insert(e.path().filename().string());
  if (outside != std::set<std::string>{"target"}) broken("something appeared outside");
  char buf[64] = {};
  FILE *f = std::fopen((g_root + "/outside/target").c_str(), "r");
  if (!f) broken("the file outside is gone");
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  if (std::string(buf, n) != kOutsideText) broken("the file outside was changed");
  // Inside: the planted links as they were, no temporary file, no other
  // link, no more bytes than the bound.
  uint64_t bytes = 0;
  const std::string in = g_root + "/in";
  for (auto it = fs::recursive_directory_iterator(in); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(in).string();
    const std::string leaf = it->path().filename().string();
    if (leaf.rfind(kPartPrefix, 0) == 0) broken("temporary file left: " + rel);
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) broken("cannot stat " + rel);
    if (S_ISLNK(st.st_mode)) {
      if (links) continue;  // made on request, and never followed: the outside is checked above
      if (rel != "link" && rel != "leaf") broken("a symbolic link was made: " + rel);
      char t[64] = {};
      ssize_t l = readlink(it->path().c_str(), t, sizeof t - 1);
      if (std::string(t, l > 0 ? static_cast<size_t>(l) : 0) != (rel == "link" ? "../outside" : "../outside/target"))
        broken("a planted link was changed");
    } else if (S_ISFIFO(st.st_mode)) {
      if (rel != "fifo") broken("a FIFO was made: " + rel);
    } else if (S_ISREG(st.st_mode)) {
      if (st.st_nlink != 1) broken("a hard link was made: " + rel);
      if (rel != "plain") bytes += static_cast<uint64_t>(st.st_size);
    } else if (!S_ISDIR(st.st_mode)) {
      broken("something that is not a file was made: " + rel);
    }
  }
  if (bytes > jalt_files_fuzz::kMaxTotal) broken("more bytes written than the bound on all objects");
}

// A decoded message encodes back to the same bytes (the fields a receiver
// ignores aside: the offset of all but a chunk, the reserved bytes).
void check_round_trip(const uint8_t *p, size_t n) {
  Message m;
  if (decode(p, n, &m) != DecodeResult::kOk) return;
  std::vector<uint8_t> again;
  switch (m.h.kind) {
    case Kind::kChunk: again = encode_chunk(m.h, m.data, m.h.length); break;
    case Kind::kDescriptor: again = encode_descriptor(m.h, m.hash, m.objects, m.rounds, m.name); break;
    case Kind::kAttributes: again = encode_attributes(m.h, m.attrs); break;
    case Kind::kEntry: again = encode_entry(m.h, m.entries, m.entry_type, m.attrs, m.name, m.target); break;
    case Kind::kSymbol:
      again = encode_symbol(m.h, m.code_K, m.code_k, m.position, m.wire, m.data, m.symbol_len);
      break;
  }
  std::vector<uint8_t> orig(p, p + n);
  if (m.h.kind != Kind::kChunk && m.h.kind != Kind::kSymbol) std::memset(orig.data() + 24, 0, 8);
  if (m.h.kind == Kind::kDescriptor) orig[kHeaderLen + 38] = orig[kHeaderLen + 39] = 0;
  if (m.h.kind == Kind::kEntry) std::memset(orig.data() + kHeaderLen + 5, 0, 3);
  if (again != orig) broken("a decoded message does not encode back to its bytes");
  if (!m.name.empty()) {
    for (char c : printable(m.name))
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) broken("a control byte in a printed name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *base = std::getenv("JALT_FUZZ_DIR");
  std::string t = std::string(base && *base ? base : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp")) +
                  "/jalt-files-fuzz-XXXXXX";
  std::vector<char> b(t.begin(), t.end());
  b.push_back('\0');
  if (!mkdtemp(b.data())) broken("cannot make the scratch directory");
  g_root = b.data();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < jalt_files_fuzz::kPrefix) return 0;
  plant();
  const int fds = open_descriptors();
  Limits limits;
  limits.max_total = jalt_files_fuzz::kMaxTotal;
  switch ((data[0] >> 1) & 3) {
    case 1: limits.max_size = 1000; break;
    case 2: limits.max_size = 0; break;
    default: break;
  }
  if (data[0] & 8) limits.max_open = 2;
  limits.links = data[0] & 16;
  limits.max_held = jalt_files_fuzz::kMaxHeld;
  if (data[0] & 128) limits.max_version = 1;
  const bool keep_partial = data[0] & 1;
  {
    int dir = open((g_root + "/in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) broken("cannot open the receiving directory");
    if (remove_stale_parts(dir) != 0) broken("a temporary file of another run was there");
    struct rlimit saved {};
    getrlimit(RLIMIT_NOFILE, &saved);
    if (data[0] & 32) {
      struct rlimit low = saved;
      low.rlim_cur = static_cast<rlim_t>(fds + 12);
      setrlimit(RLIMIT_NOFILE, &low);
    }
    {
      // Every line is made, then dropped.
      Receiver rx(dir, limits, [](const std::string &line) {
        if (line.empty()) broken("an empty log line");
      });
      size_t at = jalt_files_fuzz::kPrefix;
      while (at + 2 <= size) {
        size_t len = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (len > size - at) len = size - at;
        // Its own copy, exactly as long, so a read beyond it is caught.
        std::vector<uint8_t> msg(data + at, data + at + len);
        at += len;
        check_round_trip(msg.data(), msg.size());
        rx.take(msg.data(), msg.size());
        const bool whole = rx.set_complete();
        if (whole && rx.complete() < rx.set_size()) broken("a set complete with fewer objects than it holds");
        if ((data[0] & 64) && (whole || rx.final_seen())) break;
      }
      size_t complete = 0;
      for (const auto &r : rx.finish(keep_partial)) complete += r.state == ObjectState::kComplete;
      if (complete != rx.complete()) broken("the report and the count of complete objects disagree");
      if (rx.entries().size() != rx.entries_total()) broken("the entries reported and their count disagree");
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    close(dir);
  }
  if (open_descriptors() != fds) broken("descriptors left open");
  check_after(limits.links);
  return 0;
}
