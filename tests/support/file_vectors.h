// File-distribution vectors: the `plan`, `file` and `pull` records of a
// vector (tests/vectors/README.md) run through the file sender and the file
// receiver of tools/files, as jalt-push and jalt-pull run them.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framing.h"
#include "sender.h"
#include "vectors.h"

namespace jalt_test {

using NamedFields = std::map<std::string, std::string>;

// "name=value name=value ...": the fields of a frame, plan, file or pull record.
NamedFields fields_of(const std::string &text);

// The file sender's settings from a plan record; false with *why for an
// unknown or missing field.
bool plan_of(const std::string &text, jalt_files::CarouselPlan *plan, std::string *why);

// One file of the set, from a file record: name, mode (octal), mtime
// (seconds since 1970), data (hex).
struct SetFile {
  std::string name;
  uint32_t mode = 0644;
  int64_t mtime = 0;
  Bytes data;
};
bool set_file_of(const std::string &text, SetFile *out, std::string *why);

// A directory of its own under the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// The messages the file sender makes of the vector's files with its plan:
// the files are written into a fresh directory with their modes and times,
// hashed and sent as jalt-push sends them (with attributes). False with *why.
bool send_files(const Vector &v, std::vector<Bytes> *messages, std::string *why);

// What the file receiver makes of the vector's deliveries, taken in order.
struct Pulled {
  std::map<std::string, uint64_t> counts;  // as in a pull record
  std::vector<SetFile> placed;             // the objects completed, in id order
};
bool pull_files(const Vector &v, Pulled *out, std::string *why);
// The counts as a pull record writes them.
std::string pull_text(const Pulled &p);

// The fields of a decoded message as a frame record writes them.
std::string frame_text(const jalt_files::Message &m);

}  // namespace jalt_test
