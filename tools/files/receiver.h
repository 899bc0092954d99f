// The receiving side of file distribution: objects written chunk by chunk
// into temporary files inside one directory, verified and renamed into
// place when whole.
//
// Every name from the network is data. The receiver writes only inside its
// directory: it creates its temporary files there with O_EXCL|O_NOFOLLOW,
// walks into subdirectories one component at a time with O_NOFOLLOW (so no
// symbolic link is followed), replaces only regular files, and refuses a
// name that breaks the rules of name_problem(), an object larger than
// allowed, or one that does not fit in the free space.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framing.h"

namespace jalt_files {

// The byte ranges of an object that have arrived: disjoint half-open
// intervals, adjacent ones merged.
class RangeSet {
 public:
  // Adds [begin, end); returns the bytes that were not there yet.
  uint64_t add(uint64_t begin, uint64_t end);
  bool covers(uint64_t begin, uint64_t end) const;
  uint64_t bytes() const { return bytes_; }
  // The gaps within [0, size), as half-open intervals.
  std::vector<std::pair<uint64_t, uint64_t>> missing(uint64_t size) const;
  void clear() {
    ranges_.clear();
    bytes_ = 0;
  }

 private:
  std::map<uint64_t, uint64_t> ranges_;  // begin -> end
  uint64_t bytes_ = 0;
};

struct Limits {
  uint64_t max_size = UINT64_MAX;   // per object
  uint64_t max_total = UINT64_MAX;  // all objects of the run together
  size_t max_name = kMaxNameLen;
  size_t max_open = 10000;          // objects in progress at once
  bool links = false;               // make the symbolic links of entries (else refuse them)
  uint8_t max_version = kMaxVersion;  // the newest framing taken (1: the carousel alone)
  uint64_t max_held = 1ull << 30;   // bytes of repair symbols held while their groups are short
};

enum class ObjectState {
  kReceiving,  // chunks coming in (or the descriptor still missing)
  kComplete,   // verified and renamed into place
  kRefused,    // its name, size or a descriptor broke a rule: ignored
  kFailed,     // could not be written or placed
};

struct ObjectReport {
  uint32_t id = 0;
  ObjectState state = ObjectState::kReceiving;
  bool have_descriptor = false;
  std::string name;  // empty without a descriptor
  uint64_t size = 0;
  Digest hash{};
  uint16_t completed_round = 0;  // round of the message that completed it
  int hash_mismatches = 0;       // times the whole object arrived with another SHA-256
  std::string why;               // refused or failed: the reason
  std::vector<std::pair<uint64_t, uint64_t>> missing;  // receiving: the gaps [begin, end)
  std::string partial;           // --keep-partial: the name the partial data was kept under
};

// A directory or symbolic link of the set.
struct EntryReport {
  uint32_t id = 0;
  EntryType type = EntryType::kDirectory;
  ObjectState state = ObjectState::kReceiving;  // kReceiving: never arrived
  std::string name, target, why;
};

// Removes the temporary files that a receiver killed before it could clean
// up left in the directory: regular files named kPartPrefix + PID + ... of a
// process that no longer runs. Returns how many were removed.
int remove_stale_parts(int dir_fd);

class Receiver {
 public:
  using Log = std::function<void(const std::string &)>;
  // dir_fd: the directory to write in (kept open by the caller). log gets
  // one line per event worth telling (a refusal, a mismatch, a completion).
  Receiver(int dir_fd, Limits limits, Log log);
  ~Receiver();
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;

  // Takes one message as the transport delivered it.
  void take(const uint8_t *p, size_t n);

  size_t complete() const { return complete_; }
  // The number of objects in the set as descriptors state it (0: unknown).
  uint32_t set_size() const { return set_size_; }
  // Every object of the set is complete.
  bool set_complete() const {
    return (set_size_ > 0 || (entries_total_ > 0 && entry_files_ == 0)) && complete_ >= set_size_ &&
           all_ids_complete() && entries_complete();
  }
  bool final_seen() const { return final_seen_; }
  uint64_t malformed() const { return malformed_; }
  uint64_t duplicates() const { return duplicates_; }
  // Messages dropped for a framing version newer than the receiver takes,
  // and the newest such version (0: none).
  uint64_t refused_version_messages() const { return refused_version_messages_; }
  uint8_t refused_version() const { return refused_version_; }
  // Version 2: the sender's wire bytes as the first and the latest symbol
  // taken stated them (0: no symbol yet).
  uint64_t first_wire() const { return first_wire_; }
  uint64_t last_wire() const { return last_wire_; }
  // Groups rebuilt from repair symbols.
  uint64_t groups_rebuilt() const { return groups_rebuilt_; }

  // Ends the run: what is not complete is removed, or with keep_partial
  // renamed to its name plus ".partial" when it has a name that may be
  // written. Reports every object seen, and the ids 1..set_size() never
  // seen as receiving with no descriptor, in id order. An object whole and
  // verified whose attributes never came is placed with mode 644. The
  // directories of entries get their modes and times last, deepest first.
  std::vector<ObjectReport> finish(bool keep_partial);
  // The entries of the set as they stand (after finish: as they ended), in
  // id order, with the ids never seen as kReceiving.
  std::vector<EntryReport> entries() const;
  // The number of entries in the set (0: none, or not known yet).
  uint32_t entries_total() const { return entries_total_; }

 private:
  struct Object;
  // The object of a message, made on its first message (name: from a
  // descriptor) and then checked against the limits; null for a message
  // that contradicts what is known.
  Object *object_for(const Header &h, const std::string *name);
  void take_descriptor(const Message &m);
  void take_chunk(const Message &m);
  void take_symbol(const Message &m);
  // Writes len bytes at off of the object's temporary file and adds them to
  // what it has; false when the object was given up.
  bool write_range(Object *o, uint64_t off, const uint8_t *data, size_t len);
  // Rebuilds the group at off when it holds enough symbols.
  bool try_rebuild(Object *o, uint64_t off);
  void take_attributes(const Message &m);
  void take_entry(const Message &m);
  // Makes the directory or link of an entry; false with *why.
  bool make_entry(const Message &m, std::string *why);
  bool entries_complete() const;
  // Completes the object when all is there; without_attributes: also when
  // its attributes have not come.
  void try_complete(Object *o, uint16_t round, bool without_attributes = false);
  void refuse(Object *o, const std::string &why);
  // Gives up the object for a cause that may pass (no room, too many in
  // progress, an open or write error): it is forgotten, so that its next
  // message takes it again from the start, and reported with state and why
  // if it never completes. Always null (o is gone).
  Object *defer(Object *o, ObjectState state, const std::string &why);
  // Runs open(); while it fails for want of descriptors, closes the oldest
  // open temporary file and tries again.
  template <class Open>
  int with_room(Open open);
  void close_oldest();
  void fail(Object *o, const std::string &why);
  void drop_temp(Object *o);
  // The open temporary file of an object in progress (opened again when it
  // was closed to stay within the open-file budget); -1 on failure.
  int file_of(Object *o);
  bool open_temp(Object *o, std::string *why);
  // Opens the directory that will hold name (creating the missing ones when
  // create), never following a symbolic link; -1 with *why on refusal.
  int open_parent(const std::string &name, bool create, std::string *leaf, std::string *why);
  bool place(Object *o, const std::string &name, std::string *why);
  bool all_ids_complete() const;
  uint64_t free_bytes() const;
  std::string label(const Object *o) const;

  int dir_fd_;
  Limits limits_;
  Log log_;
  std::map<uint32_t, std::unique_ptr<Object>> objects_;
  std::map<std::string, uint32_t> names_;  // accepted names -> object id
  std::deque<uint32_t> open_fds_;          // objects whose temporary file is open, oldest first
  size_t open_budget_;                     // at most this many of them
  // Objects given up for a cause that may pass, not taken again yet.
  std::map<uint32_t, std::pair<ObjectState, std::string>> deferred_;
  uint32_t set_size_ = 0;
  size_t complete_ = 0, open_ = 0;
  uint64_t accepted_bytes_ = 0;  // sizes of every object accepted so far
  uint64_t reserved_ = 0;        // bytes still to come of the objects in progress
  uint64_t malformed_ = 0, duplicates_ = 0;
  uint64_t refused_version_messages_ = 0;
  uint8_t refused_version_ = 0;
  uint64_t first_wire_ = 0, last_wire_ = 0, held_ = 0, groups_rebuilt_ = 0;
  bool told_held_ = false;
  bool final_seen_ = false;
  struct Entry;
  std::map<uint32_t, std::unique_ptr<Entry>> entries_;
  std::map<std::string, uint32_t> entry_names_;
  uint32_t entries_total_ = 0;
  uint64_t entry_files_ = 0;     // objects in the set as entries state it
  bool expect_entries_ = false;  // a descriptor said the set has entries
  unsigned temp_serial_ = 0;
};

}  // namespace jalt_files
