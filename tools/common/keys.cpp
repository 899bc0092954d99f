/*
 * Moves a 32-byte group key between a file and a socket. Parsing only records the path and the
 * mode; check() can judge the pair once the whole command line is known, and apply() then reads
 * the file, sets the key and, after it, the mode. The files write_new_key() makes pass the tests
 * in read_key_file(): regular, 32 bytes, closed to group and others.
 */
#include "keys.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace jalt_tools {

bool SecureOptions::parse_option(const std::string &opt, Args &a) {
  if (opt == "--key-file") {
    key_file = a.file_value();
  } else if (opt == "--secure") {
    const std::string v = a.value();
    if (v == "auth") mode = 1;
    else if (v == "encrypt") mode = 2;
    else throw UsageError{"--secure: expected auth or encrypt, got '" + v + "'"};
  } else {
    return false;
  }
  return true;
}

void SecureOptions::check() const {
  if (mode != 0 && key_file.empty()) throw UsageError{"--secure needs --key-file"};
  if (mode == 0 && !key_file.empty()) throw UsageError{"--key-file needs --secure auth|encrypt"};
}

bool read_key_file(const std::string &path, unsigned char key[32], std::string *why) {
  // With O_NOFOLLOW a symbolic link as the last path component makes open() fail. The tests below
  // use fstat() on the descriptor, so they describe the same file that is read, even if the path
  // is renamed meanwhile.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = false;
  if (fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
  } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    *why = "readable or writable by group or others (chmod 600 " + path + ")";
  } else if (st.st_size != 32) {
    *why = "a key file holds exactly 32 bytes, this one " + std::to_string(st.st_size);
  } else {
    ssize_t got = 0;
    // read() may return less than asked, say 20 bytes and then 12. An interrupted call is
    // repeated; end of file or another error leaves got below 32.
    while (got < 32) {
      const ssize_t r = read(fd, key + got, static_cast<size_t>(32 - got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += r;
    }
    ok = got == 32;
    if (!ok) *why = "cannot read 32 bytes";
  }
  close(fd);
  if (!ok) explicit_bzero(key, 32);
  return ok;
}

bool write_new_key(const std::string &path, std::string *why) {
  unsigned char key[32];
  size_t got = 0;
  while (got < sizeof key) {
    const ssize_t r = getrandom(key + got, sizeof key - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *why = std::string("no random bytes: ") + std::strerror(errno);
      return false;
    }
    got += static_cast<size_t>(r);
  }
  // The random bytes are ready before the file is created, so a failing getrandom() leaves no file
  // behind.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = errno == EEXIST ? std::string("exists already; not replaced") : std::strerror(errno);
    explicit_bzero(key, sizeof key);
    return false;
  }
  // The mode is 0600 whatever the umask said.
  bool ok = fchmod(fd, 0600) == 0 && write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key);
  if (!ok) *why = std::strerror(errno);
  if (close(fd) != 0 && ok) {
    ok = false;
    *why = std::strerror(errno);
  }
  explicit_bzero(key, sizeof key);
  // O_EXCL succeeded, so this path was created here; removing it lets a retry start afresh.
  if (!ok) unlink(path.c_str());
  return ok;
}

bool SecureOptions::apply(const char *tool, int s) const {
  if (mode == 0) return true;
  unsigned char key[32];
  std::string why;
  if (!read_key_file(key_file, key, &why)) {
    std::fprintf(stderr, "%s: key file %s: %s\n", tool, key_file.c_str(), why.c_str());
    return false;
  }
  // The result is kept so that the key is wiped before either outcome is handled.
  const bool key_set = mc_setsockopt(s, MC_LEVEL, MC_OPT_GROUP_KEY, key, 32) == 0;
  explicit_bzero(key, sizeof key);
  if (!key_set) {
    lib_error(tool, "cannot set the group key");
    return false;
  }
  const unsigned char m = static_cast<unsigned char>(mode);
  if (mc_setsockopt(s, MC_LEVEL, MC_OPT_SECURITY, &m, 1) != 0) {
    lib_error(tool, "cannot set the secure mode");
    return false;
  }
  return true;
}

}  // namespace jalt_tools
