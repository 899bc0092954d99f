// The secure-mode options of the tools: --key-file PATH, --secure
// auth|encrypt, and jalt-send's --new-key PATH.
#pragma once
#include <string>

#include "common.h"

namespace jalt_tools {

struct SecureOptions {
  std::string key_file;  // empty: no key
  int mode = 0;          // 0 off, 1 auth, 2 encrypt
  // Takes opt with its value from a when it is --key-file or --secure;
  // false for any other option.
  bool parse_option(const std::string &opt, Args &a);
  // After the whole command line: --secure needs --key-file and back.
  void check() const;
  // Reads the key file and sets the key and the mode on socket s. On failure
  // prints why (as tool) and returns false. Nothing to do without --secure.
  bool apply(const char *tool, int s) const;
};

// Reads exactly 32 key bytes from a regular file that neither its group nor
// others may read. False with the reason in *why.
bool read_key_file(const std::string &path, unsigned char key[32], std::string *why);
// Writes 32 random bytes to a new file with mode 0600; never replaces an
// existing file or follows a link. False with the reason in *why.
bool write_new_key(const std::string &path, std::string *why);

}  // namespace jalt_tools
