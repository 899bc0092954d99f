/*
 * Rebuilds a set of files and directory entries from messages that may come in whatever order,
 * repeated or with gaps, and writes them below one directory. take decodes a message and passes it
 * to a handler, which finds or admits the object, writes its bytes to a sparse temporary file and
 * records them in a RangeSet. Once the descriptor and all bytes are there, try_complete checks the
 * SHA-256 and renames the file into place. Counters for open objects, reserved space and held
 * repair bytes are shared by all objects, so each path that ends an object has to settle them. A
 * call that defers an object destroys it, and its caller must then drop the pointer. finish comes
 * last: it settles what is left and builds the reports.
 */
#include "receiver.h"

#include "code.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace jalt_files {

// ------------------------------------------------------------ RangeSet

uint64_t RangeSet::add(uint64_t begin, uint64_t end) {
  // An empty or reversed range adds nothing. Otherwise the return value is the number of bytes
  // that were new, which write_range takes off the space still reserved.
  if (begin >= end) return 0;
  uint64_t before = bytes_;
  // Merge with every range that overlaps or touches [begin, end).
  auto it = ranges_.upper_bound(begin);
  // upper_bound gives the first range that starts after begin, so only the one before it can reach
  // begin from the left. With [0,10) and [20,30) held, adding [10,20) steps back to the first,
  // absorbs both, stores [0,30) and returns 30 - 20 = 10.
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= begin) it = prev;
  }
  while (it != ranges_.end() && it->first <= end) {
    begin = std::min(begin, it->first);
    end = std::max(end, it->second);
    // Each absorbed range is taken off the total here, and the merged one is added once after the
    // loop, so overlaps are not counted twice.
    bytes_ -= it->second - it->first;
    it = ranges_.erase(it);
  }
  ranges_.emplace(begin, end);
  bytes_ += end - begin;
  return bytes_ - before;
}

// One lookup is enough because add joins ranges that touch: an interval that is held in full lies
// inside a single stored range. An empty interval counts as covered.
bool RangeSet::covers(uint64_t begin, uint64_t end) const {
  if (begin >= end) return true;
  auto it = ranges_.upper_bound(begin);
  if (it == ranges_.begin()) return false;
  --it;
  return it->first <= begin && it->second >= end;
}

// Walks the ranges in order with at as the end of what is accounted for so far. With [10,20) held
// and a size of 30 the gaps are [0,10) and [20,30). Nothing at or past size is reported.
std::vector<std::pair<uint64_t, uint64_t>> RangeSet::missing(uint64_t size) const {
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  uint64_t at = 0;
  for (const auto &[b, e] : ranges_) {
    if (b >= size) break;
    if (b > at) gaps.emplace_back(at, b);
    at = std::max(at, e);
  }
  if (at < size) gaps.emplace_back(at, size);
  return gaps;
}

// ------------------------------------------------------------ Receiver

int remove_stale_parts(int dir_fd) {
  // A fresh descriptor is opened because fdopendir takes it over and closedir closes it; dir_fd
  // itself stays open for the caller.
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR *d = fdopendir(fd);
  if (!d) {
    close(fd);
    return 0;
  }
  // Names are collected first and unlinked after the walk, so that the directory is not changed
  // while it is being read.
  std::vector<std::string> stale;
  const size_t prefix = std::strlen(kPartPrefix);
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix, kPartPrefix) != 0) continue;
    char *end = nullptr;
    long pid = std::strtol(name.c_str() + prefix, &end, 10);
    // The name must go on with a positive process id and a dot, as open_temp writes it. Zero or a
    // negative number would make kill address process groups instead of one process.
    if (pid <= 0 || *end != '.') continue;
    // Signal 0 only asks whether the process exists. A refusal for lack of permission also means
    // that it does, so ESRCH alone lets the file be removed.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // its owner may still run
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) stale.push_back(name);
  }
  closedir(d);
  int removed = 0;
  for (const auto &name : stale) removed += unlinkat(dir_fd, name.c_str(), 0) == 0;
  return removed;
}

// What is known of one object. While it is admitted and in progress, state is kReceiving and temp
// is not empty; drop_temp and defer read that pair as the sign that the shared counters still
// include it. An empty temp means there is no file left to remove.
struct Receiver::Object {
  uint32_t id = 0;
  uint64_t size = 0;
  ObjectState state = ObjectState::kReceiving;
  bool have_descriptor = false;
  std::string name;  // as the descriptor gave it (also when refused)
  Digest hash{};
  // The byte ranges written to the temporary file so far. The file has its full size from the
  // start, so its length says nothing about progress.
  RangeSet have;
  // It may be -1 while the object is still receiving, because close_oldest can close it at need.
  // Go through file_of instead of reading it directly.
  int fd = -1;        // the temporary file, while open (at most kOpenFiles are)
  std::string temp;   // its name in the directory while receiving
  uint16_t completed_round = 0;
  int mismatches = 0;
  bool told_beyond = false;  // a chunk beyond the size was reported
  bool want_attrs = false;   // its descriptor said attributes describe it
  bool have_attrs = false;
  Attributes attrs;
  std::string why, partial;
  // Version 2: the code's K and symbol size (from the first symbol), and
  // the groups still short of data, by offset.
  struct Group {
    // Data symbols this group needs: code_K for a full group, fewer for the last one of an object.
    unsigned k = 0;
    unsigned data = 0;  // data symbols written
    std::vector<std::pair<unsigned, std::vector<uint8_t>>> repair;
    // One bit for each position, 256 in all: position 10 is bit 2 of byte 1.
    uint8_t seen[32] = {};  // repair positions held
  };
  unsigned code_K = 0;
  uint32_t symbol_len = 0;
  std::map<uint64_t, Group> groups;
  uint64_t held = 0;  // bytes of its repair symbols
};

namespace {

// Objects (and entries) a hostile stream may make the receiver remember at
// most, and the largest set size it believes. (The fuzzing build lowers it,
// so that a lying set size costs each input less.)
#ifndef JALT_FILES_MAX_TRACKED
#define JALT_FILES_MAX_TRACKED 100000
#endif
constexpr size_t kMaxTracked = JALT_FILES_MAX_TRACKED;
constexpr uint32_t kMaxSetSize = kMaxTracked;

// The name kept for the report: a refused over-long one is cut, so that a
// stream of them cannot fill the memory.
std::string kept_name(const std::string &name, size_t max_len) {
  return name.size() <= max_len ? name : name.substr(0, max_len) + "...";
}
// Temporary files kept open at once (fewer under a low limit of open files
// for the process); the others are opened again when a chunk comes for them.
constexpr size_t kOpenFiles = 64;
// A quarter of the soft limit, but at least 1 and at most kOpenFiles: a limit of 100 gives 25, a
// limit of 1024 gives 64. The rest is left for directories and whatever else the process opens.
size_t open_file_budget() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kOpenFiles;
  return std::clamp<size_t>(static_cast<size_t>(rl.rlim_cur) / 4, 1, kOpenFiles);
}

// EMFILE is the limit of the process and ENFILE that of the system; closing one of our own files
// can help with both.
bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// Splits at every slash and keeps empty parts, so the result has at least one element and back()
// on it is valid. "a/b" gives "a" and "b".
std::vector<std::string> components(const std::string &name) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    out.push_back(name.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

// The directory descriptor is borrowed: the destructor does not close it, and it has to stay open
// as long as the receiver is used.
Receiver::Receiver(int dir_fd, Limits limits, Log log)
    : dir_fd_(dir_fd), limits_(limits), log_(std::move(log)), open_budget_(open_file_budget()) {}

// Removes the temporary files of objects that did not finish. Completed objects have an empty
// temp, so their placed files are not touched.
Receiver::~Receiver() {
  for (auto &[id, o] : objects_) drop_temp(o.get());
}

std::string Receiver::label(const Object *o) const {
  std::string s = "object " + std::to_string(o->id);
  if (!o->name.empty()) s += " " + printable(o->name);
  return s;
}

// Counts the blocks open to unprivileged users. A failed query gives 0, which holds back every
// object that is not empty until a later message asks again.
uint64_t Receiver::free_bytes() const {
  struct statvfs v {};
  if (fstatvfs(dir_fd_, &v) != 0) return 0;
  return static_cast<uint64_t>(v.f_bavail) * static_cast<uint64_t>(v.f_frsize);
}

void Receiver::take(const uint8_t *p, size_t n) {
  Message m;
  const DecodeResult r = decode(p, n, &m);
  if ((r == DecodeResult::kBadVersion && m.h.version > kMaxVersion) ||
      (r == DecodeResult::kOk && m.h.version > limits_.max_version)) {
    // A newer sender: said once, plainly, rather than counted as damage.
    ++refused_version_messages_;
    // Said again only when a still higher version turns up; the counter above goes up for each
    // message.
    if (m.h.version > refused_version_) {
      refused_version_ = m.h.version;
      if (log_)
        log_("messages of framing version " + std::to_string(m.h.version) + " refused: this receiver takes " +
             (limits_.max_version == 1 ? std::string("version 1") :
                                         "versions 1 to " + std::to_string(limits_.max_version)) +
             " (the sender is newer)");
    }
    return;
  }
  // Object ids start at 1, so an id of 0 is counted as malformed even when the message decodes.
  if (r != DecodeResult::kOk || m.h.object_id == 0) {
    ++malformed_;
    return;
  }
  switch (m.h.kind) {
    case Kind::kSymbol: take_symbol(m); break;
    case Kind::kDescriptor: take_descriptor(m); break;
    case Kind::kChunk: take_chunk(m); break;
    case Kind::kAttributes: take_attributes(m); break;
    case Kind::kEntry: take_entry(m); break;
  }
}

// Finds the object of a message or admits a new one. Null means that the caller must stop, either
// because the message was not believed or because the object was deferred. A refused object is
// still returned, so callers have to look at its state before they write.
Receiver::Object *Receiver::object_for(const Header &h, const std::string *name) {
  auto it = objects_.find(h.object_id);
  if (it != objects_.end()) {
    Object *o = it->second.get();
    if (o->size != h.object_size) {
      ++malformed_;  // another size for a known object: not believed
      return nullptr;
    }
    return o;
  }
  // Once a descriptor has given the set size, larger ids are turned away; before that only the
  // count of tracked objects limits them.
  if (objects_.size() >= kMaxTracked || (set_size_ > 0 && h.object_id > set_size_)) {
    ++malformed_;
    return nullptr;
  }
  auto fresh = std::make_unique<Object>();
  Object *o = fresh.get();
  o->id = h.object_id;
  o->size = h.object_size;
  // Set before the checks below so that a refusal can be logged with the name.
  if (name) o->name = *name;
  objects_.emplace(o->id, std::move(fresh));
  uint64_t avail = free_bytes();
  // Breaking a configured size limit refuses the object for good, and it stays in objects_. Lack
  // of space, of a slot or of a temporary file may pass, so those cases defer it. The limits are
  // compared by subtraction, which cannot overflow: with 100 allowed in all and 70 accepted, 30
  // are left and an object of 40 is refused.
  if (o->size > limits_.max_size) {
    refuse(o, std::to_string(o->size) + " bytes, more than the " + std::to_string(limits_.max_size) +
                  " allowed per object");
  } else if (o->size > limits_.max_total - std::min(limits_.max_total, accepted_bytes_)) {
    refuse(o, std::to_string(o->size) + " bytes, more than the " + std::to_string(limits_.max_total) +
                  " allowed in all");
  } else if (o->size > avail - std::min(avail, reserved_)) {
    return defer(o, ObjectState::kRefused, std::to_string(o->size) + " bytes, more than the free space of the directory");
  } else if (open_ >= limits_.max_open) {
    return defer(o, ObjectState::kRefused, "too many objects in progress at once");
  } else {
    std::string why;
    if (!open_temp(o, &why)) return defer(o, ObjectState::kFailed, why);
    // Raised only once the temporary file exists. If open_temp fails, defer sees an empty temp and
    // gives nothing back, so raising these earlier would leave them too high.
    accepted_bytes_ += o->size;
    reserved_ += o->size;
    ++open_;
    deferred_.erase(o->id);
  }
  return o;
}

// Gives an object up for now: it is forgotten entirely, so its next message admits it afresh with
// no data. The object is destroyed here, and callers must not touch it afterwards. It returns null
// so that object_for can pass the result on.
Receiver::Object *Receiver::defer(Object *o, ObjectState state, const std::string &why) {
  const uint32_t id = o->id;
  // Read before drop_temp, which clears temp. The size goes back to the total because a new
  // admission will charge it again.
  const bool admitted = o->state == ObjectState::kReceiving && !o->temp.empty();
  if (admitted) accepted_bytes_ -= o->size;
  drop_temp(o);
  // The name is released only if this object holds it; it may belong to another object that
  // claimed it first.
  auto named = names_.find(o->name);
  if (named != names_.end() && named->second == id) names_.erase(named);
  bool first = deferred_.count(id) == 0;
  if (!first) deferred_[id] = {state, why};
  else if (deferred_.size() < kMaxTracked) deferred_.emplace(id, std::make_pair(state, why));
  // Told once per object, however often the cause holds it back.
  if (first && log_) log_(label(o) + (state == ObjectState::kFailed ? " failed: " : " refused: ") + why +
                          " (taken again from its next message)");
  objects_.erase(id);
  return nullptr;
}

// Runs open, which must return a descriptor or -1 with errno set, and closes our oldest temporary
// file each time the descriptors have run out. It ends because every round takes at least one id
// off open_fds_. On failure errno is still that of the last attempt.
template <class Open>
int Receiver::with_room(Open open) {
  for (;;) {
    int fd = open();
    if (fd >= 0 || !out_of_descriptors(errno) || open_fds_.empty()) return fd;
    close_oldest();
  }
}

// Closes the file that was opened longest ago, whether or not it was used since. open_fds_ may
// hold ids whose object is gone or whose file is closed already; those are dropped and the search
// goes on. Its length is therefore an upper bound on the files open.
void Receiver::close_oldest() {
  while (!open_fds_.empty()) {
    auto it = objects_.find(open_fds_.front());
    open_fds_.pop_front();
    if (it != objects_.end() && it->second->fd >= 0) {
      close(it->second->fd);
      it->second->fd = -1;
      return;
    }
  }
}

// Creates the temporary file and gives it the object's full size. Its name is the prefix, then
// process id, object id and a serial number, as in "1234.7.0", which lets remove_stale_parts tell
// whose it was. O_EXCL keeps it from taking over an existing file, and a taken name leads to the
// next serial.
bool Receiver::open_temp(Object *o, std::string *why) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string t = std::string(kPartPrefix) + std::to_string(getpid()) + "." + std::to_string(o->id) + "." +
                    std::to_string(temp_serial_++);
    while (open_fds_.size() >= open_budget_) close_oldest();
    int fd = with_room([&] { return openat(dir_fd_, t.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      *why = "cannot create a temporary file: " + std::string(std::strerror(errno));
      return false;
    }
    // Sparse until written: the size is exact whatever arrives.
    if (ftruncate(fd, static_cast<off_t>(o->size)) != 0) {
      *why = "cannot size a temporary file: " + std::string(std::strerror(errno));
      // The file is not recorded in the object yet, so drop_temp would not find it and it has to
      // be removed here.
      close(fd);
      unlinkat(dir_fd_, t.c_str(), 0);
      return false;
    }
    o->temp = t;
    o->fd = fd;
    open_fds_.push_back(o->id);
    return true;
  }
  *why = "cannot create a temporary file: every name taken";
  return false;
}

// Returns the temporary file's descriptor, opening the file again by name if it was closed to make
// room. There is no O_CREAT: a file that has vanished must show as an error, not come back empty.
// On failure errno tells why.
int Receiver::file_of(Object *o) {
  if (o->fd >= 0) return o->fd;
  while (open_fds_.size() >= open_budget_) close_oldest();
  o->fd = with_room([&] { return openat(dir_fd_, o->temp.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC); });
  if (o->fd >= 0) open_fds_.push_back(o->id);
  return o->fd;
}

// Ends the temporary file and settles the counters. It must run before the state changes, because
// only a receiving object still counts in open_ and reserved_. A second call finds temp empty and
// does nothing more.
void Receiver::drop_temp(Object *o) {
  // Repair symbols held for it are of no use any more.
  held_ -= o->held;
  o->held = 0;
  o->groups.clear();
  if (o->fd >= 0) {
    close(o->fd);
    o->fd = -1;
  }
  if (!o->temp.empty()) {
    // Still in progress: its bytes are no longer due.
    if (o->state == ObjectState::kReceiving) {
      --open_;
      // Arrived bytes left the reservation as they were written: for 100 bytes with 30 held, 70
      // are given back.
      reserved_ -= o->size - o->have.bytes();
    }
    unlinkat(dir_fd_, o->temp.c_str(), 0);
    o->temp.clear();
  }
}

// Final, unlike defer: the object stays in objects_ in this state, so its later messages count as
// duplicates and are not tried again.
void Receiver::refuse(Object *o, const std::string &why) {
  drop_temp(o);
  o->state = ObjectState::kRefused;
  o->why = why;
  if (log_) log_(label(o) + " refused: " + why);
}

void Receiver::fail(Object *o, const std::string &why) {
  drop_temp(o);
  o->state = ObjectState::kFailed;
  o->why = why;
  if (log_) log_(label(o) + " failed: " + why);
}

// Opens the directory that is to hold name and puts the last component in leaf. The walk goes one
// component at a time with O_NOFOLLOW, so no part of the path may be a symbolic link: for "a/b/c"
// it opens a, then b below it, and leaf is "c". The caller closes the result. -1 comes with a
// reason in why; -2, possible only without create, means that a directory does not exist yet.
int Receiver::open_parent(const std::string &name, bool create, std::string *leaf, std::string *why) {
  std::vector<std::string> parts = components(name);
  *leaf = parts.back();
  // A duplicate of the base directory, so that the loop can close each level alike without closing
  // dir_fd_.
  int cur = with_room([&] { return fcntl(dir_fd_, F_DUPFD_CLOEXEC, 0); });
  if (cur < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  std::string so_far;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    so_far += (i ? "/" : "") + parts[i];
    // EEXIST is no error here; the openat below finds out whether what exists is a directory.
    if (create && mkdirat(cur, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      *why = "cannot create directory " + printable(so_far) + ": " + std::strerror(errno);
      close(cur);
      return -1;
    }
    int next = with_room([&] { return openat(cur, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    // Saved at once, since fstatat and close may overwrite errno. The link test is separate
    // because the error of openat alone does not tell a link from another non-directory.
    int err = errno;
    if (next < 0) {
      struct stat st {};
      bool is_link = fstatat(cur, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      close(cur);
      if (err == ENOENT && !create) return -2;  // nothing there yet: nothing in the way
      if (is_link) *why = printable(so_far) + " is a symbolic link";
      else if (err == ENOTDIR) *why = printable(so_far) + " is not a directory";
      else *why = printable(so_far) + ": " + std::strerror(err);
      return -1;
    }
    close(cur);
    cur = next;
  }
  return cur;
}

// Moves the temporary file to its final name, replacing an existing regular file in one step.
// open_parent may close o->fd to make room, which does no harm because the rename goes by name. On
// failure temp is kept, and the caller has to drop it.
bool Receiver::place(Object *o, const std::string &name, std::string *why) {
  std::string leaf;
  int parent = open_parent(name, true, &leaf, why);
  if (parent < 0) return false;
  struct stat st {};
  bool ok = true;
  if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    *why = printable(name) + " exists and is not a regular file";
    ok = false;
  } else if (renameat(dir_fd_, o->temp.c_str(), parent, leaf.c_str()) != 0) {
    *why = "cannot rename into place: " + std::string(std::strerror(errno));
    ok = false;
  }
  close(parent);
  if (ok) {
    // Cleared so that drop_temp does not act on a name that is no longer ours. It also means that
    // drop_temp will not lower open_, which try_complete does itself.
    o->temp.clear();
    if (o->fd >= 0) close(o->fd);
    o->fd = -1;
  }
  return ok;
}

void Receiver::take_descriptor(const Message &m) {
  if (m.h.flags & kFlagFinal) final_seen_ = true;
  if (m.objects > kMaxSetSize || m.h.object_id > m.objects) {
    ++malformed_;
    return;
  }
  // The first descriptor fixes the set size; later ones do not change it.
  if (set_size_ == 0) set_size_ = m.objects;
  // Asked before object_for, which would add the object and make every one look known.
  const bool known = objects_.count(m.h.object_id) > 0;
  const std::string name = kept_name(m.name, limits_.max_name);
  Object *o = object_for(m.h, &name);
  if (!o) return;
  // An object first met through a chunk or symbol has no name yet, so its first descriptor passes
  // this test and is taken in below.
  if (known && (o->have_descriptor || !o->name.empty())) {
    // A repeat; another name or hash for the same object is not believed.
    if (o->name != name || (o->have_descriptor && o->hash != m.hash)) ++malformed_;
    return;
  }
  o->name = name;
  if (o->state != ObjectState::kReceiving) return;  // refused for its size already
  std::string problem = name_problem(m.name, limits_.max_name);
  if (!problem.empty()) return refuse(o, problem);
  auto dup_name = names_.find(m.name);
  if (dup_name != names_.end()) return refuse(o, "name already taken by object " + std::to_string(dup_name->second));
  // Refuse at once what would be refused at the end: a path through a
  // symbolic link or a file, or a leaf that is not a regular file.
  std::string leaf, why;
  // Called without create, so a descriptor alone makes no directories. -2 is no refusal: the
  // missing directories are made when the file is placed.
  int parent = open_parent(m.name, false, &leaf, &why);
  if (parent == -1) return refuse(o, why);
  if (parent >= 0) {
    struct stat st {};
    bool in_way = fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode);
    close(parent);
    if (in_way) return refuse(o, printable(m.name) + " exists and is not a regular file");
  }
  // Set only after all checks have passed, since try_complete takes it as leave to place the file
  // under this name.
  o->have_descriptor = true;
  o->hash = m.hash;
  o->want_attrs = m.h.flags & kFlagAttributes;
  if (m.h.flags & kFlagEntries) expect_entries_ = true;
  names_.emplace(m.name, o->id);
  // The data may have come before the descriptor, and an empty object needs no data at all, so
  // this can be the last piece.
  try_complete(o, m.h.round);
}

void Receiver::take_chunk(const Message &m) {
  Object *o = object_for(m.h, nullptr);
  if (!o) return;
  if (o->state != ObjectState::kReceiving) {
    ++duplicates_;
    return;
  }
  const uint64_t end = m.h.offset + m.h.length;
  if (end > o->size) {
    ++malformed_;
    if (!o->told_beyond && log_) log_(label(o) + ": chunk at " + std::to_string(m.h.offset) + "+" +
                                      std::to_string(m.h.length) + " beyond the object's size ignored");
    o->told_beyond = true;
    return;
  }
  // A chunk that overlaps only in part is written whole; RangeSet counts just the bytes that are
  // new.
  if (m.h.length == 0 || o->have.covers(m.h.offset, end)) {
    ++duplicates_;
    return;
  }
  // False means that the object was deferred and no longer exists, so it must not be used after
  // this.
  if (!write_range(o, m.h.offset, m.data, m.h.length)) return;
  try_complete(o, m.h.round);
}

// Writes the bytes and then records them. Returns false after deferring the object, which destroys
// it.
bool Receiver::write_range(Object *o, uint64_t off, const uint8_t *data, size_t len) {
  const int fd = file_of(o);
  if (fd < 0) {
    defer(o, ObjectState::kFailed, "cannot open the temporary file: " + std::string(std::strerror(errno)));
    return false;
  }
  size_t done = 0;
  while (done < len) {
    ssize_t r = pwrite(fd, data + done, len - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as a failure, or the loop would never end.
    if (r <= 0) {
      defer(o, ObjectState::kFailed, "cannot write: " + std::string(r < 0 ? std::strerror(errno) : "no progress"));
      return false;
    }
    done += static_cast<size_t>(r);
  }
  // Recorded only when everything is written, so that covers does not vouch for bytes that are not
  // there. With [0,10) held, writing [5,15) lowers the reservation by 5.
  reserved_ -= o->have.add(off, off + len);
  return true;
}

// Takes one symbol of a group: data symbols go straight to their place in the file, repair symbols
// wait in memory until the group has k symbols in all. The first symbol fixes the object's
// geometry, and later ones have to agree with it.
void Receiver::take_symbol(const Message &m) {
  Object *o = object_for(m.h, nullptr);
  if (!o) return;
  if (first_wire_ == 0) first_wire_ = m.wire;
  last_wire_ = std::max(last_wire_, m.wire);
  if (o->state != ObjectState::kReceiving) {
    ++duplicates_;
    return;
  }
  // Kept in 64 bits so that the offsets worked out from it below are computed in 64 bits too.
  const uint64_t S = m.symbol_len;
  if (o->code_K == 0) {
    o->code_K = m.code_K;
    o->symbol_len = m.symbol_len;
  } else if (o->code_K != m.code_K || o->symbol_len != m.symbol_len) {
    ++malformed_;  // another geometry for a known object: not believed
    return;
  }
  // Bytes of object data in a full group. With S = 1000 and K = 16 groups start at multiples of
  // 16000. An object of 20500 bytes has 4500 left at 16000, so its last group must say (4500 +
  // 999) / 1000 = 5 data symbols.
  const uint64_t span = S * o->code_K;
  // The group must start inside the object, where a group starts, with
  // the data symbols the rest of the object needs.
  if (m.h.offset >= o->size || m.h.offset % span != 0 ||
      m.code_k != std::min<uint64_t>(o->code_K, (o->size - m.h.offset + S - 1) / S)) {
    ++malformed_;
    return;
  }
  const unsigned k = m.code_k, pos = m.position;
  const uint64_t off = m.h.offset;
  if (o->have.covers(off, std::min(o->size, off + k * S))) {
    ++duplicates_;
    return;
  }
  if (pos < k) {
    // The last symbol of the object may run past its end; only the part inside is written.
    const uint64_t at = off + pos * S, end = std::min(o->size, at + S);
    if (o->have.covers(at, end)) {
      ++duplicates_;
      return;
    }
    if (!write_range(o, at, m.data, static_cast<size_t>(end - at))) return;
    // Looked up after the write: a failed write destroys the object, and its groups with it.
    Object::Group &g = o->groups[off];
    g.k = k;
    ++g.data;
  } else {
    Object::Group &g = o->groups[off];
    g.k = k;
    // A repair symbol is of no use if its position is held already or if the group has k symbols
    // counted.
    if (g.seen[pos / 8] >> (pos % 8) & 1 || g.data + g.repair.size() >= k) {
      ++duplicates_;
      return;
    }
    // The limit is on repair bytes over all objects together. A symbol beyond it is dropped and
    // counted with the duplicates; data symbols are not affected.
    if (held_ + S > limits_.max_held) {
      ++duplicates_;
      if (!told_held_ && log_) log_("more repair symbols than the memory allowed for them: some dropped");
      told_held_ = true;
      return;
    }
    g.seen[pos / 8] = static_cast<uint8_t>(g.seen[pos / 8] | 1 << (pos % 8));
    g.repair.emplace_back(pos, std::vector<uint8_t>(m.data, m.data + S));
    held_ += S;
    o->held += S;
  }
  if (!try_rebuild(o, off)) return;
  try_complete(o, m.h.round);
}

// Rebuilds the missing data symbols of the group at off once enough are held. True means only that
// the object still exists, whether or not something was rebuilt; false means that it was deferred
// and is gone.
bool Receiver::try_rebuild(Object *o, uint64_t off) {
  auto it = o->groups.find(off);
  if (it == o->groups.end()) return true;
  Object::Group &g = it->second;
  const uint64_t S = o->symbol_len;
  const unsigned k = g.k;
  // Returns the group's repair bytes to both counters and erases the group. After it runs, g and
  // it no longer refer to anything.
  auto release = [&] {
    for (const auto &r : g.repair) {
      held_ -= r.second.size();
      o->held -= r.second.size();
    }
    o->groups.erase(it);
  };
  if (o->have.covers(off, std::min(o->size, off + k * S))) {
    release();
    return true;
  }
  // A quick test on the counters, which saves the recount below for most arrivals in a large
  // group.
  if (g.data + g.repair.size() < k) return true;
  // The data symbols it has, read back, and repair for the rest.
  std::vector<unsigned> have;
  std::vector<std::vector<uint8_t>> data;
  for (unsigned j = 0; j < k; ++j) {
    const uint64_t at = off + j * S, end = std::min(o->size, at + S);
    // The ranges decide which symbols are usable; one that is held only in part counts as lost.
    if (!o->have.covers(at, end)) continue;
    have.push_back(j);
    // Full length and zeroed, because decoding works on S bytes each. A last symbol with 500 of
    // 1000 bytes inside the object keeps zeros in its second half.
    data.emplace_back(S, 0);
  }
  if (have.size() + g.repair.size() < k) {
    g.data = static_cast<unsigned>(have.size());  // counted short of what is there: wait for more
    return true;
  }
  const int fd = file_of(o);
  if (fd < 0) {
    // This clears the groups and destroys the object, so the function must leave without release.
    defer(o, ObjectState::kFailed, "cannot open the temporary file: " + std::string(std::strerror(errno)));
    return false;
  }
  for (size_t i = 0; i < have.size(); ++i) {
    const uint64_t at = off + have[i] * S, len = std::min(o->size, at + S) - at;
    size_t got = 0;
    while (got < len) {
      ssize_t r = pread(fd, data[i].data() + got, static_cast<size_t>(len - got), static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        defer(o, ObjectState::kFailed, "cannot read back: " + std::string(r < 0 ? std::strerror(errno) : "short file"));
        return false;
      }
      got += static_cast<size_t>(r);
    }
  }
  std::vector<const uint8_t *> in;
  for (const auto &d : data) in.push_back(d.data());
  // Fills up to exactly k symbols. have and in stay in step: each entry of have is the position of
  // the symbol at the same index of in. The check above ensures that there are enough repair
  // symbols.
  for (size_t r = 0; have.size() < k; ++r) {
    have.push_back(g.repair[r].first);
    in.push_back(g.repair[r].second.data());
  }
  // data holds only data symbols, so this is the number to rebuild: with k = 5 and 3 of them held,
  // two repair symbols join in and two are rebuilt.
  const size_t lost = k - data.size();
  std::vector<std::vector<uint8_t>> rebuilt(lost, std::vector<uint8_t>(S));
  std::vector<uint8_t *> out;
  for (auto &r : rebuilt) out.push_back(r.data());
  std::vector<unsigned> missing;
  // If decoding fails the collected repair symbols are dropped, and later symbols start the group
  // again. Data already written stays in the file.
  if (!GroupCode::of(o->code_K).decode(k, have.data(), in.data(), out.data(), S, &missing)) {
    release();
    return true;
  }
  // missing names the data symbol in each output buffer. Bytes past the object's end are cut off
  // again before writing.
  for (size_t t = 0; t < missing.size(); ++t) {
    const uint64_t at = off + missing[t] * S, end = std::min(o->size, at + S);
    if (!write_range(o, at, rebuilt[t].data(), static_cast<size_t>(end - at))) return false;
  }
  ++groups_rebuilt_;
  release();
  return true;
}

void Receiver::take_attributes(const Message &m) {
  Object *o = object_for(m.h, nullptr);
  if (!o) return;
  // The first attributes are kept; later ones are counted as duplicates without being compared.
  if (o->state != ObjectState::kReceiving || o->have_attrs) {
    ++duplicates_;
    return;
  }
  // A timespec needs nanoseconds below one second, so other values are turned away before futimens
  // sees them.
  if (m.attrs.nsec >= 1000000000) {
    ++malformed_;
    return;
  }
  o->have_attrs = true;
  o->attrs = m.attrs;
  // The attributes may be the last piece the object was waiting for.
  try_complete(o, m.h.round);
}

// A directory or link of the set. An entry is carried out when its message comes, so by the time
// it is stored its state is kComplete or kRefused.
struct Receiver::Entry {
  EntryType type = EntryType::kDirectory;
  ObjectState state = ObjectState::kReceiving;
  std::string name, target, why;
  Attributes attrs;
};

bool Receiver::entries_complete() const {
  // With no entry seen yet, the answer depends on whether a descriptor announced that there are
  // some.
  if (entries_total_ == 0) return !expect_entries_;
  if (entries_.size() < entries_total_) return false;
  for (const auto &[id, e] : entries_)
    if (e->state != ObjectState::kComplete) return false;
  return true;
}

// Makes a directory or link on its first message and remembers the outcome, also when refused, so
// a repeat does not try again. For entries the header's object_size carries a count, which is why
// it is held against kMaxSetSize.
void Receiver::take_entry(const Message &m) {
  if (m.h.flags & kFlagFinal) final_seen_ = true;
  if (m.entries == 0 || m.entries > kMaxTracked || m.h.object_id > m.entries ||
      (entries_total_ > 0 && m.h.object_id > entries_total_) || m.h.object_size > kMaxSetSize) {
    ++malformed_;
    return;
  }
  if (entries_total_ == 0) {
    entries_total_ = m.entries;
    entry_files_ = m.h.object_size;
  }
  auto known = entries_.find(m.h.object_id);
  if (known != entries_.end()) {
    const Entry &e = *known->second;
    // The stored name may have been cut, so the new one is cut the same way before comparing.
    if (e.name != kept_name(m.name, limits_.max_name) || e.type != m.entry_type) ++malformed_;
    else ++duplicates_;
    return;
  }
  auto e = std::make_unique<Entry>();
  e->type = m.entry_type;
  e->name = kept_name(m.name, limits_.max_name);
  e->target = kept_name(m.target, kMaxTargetLen);
  e->attrs = m.attrs;
  std::string why;
  if (make_entry(m, &why)) {
    e->state = ObjectState::kComplete;
    entry_names_.emplace(m.name, m.h.object_id);
  } else {
    e->state = ObjectState::kRefused;
    e->why = why;
    if (log_) log_("entry " + std::to_string(m.h.object_id) + " " + printable(e->name) + " refused: " + why);
  }
  entries_.emplace(m.h.object_id, std::move(e));
}

// Checks all it can from the message before it touches the directory. On refusal the reason goes
// to why and false is returned.
bool Receiver::make_entry(const Message &m, std::string *why) {
  std::string problem = name_problem(m.name, limits_.max_name);
  if (!problem.empty()) return *why = problem, false;
  if (entry_names_.count(m.name)) return *why = "name already taken by another entry", false;
  if (m.attrs.nsec >= 1000000000) return *why = "a modification time out of range", false;
  const bool link = m.entry_type == EntryType::kSymlink;
  if (link && !limits_.links) return *why = "a symbolic link (taken only when asked for)", false;
  // symlinkat takes a C string, so a NUL inside the target would silently shorten it.
  if (link && (m.target.empty() || m.target.size() > kMaxTargetLen || m.target.find('\0') != std::string::npos))
    return *why = "a link target that cannot be made", false;
  std::string leaf;
  int parent = open_parent(m.name, true, &leaf, why);
  if (parent < 0) return false;
  struct stat st {};
  const bool exists = fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  bool ok = true;
  // An existing directory is accepted as it is. Mode and time are left to finish, because placing
  // files inside would change the time again.
  if (!link) {
    if (exists && !S_ISDIR(st.st_mode)) {
      *why = printable(m.name) + " exists and is not a directory";
      ok = false;
    } else if (!exists && mkdirat(parent, leaf.c_str(), 0755) != 0) {
      *why = "cannot create directory " + printable(m.name) + ": " + std::strerror(errno);
      ok = false;
    }
  } else if (exists && !S_ISLNK(st.st_mode)) {
    *why = printable(m.name) + " exists and is not a symbolic link";
    ok = false;
  } else {
    // A new link under a temporary name, renamed over the old one (if any).
    const std::string t = std::string(kPartPrefix) + std::to_string(getpid()) + ".link." + std::to_string(temp_serial_++);
    // Made aside and then renamed, so that an old link is replaced in one step and survives if
    // this fails. open_parent will not follow the new link, so later files cannot be placed
    // through it.
    if (symlinkat(m.target.c_str(), dir_fd_, t.c_str()) != 0) {
      *why = "cannot make the link: " + std::string(std::strerror(errno));
      ok = false;
    } else if (renameat(dir_fd_, t.c_str(), parent, leaf.c_str()) != 0) {
      *why = "cannot rename the link into place: " + std::string(std::strerror(errno));
      unlinkat(dir_fd_, t.c_str(), 0);
      ok = false;
    } else {
      // The access time is left alone. Setting the modification time may fail without making the
      // entry fail.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {m.attrs.sec, static_cast<long>(m.attrs.nsec)}};
      utimensat(parent, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
  close(parent);
  return ok;
}

// Reports every id from 1 to the announced total, stepping through entries_ alongside. An id that
// never came gets a report with only its id set.
std::vector<EntryReport> Receiver::entries() const {
  std::vector<EntryReport> out;
  auto it = entries_.begin();
  for (uint32_t id = 1; id <= entries_total_; ++id) {
    EntryReport r;
    r.id = id;
    if (it != entries_.end() && it->first == id) {
      r.type = it->second->type;
      r.state = it->second->state;
      r.name = it->second->name;
      r.target = it->second->target;
      r.why = it->second->why;
      ++it;
    }
    out.push_back(r);
  }
  return out;
}

// Called after each piece that could be the last one; returns quietly until descriptor, data and,
// if announced, attributes are there. It may defer and so destroy the object, which callers must
// not use afterwards.
void Receiver::try_complete(Object *o, uint16_t round, bool without_attributes) {
  if (!o->have_descriptor || o->have.bytes() < o->size) return;
  if (o->want_attrs && !o->have_attrs && !without_attributes) return;
  Digest got{};
  std::string why;
  const int fd = file_of(o);
  if (fd < 0) {
    defer(o, ObjectState::kFailed, "cannot open the temporary file: " + std::string(std::strerror(errno)));
    return;
  }
  // Flushed first, so that a delayed write error shows before the object is called complete.
  // EINVAL is let pass, as it means that the file does not support syncing.
  if (fdatasync(fd) != 0 && errno != EINVAL) return fail(o, "cannot write: " + std::string(std::strerror(errno)));
  if (!sha256_of_fd(fd, o->size, &got, &why)) return fail(o, "cannot read back: " + why);
  if (got != o->hash) {
    // What arrived is not the object described: discard it and let the
    // next round fill it again.
    ++o->mismatches;
    // All its bytes are due again. This has to come before clear, which sets the count to zero.
    reserved_ += o->have.bytes();
    o->have.clear();
    held_ -= o->held;
    o->held = 0;
    o->groups.clear();
    // Cutting to zero drops the old content, and growing again leaves a sparse file of the right
    // size.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(o->size)) != 0)
      return fail(o, "cannot clear: " + std::string(std::strerror(errno)));
    if (log_) log_(label(o) + ": SHA-256 mismatch (got " + hex(got) + "), discarded");
    return;
  }
  // The permission bits the sender had (never set-id or sticky), and its
  // modification time; without attributes, 644 and now.
  fchmod(fd, o->have_attrs ? static_cast<mode_t>(o->attrs.mode & 0777) : 0644);
  if (o->have_attrs) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {o->attrs.sec, static_cast<long>(o->attrs.nsec)}};
    futimens(fd, times);
  }
  // Mode and time are set before this, so the file appears under its final name with both in
  // place.
  if (!place(o, o->name, &why)) return fail(o, why);
  // Done here because place has cleared temp. reserved_ needs no change: every byte has arrived
  // and has been taken off already.
  --open_;
  held_ -= o->held;
  o->held = 0;
  o->groups.clear();
  o->state = ObjectState::kComplete;
  o->completed_round = round;
  ++complete_;
  if (log_) log_(label(o) + ": complete, SHA-256 verified");
}

// Looks at ids 1 to set_size_. While no descriptor has given a size the loop does not run and the
// answer is true, so that case has to be told apart by the caller.
bool Receiver::all_ids_complete() const {
  for (uint32_t id = 1; id <= set_size_; ++id) {
    auto it = objects_.find(id);
    if (it == objects_.end() || it->second->state != ObjectState::kComplete) return false;
  }
  return true;
}

// Call it last: objects still receiving lose their temporary file but keep that state in the
// report. It completes objects that lack only attributes, then sets directory modes and times,
// then builds the reports and, if asked, keeps partial data.
std::vector<ObjectReport> Receiver::finish(bool keep_partial) {
  std::vector<ObjectReport> out;
  // (By id: completing may give an object up, which removes it.)
  std::vector<uint32_t> waiting;
  for (const auto &[id, o] : objects_)
    if (o->state == ObjectState::kReceiving && o->want_attrs && !o->have_attrs && o->have_descriptor &&
        o->have.bytes() == o->size)
      waiting.push_back(id);
  for (uint32_t id : waiting) {
    Object *o = objects_.at(id).get();
    if (log_) log_(label(o) + ": its attributes never came: placed with mode 644");
    try_complete(o, o->completed_round, true);
  }
  // Directories last, deepest first, so that placing what is inside does
  // not change their times again.
  std::vector<const Entry *> dirs;
  for (const auto &[id, e] : entries_)
    if (e->type == EntryType::kDirectory && e->state == ObjectState::kComplete) dirs.push_back(e.get());
  // More slashes means deeper: "a/b" comes before "a". Directories of equal depth keep their id
  // order.
  std::stable_sort(dirs.begin(), dirs.end(), [](const Entry *a, const Entry *b) {
    return std::count(a->name.begin(), a->name.end(), '/') > std::count(b->name.begin(), b->name.end(), '/');
  });
  // A directory that cannot be opened any more is skipped and keeps the mode and time it has. A
  // sender's mode of 0555 is set as 0755, since the owner's bits are added.
  for (const Entry *e : dirs) {
    std::string leaf, why;
    int parent = open_parent(e->name, false, &leaf, &why);
    if (parent < 0) continue;
    int d = with_room([&] { return openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    close(parent);
    if (d < 0) continue;
    // The owner keeps the right to enter and write, so that a later run can
    // write into it again.
    fchmod(d, static_cast<mode_t>((e->attrs.mode & 0777) | 0700));
    const struct timespec times[2] = {{0, UTIME_OMIT}, {e->attrs.sec, static_cast<long>(e->attrs.nsec)}};
    futimens(d, times);
    close(d);
  }
  auto report_of = [](const Object &o) {
    ObjectReport r;
    r.id = o.id;
    r.state = o.state;
    r.have_descriptor = o.have_descriptor;
    r.name = o.name;
    r.size = o.size;
    r.hash = o.hash;
    r.completed_round = o.completed_round;
    r.hash_mismatches = o.mismatches;
    r.why = o.why;
    if (o.state == ObjectState::kReceiving) r.missing = o.have.missing(o.size);
    return r;
  };
  // In id order: the objects seen, those held back and not taken again, and
  // the ids of the set never seen, merged (a lying set size makes the last
  // many, so nothing is sorted).
  out.reserve(std::max<size_t>(set_size_, objects_.size()) + deferred_.size());
  auto obj = objects_.begin();
  // An object that was deferred and later refused for good can be in both maps; the loop passes
  // over its deferred record so that it is reported once.
  auto held = deferred_.begin();
  uint64_t unseen = 1;
  // One more than the largest 32-bit id, so an exhausted source loses every comparison with a real
  // id.
  constexpr uint64_t kNone = uint64_t{1} << 32;
  for (;;) {
    while (held != deferred_.end() && objects_.count(held->first) != 0) ++held;
    const uint64_t a = obj != objects_.end() ? obj->first : kNone;
    const uint64_t b = held != deferred_.end() ? held->first : kNone;
    while (unseen <= set_size_ && (unseen == a || unseen == b)) ++unseen;
    const uint64_t c = unseen <= set_size_ ? unseen : kNone;
    // The smallest of the three heads goes next. For a set of 5 with objects 1 and 3 and a
    // deferred 4, the order is 1, 2 as unseen, 3, 4, and 5 as unseen.
    const uint64_t next = std::min({a, b, c});
    if (next == kNone) break;
    if (next == c) {
      ObjectReport r;
      r.id = static_cast<uint32_t>(c);
      out.push_back(std::move(r));
      ++unseen;
      continue;
    }
    if (next == b) {
      ObjectReport r;
      r.id = held->first;
      r.state = held->second.first;
      r.why = held->second.second;
      out.push_back(std::move(r));
      ++held;
      continue;
    }
    Object *o = obj->second.get();
    ++obj;
    ObjectReport r = report_of(*o);
    if (o->state == ObjectState::kReceiving) {
      std::string why;
      std::string kept = o->name + ".partial";
      // The tests come before the steps that change something. A name that belongs to another
      // object of the set is not used, so partial data cannot replace that object's file. Gaps in
      // the kept file read as zeros and are listed in missing.
      if (keep_partial && o->have_descriptor && o->have.bytes() > 0 && name_problem(kept, limits_.max_name).empty() &&
          names_.count(kept) == 0 && file_of(o) >= 0 && fchmod(o->fd, 0644) == 0 && place(o, kept, &why)) {
        r.partial = kept;
      } else if (keep_partial && o->have_descriptor && o->have.bytes() > 0 && !why.empty() && log_) {
        log_(label(o) + ": partial data not kept: " + why);
      }
      // After a successful place temp is empty and the kept file stays; otherwise this deletes the
      // temporary file.
      drop_temp(o);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace jalt_files
