// jalt.hpp: the C++ interface of jalt, header-only, over the C interface of
// jalt.h (link with libjalt as for C).
//
//   jalt::library lib;                                   // start-up ... clean-up
//   auto rx = jalt::receiver(jalt::socket_type::lr, {"127.0.0.1", 7000}, {"239.1.2.3", 7000});
//   auto tx = jalt::sender(jalt::socket_type::lr, {"127.0.0.1", 0}, {"239.1.2.3", 7000});
//   tx.send(std::as_bytes(std::span(text)));
//   std::size_t n = rx.receive(buffer);                  // throws std::system_error
//   rx.receive(buffer, ec);                              // or sets ec, never throws
//
// Every operation has two forms: one throws std::system_error, the other
// takes a std::error_code& and never throws. Errors of the library are in
// the category "jalt" (jalt::category()), with the symbol of jalt.h and a
// short message, and compare equal to the std::errc value where one fits
// (ec == std::errc::timed_out); errors of the operating system's socket
// layer, which the library passes on unchanged, are in std::system_category().
//
// The error of a failed call is read from JALT_GetLastError(), which is one
// value for the whole process: a failure in another thread at the same
// moment can take its place.
#ifndef JALT_HPP
#define JALT_HPP

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "jalt.h"

namespace jalt {

// ----------------------------------------------------------------- errors

// The error numbers of jalt.h.
enum class errc : int {
  interrupted = WSAEINTR,
  bad_address = WSAEFAULT,
  invalid_argument = WSAEINVAL,
  not_a_socket = WSAENOTSOCK,
  message_size = WSAEMSGSIZE,
  wrong_protocol_type = WSAEPROTOTYPE,
  no_protocol_option = WSAENOPROTOOPT,
  address_family_not_supported = WSAEAFNOSUPPORT,
  no_buffer_space = WSAENOBUFS,
  not_connected = WSAENOTCONN,
  timed_out = WSAETIMEDOUT,
  version_not_supported = WSAVERNOTSUPPORTED,
  not_initialised = WSANOTINITIALISED,
};

namespace detail {

struct error_info {
  int value;
  const char *symbol;
  const char *message;
  int condition;  // the std::errc value it compares equal to, or 0 for none
};

// One row per error number of jalt.h.
inline constexpr error_info errors[] = {
    {WSAEINTR, "WSAEINTR", "blocking receive cancelled", static_cast<int>(std::errc::interrupted)},
    {WSAEFAULT, "WSAEFAULT", "bad address, too short a length or value out of range",
     static_cast<int>(std::errc::bad_address)},
    {WSAEINVAL, "WSAEINVAL", "bad level, option, buffer or length",
     static_cast<int>(std::errc::invalid_argument)},
    {WSAENOTSOCK, "WSAENOTSOCK", "not a protocol socket, or wrong state for the call",
     static_cast<int>(std::errc::not_a_socket)},
    {WSAEMSGSIZE, "WSAEMSGSIZE", "message or packet too large",
     static_cast<int>(std::errc::message_size)},
    {WSAEPROTOTYPE, "WSAEPROTOTYPE", "socket type neither JALT_UR nor JALT_LR",
     static_cast<int>(std::errc::wrong_protocol_type)},
    {WSAENOPROTOOPT, "WSAENOPROTOOPT", "option cannot be read",
     static_cast<int>(std::errc::no_protocol_option)},
    {WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT", "address family not supported",
     static_cast<int>(std::errc::address_family_not_supported)},
    {WSAENOBUFS, "WSAENOBUFS", "out of memory", static_cast<int>(std::errc::no_buffer_space)},
    {WSAENOTCONN, "WSAENOTCONN", "data left over on a socket that is not a sender",
     static_cast<int>(std::errc::not_connected)},
    {WSAETIMEDOUT, "WSAETIMEDOUT", "the socket's idle time-out fired",
     static_cast<int>(std::errc::timed_out)},
    {WSAVERNOTSUPPORTED, "WSAVERNOTSUPPORTED", "version not supported", 0},
    {WSANOTINITIALISED, "WSANOTINITIALISED", "library not started", 0},
};

inline const error_info *find_error(int value) noexcept {
  for (const error_info &e : errors)
    if (e.value == value) return &e;
  return nullptr;
}

class category_impl final : public std::error_category {
 public:
  const char *name() const noexcept override { return "jalt"; }
  // "SYMBOL: short message".
  std::string message(int value) const override {
    const error_info *e = find_error(value);
    if (!e) return "unknown jalt error " + std::to_string(value);
    return std::string(e->symbol) + ": " + e->message;
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    const error_info *e = find_error(value);
    if (e && e->condition != 0) return std::error_condition(e->condition, std::generic_category());
    return std::error_condition(value, *this);
  }
};

}  // namespace detail

// The category "jalt".
inline const std::error_category &category() noexcept {
  static const detail::category_impl c;
  return c;
}

inline std::error_code make_error_code(errc e) noexcept {
  return std::error_code(static_cast<int>(e), category());
}

// The symbol of an error number of jalt.h ("WSAEFAULT"), or nullptr.
inline const char *error_symbol(int value) noexcept {
  const detail::error_info *e = detail::find_error(value);
  return e ? e->symbol : nullptr;
}

// An error number as JALT_GetLastError() returns it: one of jalt.h in the
// jalt category, any other (an errno value of the socket layer) in the
// system category.
inline std::error_code to_error_code(int value) noexcept {
  if (detail::find_error(value)) return std::error_code(value, category());
  return std::error_code(value, std::system_category());
}

inline std::error_code last_error() noexcept { return to_error_code(JALT_GetLastError()); }

}  // namespace jalt

template <>
struct std::is_error_code_enum<jalt::errc> : std::true_type {};

namespace jalt {

namespace detail {
inline void throw_if(const std::error_code &ec, const char *what) {
  if (ec) throw std::system_error(ec, what);
}
}  // namespace detail

// --------------------------------------------------------------- endpoint

// A socket address: an IPv4 or IPv6 address and a port.
class endpoint {
 public:
  endpoint() noexcept = default;
  // From numeric text ("239.1.2.3", "ff02::1") and a port in host order.
  // Text that is no address is std::errc::invalid_argument.
  endpoint(std::string_view address, std::uint16_t port) {
    std::error_code ec;
    assign(address, port, ec);
    detail::throw_if(ec, "jalt::endpoint");
  }
  endpoint(const char *address, std::uint16_t port) : endpoint(std::string_view(address), port) {}
  endpoint(std::string_view address, std::uint16_t port, std::error_code &ec) noexcept {
    assign(address, port, ec);
  }
  // A copy of an address the caller built; at most sizeof(sockaddr_storage) bytes.
  endpoint(const sockaddr *addr, socklen_t len) noexcept {
    size_ = len < sizeof storage_ ? len : static_cast<socklen_t>(sizeof storage_);
    std::memcpy(&storage_, addr, size_);
  }

  const sockaddr *data() const noexcept { return reinterpret_cast<const sockaddr *>(&storage_); }
  int size() const noexcept { return static_cast<int>(size_); }

 private:
  void assign(std::string_view address, std::uint16_t port, std::error_code &ec) noexcept {
    char text[INET6_ADDRSTRLEN + 1] = {};
    storage_ = {};
    size_ = 0;
    if (address.size() >= sizeof text) {
      ec = std::make_error_code(std::errc::invalid_argument);
      return;
    }
    address.copy(text, address.size());
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage_);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage_);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      size_ = sizeof *v4;
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      size_ = sizeof *v6;
    } else {
      storage_ = {};
      ec = std::make_error_code(std::errc::invalid_argument);
      return;
    }
    ec.clear();
  }

  sockaddr_storage storage_{};
  socklen_t size_ = 0;
};

// ---------------------------------------------------------------- library

// The library started for as long as the object lives (JALT_Startup with
// version 2.0). Objects may overlap: the library is cleaned up
// (JALT_Cleanup) when the last of them goes. Start-up failures are
// jalt::errc::version_not_supported, or std::errc::resource_unavailable_try_again
// when the timer service cannot start.
class library {
 public:
  library() {
    std::error_code ec;
    start(ec);
    detail::throw_if(ec, "JALT_Startup");
  }
  explicit library(std::error_code &ec) noexcept { start(ec); }
  ~library() { stop(); }
  library(library &&o) noexcept : data_(o.data_), active_(std::exchange(o.active_, false)) {}
  library &operator=(library &&o) noexcept {
    if (this != &o) {
      stop();
      data_ = o.data_;
      active_ = std::exchange(o.active_, false);
    }
    return *this;
  }
  library(const library &) = delete;
  library &operator=(const library &) = delete;

  // False after a failed start-up and once moved from.
  bool active() const noexcept { return active_; }
  // The start-up record; its description is "JALT V2.04".
  const JALTDATA &data() const noexcept { return data_; }
  std::string_view description() const noexcept { return data_.szDescription; }

 private:
  struct users_t {
    std::mutex lock;
    int count = 0;  // live active objects; guarded by lock
  };
  static users_t &users() noexcept {
    static users_t u;
    return u;
  }
  void start(std::error_code &ec) noexcept {
    users_t &u = users();
    std::lock_guard<std::mutex> g(u.lock);
    int r = JALT_Startup(0x0002, &data_);
    if (r == 0) {
      ++u.count;
      active_ = true;
      ec.clear();
    } else if (r == WSAVERNOTSUPPORTED) {
      ec = make_error_code(errc::version_not_supported);
    } else {
      ec = std::make_error_code(std::errc::resource_unavailable_try_again);
    }
  }
  void stop() noexcept {
    if (!std::exchange(active_, false)) return;
    users_t &u = users();
    std::lock_guard<std::mutex> g(u.lock);
    if (--u.count == 0) JALT_Cleanup();
  }

  JALTDATA data_{};
  bool active_ = false;
};

// ----------------------------------------------------------------- socket

enum class socket_type : int {
  ur = JALT_UR,  // plain sequenced packets; losses are skipped
  lr = JALT_LR,  // blocks of k data + m redundancy packets
};

// The block geometry of a JALT_LR socket: k data and m redundancy packets.
struct block_size {
  std::uint16_t k = 0, m = 0;
  friend bool operator==(const block_size &, const block_size &) = default;
};

// A protocol socket (a descriptor of mc_socket), closed by its destructor.
// Move-only: exactly one object owns a descriptor, and it closes it once.
class socket {
 public:
  socket() noexcept = default;
  explicit socket(socket_type type) { open(type); }
  socket(socket_type type, std::error_code &ec) noexcept { open(type, ec); }
  // Takes ownership of a descriptor made with mc_socket.
  static socket adopt(int descriptor) noexcept {
    socket s;
    s.fd_ = descriptor;
    return s;
  }
  ~socket() {
    std::error_code ignored;
    close(ignored);
  }
  socket(socket &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  socket &operator=(socket &&o) noexcept {
    if (this != &o) {
      std::error_code ignored;
      close(ignored);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  socket(const socket &) = delete;
  socket &operator=(const socket &) = delete;

  bool is_open() const noexcept { return fd_ >= 0; }
  int native_handle() const noexcept { return fd_; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the socket this object holds, then opens a new one.
  void open(socket_type type) {
    std::error_code ec;
    open(type, ec);
    detail::throw_if(ec, "mc_socket");
  }
  void open(socket_type type, std::error_code &ec) noexcept {
    close(ec);
    int s = mc_socket(MC_FAMILY, static_cast<int>(type), 0);
    if (s < 0) {
      ec = last_error();
      return;
    }
    fd_ = s;
    ec.clear();
  }

  // The object lets the descriptor go even when mc_close fails, so it is
  // never closed twice. Closing a socket that is not open does nothing.
  void close() {
    std::error_code ec;
    close(ec);
    detail::throw_if(ec, "mc_close");
  }
  void close(std::error_code &ec) noexcept {
    ec.clear();
    if (fd_ < 0) return;
    if (mc_close(std::exchange(fd_, -1)) != 1) ec = last_error();
  }

  // mc_bind: a local interface address (not the wildcard) and port.
  void bind(const endpoint &local) { address_call(mc_bind, local, "mc_bind"); }
  void bind(const endpoint &local, std::error_code &ec) noexcept { address_call(mc_bind, local, ec); }
  // mc_connect: makes the socket a sender to a group (or host).
  void connect(const endpoint &group) { address_call(mc_connect, group, "mc_connect"); }
  void connect(const endpoint &group, std::error_code &ec) noexcept {
    address_call(mc_connect, group, ec);
  }
  // mc_join: makes the socket a receiver of a group.
  void join(const endpoint &group) { address_call(mc_join, group, "mc_join"); }
  void join(const endpoint &group, std::error_code &ec) noexcept { address_call(mc_join, group, ec); }
  // mc_leave: drops the membership; afterwards only close is allowed.
  void leave(const endpoint &group) { address_call(mc_leave, group, "mc_leave"); }
  void leave(const endpoint &group, std::error_code &ec) noexcept { address_call(mc_leave, group, ec); }

  // Sends one message (at most 65535 bytes) in full; returns its length.
  std::size_t send(std::span<const std::byte> message) {
    std::error_code ec;
    std::size_t n = send(message, ec);
    detail::throw_if(ec, "mc_send");
    return n;
  }
  std::size_t send(std::span<const std::byte> message, std::error_code &ec) noexcept {
    if (message.size() > static_cast<std::size_t>(INT_MAX)) {
      ec = make_error_code(errc::message_size);  // as the library says for any length above 65535
      return 0;
    }
    int r = mc_send(fd_, message.data(), static_cast<int>(message.size()), 0);
    if (r < 0) {
      ec = last_error();
      return 0;
    }
    ec.clear();
    return static_cast<std::size_t>(r);
  }

  // Blocks until a message can be delivered; copies at most buffer.size()
  // bytes of it and returns how many.
  std::size_t receive(std::span<std::byte> buffer) {
    std::error_code ec;
    std::size_t n = receive(buffer, ec);
    detail::throw_if(ec, "mc_recv");
    return n;
  }
  std::size_t receive(std::span<std::byte> buffer, std::error_code &ec) noexcept {
    // The library never writes past the length it is given, so a buffer
    // larger than an int can hold is offered as INT_MAX bytes.
    int len = buffer.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(buffer.size());
    int r = mc_recv(fd_, buffer.data(), len, 0);
    if (r < 0) {
      ec = last_error();
      return 0;
    }
    ec.clear();
    return static_cast<std::size_t>(r);
  }

  // Options of a connected or joined socket. Each refuses exactly what its C
  // option (MC_OPT_*) refuses, with the same error.

  // MC_OPT_RATE: bytes per second; rate() reads back the stored refill
  // amount (scaled; see jalt.h).
  void set_rate(std::int32_t bytes_per_second) { set(MC_OPT_RATE, bytes_per_second, "MC_OPT_RATE"); }
  void set_rate(std::int32_t bytes_per_second, std::error_code &ec) noexcept {
    set(MC_OPT_RATE, bytes_per_second, ec);
  }
  std::int32_t rate() const { return get<std::int32_t>(MC_OPT_RATE, "MC_OPT_RATE"); }
  std::int32_t rate(std::error_code &ec) const noexcept { return get<std::int32_t>(MC_OPT_RATE, ec); }

  // MC_OPT_DATA_SIZE and MC_OPT_FEC_SIZE together: refused (WSAEFAULT) when
  // k is 0 or k + m is above 255, and then nothing changes. The two values
  // are set in the order in which the first is valid beside the other's
  // current value, so any valid pair can follow any other.
  void set_block(std::uint16_t k, std::uint16_t m) {
    std::error_code ec;
    set_block(k, m, ec);
    detail::throw_if(ec, "MC_OPT_DATA_SIZE/MC_OPT_FEC_SIZE");
  }
  void set_block(std::uint16_t k, std::uint16_t m, std::error_code &ec) noexcept {
    block_size old = block(ec);
    if (ec) return;
    const bool k_first = k <= old.k;
    const int first = k_first ? MC_OPT_DATA_SIZE : MC_OPT_FEC_SIZE;
    const int second = k_first ? MC_OPT_FEC_SIZE : MC_OPT_DATA_SIZE;
    set(first, k_first ? k : m, ec);
    if (ec) return;
    set(second, k_first ? m : k, ec);
    if (ec) {
      std::error_code ignored;  // the old pair was valid: putting it back cannot fail
      set(first, k_first ? old.k : old.m, ignored);
    }
  }
  block_size block() const {
    std::error_code ec;
    block_size b = block(ec);
    detail::throw_if(ec, "MC_OPT_DATA_SIZE/MC_OPT_FEC_SIZE");
    return b;
  }
  block_size block(std::error_code &ec) const noexcept {
    block_size b;
    b.k = get<std::uint16_t>(MC_OPT_DATA_SIZE, ec);
    if (!ec) b.m = get<std::uint16_t>(MC_OPT_FEC_SIZE, ec);
    return ec ? block_size{} : b;
  }

  // MC_OPT_MTU: the packet size limit (21 to 4096).
  void set_mtu(std::uint16_t mtu) { set(MC_OPT_MTU, mtu, "MC_OPT_MTU"); }
  void set_mtu(std::uint16_t mtu, std::error_code &ec) noexcept { set(MC_OPT_MTU, mtu, ec); }
  std::uint16_t mtu() const { return get<std::uint16_t>(MC_OPT_MTU, "MC_OPT_MTU"); }
  std::uint16_t mtu(std::error_code &ec) const noexcept { return get<std::uint16_t>(MC_OPT_MTU, ec); }

  // MC_OPT_MULTICAST_TTL: 0 keeps multicast on this host.
  void set_ttl(std::uint8_t ttl) { set(MC_OPT_MULTICAST_TTL, ttl, "MC_OPT_MULTICAST_TTL"); }
  void set_ttl(std::uint8_t ttl, std::error_code &ec) noexcept { set(MC_OPT_MULTICAST_TTL, ttl, ec); }

  // MC_OPT_SENDER_TIMEOUT: a receiver follows a standby sender once the one
  // it is locked to was silent this many milliseconds (0: never).
  void set_sender_timeout(std::uint32_t ms) {
    set(MC_OPT_SENDER_TIMEOUT, ms, "MC_OPT_SENDER_TIMEOUT");
  }
  void set_sender_timeout(std::uint32_t ms, std::error_code &ec) noexcept {
    set(MC_OPT_SENDER_TIMEOUT, ms, ec);
  }
  std::uint32_t sender_timeout() const {
    return get<std::uint32_t>(MC_OPT_SENDER_TIMEOUT, "MC_OPT_SENDER_TIMEOUT");
  }
  // MC_OPT_LOCKED_SENDER: the sender a receiver is locked to, of either
  // family; false (and `out` untouched) while it is locked to none.
  bool locked_sender(endpoint &out) const {
    std::error_code ec;
    bool locked = locked_sender(out, ec);
    detail::throw_if(ec, "MC_OPT_LOCKED_SENDER");
    return locked;
  }
  bool locked_sender(endpoint &out, std::error_code &ec) const noexcept {
    sockaddr_storage a{};
    int len = static_cast<int>(sizeof a);
    if (mc_getsockopt(fd_, MC_LEVEL, MC_OPT_LOCKED_SENDER, &a, &len) != 0) {
      ec = last_error();
      return false;
    }
    ec.clear();
    if (len == 0) return false;
    out = endpoint(reinterpret_cast<const sockaddr *>(&a), static_cast<socklen_t>(len));
    return true;
  }

  // MC_OPT_STATISTICS: the process-wide counters, and their reset.
  JALT_STATS statistics() const { return get<JALT_STATS>(MC_OPT_STATISTICS, "MC_OPT_STATISTICS"); }
  JALT_STATS statistics(std::error_code &ec) const noexcept {
    return get<JALT_STATS>(MC_OPT_STATISTICS, ec);
  }
  void reset_statistics() {
    std::error_code ec;
    reset_statistics(ec);
    detail::throw_if(ec, "MC_OPT_STATISTICS");
  }
  void reset_statistics(std::error_code &ec) noexcept {
    if (mc_setsockopt(fd_, MC_LEVEL, MC_OPT_STATISTICS, nullptr, 0) != 0) {
      ec = last_error();
      return;
    }
    ec.clear();
  }

 private:
  using address_fn = int (*)(int, const sockaddr *, int);
  void address_call(address_fn fn, const endpoint &a, const char *what) {
    std::error_code ec;
    address_call(fn, a, ec);
    detail::throw_if(ec, what);
  }
  void address_call(address_fn fn, const endpoint &a, std::error_code &ec) noexcept {
    if (fn(fd_, a.data(), a.size()) != 1) {
      ec = last_error();
      return;
    }
    ec.clear();
  }

  template <class T>
  void set(int option, T value, const char *what) {
    std::error_code ec;
    set(option, value, ec);
    detail::throw_if(ec, what);
  }
  template <class T>
  void set(int option, T value, std::error_code &ec) noexcept {
    if (mc_setsockopt(fd_, MC_LEVEL, option, &value, static_cast<int>(sizeof value)) != 0) {
      ec = last_error();
      return;
    }
    ec.clear();
  }
  template <class T>
  T get(int option, const char *what) const {
    std::error_code ec;
    T v = get<T>(option, ec);
    detail::throw_if(ec, what);
    return v;
  }
  template <class T>
  T get(int option, std::error_code &ec) const noexcept {
    T v{};
    int len = static_cast<int>(sizeof v);
    if (mc_getsockopt(fd_, MC_LEVEL, option, &v, &len) != 0) {
      ec = last_error();
      return T{};
    }
    ec.clear();
    return v;
  }

  int fd_ = -1;
};

// A socket bound to a local interface address and connected to a group: a
// sender. On failure nothing stays open.
inline socket sender(socket_type type, const endpoint &local, const endpoint &group,
                     std::error_code &ec) noexcept {
  socket s(type, ec);
  if (!ec) s.bind(local, ec);
  if (!ec) s.connect(group, ec);
  if (ec) return socket();
  return s;
}
inline socket sender(socket_type type, const endpoint &local, const endpoint &group) {
  std::error_code ec;
  socket s = sender(type, local, group, ec);
  detail::throw_if(ec, "jalt::sender");
  return s;
}

// A socket bound to a local interface address (or the group address) and
// joined to a group: a receiver. On failure nothing stays open.
inline socket receiver(socket_type type, const endpoint &local, const endpoint &group,
                       std::error_code &ec) noexcept {
  socket s(type, ec);
  if (!ec) s.bind(local, ec);
  if (!ec) s.join(group, ec);
  if (ec) return socket();
  return s;
}
inline socket receiver(socket_type type, const endpoint &local, const endpoint &group) {
  std::error_code ec;
  socket s = receiver(type, local, group, ec);
  detail::throw_if(ec, "jalt::receiver");
  return s;
}

}  // namespace jalt

#endif  // JALT_HPP
