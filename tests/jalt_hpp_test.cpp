// The C++ interface of jalt.hpp: its error category, every error path in
// both forms (throwing and std::error_code&), typed options that refuse what
// the C options refuse, and sockets that are closed exactly once.
#include "jalt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <net/if.h>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "jalt_test.h"
#include "loopback.h"
#include "pcb.h"

// Every mc_close of this program goes through here (linked with
// --wrap=mc_close): the tests count the closes of each descriptor.
extern "C" int __real_mc_close(int s);
namespace {
std::mutex g_closes_lock;
std::map<int, int> g_closes;  // descriptor -> successful closes; guarded by g_closes_lock
// Looks the descriptor up with count() first, because operator[] alone would insert an entry for a
// descriptor that was never closed.
int closes_of(int s) {
  std::lock_guard<std::mutex> g(g_closes_lock);
  return g_closes.count(s) ? g_closes[s] : 0;
}
}  // namespace
// The linker sends calls of mc_close here, and __real_mc_close reaches the library's own function.
// The result is passed on unchanged, and the lock is taken only after the real call has returned,
// so a slow close does not hold up other threads.
extern "C" int __wrap_mc_close(int s) {
  int r = __real_mc_close(s);
  // A successful close returns 1. Refused closes, such as that of descriptor 999999 below, are
  // left out of the counts.
  if (r == 1) {
    std::lock_guard<std::mutex> g(g_closes_lock);
    ++g_closes[s];
  }
  return r;
}

namespace {

using jalt::socket_type;

// Every error number of jalt.h, its symbol, and the std::errc it compares
// equal to (none for the two of start-up).
struct ErrorRow {
  int value;
  const char *symbol;
  // Empty where no std::errc is the match; the category test then expects the default condition to
  // stay in the jalt category. WSAESHUTDOWN has no match either, so a shut socket cannot be taken
  // for some generic error.
  std::optional<std::errc> condition;
};
const ErrorRow kErrors[] = {
    {WSAEINTR, "WSAEINTR", std::errc::operation_canceled},
    {WSAEFAULT, "WSAEFAULT", std::errc::bad_address},
    {WSAEINVAL, "WSAEINVAL", std::errc::invalid_argument},
    {WSAENOTSOCK, "WSAENOTSOCK", std::errc::not_a_socket},
    {WSAEMSGSIZE, "WSAEMSGSIZE", std::errc::message_size},
    {WSAEPROTOTYPE, "WSAEPROTOTYPE", std::errc::wrong_protocol_type},
    {WSAENOPROTOOPT, "WSAENOPROTOOPT", std::errc::no_protocol_option},
    {WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT", std::errc::address_family_not_supported},
    {WSAENOBUFS, "WSAENOBUFS", std::errc::no_buffer_space},
    {WSAENOTCONN, "WSAENOTCONN", std::errc::not_connected},
    {WSAESHUTDOWN, "WSAESHUTDOWN", std::nullopt},
    {WSAETIMEDOUT, "WSAETIMEDOUT", std::errc::timed_out},
    {WSAVERNOTSUPPORTED, "WSAVERNOTSUPPORTED", std::nullopt},
    {WSANOTINITIALISED, "WSANOTINITIALISED", std::nullopt},
};

TEST(JaltErrorCategory, NamesEveryErrorNumberWithItsSymbolAndComparesWithErrc) {
  EXPECT_STREQ(jalt::category().name(), "jalt");
  EXPECT_EQ(std::size(kErrors), std::size(jalt::detail::errors)) << "a row per error number";
  for (const ErrorRow &row : kErrors) {
    SCOPED_TRACE(row.symbol);
    std::error_code ec = jalt::to_error_code(row.value);
    // Error categories are compared by identity, so the addresses have to match, not just the
    // names.
    EXPECT_EQ(&ec.category(), &jalt::category());
    EXPECT_EQ(ec.value(), row.value);
    ASSERT_NE(jalt::error_symbol(row.value), nullptr);
    EXPECT_STREQ(jalt::error_symbol(row.value), row.symbol);
    const std::string msg = ec.message();
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with check: the message has to read as the symbol, a colon, a space and then some
    // text.
    EXPECT_EQ(msg.rfind(std::string(row.symbol) + ": ", 0), 0u) << msg;
    EXPECT_GT(msg.size(), std::string(row.symbol).size() + 2) << "a short message after the symbol";
    EXPECT_EQ(ec, jalt::make_error_code(static_cast<jalt::errc>(row.value)));
    EXPECT_EQ(ec, static_cast<jalt::errc>(row.value)) << "errc converts implicitly";
    if (row.condition) {
      EXPECT_EQ(ec, *row.condition);
      EXPECT_EQ(ec.default_error_condition(), std::make_error_condition(*row.condition));
    } else {
      EXPECT_EQ(&ec.default_error_condition().category(), &jalt::category());
    }
    // A jalt number never compares equal to another std::errc.
    EXPECT_NE(ec, std::errc::operation_not_permitted);
  }
  // Numbers of the operating system's socket layer stay in the system
  // category and compare with std::errc as errno values do.
  std::error_code os = jalt::to_error_code(EADDRNOTAVAIL);
  EXPECT_EQ(&os.category(), &std::system_category());
  EXPECT_EQ(os, std::errc::address_not_available);
  EXPECT_EQ(jalt::error_symbol(EADDRNOTAVAIL), nullptr);
  EXPECT_EQ(jalt::category().message(12345), "unknown jalt error 12345");
}

// Every "#define JALT_E<NAME> <number>" of jalt.h, with its Windows Sockets
// name "#define WSA<NAME> <the same number>", has its row, so an error
// number added to the header without one fails here.
TEST(JaltErrorCategory, CoversEveryErrorNumberOfTheHeader) {
  std::ifstream h(JALT_HEADER);
  ASSERT_TRUE(h) << JALT_HEADER;
  // The names may hold capital letters only and the value must be plain decimal digits. A name
  // with an underscore or digit after the prefix, or a value written as an expression, would be
  // passed over without a failure.
  const std::regex number(R"(^#define (JALT_E[A-Z]+) +([0-9]+))");
  const std::regex legacy(R"(^#define (WSA[A-Z]+) +([0-9]+))");
  std::map<std::string, int> values;
  std::map<int, std::string> symbols;  // number -> WSA name
  std::string line;
  while (std::getline(h, line)) {
    std::smatch m;
    // The match refers to characters inside line, so its parts are copied into the maps before the
    // next getline overwrites them.
    if (std::regex_search(line, m, number)) values[m[1]] = std::stoi(m[2]);
    if (std::regex_search(line, m, legacy)) {
      EXPECT_FALSE(symbols.count(std::stoi(m[2]))) << "two names for " << m[2];
      symbols[std::stoi(m[2])] = m[1];
    }
  }
  ASSERT_FALSE(values.empty());
  int seen = 0;
  for (const auto &[name, value] : values) {
    ++seen;
    SCOPED_TRACE(name);
    ASSERT_TRUE(symbols.count(value)) << "no Windows Sockets name for " << name;
    ASSERT_NE(jalt::error_symbol(value), nullptr) << "jalt.hpp has no row for " << value;
    EXPECT_EQ(jalt::error_symbol(value), symbols[value]);
    EXPECT_TRUE(std::any_of(std::begin(kErrors), std::end(kErrors),
                            [&](const ErrorRow &r) { return r.value == value; }))
        << "the table of this test lacks it";
  }
  // The loop has shown that each header number has a row here; equal counts then also rule out a
  // left-over row whose number is no longer in the header.
  EXPECT_EQ(seen, static_cast<int>(std::size(kErrors)));
  // Each JALT_E value was found among the WSA numbers above, so a difference in size points to a
  // WSA name that lacks its JALT_E partner.
  EXPECT_EQ(symbols.size(), values.size()) << "a JALT_E name for every Windows Sockets one";
}

TEST(JaltEndpoint, ParsesIPv4AndIPv6TextAndRefusesAnythingElse) {
  jalt::endpoint v4("239.1.2.3", 7000);
  ASSERT_EQ(v4.size(), static_cast<int>(sizeof(sockaddr_in)));
  auto *in = reinterpret_cast<const sockaddr_in *>(v4.data());
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(ntohs(in->sin_port), 7000);
  // In host order the four parts are the bytes EF, 01, 02 and 03, since 239 is 0xEF.
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0xEF010203u);
  jalt::endpoint v6("ff02::1", 9);
  EXPECT_EQ(v6.size(), static_cast<int>(sizeof(sockaddr_in6)));
  EXPECT_EQ(v6.data()->sa_family, AF_INET6);
  // The refused texts cover an empty string, a missing part, a host name, a port inside the
  // address, two "::" groups, and 64 digits, which is more than the 46 bytes of INET6_ADDRSTRLEN.
  for (const char *bad : {"", "239.1.2", "host.example", "1.2.3.4:5", "ff02::1::2",
                          "0123456789012345678901234567890123456789012345678901234567890123"}) {
    SCOPED_TRACE(bad);
    std::error_code ec;
    jalt::endpoint e(bad, 1, ec);
    EXPECT_EQ(ec, std::errc::invalid_argument);
    // A refused endpoint is left empty, so it carries no half-parsed address into a later call.
    EXPECT_EQ(e.size(), 0);
    EXPECT_THROW(jalt::endpoint(bad, 1), std::system_error);
  }
}

// The sockets an error path starts from, made afresh for each form.
struct Bed {
  // Members are built in the order written and destroyed in reverse. The library object must come
  // first, so that start-up precedes the first socket and clean-up follows the last close.
  jalt::library lib;
  // Has to stand before the endpoints below, whose initialisers read it.
  uint16_t port = jalt_test::next_port();
  // lo is where the receiver listens, lo_any leaves the choice of the sender's local port to the
  // system, and group uses the receiver's port so that what tx sends reaches rx.
  jalt::endpoint lo{"127.0.0.1", port}, lo_any{"127.0.0.1", 0}, group{"239.7.1.1", port};
  // Four sockets in four states: created is open and nothing more, bound has a local address, tx
  // is connected to the group and rx has joined it. Each row of the error table picks the state
  // that its call must refuse.
  jalt::socket created{socket_type::lr};
  jalt::socket bound{socket_type::lr};
  jalt::socket tx = jalt::sender(socket_type::lr, lo_any, group);
  jalt::socket rx = jalt::receiver(socket_type::lr, lo, group);
  // Takes a port of its own, because rx already holds the one in lo.
  Bed() { bound.bind(jalt::endpoint("127.0.0.1", jalt_test::next_port())); }
};

std::vector<std::byte> bytes(size_t n) { return std::vector<std::byte>(n, std::byte{0x5A}); }

// One error path: the same operation in its throwing form and its
// error_code form, and the error both must report.
struct ErrorPath {
  const char *name;
  // Compared as a whole error_code, category included, so the right number in the wrong category
  // still fails.
  std::error_code want;
  std::function<void(Bed &)> throwing;
  std::function<void(Bed &, std::error_code &)> coded;
};

// jc lets the library choose the category from the number, while os names the system category
// outright. The rows marked as the platform's error use os, and so also pin down that such errors
// are not relabelled as jalt ones.
std::error_code jc(int v) { return jalt::to_error_code(v); }
std::error_code os(int v) { return std::error_code(v, std::system_category()); }

std::vector<ErrorPath> error_paths() {
  // The sizes lie beyond the limits under test: 65536 is one byte over the largest message and
  // 5000 is over the 4076 bytes of a JALT_LR packet. The lambdas capture copies, since they are
  // called after this function has returned.
  auto big = bytes(65536), lr_big = bytes(5000);
  // Rows may wreck their Bed, because each form of each row gets a new one. Where a row needs
  // preparation, the coded form prepares with the throwing calls, so ec is written by the call
  // under test alone. The 5000-byte row first sets k = 1 and m = 0: spread over the default four
  // data packets the message would need only 1250 bytes in each and would not hit the packet
  // limit.
  return {
      {"socket of neither type", jc(WSAEPROTOTYPE),
       [](Bed &b) { b.created.open(static_cast<socket_type>(1)); },
       [](Bed &b, std::error_code &ec) { b.created.open(static_cast<socket_type>(1), ec); }},
      {"socket after clean-up", jc(WSANOTINITIALISED),
       [](Bed &) { JALT_Cleanup(); jalt::socket s(socket_type::ur); },
       [](Bed &, std::error_code &ec) { JALT_Cleanup(); jalt::socket s(socket_type::ur, ec); }},
      {"bind to the wildcard address", jc(WSAEFAULT),
       [](Bed &b) { b.created.bind({"0.0.0.0", b.port}); },
       [](Bed &b, std::error_code &ec) { b.created.bind({"0.0.0.0", b.port}, ec); }},
      {"IPv6 bind of a socket bound to IPv4", jc(WSAEAFNOSUPPORT),
       [](Bed &b) { b.bound.bind({"::1", b.port}); },
       [](Bed &b, std::error_code &ec) { b.bound.bind({"::1", b.port}, ec); }},
      {"bind to the IPv6 wildcard address", jc(WSAEFAULT),
       [](Bed &b) { b.created.bind({"::", b.port}); },
       [](Bed &b, std::error_code &ec) { b.created.bind({"::", b.port}, ec); }},
      {"second bind: the platform's error", os(EINVAL),
       [](Bed &b) { b.bound.bind(b.lo); },
       [](Bed &b, std::error_code &ec) { b.bound.bind(b.lo, ec); }},
      {"bind after connect", jc(WSAENOTSOCK),
       [](Bed &b) { b.tx.bind(b.lo_any); },
       [](Bed &b, std::error_code &ec) { b.tx.bind(b.lo_any, ec); }},
      {"connect after join", jc(WSAENOTSOCK),
       [](Bed &b) { b.rx.connect(b.group); },
       [](Bed &b, std::error_code &ec) { b.rx.connect(b.group, ec); }},
      {"join after connect", jc(WSAENOTSOCK),
       [](Bed &b) { b.tx.join(b.group); },
       [](Bed &b, std::error_code &ec) { b.tx.join(b.group, ec); }},
      {"leave a group never joined: the platform's error", os(EADDRNOTAVAIL),
       [](Bed &b) { b.tx.leave(b.group); },
       [](Bed &b, std::error_code &ec) { b.tx.leave(b.group, ec); }},
      {"close a descriptor that is no socket", jc(WSAENOTSOCK),
       [](Bed &) { jalt::socket::adopt(999999).close(); },
       [](Bed &, std::error_code &ec) { jalt::socket::adopt(999999).close(ec); }},
      {"send on a socket that is only bound", jc(WSAENOTSOCK),
       [](Bed &b) { b.bound.send(bytes(10)); },
       [](Bed &b, std::error_code &ec) { b.bound.send(bytes(10), ec); }},
      {"send on a socket that is not open", jc(WSAENOTSOCK),
       [](Bed &) { jalt::socket().send(bytes(10)); },
       [](Bed &, std::error_code &ec) { jalt::socket().send(bytes(10), ec); }},
      {"send above 65535 bytes", jc(WSAEMSGSIZE),
       [big](Bed &b) { b.tx.send(big); },
       [big](Bed &b, std::error_code &ec) { b.tx.send(big, ec); }},
      {"send with JALT_LR packets above 4076 bytes", jc(WSAEMSGSIZE),
       [lr_big](Bed &b) { b.tx.set_block(1, 0); b.tx.send(lr_big); },
       [lr_big](Bed &b, std::error_code &ec) { b.tx.set_block(1, 0); b.tx.send(lr_big, ec); }},
      {"send after the idle time-out: the socket is ended, not timed out",
       jalt::make_error_code(jalt::errc::shut_down),
       [](Bed &b) {
         // This send must succeed: it shows that the socket worked until the idle time-out was
         // fired, so the error of the second send comes from the time-out.
         b.tx.send(bytes(10));
         jalt_test::fire_idle_timeout(b.tx.native_handle());
         b.tx.send(bytes(10));
       },
       [](Bed &b, std::error_code &ec) {
         b.tx.send(bytes(10));
         jalt_test::fire_idle_timeout(b.tx.native_handle());
         b.tx.send(bytes(10), ec);
       }},
      {"receive into an empty buffer", jc(WSAEINVAL),
       [](Bed &b) { (void)b.rx.receive(std::span<std::byte>()); },
       [](Bed &b, std::error_code &ec) { (void)b.rx.receive(std::span<std::byte>(), ec); }},
      {"receive on a socket that is only bound", jc(WSAENOTSOCK),
       [](Bed &b) { auto buf = bytes(10); (void)b.bound.receive(buf); },
       [](Bed &b, std::error_code &ec) { auto buf = bytes(10); (void)b.bound.receive(buf, ec); }},
      {"receive cancelled", jc(WSAEINTR),
       [](Bed &b) {
         // Nothing is sent in this row and the receiver has no time-out of its own, so without the
         // watchdog the receive would block for good. It has to exist before the receive starts
         // and live until it returns.
         jalt_test::Watchdog w(b.rx.native_handle(), 50);
         auto buf = bytes(100);
         (void)b.rx.receive(buf);
       },
       [](Bed &b, std::error_code &ec) {
         jalt_test::Watchdog w(b.rx.native_handle(), 50);
         auto buf = bytes(100);
         (void)b.rx.receive(buf, ec);
       }},
      {"receive after leaving", jc(WSAENOTSOCK),
       [](Bed &b) { b.rx.leave(b.group); auto buf = bytes(10); (void)b.rx.receive(buf); },
       [](Bed &b, std::error_code &ec) { b.rx.leave(b.group); auto buf = bytes(10); (void)b.rx.receive(buf, ec); }},
      {"rate of 0", jc(WSAEFAULT),
       [](Bed &b) { b.tx.set_rate(0); },
       [](Bed &b, std::error_code &ec) { b.tx.set_rate(0, ec); }},
      {"negative rate on JALT_UR", jc(WSAEFAULT),
       [](Bed &b) { jalt::sender(socket_type::ur, b.lo_any, b.group).set_rate(-1000000); },
       [](Bed &b, std::error_code &ec) { jalt::sender(socket_type::ur, b.lo_any, b.group).set_rate(-1000000, ec); }},
      {"MTU above 4096", jc(WSAEFAULT),
       [](Bed &b) { b.tx.set_mtu(4097); },
       [](Bed &b, std::error_code &ec) { b.tx.set_mtu(4097, ec); }},
      {"MTU without room for payload", jc(WSAEFAULT),
       [](Bed &b) { b.tx.set_mtu(20); },
       [](Bed &b, std::error_code &ec) { b.tx.set_mtu(20, ec); }},
      {"block of k = 0", jc(WSAEFAULT),
       [](Bed &b) { b.tx.set_block(0, 3); },
       [](Bed &b, std::error_code &ec) { b.tx.set_block(0, 3, ec); }},
      {"block of k + m above 255", jc(WSAEFAULT),
       [](Bed &b) { b.rx.set_block(200, 56); },
       [](Bed &b, std::error_code &ec) { b.rx.set_block(200, 56, ec); }},
      {"TTL on a socket that is only created", jc(WSAENOTSOCK),
       [](Bed &b) { b.created.set_ttl(0); },
       [](Bed &b, std::error_code &ec) { b.created.set_ttl(0, ec); }},
      {"rate read on a socket that is only bound", jc(WSAENOTSOCK),
       [](Bed &b) { (void)b.bound.refill_amount(); },
       [](Bed &b, std::error_code &ec) { (void)b.bound.refill_amount(ec); }},
      {"MTU read on a socket that is only bound", jc(WSAENOTSOCK),
       [](Bed &b) { (void)b.bound.mtu(); },
       [](Bed &b, std::error_code &ec) { (void)b.bound.mtu(ec); }},
      {"block read on a socket that is only bound", jc(WSAENOTSOCK),
       [](Bed &b) { (void)b.bound.block(); },
       [](Bed &b, std::error_code &ec) { (void)b.bound.block(ec); }},
      {"statistics of a socket that is only created", jc(WSAENOTSOCK),
       [](Bed &b) { (void)b.created.statistics(); },
       [](Bed &b, std::error_code &ec) { (void)b.created.statistics(ec); }},
      {"statistics reset on a socket that is only created", jc(WSAENOTSOCK),
       [](Bed &b) { b.created.reset_statistics(); },
       [](Bed &b, std::error_code &ec) { b.created.reset_statistics(ec); }},
      {"sender to an IPv6 group", jc(WSAEAFNOSUPPORT),
       [](Bed &b) { (void)jalt::sender(socket_type::ur, b.lo_any, {"ff02::1", b.port}); },
       [](Bed &b, std::error_code &ec) { (void)jalt::sender(socket_type::ur, b.lo_any, {"ff02::1", b.port}, ec); }},
      {"receiver on the wildcard address", jc(WSAEFAULT),
       [](Bed &b) { (void)jalt::receiver(socket_type::ur, {"0.0.0.0", b.port}, b.group); },
       [](Bed &b, std::error_code &ec) { (void)jalt::receiver(socket_type::ur, {"0.0.0.0", b.port}, b.group, ec); }},
  };
}

class JaltCppApi : public jalt_test::NetTest {};

TEST_F(JaltCppApi, EveryErrorPathReportsTheSameErrorInBothForms) {
  for (const ErrorPath &p : error_paths()) {
    SCOPED_TRACE(p.name);
    {
      // Each form starts from fresh sockets, since many rows leave theirs shut, closed, left or
      // reconfigured, and one row cleans up the library itself.
      Bed b;
      std::error_code got;
      try {
        p.throwing(b);
        // Reached when the call returned normally; got is then still the empty code, so the
        // comparison below fails as well.
        ADD_FAILURE() << "no exception";
      } catch (const std::system_error &e) {
        got = e.code();
      }
      EXPECT_EQ(got, p.want) << got.message();
      JALTDATA d;
      // Runs while b is still alive, so that the library is started again by the time b's sockets
      // and its library object are destroyed.
      JALT_Startup(0x0002, &d);  // after the clean-up row
    }
    {
      Bed b;
      std::error_code ec = make_error_code(std::errc::io_error);  // a stale value to overwrite
      p.coded(b, ec);
      EXPECT_EQ(ec, p.want) << ec.message();
      JALTDATA d;
      JALT_Startup(0x0002, &d);
    }
  }
}

TEST_F(JaltCppApi, SuccessClearsTheErrorCode) {
  Bed b;
  std::error_code ec = make_error_code(std::errc::io_error);
  b.tx.set_mtu(1400, ec);
  EXPECT_FALSE(ec);
  // The code is made stale again before each call. Otherwise a call that never touched it would
  // pass on the value cleared by the call before.
  ec = make_error_code(std::errc::io_error);
  EXPECT_EQ(b.tx.send(bytes(100), ec), 100u);
  EXPECT_FALSE(ec);
  ec = make_error_code(std::errc::io_error);
  auto buf = bytes(200);
  // Takes the 100 bytes sent just above; the buffer of 200 leaves room to see that the returned
  // length is that of the message and not of the buffer.
  EXPECT_EQ(b.rx.receive(buf, ec), 100u);
  EXPECT_FALSE(ec);
}

// The typed options against their C options, value by value, each on a
// fresh pair of sockets: the same refusals with the same error numbers, and
// the same value read back.
TEST_F(JaltCppApi, TypedOptionsRefuseWhatTheCOptionsRefuse) {
  // Sets an option through the C interface and returns 0 or the error number, read straight after
  // the failing call. The option length comes from the type of v, so callers must pass exactly the
  // type that the option expects, as with uint16_t{0} below.
  auto c_set = [](int s, int opt, auto v) {
    return mc_setsockopt(s, MC_LEVEL, opt, &v, sizeof v) == 0 ? 0 : JALT_GetLastError();
  };
  // Puts an error_code on the same scale as c_set, with 0 for success, so the two can be compared
  // directly.
  auto code = [](const std::error_code &ec) { return ec ? ec.value() : 0; };
  for (socket_type type : {socket_type::ur, socket_type::lr}) {
    // 199 and 200 lie on either side of the point where a JALT_UR refill amount, the rate divided
    // by 200, becomes 1. The last value is the largest that an int32_t holds.
    for (int32_t rate : {-1, 0, 1, 199, 200, 1000000, 599999999, 2147483647}) {
      SCOPED_TRACE("rate " + std::to_string(rate));
      Bed b;
      // Both sockets come from the same helper and endpoints, so they start alike and a difference
      // afterwards can only come from the way the rate was set.
      jalt::socket c = jalt::sender(type, b.lo_any, b.group), cpp = jalt::sender(type, b.lo_any, b.group);
      std::error_code ec;
      cpp.set_rate(rate, ec);
      EXPECT_EQ(code(ec), c_set(c.native_handle(), MC_OPT_RATE, rate));
      // Compared after refusals too: a refused set_rate has to leave the same amount in place as
      // the refused C option does.
      EXPECT_EQ(cpp.refill_amount(), c.refill_amount());
    }
  }
  // The values sit on both sides of each limit: 20 leaves no room for payload while 21 is one byte
  // more, and 4097 is one above the maximum. b.tx is a JALT_LR socket and c a JALT_UR one, so the
  // two types must also agree.
  for (uint16_t mtu : {0, 1, 20, 21, 576, 4096, 4097, 65535}) {
    SCOPED_TRACE("mtu " + std::to_string(mtu));
    Bed b;
    jalt::socket c = jalt::sender(socket_type::ur, b.lo_any, b.group);
    std::error_code ec;
    b.tx.set_mtu(mtu, ec);
    EXPECT_EQ(code(ec), c_set(c.native_handle(), MC_OPT_MTU, mtu));
    EXPECT_EQ(b.tx.mtu(), c.mtu());
  }
  // set_block(k, m) is refused exactly when the C options refuse the pair
  // from a neutral start (m = 0, then k, then m), and a refusal changes
  // neither value.
  const jalt::block_size pairs[] = {{0, 0},   {1, 0},   {4, 3},   {252, 3}, {253, 3}, {253, 2},
                                    {255, 0}, {0, 255}, {1, 254}, {1, 255}, {200, 55}, {200, 56}};
  // The two full starting points make the order of the inner steps matter. From 1,254 to 4,3,
  // setting k first would pass through 4 + 254 = 258; from 254,1, setting m first would pass
  // through 254 + 3 = 257. Both exceed 255, although the target itself is valid.
  for (jalt::block_size from : {jalt::block_size{4, 3}, jalt::block_size{1, 254}, jalt::block_size{254, 1}}) {
    for (jalt::block_size p : pairs) {
      SCOPED_TRACE("block " + std::to_string(p.k) + "," + std::to_string(p.m) + " from " +
                   std::to_string(from.k) + "," + std::to_string(from.m));
      Bed b;
      b.tx.set_block(from.k, from.m);
      ASSERT_EQ(b.tx.block(), from);
      jalt::socket c = jalt::sender(socket_type::lr, b.lo_any, b.group);
      // With m at 0 first, the check of k cannot fail because of an old m.
      int want = c_set(c.native_handle(), MC_OPT_FEC_SIZE, uint16_t{0});
      ASSERT_EQ(want, 0);
      want = c_set(c.native_handle(), MC_OPT_DATA_SIZE, p.k);
      // m is tried only when k was accepted, so want keeps the first refusal. For example 200,55
      // adds up to 255 and passes, while 200,56 gets past k and is refused at m.
      if (want == 0) want = c_set(c.native_handle(), MC_OPT_FEC_SIZE, p.m);
      std::error_code ec;
      b.tx.set_block(p.k, p.m, ec);
      EXPECT_EQ(code(ec), want);
      // After a refusal the pair must be the starting one. A half-applied change, with the new k
      // beside the old m, would show up here.
      EXPECT_EQ(b.tx.block(), ec ? from : p);
    }
  }
  for (uint8_t ttl : {0, 1, 255}) {
    Bed b;
    b.tx.set_ttl(ttl);
    // 99 is none of the values tried, so a getsockopt that reported success without writing
    // anything would be noticed.
    unsigned char v = 99;
    int len = 1;
    ASSERT_EQ(mc_getsockopt(b.tx.native_handle(), MC_LEVEL, MC_OPT_MULTICAST_TTL, &v, &len), 0);
    EXPECT_EQ(v, ttl);
  }
}

TEST_F(JaltCppApi, StatisticsCountAndReset) {
  Bed b;
  // The counters are shared by the whole process, so traffic of earlier tests has to be cleared
  // before exact numbers can be expected.
  b.tx.reset_statistics();
  EXPECT_EQ(b.tx.statistics().proto_data_sent, 0u);
  b.tx.send(bytes(400));
  auto buf = bytes(1000);
  // Waiting for the message before reading the counters makes sure that the receiving side has
  // been counted too.
  ASSERT_EQ(b.rx.receive(buf), 400u);
  JALT_STATS st = b.rx.statistics();
  // Sent messages are read here through the receiving socket, which works because both sockets see
  // the same counters.
  EXPECT_EQ(st.proto_data_sent, 1u);
  EXPECT_EQ(st.data_sent, 7u) << "k = 4 data and m = 3 redundancy packets";
  EXPECT_EQ(st.proto_data_received, 1u);
  b.rx.reset_statistics();
  EXPECT_EQ(b.tx.statistics().data_sent, 0u) << "the counters are the process's";
}

TEST_F(JaltCppApi, MovesAndDestructionCloseEveryDescriptorExactlyOnce) {
  jalt::library lib;
  {
    std::lock_guard<std::mutex> g(g_closes_lock);
    // Descriptor numbers are reused, so closes recorded by earlier tests would be added to those
    // of this one.
    g_closes.clear();
  }
  // Gets one entry for each socket opened, with repeats when the system hands out a number again;
  // the final check relies on those repeats.
  std::vector<int> fds;  // a descriptor closed in between may come again
  {
    jalt::socket a(socket_type::lr);
    fds.push_back(a.native_handle());
    jalt::socket b(std::move(a));  // construction
    // Reads the moved-from object on purpose: it has to be empty, or both a and b would close the
    // same descriptor.
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(b.native_handle(), fds[0]);
    jalt::socket c(socket_type::ur);
    fds.push_back(c.native_handle());
    c = std::move(b);  // assignment closes c's own socket first
    EXPECT_EQ(closes_of(fds[1]), 1);
    EXPECT_EQ(closes_of(fds[0]), 0);
    c = std::move(c);  // self-assignment keeps it
    EXPECT_EQ(c.native_handle(), fds[0]);
    jalt::socket d(socket_type::ur);
    fds.push_back(d.native_handle());
    d.close();
    d.close();  // closing a closed object does nothing
    // The system hands out the lowest free descriptor, so d may get the number that c gave up
    // above. That number then has two closes, one from c and one from d; otherwise it has one. The
    // second close() of d must add nothing in either case.
    EXPECT_EQ(closes_of(fds[2]), 1 + (fds[2] == fds[1]));
    std::vector<jalt::socket> v;
    // Each reallocation moves the sockets to new storage and destroys the old objects, which must
    // not close what they handed over.
    for (int i = 0; i < 8; ++i) {  // moved around as the vector grows
      v.emplace_back(socket_type::lr);
      fds.push_back(v.back().native_handle());
    }
    jalt::socket e(socket_type::lr);
    fds.push_back(e.native_handle());
    int kept = e.release();  // given up: closed by hand below, not by e
    EXPECT_EQ(mc_close(kept), 1);
  }
  // By now the block has destroyed its sockets. For each number the closes must equal the times it
  // was opened: a descriptor listed twice needs two closes, where a leak would give fewer and a
  // double close more.
  for (int fd : fds)
    EXPECT_EQ(closes_of(fd), std::count(fds.begin(), fds.end(), fd)) << "descriptor " << fd;
  // The helpers leave nothing open when a step fails.
  uint16_t port = jalt_test::next_port();
  // Taken just before the failing helper, so the comparison covers what that call opened and
  // nothing else.
  int before = mc_pcb_count;
  std::error_code ec;
  // The wildcard address is refused at the bind, when the helper already has a socket open that it
  // must close again.
  jalt::socket s = jalt::receiver(socket_type::lr, {"0.0.0.0", port}, {"239.7.1.2", port}, ec);
  EXPECT_EQ(ec, std::errc::bad_address);
  EXPECT_FALSE(s.is_open());
  EXPECT_EQ(mc_pcb_count, before);
}

TEST_F(JaltCppApi, LibraryObjectsOverlapAndTheLastCleansUp) {
  std::error_code ec;
  {
    jalt::library a;
    EXPECT_EQ(a.description(), "JALT V2.04");
    {
      jalt::library b(ec);
      EXPECT_FALSE(ec);
      // The move hands the start-up over to c. b is inactive from then on, and its destructor must
      // not clean up a second time.
      jalt::library c(std::move(b));
      EXPECT_FALSE(b.active());
      EXPECT_TRUE(c.active());
    }
    // c has just given back its own start-up; opening a socket here shows that this did not shut
    // the library down under a.
    jalt::socket s(socket_type::lr, ec);
    EXPECT_FALSE(ec) << "a is still alive: " << ec.message();
  }
  // With a gone no start-up is left, so opening must fail. This holds only if no other start-up is
  // outstanding when the test begins.
  jalt::socket s(socket_type::lr, ec);
  EXPECT_EQ(ec, jalt::errc::not_initialised);
}


// Two threads failing at once, each with its own error: every failure
// reports its own call's error, never the other thread's.
TEST_F(JaltCppApi, EachCallReportsItsOwnErrorWhileAnotherThreadFails) {
  jalt::library lib;
  std::atomic<int> wrong{0}, ready{0};
  auto run = [&](auto fail, std::error_code want) {
    // A small barrier: each thread reports in and then waits for the other, so the two loops
    // overlap instead of one finishing before the other starts.
    ready++;
    while (ready.load() < 2) std::this_thread::yield();
    for (int i = 0; i < 20000; ++i) {
      // A new code in each round, so a call that reported nothing would show as success and be
      // counted as wrong.
      std::error_code ec;
      fail(ec);
      if (ec != want) wrong++;
    }
  };
  std::thread a(run, [](std::error_code &ec) { jalt::socket::adopt(999999).close(ec); },
                jalt::make_error_code(jalt::errc::not_a_socket));
  // The two threads fail with different numbers, so an error leaking from one thread into the
  // other cannot look right by chance.
  std::thread b(run, [](std::error_code &ec) { jalt::socket s(static_cast<socket_type>(1), ec); },
                jalt::make_error_code(jalt::errc::wrong_protocol_type));
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
}

// A receive blocked in one thread, ended from another by cancel() or
// close(): both are operation_canceled, never "interrupted" (which a retry
// loop retries). After a cancel the socket says for good that it is shut,
// after a close that it is no socket. Run under ThreadSanitizer too.
TEST_F(JaltCppApi, CancelAndCloseFromAnotherThreadEndAReceive) {
  struct Case {
    const char *how;
    std::function<void(jalt::socket &)> end;
    // What each later receive on the socket reports, as opposed to the one that was ended while
    // waiting.
    std::error_code after;
  } cases[] = {
      {"cancel", [](jalt::socket &s) { s.cancel(); }, jalt::make_error_code(jalt::errc::shut_down)},
      {"close", [](jalt::socket &s) { s.close(); }, jalt::make_error_code(jalt::errc::not_a_socket)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    Bed b;
    // Written by the receiving thread and read here only after join(), which orders the two
    // accesses without a lock.
    std::error_code ec;
    std::atomic<bool> started{false};
    std::thread t([&] {
      auto buf = bytes(100);
      started = true;
      (void)b.rx.receive(buf, ec);
    });
    while (!started) std::this_thread::yield();
    // started is set just before the receive, not inside it. The pause gives the thread time to
    // block; ended any earlier, the receive could report the lasting error in place of the
    // cancellation.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.end(b.rx);
    t.join();
    EXPECT_EQ(ec, std::errc::operation_canceled) << ec.message();
    // Checked as well as the generic condition above, so the code must be right both as a
    // std::errc and as jalt's own number.
    EXPECT_EQ(ec, jalt::errc::cancelled);
    EXPECT_NE(ec, std::errc::interrupted);
    // What a retry loop on interrupted or timed_out then sees: it stops.
    for (int i = 0; i < 3; ++i) {
      auto buf = bytes(100);
      (void)b.rx.receive(buf, ec);
      EXPECT_EQ(ec, c.after) << ec.message();
      EXPECT_NE(ec, std::errc::interrupted);
      EXPECT_NE(ec, std::errc::timed_out);
    }
    b.rx.cancel();  // after a close: does nothing
    // In the cancel case this is the real close. In the close case the object is already closed
    // and the call must not throw.
    b.rx.close();
  }
}

// receive(buffer, timeout) gives up with timed_out, consumes nothing and
// puts the socket's own time-out back; the idle time-out, which ends the
// socket, is shut_down instead.
TEST_F(JaltCppApi, ReceiveWithATimeOut) {
  Bed b;
  auto buf = bytes(2000);
  std::error_code ec;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(b.rx.receive(buf, std::chrono::milliseconds(60), ec), 0u);
  EXPECT_EQ(ec, std::errc::timed_out) << ec.message();
  // Measured on the steady clock, so a change of the system time during the wait cannot upset the
  // lower bound.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
  EXPECT_EQ(b.rx.recv_timeout(), std::chrono::milliseconds(0)) << "put back";
  EXPECT_THROW((void)b.rx.receive(buf, std::chrono::microseconds(0)), std::system_error)
      << "a zero time-out does not wait for ever";
  // Sets the socket's lasting time-out, which the plain receive below uses. The variant with a
  // time-out argument replaces it for one call and then restores it.
  b.rx.set_recv_timeout(std::chrono::milliseconds(40));
  EXPECT_EQ(b.rx.recv_timeout(), std::chrono::milliseconds(40));
  (void)b.rx.receive(buf, ec);
  EXPECT_EQ(ec, jalt::errc::timed_out);
  // The socket lives on: the next message comes whole.
  b.tx.send(bytes(1500));
  // The five seconds apply to this call alone; the check two lines down expects the 40 ms again.
  EXPECT_EQ(b.rx.receive(buf, std::chrono::seconds(5), ec), 1500u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(b.rx.recv_timeout(), std::chrono::milliseconds(40));
  jalt_test::fire_idle_timeout(b.rx.native_handle());
  // Runs twice because the state is permanent: a second receive must not fall back to timed_out
  // after its 10 ms.
  for (int i = 0; i < 2; ++i) {
    (void)b.rx.receive(buf, std::chrono::milliseconds(10), ec);
    EXPECT_EQ(ec, jalt::errc::shut_down) << ec.message();
  }
}

// The options the C interface has beyond the basic ones, in C++: each reads
// back what was set and refuses what the C option refuses.
TEST_F(JaltCppApi, EveryOptionOfTheCInterfaceHasItsTypedForm) {
  Bed b;
  std::error_code ec;
  b.tx.set_ttl(3);
  EXPECT_EQ(b.tx.ttl(), 3);
  b.rx.set_rcvbuf(1 << 20);
  // At least, not equal: Linux doubles the requested buffer size for its own bookkeeping and
  // reports the doubled value.
  EXPECT_GE(b.rx.rcvbuf(), 1 << 20);
  b.tx.set_sndbuf(1 << 18);
  EXPECT_GE(b.tx.sndbuf(), 1 << 18);
  b.rx.set_sender_timeout(250);
  EXPECT_EQ(b.rx.sender_timeout(ec), 250u);
  EXPECT_FALSE(ec);
  // The error_code form still has to return a value when it fails, and that value is zero.
  EXPECT_EQ(b.bound.sender_timeout(ec), 0u);
  EXPECT_EQ(ec, jalt::errc::not_a_socket);
  EXPECT_EQ(b.tx.send_batch(), std::chrono::microseconds(0)) << "off by default";
  b.tx.set_send_batch(std::chrono::microseconds(300));
  EXPECT_EQ(b.tx.send_batch(), std::chrono::microseconds(300));
  EXPECT_EQ(b.bound.send_batch(ec), 0u);
  EXPECT_EQ(ec, jalt::errc::not_a_socket);
  // Puts batching back to its default before the sends further down, whose packets are counted.
  b.tx.set_send_batch(std::chrono::microseconds(0));
  EXPECT_EQ(b.rx.kernel_drops(), 0u);
  EXPECT_EQ(b.rx.unfit_packets(), 0u);
  (void)b.rx.stream_id(ec);
  EXPECT_EQ(ec, jalt::errc::invalid_argument) << "no sender locked yet";
  // Secure mode.
  std::array<std::byte, 32> key{};
  key.fill(std::byte{7});
  b.tx.set_group_key(key);
  b.tx.set_security(jalt::security_mode::encrypt);
  EXPECT_EQ(b.tx.security(), jalt::security_mode::encrypt);
  // 3 is no security mode. The refusal must leave the mode that was set before, as the next check
  // shows.
  b.tx.set_security(static_cast<jalt::security_mode>(3), ec);
  EXPECT_EQ(ec, jalt::errc::bad_address);
  EXPECT_EQ(b.tx.security(), jalt::security_mode::encrypt);
  b.rx.set_group_key(key);
  // Both ends need the same key and mode before the message goes out.
  b.rx.set_security(jalt::security_mode::encrypt);
  b.tx.send(bytes(100));
  auto buf = bytes(200);
  EXPECT_EQ(b.rx.receive(buf, std::chrono::seconds(5)), 100u);
  // Counts packets, not messages: the 100 bytes travel as one block of four data and three
  // redundancy packets.
  EXPECT_EQ(b.tx.security_statistics().sent, 7u);
  // The four data packets; the block is then decided and its three
  // redundancy packets are dropped unverified.
  EXPECT_EQ(b.rx.security_statistics().accepted, 4u);
  {
    // The receiver has accepted packets by now, so it is locked to their sender, which the Bed
    // placed on the loopback address.
    jalt::endpoint from;
    ASSERT_TRUE(b.rx.locked_sender(from));
    EXPECT_EQ(from.address(), "127.0.0.1");
    (void)b.rx.stream_id();  // locked now: readable
  }
  b.rx.reset_security_statistics();
  EXPECT_EQ(b.rx.security_statistics().accepted, 0u);
  // Takes the key away but leaves the mode on encrypt, so the send below must fail instead of
  // going out in the clear.
  b.tx.clear_group_key();
  b.tx.send(bytes(10), ec);
  EXPECT_TRUE(ec) << "a secure mode without a key cannot send";
}

// bytes_per_second() reads back the promised rate on both types; the
// stored refill amount keeps its own name.
TEST_F(JaltCppApi, RateReadsBackAsBytesPerSecond) {
  struct Case {
    socket_type type;
    std::int32_t rate;
    // The amount is the rate divided by 200, and on JALT_LR also times 7/4 for the redundancy of
    // the default block, rounded down. So 123400 gives 617, and 70000 gives 350 * 7 / 4 = 612.5,
    // stored as 612.
    std::int32_t refill;
  } cases[] = {{socket_type::ur, 1000000, 5000},
               {socket_type::lr, 1000000, 8750},
               {socket_type::ur, 123400, 617},
               {socket_type::lr, 70000, 612}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    Bed b;
    jalt::socket s = jalt::sender(c.type, b.lo_any, b.group);
    s.set_rate(c.rate);
    EXPECT_EQ(s.refill_amount(), c.refill);
    // The rate that one unit of the refill amount stands for, and thus the most that rounding can
    // lose. On JALT_LR 800 / 7 is 114.3, taken as 115. The stored 612 reads back as about 69942,
    // which is below 70000 but less than 115 away.
    const std::int64_t step = c.type == socket_type::ur ? 200 : 200 * 4 / 7 + 1;
    EXPECT_LE(s.bytes_per_second(), c.rate);
    EXPECT_GT(s.bytes_per_second(), c.rate - step);
  }
  Bed b;
  std::error_code ec;
  (void)jalt::socket::adopt(b.tx.release()).bytes_per_second(ec);
  // Adopting passes on a bare descriptor without its socket type, and the conversion from the
  // stored amount differs between the two types.
  EXPECT_EQ(ec, std::errc::operation_not_supported) << "a type is needed to read it back";
}

// A sender's local endpoint is never a group: swapped endpoints are refused
// before anything opens.
TEST_F(JaltCppApi, SenderWithTheEndpointsSwappedIsRefused) {
  Bed b;
  // Taken after the Bed has opened its own sockets, so an unchanged count means that the refused
  // helper left none behind.
  const int before = mc_pcb_count;
  std::error_code ec;
  jalt::socket s = jalt::sender(socket_type::lr, b.group, b.lo_any, ec);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_FALSE(s.is_open());
  EXPECT_EQ(mc_pcb_count, before);
  EXPECT_THROW((void)jalt::sender(socket_type::ur, {"ff02::1", 9}, {"::1", 9}), std::system_error);
}

// Address text, port and printing, with IPv6 zones by name or number.
TEST_F(JaltCppApi, EndpointAccessorsZonesAndPrinting) {
  const unsigned lo = if_nametoindex("lo");
  // The zone cases need the index of the loopback interface. The row with "%1" also expects that
  // index to be 1, as is usual on Linux, since its zone prints as lo.
  ASSERT_NE(lo, 0u);
  struct Case {
    const char *text;
    uint16_t port;
    int family;
    const char *address, *printed;
    // The numeric zone. A zone that names an existing interface is printed by name, while 4000 is
    // expected to match none and stays a number.
    uint32_t scope;
    bool multicast;
  } cases[] = {
      {"239.1.2.3", 7000, AF_INET, "239.1.2.3", "239.1.2.3:7000", 0, true},
      {"127.0.0.1", 0, AF_INET, "127.0.0.1", "127.0.0.1:0", 0, false},
      {"ff02::1", 9, AF_INET6, "ff02::1", "[ff02::1]:9", 0, true},
      {"fe80::1%lo", 7, AF_INET6, "fe80::1%lo", "[fe80::1%lo]:7", lo, false},
      {"fe80::1%1", 7, AF_INET6, "fe80::1%lo", "[fe80::1%lo]:7", 1, false},
      {"FE80:0::2%4000", 65535, AF_INET6, "fe80::2%4000", "[fe80::2%4000]:65535", 4000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    jalt::endpoint e(c.text, c.port);
    EXPECT_EQ(e.family(), c.family);
    EXPECT_EQ(e.port(), c.port);
    EXPECT_EQ(e.address(), c.address);
    EXPECT_EQ(e.to_string(), c.printed);
    EXPECT_EQ(e.scope_id(), c.scope);
    EXPECT_EQ(e.is_multicast(), c.multicast);
    std::ostringstream os;
    os << e;
    EXPECT_EQ(os.str(), c.printed);
    // Rebuilding the endpoint from its raw socket address must lose nothing, the zone included.
    EXPECT_EQ(jalt::endpoint(e.data(), static_cast<socklen_t>(e.size())), e);
  }
  // Refused zones: an empty one, an unknown name, a zone on an IPv4 address, zero, a negative
  // number, and two zones in one text.
  for (const char *bad : {"fe80::1%", "fe80::1%no-such-interface", "127.0.0.1%lo", "fe80::1%0",
                          "fe80::1%-1", "fe80::1%lo%lo"}) {
    SCOPED_TRACE(bad);
    std::error_code ec;
    jalt::endpoint e(bad, 1, ec);
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(e.family(), AF_UNSPEC);
  }
  EXPECT_EQ(jalt::endpoint().to_string(), "");
  // The zone is part of the comparison: the same link-local address on another interface is a
  // different endpoint.
  EXPECT_NE(jalt::endpoint("fe80::1%lo", 7), jalt::endpoint("fe80::1", 7));
}

}  // namespace
