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
// The error of a failed call is the calling thread's own (option
// JALT_OPT_THREAD_ERROR): a failure in another thread at the same moment
// never takes its place.
//
// Ending a receive: cancel() from any thread ends a receive blocked on the
// socket with std::errc::operation_canceled; the socket can then never
// deliver again, and every later receive fails with jalt::errc::shut_down.
// close() from another thread ends it with operation_canceled as well. A
// receive with a time-out (receive(buffer, timeout), or set_recv_timeout)
// fails with std::errc::timed_out and consumes nothing: the socket goes on,
// and the next receive gets the next message whole. A socket whose idle
// time-out ended it reports jalt::errc::shut_down, never timed_out: no retry
// loop that retries timed_out spins on it.
//
// Threads: as jalt.h says for the C calls, and: one jalt::socket object may
// be used from several threads at once for send, receive, options, cancel()
// and close(); moving it, assigning to it and destroying it are not safe
// while another thread uses it.
//
// Requires C++20 (std::span); the CMake target jalt::cxx carries it.
#ifndef JALT_HPP
#define JALT_HPP

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <system_error>
#include <type_traits>
#include <utility>

#include "jalt.h"

namespace jalt {

// ----------------------------------------------------------------- errors

// The error numbers of jalt.h.
enum class errc : int {
  cancelled = JALT_EINTR,  // compares equal to std::errc::operation_canceled
  interrupted = JALT_EINTR,  // the same number under its older name
  bad_address = JALT_EFAULT,
  invalid_argument = JALT_EINVAL,
  not_a_socket = JALT_ENOTSOCK,
  message_size = JALT_EMSGSIZE,
  wrong_protocol_type = JALT_EPROTOTYPE,
  no_protocol_option = JALT_ENOPROTOOPT,
  address_family_not_supported = JALT_EAFNOSUPPORT,
  no_buffer_space = JALT_ENOBUFS,
  not_connected = JALT_ENOTCONN,
  shut_down = JALT_ESHUTDOWN,  // the socket can never deliver again; compares with no std::errc
  timed_out = JALT_ETIMEDOUT,
  version_not_supported = JALT_EVERNOTSUPPORTED,
  not_initialised = JALT_ENOTINITIALISED,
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
    {JALT_EINTR, "WSAEINTR", "receive cancelled", static_cast<int>(std::errc::operation_canceled)},
    {JALT_EFAULT, "WSAEFAULT", "bad address, too short a length or value out of range",
     static_cast<int>(std::errc::bad_address)},
    {JALT_EINVAL, "WSAEINVAL", "bad level, option, buffer or length",
     static_cast<int>(std::errc::invalid_argument)},
    {JALT_ENOTSOCK, "WSAENOTSOCK", "not a protocol socket, or wrong state for the call",
     static_cast<int>(std::errc::not_a_socket)},
    {JALT_EMSGSIZE, "WSAEMSGSIZE", "message or packet too large",
     static_cast<int>(std::errc::message_size)},
    {JALT_EPROTOTYPE, "WSAEPROTOTYPE", "socket type neither JALT_UR nor JALT_LR",
     static_cast<int>(std::errc::wrong_protocol_type)},
    {JALT_ENOPROTOOPT, "WSAENOPROTOOPT", "option cannot be read",
     static_cast<int>(std::errc::no_protocol_option)},
    {JALT_EAFNOSUPPORT, "WSAEAFNOSUPPORT", "address family not supported",
     static_cast<int>(std::errc::address_family_not_supported)},
    {JALT_ENOBUFS, "WSAENOBUFS", "out of memory", static_cast<int>(std::errc::no_buffer_space)},
    {JALT_ENOTCONN, "WSAENOTCONN", "data left over on a socket that is not a sender",
     static_cast<int>(std::errc::not_connected)},
    {JALT_ESHUTDOWN, "WSAESHUTDOWN",
     "socket shut down: it delivers nothing again (cancelled, or ended by its idle time-out)", 0},
    {JALT_ETIMEDOUT, "WSAETIMEDOUT", "timed out", static_cast<int>(std::errc::timed_out)},
    {JALT_EVERNOTSUPPORTED, "WSAVERNOTSUPPORTED", "version not supported", 0},
    {JALT_ENOTINITIALISED, "WSANOTINITIALISED", "library not started", 0},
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
[[nodiscard]] inline const std::error_category &category() noexcept {
  static const detail::category_impl c;
  return c;
}

[[nodiscard]] inline std::error_code make_error_code(errc e) noexcept {
  return std::error_code(static_cast<int>(e), category());
}

// The symbol of an error number of jalt.h ("WSAEFAULT"), or nullptr.
[[nodiscard]] inline const char *error_symbol(int value) noexcept {
  const detail::error_info *e = detail::find_error(value);
  return e ? e->symbol : nullptr;
}

// An error number as JALT_GetLastError() returns it: one of jalt.h in the
// jalt category, any other (an errno value of the socket layer) in the
// system category.
[[nodiscard]] inline std::error_code to_error_code(int value) noexcept {
  if (detail::find_error(value)) return std::error_code(value, category());
  return std::error_code(value, std::system_category());
}

// The process-wide last error (JALT_GetLastError): any thread's.
[[nodiscard]] inline std::error_code last_error() noexcept { return to_error_code(JALT_GetLastError()); }

// The error of the calling thread's most recent failing call
// (JALT_OPT_THREAD_ERROR); every operation below reports this one.
[[nodiscard]] inline std::error_code thread_error() noexcept {
  int e = 0, len = static_cast<int>(sizeof e);
  mc_getsockopt(-1, JALT_LEVEL, JALT_OPT_THREAD_ERROR, &e, &len);
  return to_error_code(e);
}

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
  // From numeric text ("239.1.2.3", "ff02::1", "fe80::1%lo" with the zone
  // as an interface name or index) and a port in host order. Text that is
  // no address, or a zone that names no interface, is
  // std::errc::invalid_argument.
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

  [[nodiscard]] const sockaddr *data() const noexcept { return reinterpret_cast<const sockaddr *>(&storage_); }
  [[nodiscard]] int size() const noexcept { return static_cast<int>(size_); }
  // AF_INET, AF_INET6, or AF_UNSPEC for an empty endpoint.
  [[nodiscard]] int family() const noexcept { return size_ == 0 ? AF_UNSPEC : storage_.ss_family; }
  [[nodiscard]] bool is_v4() const noexcept { return family() == AF_INET; }
  [[nodiscard]] bool is_v6() const noexcept { return family() == AF_INET6; }
  // The port in host order (0 for an empty endpoint).
  [[nodiscard]] std::uint16_t port() const noexcept {
    if (is_v4()) return ntohs(v4()->sin_port);
    if (is_v6()) return ntohs(v6()->sin6_port);
    return 0;
  }
  // The IPv6 scope id (the interface of a link-local address), else 0.
  [[nodiscard]] std::uint32_t scope_id() const noexcept { return is_v6() ? v6()->sin6_scope_id : 0; }
  [[nodiscard]] bool is_multicast() const noexcept {
    if (is_v4()) return (ntohl(v4()->sin_addr.s_addr) >> 28) == 0xE;
    if (is_v6()) return v6()->sin6_addr.s6_addr[0] == 0xFF;
    return false;
  }
  // The address as text: "239.1.2.3", "ff02::1", "fe80::1%lo" (the zone by
  // interface name, or by number when no interface has the index); empty
  // for an empty endpoint.
  [[nodiscard]] std::string address() const {
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    if (is_v4()) {
      inet_ntop(AF_INET, &v4()->sin_addr, text, sizeof text);
    } else if (is_v6()) {
      inet_ntop(AF_INET6, &v6()->sin6_addr, text, INET6_ADDRSTRLEN);
      if (const std::uint32_t zone = v6()->sin6_scope_id) {
        char name[IF_NAMESIZE] = {};
        std::string z = if_indextoname(zone, name) ? std::string(name) : std::to_string(zone);
        return std::string(text) + "%" + z;
      }
    }
    return text;
  }
  // "239.1.2.3:7000", "[ff02::1]:7000", "[fe80::1%lo]:7000"; empty for an empty endpoint.
  [[nodiscard]] std::string to_string() const {
    if (is_v4()) return address() + ":" + std::to_string(port());
    if (is_v6()) return "[" + address() + "]:" + std::to_string(port());
    return {};
  }
  friend std::ostream &operator<<(std::ostream &os, const endpoint &e) { return os << e.to_string(); }
  // Same family, address, port (and scope id).
  friend bool operator==(const endpoint &a, const endpoint &b) noexcept {
    if (a.family() != b.family()) return false;
    if (a.is_v4())
      return a.v4()->sin_addr.s_addr == b.v4()->sin_addr.s_addr && a.port() == b.port();
    if (a.is_v6())
      return std::memcmp(&a.v6()->sin6_addr, &b.v6()->sin6_addr, 16) == 0 && a.port() == b.port() &&
             a.scope_id() == b.scope_id();
    return true;
  }

 private:
  const sockaddr_in *v4() const noexcept { return reinterpret_cast<const sockaddr_in *>(&storage_); }
  const sockaddr_in6 *v6() const noexcept { return reinterpret_cast<const sockaddr_in6 *>(&storage_); }

  void assign(std::string_view address, std::uint16_t port, std::error_code &ec) noexcept {
    char text[INET6_ADDRSTRLEN + 1] = {};
    storage_ = {};
    size_ = 0;
    ec = std::make_error_code(std::errc::invalid_argument);
    std::string_view zone;
    if (const auto pct = address.find('%'); pct != std::string_view::npos) {
      zone = address.substr(pct + 1);
      address = address.substr(0, pct);
      if (zone.empty() || zone.size() >= IF_NAMESIZE) return;
    }
    if (address.size() >= sizeof text) return;
    address.copy(text, address.size());
    auto *in4 = reinterpret_cast<sockaddr_in *>(&storage_);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage_);
    if (zone.empty() && inet_pton(AF_INET, text, &in4->sin_addr) == 1) {
      in4->sin_family = AF_INET;
      in4->sin_port = htons(port);
      size_ = sizeof *in4;
    } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
      std::uint32_t scope = 0;
      if (!zone.empty()) {
        char name[IF_NAMESIZE] = {};
        zone.copy(name, zone.size());
        scope = if_nametoindex(name);
        if (scope == 0) {  // not a name: a number of digits only
          char *end = nullptr;
          const unsigned long n = std::strtoul(name, &end, 10);
          if (name[0] < '0' || name[0] > '9' || *end != '\0' || n == 0 || n > 0xFFFFFFFFul) {
            storage_ = {};
            return;
          }
          scope = static_cast<std::uint32_t>(n);
        }
      }
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      in6->sin6_scope_id = scope;
      size_ = sizeof *in6;
    } else {
      storage_ = {};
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
class [[nodiscard]] library {
 public:
  [[nodiscard]] library() {
    std::error_code ec;
    start(ec);
    detail::throw_if(ec, "JALT_Startup");
  }
  [[nodiscard]] explicit library(std::error_code &ec) noexcept { start(ec); }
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
  [[nodiscard]] bool active() const noexcept { return active_; }
  // The start-up record; its description is "JALT V2.04".
  [[nodiscard]] const JALTDATA &data() const noexcept { return data_; }
  [[nodiscard]] std::string_view description() const noexcept { return data_.szDescription; }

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
    } else if (r == JALT_EVERNOTSUPPORTED) {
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

// The secure mode of JALT_OPT_SECURITY.
enum class security_mode : std::uint8_t {
  off = 0,
  authenticate = 1,
  encrypt = 2,  // authenticate and encrypt
};

// A protocol socket (a descriptor of mc_socket), closed by its destructor.
// Move-only: exactly one object owns a descriptor, and it closes it once.
class socket {
 public:
  socket() noexcept = default;
  explicit socket(socket_type type) { open(type); }
  socket(socket_type type, std::error_code &ec) noexcept { open(type, ec); }
  // Takes ownership of a descriptor made with mc_socket.
  // Its type, when given, lets bytes_per_second() read the rate back.
  [[nodiscard]] static socket adopt(int descriptor, socket_type type = socket_type{}) {
    socket s;
    s.state_ = std::make_unique<state>(descriptor, type);
    return s;
  }
  ~socket() {
    std::error_code ignored;
    close(ignored);
  }
  socket(socket &&o) noexcept = default;
  socket &operator=(socket &&o) noexcept {
    if (this != &o) {
      std::error_code ignored;
      close(ignored);
      state_ = std::move(o.state_);
    }
    return *this;
  }
  socket(const socket &) = delete;
  socket &operator=(const socket &) = delete;

  [[nodiscard]] bool is_open() const noexcept { return fd() >= 0; }
  [[nodiscard]] int native_handle() const noexcept { return fd(); }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    if (!state_) return -1;
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->fd.exchange(-1);
  }

  // Closes the socket this object holds, then opens a new one.
  void open(socket_type type) {
    std::error_code ec;
    open(type, ec);
    detail::throw_if(ec, "mc_socket");
  }
  void open(socket_type type, std::error_code &ec) noexcept {
    close(ec);
    int s = mc_socket(JALT_FAMILY, static_cast<int>(type), 0);
    if (s < 0) {
      ec = thread_error();
      return;
    }
    state_.reset(new (std::nothrow) state(s, type));
    if (!state_) {
      mc_close(s);
      ec = make_error_code(errc::no_buffer_space);
      return;
    }
    ec.clear();
  }

  // The object lets the descriptor go even when mc_close fails, so it is
  // never closed twice. Closing a socket that is not open does nothing.
  // Safe beside a receive, send or cancel() in another thread: a receive
  // blocked on the socket ends with std::errc::operation_canceled.
  void close() {
    std::error_code ec;
    close(ec);
    detail::throw_if(ec, "mc_close");
  }
  void close(std::error_code &ec) noexcept {
    ec.clear();
    if (!state_) return;
    std::lock_guard<std::mutex> g(state_->lock);
    const int s = state_->fd.exchange(-1);
    if (s >= 0 && mc_close(s) != 1) ec = thread_error();
  }

  // Ends a receive blocked on this socket, from any thread: it fails with
  // std::errc::operation_canceled (jalt::errc::cancelled). The read side of
  // the socket stays shut: every later receive fails with
  // jalt::errc::shut_down; only close() is of use then. Sending goes on.
  // Does nothing on a socket that is not open; never races with close().
  void cancel() noexcept {
    if (!state_) return;
    std::lock_guard<std::mutex> g(state_->lock);
    const int s = state_->fd.load();
    if (s >= 0) ::shutdown(s, SHUT_RD);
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
    int r = mc_send(fd(), message.data(), static_cast<int>(message.size()), 0);
    if (r < 0) {
      ec = failure();
      return 0;
    }
    ec.clear();
    return static_cast<std::size_t>(r);
  }

  // Blocks until a message can be delivered; copies at most buffer.size()
  // bytes of it and returns how many (the rest of a longer message is
  // discarded). Waits at most the socket's receive time-out, if set.
  [[nodiscard]] std::size_t receive(std::span<std::byte> buffer) {
    std::error_code ec;
    std::size_t n = receive(buffer, ec);
    detail::throw_if(ec, "mc_recv");
    return n;
  }
  [[nodiscard]] std::size_t receive(std::span<std::byte> buffer, std::error_code &ec) noexcept {
    // The library never writes past the length it is given, so a buffer
    // larger than an int can hold is offered as INT_MAX bytes.
    int len = buffer.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(buffer.size());
    const int s = fd();
    int r = mc_recv(s, buffer.data(), len, 0);
    if (r < 0) {
      ec = receive_failure(s);
      return 0;
    }
    ec.clear();
    return static_cast<std::size_t>(r);
  }
  // receive() that also names the message's sender (mc_recvfrom): its
  // address and its stream id; safe with several threads receiving on one
  // socket.
  [[nodiscard]] std::size_t receive_from(std::span<std::byte> buffer, endpoint &from,
                                         std::uint16_t &stream) {
    std::error_code ec;
    std::size_t n = receive_from(buffer, from, stream, ec);
    detail::throw_if(ec, "mc_recvfrom");
    return n;
  }
  [[nodiscard]] std::size_t receive_from(std::span<std::byte> buffer, endpoint &from, std::uint16_t &stream,
                                         std::error_code &ec) noexcept {
    int len = buffer.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(buffer.size());
    const int s = fd();
    sockaddr_storage a{};
    int alen = static_cast<int>(sizeof a);
    std::uint16_t id = 0;
    int r = mc_recvfrom(s, buffer.data(), len, 0, reinterpret_cast<sockaddr *>(&a), &alen, &id);
    if (r < 0) {
      ec = receive_failure(s);
      return 0;
    }
    ec.clear();
    from = endpoint(reinterpret_cast<const sockaddr *>(&a), static_cast<socklen_t>(alen));
    stream = id;
    return static_cast<std::size_t>(r);
  }

  // receive_from() waiting at most `timeout`, as receive() with a time-out.
  template <class Rep, class Period>
  [[nodiscard]] std::size_t receive_from(std::span<std::byte> buffer, endpoint &from, std::uint16_t &stream,
                                         std::chrono::duration<Rep, Period> timeout) {
    std::error_code ec;
    const std::uint32_t old = recv_timeout(ec);
    detail::throw_if(ec, "mc_recvfrom");
    set_recv_timeout_ms(detail_timeout_ms(timeout), ec);
    detail::throw_if(ec, "mc_recvfrom");
    std::size_t n = receive_from(buffer, from, stream, ec);
    std::error_code ignored;
    set_recv_timeout_ms(old, ignored);
    detail::throw_if(ec, "mc_recvfrom");
    return n;
  }

  // The same, waiting at most `timeout` (rounded up to whole milliseconds,
  // at least 1): past it the receive fails with std::errc::timed_out and
  // consumes nothing. The socket's own receive time-out is set for the call
  // and put back after it.
  template <class Rep, class Period>
  [[nodiscard]] std::size_t receive(std::span<std::byte> buffer, std::chrono::duration<Rep, Period> timeout) {
    std::error_code ec;
    std::size_t n = receive(buffer, timeout, ec);
    detail::throw_if(ec, "mc_recv");
    return n;
  }
  template <class Rep, class Period>
  [[nodiscard]] std::size_t receive(std::span<std::byte> buffer, std::chrono::duration<Rep, Period> timeout,
                                    std::error_code &ec) noexcept {
    const std::uint32_t ms = detail_timeout_ms(timeout);
    const std::uint32_t old = recv_timeout(ec);
    if (ec) return 0;
    set_recv_timeout_ms(ms, ec);
    if (ec) return 0;
    std::size_t n = receive(buffer, ec);
    std::error_code ignored;  // a socket that lives on takes the old value back
    set_recv_timeout_ms(old, ignored);
    return n;
  }

  // Options of a connected or joined socket. Each refuses exactly what its C
  // option (JALT_OPT_*) refuses, with the same error.

  // JALT_OPT_RATE: the promised bytes per second (JALT_LR sends (k + m) / k
  // times that on the wire).
  void set_rate(std::int32_t bytes_per_second) { set(JALT_OPT_RATE, bytes_per_second, "JALT_OPT_RATE"); }
  void set_rate(std::int32_t bytes_per_second, std::error_code &ec) noexcept {
    set(JALT_OPT_RATE, bytes_per_second, ec);
  }
  // The stored refill amount of JALT_OPT_RATE as the C option reads it back:
  // what the pacing adds every 10 ms (5,000 after set_rate(1000000) on
  // JALT_UR), not bytes per second.
  [[nodiscard]] std::int32_t refill_amount() const { return get<std::int32_t>(JALT_OPT_RATE, "JALT_OPT_RATE"); }
  [[nodiscard]] std::int32_t refill_amount(std::error_code &ec) const noexcept {
    return get<std::int32_t>(JALT_OPT_RATE, ec);
  }
  // The bytes per second the pacing holds, from the stored refill amount:
  // the rate set, rounded down to the scaling's step (200 bytes per second
  // on JALT_UR; on JALT_LR the step is 200 bytes per second of wire rate,
  // about 200 * k / (k + m) of message bytes). 600,000,000 and above: not
  // paced (the default). std::errc::operation_not_supported on a socket
  // adopted without its type.
  [[nodiscard]] std::int64_t bytes_per_second() const {
    std::error_code ec;
    std::int64_t r = bytes_per_second(ec);
    detail::throw_if(ec, "JALT_OPT_RATE");
    return r;
  }
  [[nodiscard]] std::int64_t bytes_per_second(std::error_code &ec) const noexcept {
    const std::int64_t refill = refill_amount(ec);
    if (ec) return 0;
    const block_size b = block(ec);
    if (ec) return 0;
    // The stored amount is half of one 10 ms tick's due (bytes per second / 100).
    const std::int64_t wire = refill * 200;
    const socket_type type = state_ ? state_->type : socket_type{};
    if (type == socket_type::ur) return wire;
    if (type != socket_type::lr) {
      ec = std::make_error_code(std::errc::operation_not_supported);  // adopted without a type
      return 0;
    }
    return wire * b.k / (b.k + b.m);
  }
  // Deprecated: the stored refill amount, as refill_amount().
  [[nodiscard, deprecated("rate() is the stored refill amount: use refill_amount() or bytes_per_second()")]]
  std::int32_t rate() const { return refill_amount(); }
  [[nodiscard, deprecated("rate() is the stored refill amount: use refill_amount() or bytes_per_second()")]]
  std::int32_t rate(std::error_code &ec) const noexcept { return refill_amount(ec); }

  // JALT_OPT_DATA_SIZE and JALT_OPT_FEC_SIZE together: refused (JALT_EFAULT)
  // when k is 0 or k + m is above 255, and then nothing changes. The two
  // values are set in the order in which the first is valid beside the
  // other's current value, so any valid pair can follow any other.
  void set_block(std::uint16_t k, std::uint16_t m) {
    std::error_code ec;
    set_block(k, m, ec);
    detail::throw_if(ec, "JALT_OPT_DATA_SIZE/JALT_OPT_FEC_SIZE");
  }
  void set_block(std::uint16_t k, std::uint16_t m, std::error_code &ec) noexcept {
    block_size old = block(ec);
    if (ec) return;
    const bool k_first = k <= old.k;
    const int first = k_first ? JALT_OPT_DATA_SIZE : JALT_OPT_FEC_SIZE;
    const int second = k_first ? JALT_OPT_FEC_SIZE : JALT_OPT_DATA_SIZE;
    set(first, k_first ? k : m, ec);
    if (ec) return;
    set(second, k_first ? m : k, ec);
    if (ec) {
      std::error_code ignored;  // the old pair was valid: putting it back cannot fail
      set(first, k_first ? old.k : old.m, ignored);
    }
  }
  [[nodiscard]] block_size block() const {
    std::error_code ec;
    block_size b = block(ec);
    detail::throw_if(ec, "JALT_OPT_DATA_SIZE/JALT_OPT_FEC_SIZE");
    return b;
  }
  [[nodiscard]] block_size block(std::error_code &ec) const noexcept {
    block_size b;
    b.k = get<std::uint16_t>(JALT_OPT_DATA_SIZE, ec);
    if (!ec) b.m = get<std::uint16_t>(JALT_OPT_FEC_SIZE, ec);
    return ec ? block_size{} : b;
  }

  // JALT_OPT_MTU: the packet size limit (21 to 4096).
  void set_mtu(std::uint16_t mtu) { set(JALT_OPT_MTU, mtu, "JALT_OPT_MTU"); }
  void set_mtu(std::uint16_t mtu, std::error_code &ec) noexcept { set(JALT_OPT_MTU, mtu, ec); }
  [[nodiscard]] std::uint16_t mtu() const { return get<std::uint16_t>(JALT_OPT_MTU, "JALT_OPT_MTU"); }
  [[nodiscard]] std::uint16_t mtu(std::error_code &ec) const noexcept {
    return get<std::uint16_t>(JALT_OPT_MTU, ec);
  }

  // JALT_OPT_MULTICAST_TTL: 0 keeps multicast on this host (the hop limit on IPv6).
  void set_ttl(std::uint8_t ttl) { set(JALT_OPT_MULTICAST_TTL, ttl, "JALT_OPT_MULTICAST_TTL"); }
  void set_ttl(std::uint8_t ttl, std::error_code &ec) noexcept { set(JALT_OPT_MULTICAST_TTL, ttl, ec); }
  [[nodiscard]] std::uint8_t ttl() const { return with_ec<std::uint8_t>([&](std::error_code &e) { return ttl(e); }, "JALT_OPT_MULTICAST_TTL"); }
  [[nodiscard]] std::uint8_t ttl(std::error_code &ec) const noexcept {
    return static_cast<std::uint8_t>(get<int>(JALT_OPT_MULTICAST_TTL, ec));
  }

  // JALT_OPT_RCVBUF / JALT_OPT_SNDBUF: the UDP socket's buffer sizes (the
  // kernel reads back twice what was set, as for any socket).
  void set_rcvbuf(int bytes) { set(JALT_OPT_RCVBUF, bytes, "JALT_OPT_RCVBUF"); }
  void set_rcvbuf(int bytes, std::error_code &ec) noexcept { set(JALT_OPT_RCVBUF, bytes, ec); }
  [[nodiscard]] int rcvbuf() const { return get<int>(JALT_OPT_RCVBUF, "JALT_OPT_RCVBUF"); }
  [[nodiscard]] int rcvbuf(std::error_code &ec) const noexcept { return get<int>(JALT_OPT_RCVBUF, ec); }
  void set_sndbuf(int bytes) { set(JALT_OPT_SNDBUF, bytes, "JALT_OPT_SNDBUF"); }
  void set_sndbuf(int bytes, std::error_code &ec) noexcept { set(JALT_OPT_SNDBUF, bytes, ec); }
  [[nodiscard]] int sndbuf() const { return get<int>(JALT_OPT_SNDBUF, "JALT_OPT_SNDBUF"); }
  [[nodiscard]] int sndbuf(std::error_code &ec) const noexcept { return get<int>(JALT_OPT_SNDBUF, ec); }

  // JALT_OPT_RECV_TIMEOUT: how long a receive waits (0: for ever, the default).
  void set_recv_timeout(std::chrono::milliseconds timeout) {
    std::error_code ec;
    set_recv_timeout(timeout, ec);
    detail::throw_if(ec, "JALT_OPT_RECV_TIMEOUT");
  }
  void set_recv_timeout(std::chrono::milliseconds timeout, std::error_code &ec) noexcept {
    const auto n = timeout.count();
    set_recv_timeout_ms(n <= 0 ? 0u : n > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n), ec);
  }
  [[nodiscard]] std::chrono::milliseconds recv_timeout() const {
    return std::chrono::milliseconds(get<std::uint32_t>(JALT_OPT_RECV_TIMEOUT, "JALT_OPT_RECV_TIMEOUT"));
  }
  [[nodiscard]] std::uint32_t recv_timeout(std::error_code &ec) const noexcept {
    return get<std::uint32_t>(JALT_OPT_RECV_TIMEOUT, ec);
  }

  // JALT_OPT_SENDER_TIMEOUT: a receiver follows a standby sender once the one
  // it is locked to was silent this many milliseconds (0: never).
  void set_sender_timeout(std::uint32_t ms) {
    set(JALT_OPT_SENDER_TIMEOUT, ms, "JALT_OPT_SENDER_TIMEOUT");
  }
  void set_sender_timeout(std::uint32_t ms, std::error_code &ec) noexcept {
    set(JALT_OPT_SENDER_TIMEOUT, ms, ec);
  }
  [[nodiscard]] std::uint32_t sender_timeout() const {
    return get<std::uint32_t>(JALT_OPT_SENDER_TIMEOUT, "JALT_OPT_SENDER_TIMEOUT");
  }
  [[nodiscard]] std::uint32_t sender_timeout(std::error_code &ec) const noexcept {
    return get<std::uint32_t>(JALT_OPT_SENDER_TIMEOUT, ec);
  }
  // JALT_OPT_LOCKED_SENDER: the sender a receiver is locked to, of either
  // family; false (and `out` untouched) while it is locked to none.
  [[nodiscard]] bool locked_sender(endpoint &out) const {
    std::error_code ec;
    bool locked = locked_sender(out, ec);
    detail::throw_if(ec, "JALT_OPT_LOCKED_SENDER");
    return locked;
  }
  [[nodiscard]] bool locked_sender(endpoint &out, std::error_code &ec) const noexcept {
    sockaddr_storage a{};
    int len = static_cast<int>(sizeof a);
    if (mc_getsockopt(fd(), JALT_LEVEL, JALT_OPT_LOCKED_SENDER, &a, &len) != 0) {
      ec = failure();
      return false;
    }
    ec.clear();
    if (len == 0) return false;
    out = endpoint(reinterpret_cast<const sockaddr *>(&a), static_cast<socklen_t>(len));
    return true;
  }
  // JALT_OPT_STREAM_ID: the locked sender's stream id; jalt::errc::invalid_argument
  // while none is locked.
  [[nodiscard]] std::uint16_t stream_id() const { return get<std::uint16_t>(JALT_OPT_STREAM_ID, "JALT_OPT_STREAM_ID"); }
  [[nodiscard]] std::uint16_t stream_id(std::error_code &ec) const noexcept {
    return get<std::uint16_t>(JALT_OPT_STREAM_ID, ec);
  }

  // JALT_OPT_SEND_BATCH: how long a one-packet JALT_UR message may wait to
  // leave with the next ones of its size (0, the default: off). Only a
  // message that follows another within the bound waits; one sent on an idle
  // socket leaves at once.
  void set_send_batch(std::chrono::microseconds bound) {
    std::error_code ec;
    set_send_batch(bound, ec);
    detail::throw_if(ec, "JALT_OPT_SEND_BATCH");
  }
  void set_send_batch(std::chrono::microseconds bound, std::error_code &ec) noexcept {
    const auto n = bound.count();
    set(JALT_OPT_SEND_BATCH, n <= 0 ? 0u : n > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n), ec);
  }
  [[nodiscard]] std::chrono::microseconds send_batch() const {
    return std::chrono::microseconds(get<std::uint32_t>(JALT_OPT_SEND_BATCH, "JALT_OPT_SEND_BATCH"));
  }
  [[nodiscard]] std::uint32_t send_batch(std::error_code &ec) const noexcept {
    return get<std::uint32_t>(JALT_OPT_SEND_BATCH, ec);
  }

  // Several senders per receiver (see jalt.h): JALT_OPT_MAX_SENDERS (1, the
  // default, locks onto one sender), JALT_OPT_SENDER_STATS (one record per
  // live sender) and JALT_OPT_REFUSED_SENDERS.
  void set_max_senders(std::uint32_t n) { set(JALT_OPT_MAX_SENDERS, n, "JALT_OPT_MAX_SENDERS"); }
  void set_max_senders(std::uint32_t n, std::error_code &ec) noexcept { set(JALT_OPT_MAX_SENDERS, n, ec); }
  [[nodiscard]] std::uint32_t max_senders() const {
    return get<std::uint32_t>(JALT_OPT_MAX_SENDERS, "JALT_OPT_MAX_SENDERS");
  }
  [[nodiscard]] std::uint32_t max_senders(std::error_code &ec) const noexcept {
    return get<std::uint32_t>(JALT_OPT_MAX_SENDERS, ec);
  }
  [[nodiscard]] std::vector<JALT_SENDER_STATS> sender_statistics() const {
    std::error_code ec;
    auto v = sender_statistics(ec);
    detail::throw_if(ec, "JALT_OPT_SENDER_STATS");
    return v;
  }
  [[nodiscard]] std::vector<JALT_SENDER_STATS> sender_statistics(std::error_code &ec) const {
    const std::uint32_t n = max_senders(ec);
    if (ec) return {};
    std::vector<JALT_SENDER_STATS> v(n);
    int len = static_cast<int>(n * sizeof(JALT_SENDER_STATS));
    if (mc_getsockopt(fd(), JALT_LEVEL, JALT_OPT_SENDER_STATS, v.data(), &len) != 0) {
      ec = failure();
      return {};
    }
    ec.clear();
    v.resize(static_cast<std::size_t>(len) / sizeof(JALT_SENDER_STATS));
    return v;
  }
  [[nodiscard]] std::uint32_t refused_senders() const {
    return get<std::uint32_t>(JALT_OPT_REFUSED_SENDERS, "JALT_OPT_REFUSED_SENDERS");
  }
  [[nodiscard]] std::uint32_t refused_senders(std::error_code &ec) const noexcept {
    return get<std::uint32_t>(JALT_OPT_REFUSED_SENDERS, ec);
  }

  // JALT_OPT_KERNEL_DROPS and JALT_OPT_UNFIT_PACKETS: the receive path's counts.
  [[nodiscard]] std::uint32_t kernel_drops() const {
    return get<std::uint32_t>(JALT_OPT_KERNEL_DROPS, "JALT_OPT_KERNEL_DROPS");
  }
  [[nodiscard]] std::uint32_t kernel_drops(std::error_code &ec) const noexcept {
    return get<std::uint32_t>(JALT_OPT_KERNEL_DROPS, ec);
  }
  [[nodiscard]] std::uint32_t unfit_packets() const {
    return get<std::uint32_t>(JALT_OPT_UNFIT_PACKETS, "JALT_OPT_UNFIT_PACKETS");
  }
  [[nodiscard]] std::uint32_t unfit_packets(std::error_code &ec) const noexcept {
    return get<std::uint32_t>(JALT_OPT_UNFIT_PACKETS, ec);
  }

  // The secure mode (see jalt.h): JALT_OPT_GROUP_KEY (32 bytes, set only),
  // JALT_OPT_SECURITY, JALT_OPT_SECURITY_STATS.
  void set_group_key(std::span<const std::byte, 32> key) {
    std::error_code ec;
    set_group_key(key, ec);
    detail::throw_if(ec, "JALT_OPT_GROUP_KEY");
  }
  void set_group_key(std::span<const std::byte, 32> key, std::error_code &ec) noexcept {
    set_raw(JALT_OPT_GROUP_KEY, key.data(), 32, ec);
  }
  void clear_group_key() {
    std::error_code ec;
    clear_group_key(ec);
    detail::throw_if(ec, "JALT_OPT_GROUP_KEY");
  }
  void clear_group_key(std::error_code &ec) noexcept { set_raw(JALT_OPT_GROUP_KEY, nullptr, 0, ec); }
  void set_security(security_mode mode) {
    set(JALT_OPT_SECURITY, static_cast<std::uint8_t>(mode), "JALT_OPT_SECURITY");
  }
  void set_security(security_mode mode, std::error_code &ec) noexcept {
    set(JALT_OPT_SECURITY, static_cast<std::uint8_t>(mode), ec);
  }
  [[nodiscard]] security_mode security() const {
    return static_cast<security_mode>(get<std::uint8_t>(JALT_OPT_SECURITY, "JALT_OPT_SECURITY"));
  }
  [[nodiscard]] security_mode security(std::error_code &ec) const noexcept {
    return static_cast<security_mode>(get<std::uint8_t>(JALT_OPT_SECURITY, ec));
  }
  [[nodiscard]] JALT_SECURITY_STATS security_statistics() const {
    return get<JALT_SECURITY_STATS>(JALT_OPT_SECURITY_STATS, "JALT_OPT_SECURITY_STATS");
  }
  [[nodiscard]] JALT_SECURITY_STATS security_statistics(std::error_code &ec) const noexcept {
    return get<JALT_SECURITY_STATS>(JALT_OPT_SECURITY_STATS, ec);
  }
  void reset_security_statistics() {
    std::error_code ec;
    reset_security_statistics(ec);
    detail::throw_if(ec, "JALT_OPT_SECURITY_STATS");
  }
  void reset_security_statistics(std::error_code &ec) noexcept {
    set_raw(JALT_OPT_SECURITY_STATS, nullptr, 0, ec);
  }

  // JALT_OPT_STATISTICS: the process-wide counters, and their reset.
  [[nodiscard]] JALT_STATS statistics() const {
    return get<JALT_STATS>(JALT_OPT_STATISTICS, "JALT_OPT_STATISTICS");
  }
  [[nodiscard]] JALT_STATS statistics(std::error_code &ec) const noexcept {
    return get<JALT_STATS>(JALT_OPT_STATISTICS, ec);
  }
  void reset_statistics() {
    std::error_code ec;
    reset_statistics(ec);
    detail::throw_if(ec, "JALT_OPT_STATISTICS");
  }
  void reset_statistics(std::error_code &ec) noexcept { set_raw(JALT_OPT_STATISTICS, nullptr, 0, ec); }

 private:
  // The descriptor, and the lock that keeps close() and cancel() apart, so
  // that a cancel never reaches a descriptor number handed out again.
  struct state {
    state(int s, socket_type t) noexcept : fd(s), type(t) {}
    std::atomic<int> fd;
    const socket_type type;  // socket_type{} when adopted without one
    std::mutex lock;
  };

  int fd() const noexcept { return state_ ? state_->fd.load() : -1; }

  // The error of the call that just failed, the calling thread's own. The
  // idle time-out ends a socket: it says so as shut_down, not as a
  // time-out that a retry could outlast.
  static std::error_code failure() noexcept {
    std::error_code ec = thread_error();
    if (ec == errc::timed_out) return make_error_code(errc::shut_down);
    return ec;
  }
  // The same for a receive on descriptor s: its own time-out leaves the
  // socket alive (its option still reads), and a close() of this object
  // while it waited is a cancel.
  std::error_code receive_failure(int s) const noexcept {
    std::error_code ec = thread_error();
    if (ec == errc::timed_out) {
      std::uint32_t v = 0;
      int len = static_cast<int>(sizeof v);
      if (mc_getsockopt(s, JALT_LEVEL, JALT_OPT_RECV_TIMEOUT, &v, &len) == 0) return ec;
      return make_error_code(errc::shut_down);
    }
    if (ec == errc::not_a_socket && s >= 0 && fd() != s) return make_error_code(errc::cancelled);
    return ec;
  }

  template <class Rep, class Period>
  static std::uint32_t detail_timeout_ms(std::chrono::duration<Rep, Period> timeout) noexcept {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    if (ms < 1) return 1;  // 0 would wait for ever
    return ms > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
  }
  void set_recv_timeout_ms(std::uint32_t ms, std::error_code &ec) noexcept {
    set(JALT_OPT_RECV_TIMEOUT, ms, ec);
  }

  template <class T, class F>
  T with_ec(F f, const char *what) const {
    std::error_code ec;
    T v = f(ec);
    detail::throw_if(ec, what);
    return v;
  }

  using address_fn = int (*)(int, const sockaddr *, int);
  void address_call(address_fn fn, const endpoint &a, const char *what) {
    std::error_code ec;
    address_call(fn, a, ec);
    detail::throw_if(ec, what);
  }
  void address_call(address_fn fn, const endpoint &a, std::error_code &ec) noexcept {
    if (fn(fd(), a.data(), a.size()) != 1) {
      ec = failure();
      return;
    }
    ec.clear();
  }

  void set_raw(int option, const void *value, int len, std::error_code &ec) noexcept {
    if (mc_setsockopt(fd(), JALT_LEVEL, option, value, len) != 0) {
      ec = failure();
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
    set_raw(option, &value, static_cast<int>(sizeof value), ec);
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
    if (mc_getsockopt(fd(), JALT_LEVEL, option, &v, &len) != 0) {
      ec = failure();
      return T{};
    }
    ec.clear();
    return v;
  }

  std::unique_ptr<state> state_;
};

// A socket bound to a local interface address and connected to a group: a
// sender. The local endpoint is an interface address of this host, never a
// group: a multicast `local` (the two endpoints swapped) is refused with
// std::errc::invalid_argument before anything is opened. On failure nothing
// stays open.
[[nodiscard]] inline socket sender(socket_type type, const endpoint &local, const endpoint &group,
                                   std::error_code &ec) noexcept {
  if (local.is_multicast()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return socket();
  }
  socket s(type, ec);
  if (!ec) s.bind(local, ec);
  if (!ec) s.connect(group, ec);
  if (ec) return socket();
  return s;
}
[[nodiscard]] inline socket sender(socket_type type, const endpoint &local, const endpoint &group) {
  std::error_code ec;
  socket s = sender(type, local, group, ec);
  detail::throw_if(ec, "jalt::sender");
  return s;
}

// A socket bound to a local interface address (or the group address) and
// joined to a group: a receiver. On failure nothing stays open.
[[nodiscard]] inline socket receiver(socket_type type, const endpoint &local, const endpoint &group,
                                     std::error_code &ec) noexcept {
  socket s(type, ec);
  if (!ec) s.bind(local, ec);
  if (!ec) s.join(group, ec);
  if (ec) return socket();
  return s;
}
[[nodiscard]] inline socket receiver(socket_type type, const endpoint &local, const endpoint &group) {
  std::error_code ec;
  socket s = receiver(type, local, group, ec);
  detail::throw_if(ec, "jalt::receiver");
  return s;
}

}  // namespace jalt

#endif  // JALT_HPP
