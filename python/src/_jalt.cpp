// _jalt: the thin native layer of the Python package. It owns a socket's
// descriptor and makes the C calls with the interpreter lock released; the
// package `jalt` (jalt/__init__.py) builds the Python-shaped API on top.
#include <pybind11/pybind11.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "jalt.h"

namespace py = pybind11;

namespace {

// Options newer than some installed headers; the numbers are part of the ABI.
#ifndef MC_OPT_RECV_TIMEOUT
#define MC_OPT_RECV_TIMEOUT 19
#endif
#ifndef MC_OPT_THREAD_ERROR
#define MC_OPT_THREAD_ERROR 21
#endif

// Set by the package at import: called as factory(code, call) to build the
// exception (a jalt.Error) that a failing call raises.
py::object error_factory;

// The error of the calling thread's last failing call. The process-wide
// value is what another thread's failure may have overwritten, so it serves
// only with a library that has no thread-local copy.
int thread_error() {
  const int process = JALT_GetLastError();  // read first: the option read below may fail
  int code = 0, len = sizeof code;
  if (mc_getsockopt(-1, MC_LEVEL, MC_OPT_THREAD_ERROR, &code, &len) == 0 && code != 0) return code;
  return process;
}

[[noreturn]] void raise_error(int code, const char *call) {
  if (!error_factory) throw std::runtime_error(std::string(call) + " failed");
  py::object exc = error_factory(code, call);
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// An address from numeric text, a port and an IPv6 scope id.
sockaddr_storage make_addr(const std::string &host, int port, unsigned scope, int *len) {
  sockaddr_storage ss{};
  if (port < 0 || port > 65535) throw py::value_error("port out of range: " + std::to_string(port));
  auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    v6->sin6_scope_id = scope;
    *len = sizeof *v6;
  } else {
    throw py::value_error("not a numeric IPv4 or IPv6 address: '" + host + "'");
  }
  return ss;
}

py::object addr_tuple(const sockaddr_storage &ss, int len) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET && len >= static_cast<int>(sizeof(sockaddr_in))) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&ss);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return py::make_tuple(std::string(text), ntohs(v4->sin_port));
  }
  if (ss.ss_family == AF_INET6 && len >= static_cast<int>(sizeof(sockaddr_in6))) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return py::make_tuple(std::string(text), ntohs(v6->sin6_port), 0, v6->sin6_scope_id);
  }
  return py::none();
}

// The address of an interface in a family (a global one before a link-local
// one, which comes with the interface's index as its scope id).
py::tuple interface_address(const std::string &name, int family) {
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) throw py::value_error("no interface '" + name + "'");
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) throw py::value_error("cannot list the interfaces");
  std::string best, link_local;
  for (ifaddrs *i = list; i; i = i->ifa_next) {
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
  freeifaddrs(list);
  if (best.empty() && !link_local.empty()) return py::make_tuple(link_local, index);
  if (best.empty())
    throw py::value_error("interface '" + name + "' has no " +
                          (family == AF_INET6 ? "IPv6" : "IPv4") + " address");
  return py::make_tuple(best, 0u);
}

// A buffer of the caller's, held for the time of one call.
struct Buffer {
  Py_buffer view{};
  Buffer(py::handle obj, bool writable) {
    if (PyObject_GetBuffer(obj.ptr(), &view, writable ? PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS
                                                      : PyBUF_C_CONTIGUOUS) != 0)
      throw py::error_already_set();
  }
  ~Buffer() { PyBuffer_Release(&view); }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
};

// One protocol socket. Calls in flight are counted so that close() never
// frees the descriptor under a call that still uses it: close wakes a
// blocked receive (shutdown of the descriptor's reading side), waits for
// the calls to leave, then closes. The descriptor is never reused while a
// call of this object can still name it.
class Socket {
 public:
  explicit Socket(int type) {
    fd_ = mc_socket(MC_FAMILY, type, 0);
    if (fd_ < 0) raise_error(thread_error(), "mc_socket");
  }
  ~Socket() {
    py::gil_scoped_release nogil;
    close_native();
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  int fileno() const { return closed_ ? -1 : fd_; }
  bool closed() const { return closed_; }

  void address_call(const char *call, int (*fn)(int, const sockaddr *, int), const std::string &host,
                    int port, unsigned scope) {
    int len = 0;
    sockaddr_storage ss = make_addr(host, port, scope, &len);
    Use use(*this, call);
    if (fn(fd_, reinterpret_cast<const sockaddr *>(&ss), len) < 0) raise_error(thread_error(), call);
  }

  // Sends the whole of a bytes-like object, without a copy.
  int send(py::handle data) {
    Buffer b(data, false);
    if (b.view.len > 65535) raise_error(WSAEMSGSIZE, "mc_send");
    int r;
    int err = 0;
    {
      Use use(*this, "mc_send");
      py::gil_scoped_release nogil;
      r = mc_send(fd_, b.view.buf, static_cast<int>(b.view.len), 0);
      if (r < 0) err = thread_error();
    }
    if (r < 0) raise_error(err, "mc_send");
    return r;
  }

  // Receives one message into a writable buffer; the rest of a longer
  // message is discarded. timeout_ms: the receive time-out, 0 for none; the
  // option is set only when it differs from the last one set.
  int recv_into(py::handle buffer, uint32_t timeout_ms) {
    Buffer b(buffer, true);
    int r = -1;
    int err = 0;
    {
      Use use(*this, "mc_recv");
      py::gil_scoped_release nogil;
      if (timeout_ms != timeout_ms_.load()) {
        if (mc_setsockopt(fd_, MC_LEVEL, MC_OPT_RECV_TIMEOUT, &timeout_ms, 4) < 0)
          err = thread_error();
        else
          timeout_ms_ = timeout_ms;
      }
      if (err == 0) {
        const int len = b.view.len > INT32_MAX ? INT32_MAX : static_cast<int>(b.view.len);
        r = mc_recv(fd_, b.view.buf, len, 0);
        if (r < 0) err = closing_ ? WSAEINTR : thread_error();
      }
    }
    if (r < 0) raise_error(err, "mc_recv");
    return r;
  }

  // recv_into that also names the message's sender: (length, address,
  // stream id).
  py::tuple recvfrom_into(py::handle buffer, uint32_t timeout_ms) {
    Buffer b(buffer, true);
    int r = -1;
    int err = 0;
    sockaddr_storage ss{};
    int sslen = sizeof ss;
    uint16_t stream = 0;
    {
      Use use(*this, "mc_recvfrom");
      py::gil_scoped_release nogil;
      if (timeout_ms != timeout_ms_.load()) {
        if (mc_setsockopt(fd_, MC_LEVEL, MC_OPT_RECV_TIMEOUT, &timeout_ms, 4) < 0)
          err = thread_error();
        else
          timeout_ms_ = timeout_ms;
      }
      if (err == 0) {
        const int len = b.view.len > INT32_MAX ? INT32_MAX : static_cast<int>(b.view.len);
        r = mc_recvfrom(fd_, b.view.buf, len, 0, reinterpret_cast<sockaddr *>(&ss), &sslen, &stream);
        if (r < 0) err = closing_ ? WSAEINTR : thread_error();
      }
    }
    if (r < 0) raise_error(err, "mc_recvfrom");
    return py::make_tuple(r, addr_tuple(ss, sslen), stream);
  }

  void setopt(int option, py::bytes value) {
    std::string v = value;
    Use use(*this, "mc_setsockopt");
    int r = mc_setsockopt(fd_, MC_LEVEL, option, v.data(), static_cast<int>(v.size()));
    int err = r < 0 ? thread_error() : 0;
    if (!v.empty()) {
      volatile char *p = v.data();  // a key must not linger in this copy
      for (size_t i = 0; i < v.size(); ++i) p[i] = 0;
    }
    if (r < 0) raise_error(err, "mc_setsockopt");
  }

  py::bytes getopt(int option, int size) {
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    int len = size;
    Use use(*this, "mc_getsockopt");
    if (mc_getsockopt(fd_, MC_LEVEL, option, out.data(), &len) < 0)
      raise_error(thread_error(), "mc_getsockopt");
    out.resize(static_cast<size_t>(len < 0 ? 0 : len));
    return py::bytes(out);
  }

  py::object locked_sender() {
    sockaddr_storage ss{};
    int len = sizeof ss;
    Use use(*this, "mc_getsockopt");
    if (mc_getsockopt(fd_, MC_LEVEL, MC_OPT_LOCKED_SENDER, &ss, &len) < 0)
      raise_error(thread_error(), "mc_getsockopt");
    if (len == 0) return py::none();
    return addr_tuple(ss, len);
  }

  void close() {
    py::gil_scoped_release nogil;
    close_native();
  }

 private:
  // One call in flight; refused once the socket is closing.
  struct Use {
    Socket &s;
    Use(Socket &sock, const char *call) : s(sock) {
      std::lock_guard<std::mutex> g(s.lock_);
      if (s.closing_) raise_error(WSAENOTSOCK, call);
      ++s.calls_;
    }
    ~Use() {
      std::lock_guard<std::mutex> g(s.lock_);
      if (--s.calls_ == 0) s.idle_.notify_all();
    }
  };

  void close_native() {
    std::unique_lock<std::mutex> g(lock_);
    if (closing_) {
      idle_.wait(g, [&] { return closed_.load(); });
      return;
    }
    closing_ = true;
    // Wakes a receive blocked in the kernel; the library reports it as
    // cancelled. Repeated while calls remain, in case one had not yet
    // reached its wait when the first wake-up came.
    while (calls_ > 0) {
      ::shutdown(fd_, SHUT_RD);
      idle_.wait_for(g, std::chrono::milliseconds(20), [&] { return calls_ == 0; });
    }
    mc_close(fd_);
    closed_ = true;
    idle_.notify_all();
  }

  int fd_ = -1;
  std::atomic<uint32_t> timeout_ms_{0};  // the receive time-out last set
  std::mutex lock_;
  std::condition_variable idle_;
  int calls_ = 0;                  // guarded by lock_
  bool closing_ = false;           // guarded by lock_
  std::atomic<bool> closed_{false};
};

}  // namespace

PYBIND11_MODULE(_jalt, m) {
  m.doc() = "Native layer of the jalt package; use the package `jalt` instead.";

  m.def("set_error_factory", [](py::object f) { error_factory = std::move(f); });
  m.def("startup", [] {
    JALTDATA d;
    const int r = JALT_Startup(0x0002, &d);
    if (r != 0) raise_error(r > 0 ? r : thread_error(), "JALT_Startup");
    return std::string(d.szDescription);
  });
  m.def("cleanup", [] { JALT_Cleanup(); });
  m.def("interface_address", &interface_address, py::arg("name"), py::arg("family"));

  py::class_<Socket>(m, "Socket")
      .def(py::init<int>(), py::arg("type"))
      .def("fileno", &Socket::fileno)
      .def_property_readonly("closed", &Socket::closed)
      .def("bind", [](Socket &s, const std::string &h, int p, unsigned sc) {
        s.address_call("mc_bind", mc_bind, h, p, sc);
      })
      .def("connect", [](Socket &s, const std::string &h, int p, unsigned sc) {
        s.address_call("mc_connect", mc_connect, h, p, sc);
      })
      .def("join", [](Socket &s, const std::string &h, int p, unsigned sc) {
        s.address_call("mc_join", mc_join, h, p, sc);
      })
      .def("leave", [](Socket &s, const std::string &h, int p, unsigned sc) {
        s.address_call("mc_leave", mc_leave, h, p, sc);
      })
      .def("send", &Socket::send)
      .def("recv_into", &Socket::recv_into)
      .def("recvfrom_into", &Socket::recvfrom_into)
      .def("setopt", &Socket::setopt)
      .def("getopt", &Socket::getopt)
      .def("locked_sender", &Socket::locked_sender)
      .def("close", &Socket::close);

  // The C header's numbers, for the package and for the option-table check.
#define JALT_EXPORT_CONST(name) m.attr(#name) = static_cast<int>(name)
  JALT_EXPORT_CONST(JALT_UR);
  JALT_EXPORT_CONST(JALT_LR);
  JALT_EXPORT_CONST(MC_OPT_MULTICAST_TTL);
  JALT_EXPORT_CONST(MC_OPT_MTU);
  JALT_EXPORT_CONST(MC_OPT_RATE);
  JALT_EXPORT_CONST(MC_OPT_DATA_SIZE);
  JALT_EXPORT_CONST(MC_OPT_FEC_SIZE);
  JALT_EXPORT_CONST(MC_OPT_STATISTICS);
  JALT_EXPORT_CONST(MC_OPT_RCVBUF);
  JALT_EXPORT_CONST(MC_OPT_SNDBUF);
  JALT_EXPORT_CONST(MC_OPT_SENDER_TIMEOUT);
  JALT_EXPORT_CONST(MC_OPT_LOCKED_SENDER);
  JALT_EXPORT_CONST(MC_OPT_STREAM_ID);
  JALT_EXPORT_CONST(MC_OPT_GROUP_KEY);
  JALT_EXPORT_CONST(MC_OPT_SECURITY);
  JALT_EXPORT_CONST(MC_OPT_SECURITY_STATS);
  JALT_EXPORT_CONST(MC_OPT_KERNEL_DROPS);
  JALT_EXPORT_CONST(MC_OPT_UNFIT_PACKETS);
  JALT_EXPORT_CONST(MC_OPT_RECV_TIMEOUT);
  JALT_EXPORT_CONST(MC_OPT_THREAD_ERROR);
  JALT_EXPORT_CONST(MC_OPT_MAX_SENDERS);
  JALT_EXPORT_CONST(MC_OPT_SEND_BATCH);
  JALT_EXPORT_CONST(MC_OPT_SENDER_STATS);
  JALT_EXPORT_CONST(MC_OPT_REFUSED_SENDERS);
  JALT_EXPORT_CONST(WSAEINTR);
  JALT_EXPORT_CONST(WSAEFAULT);
  JALT_EXPORT_CONST(WSAEINVAL);
  JALT_EXPORT_CONST(WSAENOTSOCK);
  JALT_EXPORT_CONST(WSAEMSGSIZE);
  JALT_EXPORT_CONST(WSAEPROTOTYPE);
  JALT_EXPORT_CONST(WSAENOPROTOOPT);
  JALT_EXPORT_CONST(WSAEAFNOSUPPORT);
  JALT_EXPORT_CONST(WSAENOBUFS);
  JALT_EXPORT_CONST(WSAENOTCONN);
  JALT_EXPORT_CONST(WSAETIMEDOUT);
#ifdef WSAESHUTDOWN
  JALT_EXPORT_CONST(WSAESHUTDOWN);
#endif
  JALT_EXPORT_CONST(WSAVERNOTSUPPORTED);
  JALT_EXPORT_CONST(WSANOTINITIALISED);
#undef JALT_EXPORT_CONST
  m.attr("AF_INET") = AF_INET;
  m.attr("AF_INET6") = AF_INET6;
}
