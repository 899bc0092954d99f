/*
 * Parses tool command lines, turns addresses and interface names into socket addresses, makes and
 * checks test payloads, and wraps library calls. A tool loops on Args::next, which gathers
 * positional arguments and yields one option at a time; the option's value has to be fetched
 * before the next call, because a value given after '=' is kept only until then. Bad input is
 * thrown as UsageError, while failed library calls come back as false or -1. For local addresses,
 * check_local comes first and settles which of --bind and --interface applies, then local_sockaddr
 * builds the address.
 */
#include "common.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace jalt_tools {

// Accepts plain decimal digits within min..max, both ends included. With a range of 1..65535, "-5"
// is reported as out of range, while "12x" and "" are reported as not a number.
uint64_t parse_uint(const std::string &opt, const std::string &text, uint64_t min, uint64_t max) {
  auto out_of_range = [&] {
    return UsageError{opt + ": " + text + " is out of range " + std::to_string(min) + ".." +
                      std::to_string(max)};
  };
  // A negative number is a number, only not one of the range.
  if (text.size() > 1 && text[0] == '-' &&
      text.find_first_not_of("0123456789", 1) == std::string::npos)
    throw out_of_range();
  // strtoull takes a sign itself and would turn "-1" into the largest 64-bit value, so signs are
  // refused before it runs.
  if (text.empty() || text[0] == '-' || text[0] == '+')
    throw UsageError{opt + ": expected a number, got '" + text + "'"};
  // strtoull reports overflow only through errno and does not clear it on success, so an old value
  // has to be removed first. A number too large for 64 bits therefore gets the "expected a number"
  // message.
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') throw UsageError{opt + ": expected a number, got '" + text + "'"};
  if (v < min || v > max)
    throw UsageError{opt + ": " + text + " is out of range " + std::to_string(min) + ".." +
                     std::to_string(max)};
  return v;
}

double parse_double(const std::string &opt, const std::string &text, double min, double max) {
  char *end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // NaN must be stopped here: both range comparisons below are false for it, so it would pass
  // them.
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(v))
    throw UsageError{opt + ": expected a number, got '" + text + "'"};
  if (v < min || v > max)
    throw UsageError{opt + ": " + text + " is out of range " + std::to_string(min) + ".." +
                     std::to_string(max)};
  return v;
}

// Tries [IPV6] with an optional port, then a bare IPv6 address, then IPv4 with an optional port.
// Without a port in the text, *port keeps the caller's value, which serves as the default. The
// outputs are written only once the whole text has been accepted, so a throw leaves both
// untouched.
void parse_addr_port(const std::string &opt, const std::string &text, std::string *addr,
                     uint16_t *port, bool port_required) {
  in6_addr tmp6{};
  if (!text.empty() && text[0] == '[') {  // [IPV6] or [IPV6]:PORT
    auto close = text.find(']');
    // For "[ff3e::1]:5000" the bracket closes at index 8, so 7 characters from index 1 are the
    // address and ":5000" is the rest.
    std::string a = close == std::string::npos ? "" : text.substr(1, close - 1);
    if (close == std::string::npos || inet_pton(AF_INET6, a.c_str(), &tmp6) != 1)
      throw UsageError{opt + ": '" + text + "' is not [IPV6]:PORT"};
    // A rest of just ":" hands an empty string to parse_uint, which refuses it.
    std::string rest = text.substr(close + 1);
    if (rest.empty()) {
      if (port_required) throw UsageError{opt + ": expected [ADDRESS]:PORT, got '" + text + "'"};
    } else if (rest[0] != ':') {
      throw UsageError{opt + ": '" + text + "' is not [IPV6]:PORT"};
    } else {
      *port = static_cast<uint16_t>(parse_uint(opt + " port", rest.substr(1), 1, 65535));
    }
    *addr = a;
    return;
  }
  // This has to come before the search for a colon, which would cut an IPv6 address at its first
  // group.
  if (inet_pton(AF_INET6, text.c_str(), &tmp6) == 1) {  // a bare IPv6 address has no port
    if (port_required) throw UsageError{opt + ": write an IPv6 address with a port as [ADDRESS]:PORT"};
    *addr = text;
    return;
  }
  auto colon = text.find(':');
  // Without a colon the length is npos and the whole text is taken as the address.
  std::string a = text.substr(0, colon);
  in_addr tmp{};
  if (inet_pton(AF_INET, a.c_str(), &tmp) != 1)
    throw UsageError{opt + ": '" + a + "' is not an IPv4 address (A.B.C.D) or [IPV6]"};
  if (colon == std::string::npos) {
    if (port_required) throw UsageError{opt + ": expected ADDRESS:PORT, got '" + text + "'"};
  } else {
    *port = static_cast<uint16_t>(parse_uint(opt + " port", text.substr(colon + 1), 1, 65535));
  }
  *addr = a;
}

// Only the first argument is read here. With max_args above 1, the caller handles the others
// itself.
void parse_group_port(const std::vector<std::string> &positional, size_t max_args,
                      std::string *group, uint16_t *port) {
  if (positional.empty()) throw UsageError{"missing GROUP:PORT"};
  if (positional.size() > max_args) throw UsageError{"too many arguments"};
  parse_addr_port("GROUP:PORT", positional[0], group, port, true);
}

// A bad address is not reported, so `dotted` has to be checked beforehand, as parse_addr_port
// does.
sockaddr_in make_addr(const std::string &dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
  return a;
}

// The MTU of interface `name`, or -1.
static int mtu_of(const char *name) {
  // The ioctl needs some socket to act on; this one is never bound or connected.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ifreq r{};
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name);
  int mtu = ioctl(fd, SIOCGIFMTU, &r) == 0 ? r.ifr_mtu : -1;
  close(fd);
  return mtu;
}

// Finds the interface that owns the address `text` and returns its MTU, or -1 if the text is no
// address, no interface has it or the MTU cannot be read. *name is set only on success and may be
// null.
int interface_mtu(const std::string &text, std::string *name) {
  in_addr want{};
  in6_addr want6{};
  const bool v6 = inet_pton(AF_INET6, text.c_str(), &want6) == 1;
  if (!v6 && inet_pton(AF_INET, text.c_str(), &want) != 1) return -1;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int mtu = -1;
  for (ifaddrs *i = list; i && mtu < 0; i = i->ifa_next) {
    // Entries without an address are legal in this list, so the pointer is tested before its
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != (v6 ? AF_INET6 : AF_INET)) continue;
    if (v6 ? std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr, &want6, 16) != 0
           : reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr != want.s_addr)
      continue;
    mtu = mtu_of(i->ifa_name);
    if (mtu >= 0 && name) *name = i->ifa_name;
  }
  freeifaddrs(list);
  return mtu;
}

int interface_mtu_of(const std::string &name) { return mtu_of(name.c_str()); }

bool read_counter(int s, int option, uint32_t *v) {
  int len = sizeof *v;
  return mc_getsockopt(s, MC_LEVEL, option, v, &len) == 0;
}

bool is_multicast(const std::string &text) {
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return a6.s6_addr[0] == 0xFF;
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 28) == 0xE;
}

bool is_ipv6(const std::string &text) {
  in6_addr a6{};
  return inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

// `scope_id` matters only for IPv6, where a link-local address needs it to name its interface; for
// IPv4 it is ignored. Text that is not IPv6 goes to make_addr, so it must be a valid IPv4 address.
SockAddr make_sockaddr(const std::string &text, uint16_t port, unsigned scope_id) {
  SockAddr r;
  if (is_ipv6(text)) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&r.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
    in6->sin6_scope_id = scope_id;
    r.len = sizeof(sockaddr_in6);
  } else {
    sockaddr_in in = make_addr(text, port);
    std::memcpy(&r.ss, &in, sizeof in);
    r.len = sizeof in;
  }
  return r;
}

unsigned interface_index(const std::string &name) {
  unsigned i = if_nametoindex(name.c_str());
  if (i == 0) throw UsageError{"--interface: no interface '" + name + "'"};
  return i;
}

// On return exactly one of `iface` and *bind_addr is non-empty. An IPv4 group with neither gets
// the loopback address, whereas an IPv6 group must name one.
void check_local(const std::string &group, const std::string &iface, std::string *bind_addr) {
  if (!iface.empty() && !bind_addr->empty()) throw UsageError{"--bind and --interface exclude each other"};
  const bool v6 = is_ipv6(group);
  if (!bind_addr->empty() && is_ipv6(*bind_addr) != v6)
    throw UsageError{"--bind: " + *bind_addr + " is not of the group's address family"};
  if (v6 && iface.empty() && bind_addr->empty())
    throw UsageError{"an IPv6 group needs --interface or --bind (IPv6 multicast does not loop back)"};
  if (bind_addr->empty() && iface.empty()) *bind_addr = "127.0.0.1";
}

// Expects check_local to have run. A given interface replaces *bind_addr with one of its addresses
// in the group's family. A UsageError from that lookup is printed here and becomes false, so it
// does not reach the caller.
bool local_sockaddr(const char *tool, const std::string &group, const std::string &iface,
                    uint16_t port, std::string *bind_addr, SockAddr *out) {
  unsigned scope = 0;
  if (!iface.empty()) {
    try {
      *bind_addr = interface_address(iface, is_ipv6(group) ? AF_INET6 : AF_INET, &scope);
    } catch (const UsageError &e) {
      std::fprintf(stderr, "%s: %s\n", tool, e.what.c_str());
      return false;
    }
  }
  *out = make_sockaddr(*bind_addr, port, scope);
  return true;
}

// Returns the interface's first address of the family, but for IPv6 takes a link-local one only
// when there is no other. *scope_id is the interface index for a link-local result and 0
// otherwise.
std::string interface_address(const std::string &name, int family, unsigned *scope_id) {
  const unsigned index = interface_index(name);
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) throw UsageError{"--interface: cannot list the interfaces"};
  std::string best, link_local;
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    // An interface has one entry per address, so the loop runs to the end of the list: a better
    // IPv6 address may follow a link-local one.
    if (!i->ifa_addr || i->ifa_addr->sa_family != family || name != i->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET6) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
        if (link_local.empty()) link_local = text;
      } else if (best.empty()) {
        best = text;
      }
    } else if (best.empty()) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr, text,
                sizeof text);
      best = text;
    }
  }
  // Freed before the throw below, which would otherwise leak the list.
  freeifaddrs(list);
  *scope_id = 0;
  if (best.empty() && !link_local.empty()) {
    *scope_id = index;
    return link_local;
  }
  if (best.empty())
    throw UsageError{"--interface: '" + name + "' has no " +
                     (family == AF_INET6 ? "IPv6" : "IPv4") + " address"};
  return best;
}

// ------------------------------------------------------------ Args

Args::Args(int argc, char **argv, const char *help)
    : args_(argv + 1, argv + argc), help_(help), tool_(argc > 0 ? argv[0] : "jalt") {
  // Messages show only the last part of the path: "/usr/bin/tool" becomes "tool".
  const size_t slash = tool_.rfind('/');
  if (slash != std::string::npos) tool_ = tool_.substr(slash + 1);
}

namespace {

// The short forms of the common options. A tool offers one where its help
// text lists it ("-q, --quiet"): the same letter means the same thing in
// every tool.
const std::pair<const char *, const char *> kShortForms[] = {
    {"-h", "--help"},     {"-V", "--version"}, {"-q", "--quiet"},     {"-c", "--count"},
    {"-t", "--timeout"},  {"-o", "--output"},  {"-r", "--rate"},      {"-i", "--interface"},
    {"-b", "--bind"},     {"-j", "--json"},
};

}  // namespace

// "-c" becomes "--count" only if the help text contains "-c, --count"; otherwise it comes back
// unchanged for the tool to judge. The help text thus decides which short forms work, and
// rewording such an entry switches its short form off.
std::string expand_short_option(const std::string &opt, const char *help) {
  for (const auto &f : kShortForms) {
    if (opt != f.first) continue;
    // These two work in every tool, whatever its help text says.
    if (opt == "-h" || opt == "-V") return f.second;
    const std::string listed = std::string(f.first) + ", " + f.second;
    return help && std::strstr(help, listed.c_str()) ? f.second : opt;
  }
  return opt;
}

// Returns false when the arguments are used up. Positional arguments may stand between options and
// are appended to `positional` in order; a null pointer means that the tool takes none. --help and
// --version are answered here and end the process.
bool Args::next(std::string *opt, std::vector<std::string> *positional) {
  while (!done() && !is_option()) {
    if (!positional) throw UsageError{"unexpected argument '" + args_[i_] + "'"};
    positional->push_back(args_[i_++]);
  }
  if (done()) return false;
  *opt = option();
  if (opt->size() == 2) {
    *opt = expand_short_option(*opt, help_);
    // Later error messages then name the long form, even if the user typed the short one.
    current_ = *opt;
  }
  if (*opt == "--help") {
    std::fputs(help_, stdout);
    std::exit(kExitOk);
  }
  if (*opt == "--version") {
    no_value();
    std::printf("%s %s\n", tool_.c_str(), JALT_TOOLS_VERSION);
    std::exit(kExitOk);
  }
  return true;
}

// "-5" and "-12" count as positional arguments, not options, and so do "-" and "--". A short form
// is exactly two characters, so "-c=5" is not an option either: its value has to be the next
// argument.
bool Args::is_option() const {
  const std::string &a = args_[i_];
  // "--name", or a short form "-x" ("-" alone names standard input or output).
  return (a.size() > 2 && a.compare(0, 2, "--") == 0) ||
         (a.size() == 2 && a[0] == '-' && a[1] != '-' && !std::isdigit(static_cast<unsigned char>(a[1])));
}

// Splits "--rate=5" at the first '=' into the name and a pending value, so the value itself may
// contain '='. Clearing has_pending_ keeps a value that was not fetched from passing to the next
// option.
std::string Args::option() {
  std::string a = args_[i_++];
  has_pending_ = false;
  auto eq = a.find('=');
  if (eq != std::string::npos) {
    pending_ = a.substr(eq + 1);
    has_pending_ = true;
    a = a.substr(0, eq);
  }
  current_ = a;
  return a;
}

// Takes the text after '=' if there was one, otherwise the next argument whatever it looks like,
// so "-" or a negative number can be a value. "--output=" gives an empty string, not an error.
std::string Args::value() {
  if (has_pending_) {
    has_pending_ = false;
    return pending_;
  }
  if (done()) throw UsageError{current_ + " needs a value"};
  return args_[i_++];
}

void Args::no_value() {
  if (has_pending_) throw UsageError{current_ + " takes no value"};
}

// Returning true lets a caller refuse "--quiet=x" and set its flag in a single assignment.
bool Args::flag() {
  no_value();
  return true;
}

std::string Args::file_value() {
  std::string v = value();
  if (v.empty()) throw UsageError{current_ + " needs a file name"};
  return v;
}


// Empty items are kept: "a,,b" gives three items and "" gives one. parse_double_list therefore
// refuses such lists, because parse_double does not accept empty text.
std::vector<std::string> split_list(const std::string &text) {
  std::vector<std::string> items;
  size_t at = 0;
  for (;;) {
    size_t comma = text.find(',', at);
    items.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return items;
}

std::vector<double> parse_double_list(const std::string &opt, const std::string &text, double min,
                                      double max) {
  std::vector<double> v;
  for (const std::string &item : split_list(text)) v.push_back(parse_double(opt, item, min, max));
  return v;
}

// ------------------------------------------------------------ socket type

bool SocketType::parse_option(const std::string &opt, Args &a) {
  if (opt == "--type") {
    std::string v = a.value();
    if (v == "ur") type = JALT_UR;
    else if (v == "lr") type = JALT_LR;
    else throw UsageError{"--type: expected ur or lr, got '" + v + "'"};
  } else if (opt == "--k") {
    k = static_cast<int>(parse_uint(opt, a.value(), 1, 255));
    k_set = true;
  } else if (opt == "--m") {
    m = static_cast<int>(parse_uint(opt, a.value(), 0, 254));
    m_set = true;
  } else {
    return false;
  }
  return true;
}

// Belongs after the last option, since --type may follow --k or --m. Each number can be in range
// while the sum is not: 200 and 56 pass parse_option but add up to 256.
void SocketType::check() const {
  if (type == JALT_UR && (k_set || m_set)) throw UsageError{"--k and --m apply to --type lr"};
  if (k + m > 255) throw UsageError{"--k + --m must be at most 255"};
}

// ------------------------------------------------------------ payload

uint32_t crc32(const uint8_t *p, size_t n) {
  static uint32_t table[256];
  // Initialising a local static runs the lambda once, even if several threads get here together,
  // so the table is complete before anyone reads it.
  static bool ready = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)ready;
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

namespace {
// Writes the high byte first on every host, so sender and receiver need not share a byte order.
void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
}  // namespace

// Layout: the mark in bytes 0..3, the index in 4..7, the length in 8..11, filler, and a CRC of all
// that in the last four bytes. `len` must be at least 16, where the filler is empty; below 4, len
// - 4 would wrap around.
void fill_payload(uint8_t *buf, size_t len, uint32_t index) {
  std::memcpy(buf, "JLTM", 4);
  put32(buf + 4, index);
  put32(buf + 8, static_cast<uint32_t>(len));
  // The filler depends only on the index, so the same index and length always give the same bytes.
  // The multiplication wraps at 32 bits by design of unsigned arithmetic.
  uint32_t x = index * 2654435761u + 0x9E3779B9u;
  for (size_t i = 12; i < len - 4; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    buf[i] = static_cast<uint8_t>(x);
  }
  put32(buf + len - 4, crc32(buf, len - 4));
}

// The minimum length is tested first because the later steps read fixed positions. A payload cut
// short fails on its stored length before the CRC is tried. *index is written only for a good
// payload, and the filler is covered by the CRC alone.
PayloadCheck check_payload(const uint8_t *buf, size_t len, uint32_t *index) {
  if (len < kPayloadMin) return PayloadCheck::kBadLength;
  if (std::memcmp(buf, "JLTM", 4) != 0) return PayloadCheck::kBadMagic;
  if (get32(buf + 8) != len) return PayloadCheck::kBadLength;
  if (crc32(buf, len - 4) != get32(buf + len - 4)) return PayloadCheck::kBadChecksum;
  *index = get32(buf + 4);
  return PayloadCheck::kGood;
}

// ------------------------------------------------------------ library

bool read_stats(int s, JALT_STATS *st, int *err) {
  int len = sizeof *st;
  if (mc_getsockopt(s, MC_LEVEL, MC_OPT_STATISTICS, st, &len) != 0) {
    *err = JALT_GetLastError();
    return false;
  }
  return true;
}

void print_stats(std::FILE *f, const JALT_STATS &st) {
  std::fprintf(f, "\n--------------------------------------------------\n");
  std::fprintf(f, "Data sent                = %lu\n", static_cast<unsigned long>(st.data_sent));
  std::fprintf(f, "Data received            = %lu\n", static_cast<unsigned long>(st.data_received));
  std::fprintf(f, "Total UDP data sent      = %lu\n", static_cast<unsigned long>(st.udp_data_sent));
  std::fprintf(f, "Total UDP data received  = %lu\n", static_cast<unsigned long>(st.udp_data_received));
  std::fprintf(f, "Total JALT data sent     = %lu\n", static_cast<unsigned long>(st.proto_data_sent));
  std::fprintf(f, "Total JALT data received = %lu\n", static_cast<unsigned long>(st.proto_data_received));
  std::fprintf(f, "Total UDP data dropped   = %lu\n", static_cast<unsigned long>(st.udp_data_dropped));
  std::fprintf(f, "Total JALT data dropped  = %lu\n", static_cast<unsigned long>(st.proto_data_dropped));
  std::fprintf(f, "Total JALT data corrected= %lu\n", static_cast<unsigned long>(st.proto_data_corrected));
}

// Codes outside the list go to strerror if they lie in 1..4095; zero, negative and larger ones
// give "unknown". Text from strerror may be overwritten by a later call, so print it at once.
const char *error_name(int code) {
  switch (code) {
    case WSAEINTR: return "WSAEINTR";
    case WSAEFAULT: return "WSAEFAULT";
    case WSAEINVAL: return "WSAEINVAL";
    case WSAENOTSOCK: return "WSAENOTSOCK";
    case WSAEMSGSIZE: return "WSAEMSGSIZE";
    case WSAEPROTOTYPE: return "WSAEPROTOTYPE";
    case WSAEAFNOSUPPORT: return "WSAEAFNOSUPPORT";
    case WSAENOBUFS: return "WSAENOBUFS";
    case WSAENOTCONN: return "WSAENOTCONN";
    case WSAESHUTDOWN: return "WSAESHUTDOWN";
    case WSAETIMEDOUT: return "WSAETIMEDOUT";
    case WSAVERNOTSUPPORTED: return "WSAVERNOTSUPPORTED";
    case WSANOTINITIALISED: return "WSANOTINITIALISED";
    default: break;
  }
  return code > 0 && code < 4096 ? std::strerror(code) : "unknown";
}

// Call it directly after the failed call, since it asks the library for its last error.
void lib_error(const char *tool, const std::string &what) {
  int e = JALT_GetLastError();
  std::fprintf(stderr, "%s: %s: error %d (%s)\n", tool, what.c_str(), e, error_name(e));
}

bool set_option(const char *tool, int s, int opt, const void *v, int len, const char *name) {
  if (mc_setsockopt(s, MC_LEVEL, opt, v, len) == 0) return true;
  lib_error(tool, std::string("cannot set ") + name);
  return false;
}

// The failure code is the return value itself, so this prints it without going through lib_error.
bool startup(const char *tool) {
  JALTDATA d{};
  int r = JALT_Startup(0x0002, &d);
  if (r != 0) {
    std::fprintf(stderr, "%s: cannot start the library (%d)\n", tool, r);
    return false;
  }
  return true;
}

// Starts the library itself before creating the socket. On -1 the reason has already been printed,
// so the caller only needs to stop.
int open_socket(const char *tool, int type) {
  if (!startup(tool)) return -1;
  int s = mc_socket(MC_FAMILY, type, 0);
  if (s < 0) {
    lib_error(tool, "cannot create the socket");
    return -1;
  }
  return s;
}

}  // namespace jalt_tools
