// Shared pieces of the command-line tools: argument parsing, addresses, the
// self-checking test payload and the statistics print.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "jalt.h"

namespace jalt_tools {

// Exit codes shared by every tool.
enum Exit : int {
  kExitOk = 0,
  kExitFailure = 1,  // a library, socket or file operation failed
  kExitUsage = 2,    // bad command line
  kExitShort = 3,    // incomplete: messages missing (jalt-recv), or interrupted (jalt-send)
};

// A command-line error: the message goes to standard error with the tool's
// name and a pointer to --help, and the tool exits with kExitUsage.
struct UsageError {
  std::string what;
};

// Parsers that throw UsageError naming the option on bad input.
uint64_t parse_uint(const std::string &opt, const std::string &text, uint64_t min, uint64_t max);
double parse_double(const std::string &opt, const std::string &text, double min, double max);
// "A.B.C.D", "A.B.C.D:PORT", an IPv6 address, or "[IPV6]:PORT". *addr
// gets the address without brackets; the port stays as given when absent.
void parse_addr_port(const std::string &opt, const std::string &text, std::string *addr,
                     uint16_t *port, bool port_required);
// The GROUP:PORT argument of jalt-send and jalt-recv: the first of at most
// max_args plain arguments, required.
void parse_group_port(const std::vector<std::string> &positional, size_t max_args,
                      std::string *group, uint16_t *port);
sockaddr_in make_addr(const std::string &dotted, uint16_t port);
// IPv4 224.0.0.0/4 or IPv6 ff00::/8.
bool is_multicast(const std::string &text);
bool is_ipv6(const std::string &text);

// A socket address of either family, for the library's addressing calls.
struct SockAddr {
  sockaddr_storage ss{};
  int len = 0;
  const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&ss); }
};
// From address text, a host-order port and, for IPv6, a scope id.
SockAddr make_sockaddr(const std::string &text, uint16_t port, unsigned scope_id = 0);
// The address of interface `name` in `family`: for IPv6 a global or
// unique-local one before a link-local one, whose scope id (the interface's
// index) goes to *scope_id. Throws UsageError when the interface has none.
std::string interface_address(const std::string &name, int family, unsigned *scope_id);
// The local side of jalt-send and jalt-recv: --bind ADDR or --interface
// NAME. After the command line: refuses both at once, a --bind of the other
// family than the group, and an IPv6 group with neither; with neither for
// IPv4, *bind_addr becomes 127.0.0.1. Throws UsageError.
void check_local(const std::string &group, const std::string &iface, std::string *bind_addr);
// The address to bind to: *bind_addr, or the address of iface in the
// group's family (then stored in *bind_addr, its scope id in the result).
// False, with the reason printed as `tool`, when the interface has none.
bool local_sockaddr(const char *tool, const std::string &group, const std::string &iface,
                    uint16_t port, std::string *bind_addr, SockAddr *out);
// The index of interface `name`; throws UsageError when there is none.
unsigned interface_index(const std::string &name);
// The MTU of the interface that holds this IPv4 or IPv6 address, with its
// name in *name; -1 when no interface holds it.
int interface_mtu(const std::string &address, std::string *name);
// The MTU of interface `name`; -1 when there is none.
int interface_mtu_of(const std::string &name);
// IPv4 (IPv6) and UDP headers in front of every datagram on the wire.
constexpr int kIpUdpHeaders = 28;
constexpr int kIp6UdpHeaders = 48;

// Walks argv: "--name value", "--name=value", the short forms of the common
// options ("-q" for "--quiet", where the help text lists "-q, --quiet") and
// plain arguments. "--help" and "-h" print the help text to standard output,
// "--version" and "-V" the tool's name and the project's version; both then
// exit with kExitOk.
class Args {
 public:
  Args(int argc, char **argv, const char *help);
  // Moves to the next option and puts its name ("--x") in *opt; false at the
  // end of the command line. The plain arguments on the way go to
  // *positional; without it, a plain argument is a usage error.
  bool next(std::string *opt, std::vector<std::string> *positional = nullptr);
  std::string value();  // the option's value (next argument or after '=')
  std::string file_value();  // value() that must not be empty: a file name
  void no_value();      // the option takes none: refuse "--x=v"
  bool flag();          // no_value(), then true: the option is given

 private:
  bool done() const { return i_ >= args_.size(); }
  // The next argument is an option (starts with "--" or is "-h").
  bool is_option() const;
  // Takes an option name ("--x") and, for "--x=v", keeps v for value().
  std::string option();

  std::vector<std::string> args_;
  const char *help_;
  std::string tool_;  // the program's name, for --version
  size_t i_ = 0;
  std::string pending_, current_;
  bool has_pending_ = false;
};

// The long option a short form stands for in a tool with this help text;
// the text itself when the tool offers no such short form.
std::string expand_short_option(const std::string &opt, const char *help);

// Runs parse(); a UsageError it throws goes to standard error as
// "tool: what" with a pointer to --help. False then: exit with kExitUsage.
template <class Parse>
bool parse_command_line(const char *tool, Parse &&parse) {
  try {
    parse();
    return true;
  } catch (const UsageError &e) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool, e.what.c_str(), tool);
    return false;
  }
}

// Comma-separated items: "a,b,c". An empty text is one empty item.
std::vector<std::string> split_list(const std::string &text);
// Comma-separated numbers, each checked as parse_double() does.
std::vector<double> parse_double_list(const std::string &opt, const std::string &text, double min,
                                      double max);

// The socket type options of jalt-send and jalt-recv: --type ur|lr, and
// --k N and --m N for the redundancy of JALT_LR.
struct SocketType {
  int type = JALT_LR;
  int k = 4, m = 3;
  bool k_set = false, m_set = false;
  // Takes opt with its value from a when it is one of the three; false for
  // any other option.
  bool parse_option(const std::string &opt, Args &a);
  // After the whole command line: --k and --m only with lr, and k + m at
  // most 255.
  void check() const;
};

// The self-checking payload of synthetic messages (at least 16 bytes):
//   0-3  "JLTM"   4-7 message index   8-11 total length (big-endian)
//   12.. bytes derived from the index   last 4: CRC-32 of everything before
// A receiver tells a good delivery from a corrupted or cut one without
// knowing what was sent.
constexpr size_t kPayloadMin = 16;
void fill_payload(uint8_t *buf, size_t len, uint32_t index);
enum class PayloadCheck { kGood, kBadLength, kBadMagic, kBadChecksum };
PayloadCheck check_payload(const uint8_t *buf, size_t len, uint32_t *index);
uint32_t crc32(const uint8_t *p, size_t n);

// The statistics block of a socket, or false with the error number in *err.
bool read_stats(int s, JALT_STATS *st, int *err);
// The nine labelled lines (after an empty line and a line of 50 dashes), the
// same lines the Java binding's statistics print shows.
void print_stats(std::FILE *f, const JALT_STATS &st);

// A 32-bit counter read as an option (MC_OPT_KERNEL_DROPS, ...); false when
// the library refuses it.
bool read_counter(int s, int option, uint32_t *v);

// Starts the library; on failure prints why and returns false.
bool startup(const char *tool);
// Starts the library and creates a socket of the type; on failure prints
// why and returns -1.
int open_socket(const char *tool, int type);
// "jalt-x: what: error N (NAME)" to standard error.
void lib_error(const char *tool, const std::string &what);
// Sets option opt of socket s at MC_LEVEL; on failure prints "cannot set
// NAME" as lib_error does and returns false.
bool set_option(const char *tool, int s, int opt, const void *v, int len, const char *name);
const char *error_name(int code);

}  // namespace jalt_tools
