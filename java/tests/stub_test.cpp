// JALTSocket's stub entry points, driven the way the virtual machine drives
// them: an operand stack, object and array handles, string instance data.
// Every test compares what the method prints on standard output byte for
// byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "jalt.h"
#include "jalt_test.h"
#include "jaltsocket_stubs.h"
#include "native_stub.h"

namespace {

using Entry = jstub_slot *(*)(jstub_slot *, jstub_env *);

// A group of the binding's tests alone, so that tests running at the same
// time in the namespace cannot hear each other.
constexpr const char *kGroup = "239.74.0.1";

// Runs `f` with standard output redirected into a temporary file and returns
// what was printed.
std::string printed(const std::function<void()> &f) {
  std::fflush(stdout);
  FILE *tmp = std::tmpfile();
  if (!tmp) {
    ADD_FAILURE() << "no temporary file";
    return {};
  }
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(tmp), STDOUT_FILENO);
  f();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// A java.lang.String as the stub interface sees it.
struct JavaString {
  explicit JavaString(const std::u16string &s) : units(s.begin(), s.end()) {
    data.chars = units.data();
    data.count = static_cast<int32_t>(units.size());
    handle.obj = &data;
  }
  std::vector<uint16_t> units;
  jstub_string_data data{};
  jstub_string handle{};
};

std::u16string widen(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// A byte[] of `size` elements, followed by guard bytes that no method may
// touch.
struct ByteArray {
  static constexpr size_t kGuard = 16;
  static constexpr int8_t kGuardByte = 0x5A;
  explicit ByteArray(size_t size, int8_t fill = 0) : storage(size + kGuard, kGuardByte) {
    std::fill(storage.begin(), storage.begin() + size, fill);
    handle.body = storage.data();
    handle.length = size;
  }
  bool guard_intact() const {
    for (size_t i = handle.length; i < storage.size(); i++)
      if (storage[i] != kGuardByte) return false;
    return true;
  }
  std::string bytes(size_t n) const { return std::string(storage.begin(), storage.begin() + n); }
  std::vector<int8_t> storage;
  jstub_byte_array handle{};
};

// One argument slot.
struct Arg {
  Arg(int v) { jstub_set_int(&slot, v); }
  Arg(ByteArray &a) { slot.h = &a.handle; }
  Arg(std::nullptr_t) { slot.h = nullptr; }
  jstub_slot slot{};
};

// What a call handed back: how far the stack pointer moved, and slot 0.
struct Result {
  std::ptrdiff_t advanced = -1;
  int32_t value = 0;
  std::string out;
};

// A JALTSocket object. It stays where it was made: its handle points into it.
class StubSocket {
 public:
  StubSocket() {
    handle_.obj = &fields_;
    jstub_set_int(&fields_.socketId, -1);
  }
  StubSocket(const StubSocket &) = delete;
  StubSocket &operator=(const StubSocket &) = delete;
  StubSocket(const char *host, int local_port, const char *group, int group_port) : StubSocket() {
    set(host, local_port, group, group_port);
  }
  void set(const char *host, int local_port, const char *group, int group_port) {
    set_host(host);
    set_group(group);
    jstub_set_int(&fields_.localPort, local_port);
    jstub_set_int(&fields_.groupPort, group_port);
  }
  void set_host(const char *s) { set_string(fields_.hostName, host_, s); }
  void set_group(const char *s) { set_string(fields_.groupAddress, group_, s); }
  void set_host(const std::u16string &s) {
    host_ = std::make_unique<JavaString>(s);
    fields_.hostName.h = &host_->handle;
  }
  int id() const { return jstub_int(&fields_.socketId); }
  const jstub_jaltsocket_fields &fields() const { return fields_; }
  void set_id(int v) { jstub_set_int(&fields_.socketId, v); }

  // Calls an entry point as the virtual machine does: `this` in slot 0, the
  // arguments behind it.
  Result call_raw(Entry e, std::initializer_list<Arg> args = {}) {
    jstub_slot stack[4] = {};
    stack[0].h = &handle_;
    int i = 1;
    for (const Arg &a : args) stack[i++] = a.slot;
    jstub_slot *r = e(stack, nullptr);
    return {r - stack, jstub_int(&stack[0]), {}};
  }
  // The same, with what it printed.
  Result call(Entry e, std::initializer_list<Arg> args = {}) {
    Result r;
    r.out = printed([&] {
      Result raw = call_raw(e, args);
      r.advanced = raw.advanced;
      r.value = raw.value;
    });
    return r;
  }
  // A call of a method with an int result.
  Result invoke(Entry e, std::initializer_list<Arg> args = {}) {
    Result r = call(e, args);
    EXPECT_EQ(r.advanced, 1) << "an int result moves the stack pointer by one slot";
    return r;
  }
  // A call of a method without a result.
  std::string run(Entry e, std::initializer_list<Arg> args = {}) {
    Result r = call(e, args);
    EXPECT_EQ(r.advanced, 0) << "no result leaves the stack pointer";
    return r.out;
  }

 private:
  static void set_string(jstub_slot &slot, std::unique_ptr<JavaString> &keep, const char *s) {
    keep = s ? std::make_unique<JavaString>(widen(s)) : nullptr;
    slot.h = keep ? &keep->handle : nullptr;
  }
  jstub_jaltsocket_fields fields_{};
  jstub_jaltsocket handle_{};
  std::unique_ptr<JavaString> host_, group_;
};

// A receive that is expected to get data: given up after five seconds (the
// read side is shut down, which wakes it), so that a message sent to the
// wrong place fails the test instead of hanging it.
Result receive(StubSocket &rx, ByteArray &into, int length) {
  auto pending = std::async(std::launch::async, [&] {
    return rx.call_raw(Java_JALTSocket_JALTSocketReceive_stub, {into, length});
  });
  Result r;
  r.out = printed([&] {
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "no message arrived";
      shutdown(rx.id(), SHUT_RD);
    }
    Result raw = pending.get();
    r.advanced = raw.advanced;
    r.value = raw.value;
  });
  EXPECT_EQ(r.advanced, 1);
  return r;
}

bool library_running() {
  int s = mc_socket(MC_FAMILY, JALT_UR, 0);
  if (s == -1) return false;
  mc_close(s);
  return true;
}

JALT_STATS stats_of(int s) {
  JALT_STATS st{};
  int len = sizeof st;
  EXPECT_EQ(mc_getsockopt(s, MC_LEVEL, MC_OPT_STATISTICS, &st, &len), 0);
  return st;
}

class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!jalt_test::private_net()) GTEST_SKIP() << "no private network namespace";
    JALTDATA d{};
    ASSERT_EQ(JALT_Startup(0x0101, &d), 0);
  }
  void TearDown() override {
    // Methods that failed may have shut the library down; start it again so
    // that the sockets of this test can be closed.
    JALTDATA d{};
    JALT_Startup(0x0101, &d);
    for (StubSocket *s : opened_)
      if (s->id() >= 0) mc_close(s->id());
  }

  // Creates `s` with `flag`; expects success in silence.
  void create(StubSocket &s, int flag) {
    opened_.push_back(&s);
    EXPECT_EQ(s.run(Java_JALTSocket_JALTSocketCreate_stub, {flag}), "");
    ASSERT_GE(s.id(), 0);
  }
  // A sender on 127.0.0.1 connected to kGroup:port, multicast TTL 0.
  void sender(StubSocket &s, int flag, uint16_t port) {
    s.set("127.0.0.1", jalt_test::next_port(), kGroup, port);
    create(s, flag);
    ASSERT_EQ(s.invoke(Java_JALTSocket_JALTSocketBind_stub).value, 0);
    ASSERT_EQ(s.invoke(Java_JALTSocket_JALTSocketConnect_stub).value, 0);
    int ttl = 0;
    ASSERT_EQ(mc_setsockopt(s.id(), MC_LEVEL, MC_OPT_MULTICAST_TTL, &ttl, sizeof ttl), 0);
  }
  // A receiver of kGroup:port.
  void receiver(StubSocket &s, int flag, uint16_t port) {
    s.set("127.0.0.1", port, kGroup, 0);
    create(s, flag);
    ASSERT_EQ(s.invoke(Java_JALTSocket_JALTSocketBind_stub).value, 0);
    ASSERT_EQ(s.invoke(Java_JALTSocket_JALTSocketJoin_stub).value, 0);
    // The descriptor is the UDP socket: it now listens on the group's port.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(s.id(), reinterpret_cast<sockaddr *>(&local), &len), 0);
    EXPECT_EQ(ntohs(local.sin_port), port);
  }

  std::vector<StubSocket *> opened_;
};

// --- create ---------------------------------------------------------------

struct CreateCase {
  int flag;
  const char *name;
  uint32_t datagrams_per_message;  // of a 100-byte message with the defaults
};

void PrintTo(const CreateCase &c, std::ostream *os) { *os << c.name << " flag " << c.flag; }

class CreateTest : public StubTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateTest, FlagChoosesTheSocketType) {
  // The type shows in how a message leaves: JALT_LR sends a block of k = 4
  // data and m = 3 redundancy packets, JALT_UR one packet.
  StubSocket s;
  sender(s, GetParam().flag, jalt_test::next_port());
  ByteArray msg(100, 'x');
  EXPECT_EQ(s.run(Java_JALTSocket_JALTSocketSend_stub, {msg, 100}), "");
  JALT_STATS st = stats_of(s.id());
  EXPECT_EQ(st.data_sent, GetParam().datagrams_per_message);
  EXPECT_EQ(st.proto_data_sent, 1u);
}

TEST_P(CreateTest, FailedSocketLeavesMinusOneAndNamesTheType) {
  // The library is running (and keeps its descriptors); leave the process
  // none to spare: the socket call fails, start-up does not.
  StubSocket s;
  s.set_id(12345);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int next = dup(0);  // the lowest free descriptor
  ASSERT_GE(next, 0);
  ::close(next);
  rlimit tight = saved;
  // Room for the capture's temporary file and saved descriptor, none more.
  tight.rlim_cur = static_cast<rlim_t>(next + 2);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::string out = s.run(Java_JALTSocket_JALTSocketCreate_stub, {GetParam().flag});
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(out, std::string("Error creating a ") + GetParam().name + " socket\n");
  EXPECT_EQ(s.id(), -1);
  EXPECT_TRUE(library_running()) << "a failed create does not shut the library down";
}

INSTANTIATE_TEST_SUITE_P(Flags, CreateTest,
                         ::testing::Values(CreateCase{1, "JALT_LR", 7}, CreateCase{0, "JALT_UR", 1},
                                           CreateCase{-3, "JALT_LR", 7}),
                         [](const auto &i) {
                           return std::string(i.param.name) + "_flag" +
                                  (i.param.flag < 0 ? "_minus" : "") +
                                  std::to_string(std::abs(i.param.flag));
                         });

TEST_F(StubTest, BindAndConnectUseTheFieldsInNetworkOrder) {
  // A plain UDP listener on the group sees where a sender's message goes.
  const uint16_t group_port = jalt_test::next_port();
  int listener = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(listener, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at = jalt_test::addr(kGroup, group_port);
  ASSERT_EQ(::bind(listener, jalt_test::sa(at), sizeof at), 0);
  ip_mreq m{};
  inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
  ASSERT_EQ(setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
  timeval tv{2, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  StubSocket tx;
  sender(tx, 0, group_port);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(tx.id(), reinterpret_cast<sockaddr *>(&local), &len), 0);
  EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  const int local_port = jstub_int(&tx.fields().localPort);
  EXPECT_EQ(ntohs(local.sin_port), local_port);

  ByteArray msg(10, 'q');
  EXPECT_EQ(tx.run(Java_JALTSocket_JALTSocketSend_stub, {msg, 10}), "");
  uint8_t datagram[4096];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t n = recvfrom(listener, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&from), &flen);
  ::close(listener);
  ASSERT_GT(n, 10) << "the message reached group:groupPort";
  EXPECT_EQ(ntohs(from.sin_port), local_port) << "and came from hostName:localPort";
}

// --- failures that shut the library down -----------------------------------

struct ShutdownCase {
  const char *name;
  // Prepares the socket (created with flag 0) and makes the failing call.
  std::function<Result(StubSocket &)> fail;
  const char *out;
};

void PrintTo(const ShutdownCase &c, std::ostream *os) { *os << c.name; }

class ShutdownTest : public StubTest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownTest, PrintsItsMessageReturnsMinusOneAndCleansUp) {
  StubSocket s("127.0.0.1", jalt_test::next_port(), kGroup, jalt_test::next_port());
  create(s, 0);
  Result r = GetParam().fail(s);
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_EQ(r.value, -1);
  // JALT_Cleanup ran: every socket call now fails as before start-up.
  EXPECT_EQ(mc_close(s.id()), -1);
  EXPECT_EQ(JALT_GetLastError(), WSANOTINITIALISED);
}

Result bind_then(StubSocket &s, Entry e) {
  EXPECT_EQ(s.invoke(Java_JALTSocket_JALTSocketBind_stub).value, 0);
  return s.invoke(e);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ShutdownTest,
    ::testing::Values(
        ShutdownCase{"BindToAnAddressNotOfThisHost",
                     [](StubSocket &s) {
                       s.set_host("10.11.12.13");
                       return s.invoke(Java_JALTSocket_JALTSocketBind_stub);
                     },
                     "Error in binding the socket\n"},
        ShutdownCase{"ConnectToTheNullAddress",
                     [](StubSocket &s) {
                       s.set_group("0.0.0.0");
                       return bind_then(s, Java_JALTSocket_JALTSocketConnect_stub);
                     },
                     "Error: Could not set default MCast Interface\n"},
        ShutdownCase{"JoinAnUnparsableGroup",
                     [](StubSocket &s) {
                       s.set_group("not-a-group");
                       return bind_then(s, Java_JALTSocket_JALTSocketJoin_stub);
                     },
                     "Error: Could not join the multicast group\n"},
        ShutdownCase{"LeaveWithoutJoin",
                     [](StubSocket &s) { return bind_then(s, Java_JALTSocket_JALTSocketLeave_stub); },
                     "Error: Could not leave the multicast group\n"},
        ShutdownCase{"SendWithoutConnect",
                     [](StubSocket &s) {
                       ByteArray a(10);
                       std::string out = s.run(Java_JALTSocket_JALTSocketSend_stub, {a, 10});
                       return Result{0, -1, out};  // nothing comes back to Java
                     },
                     "Error: Could not send data on JALT socket\n"},
        ShutdownCase{"ReceiveWithoutJoin",
                     [](StubSocket &s) {
                       ByteArray a(10);
                       return s.invoke(Java_JALTSocket_JALTSocketReceive_stub, {a, 10});
                     },
                     "Error: Could not recevie data from JALT socket\n10038\n"},
        ShutdownCase{"ReceiveOfLengthZero",
                     [](StubSocket &s) {
                       EXPECT_EQ(s.invoke(Java_JALTSocket_JALTSocketBind_stub).value, 0);
                       EXPECT_EQ(s.invoke(Java_JALTSocket_JALTSocketJoin_stub).value, 0);
                       ByteArray a(10);
                       return s.invoke(Java_JALTSocket_JALTSocketReceive_stub, {a, 0});
                     },
                     "Error: Could not recevie data from JALT socket\n10022\n"}),
    [](const auto &i) { return std::string(i.param.name); });

// --- failures that leave the library running -------------------------------

TEST_F(StubTest, UnresolvableHostNameKeepsTheLibraryRunning) {
  StubSocket s("no-such-host.invalid", jalt_test::next_port(), kGroup, 0);
  create(s, 1);
  Result r = s.invoke(Java_JALTSocket_JALTSocketBind_stub);
  EXPECT_EQ(r.out, "bad host name \n");
  EXPECT_EQ(r.value, -1);
  // Nothing was shut down, and the socket is still unbound.
  s.set_host("127.0.0.1");
  r = s.invoke(Java_JALTSocket_JALTSocketBind_stub);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.value, 0);
}

TEST_F(StubTest, CloseOfAnUnknownSocketIsSilent) {
  StubSocket s;
  s.set_id(987654);
  EXPECT_EQ(s.run(Java_JALTSocket_JALTSocketClose_stub), "");
  EXPECT_TRUE(library_running());
}

struct OptionCase {
  const char *name;
  Entry set, get;
  const char *set_failed, *get_failed;  // with the error number for %d
  int value;
  // The value read back after setting `value` on a JALT_UR sender.
  std::function<void(int)> check_read_back;
};

std::string with_error(const char *format, int error) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, error);
  return buf;
}

const OptionCase kOptions[] = {
    // The rate is read back scaled: half the amount due per 10 ms tick.
    {"Rate", Java_JALTSocket_JALTSocketSetRate_stub, Java_JALTSocket_JALTSocketGetRate_stub,
     "Error: Could not enable rate control - %d\n", "Error: Could not get the current rate - %d\n",
     10000000, [](int v) { EXPECT_EQ(v, 50000); }},
    {"Data", Java_JALTSocket_JALTSocketSetData_stub, Java_JALTSocket_JALTSocketGetData_stub,
     "Error: Could not set DATA size - %d\n", "Error: Could not get the JALT data size - %d\n", 9,
     [](int v) { EXPECT_EQ(v, 9); }},
    {"Fec", Java_JALTSocket_JALTSocketSetFec_stub, Java_JALTSocket_JALTSocketGetFec_stub,
     "Error: Could not set FEC size - %d\n", "Error: Could not get the JALT FEC size - %d\n", 2,
     [](int v) { EXPECT_EQ(v, 2); }},
    {"MTU", Java_JALTSocket_JALTSocketSetMTU_stub, Java_JALTSocket_JALTSocketGetMTU_stub,
     "Error: Could not set MTU - %d\n", "Error: Could not het the current MTU size - %d\n", 1400,
     [](int v) { EXPECT_EQ(v, 1400); }},
    // The kernel keeps twice the size it is given, for its bookkeeping.
    {"SendBuffer", Java_JALTSocket_JALTSocketSetSendBuffer_stub,
     Java_JALTSocket_JALTSocketGetSendBuffer_stub, "Error: Could not set SNDBUF size - %d\n",
     "Error: Could not get the current socket buffer size - %d\n", 65536,
     [](int v) { EXPECT_EQ(v, 2 * 65536); }},
    {"RecvBuffer", Java_JALTSocket_JALTSocketSetRecvBuffer_stub,
     Java_JALTSocket_JALTSocketGetRecvBuffer_stub, "Error: Could not set RCVBUF size - %d\n",
     "Error: Could not get the current socket buffer size - %d\n", 65536,
     [](int v) { EXPECT_EQ(v, 2 * 65536); }},
};

void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.name; }

class OptionTest : public StubTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionTest, SetThenGetOnASender) {
  StubSocket s;
  sender(s, 0, jalt_test::next_port());
  Result set = s.invoke(GetParam().set, {GetParam().value});
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.value, 0);
  Result got = s.invoke(GetParam().get);
  EXPECT_EQ(got.out, "");
  GetParam().check_read_back(got.value);
}

TEST_P(OptionTest, FailureOnASocketNotYetActivePrintsTheErrorAndKeepsRunning) {
  StubSocket s("127.0.0.1", jalt_test::next_port(), kGroup, 0);
  create(s, 1);  // options need a connected or joined socket
  Result set = s.invoke(GetParam().set, {GetParam().value});
  EXPECT_EQ(set.out, with_error(GetParam().set_failed, WSAENOTSOCK));
  EXPECT_EQ(set.value, -1);
  Result got = s.invoke(GetParam().get);
  EXPECT_EQ(got.out, with_error(GetParam().get_failed, WSAENOTSOCK));
  EXPECT_EQ(got.value, -1);
  EXPECT_TRUE(library_running()) << "option failures do not shut the library down";
}

INSTANTIATE_TEST_SUITE_P(Options, OptionTest, ::testing::ValuesIn(kOptions),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(StubTest, OutOfRangeValuesShowTheLibrarysReason) {
  StubSocket s;
  sender(s, 1, jalt_test::next_port());
  const Entry getters[] = {Java_JALTSocket_JALTSocketGetMTU_stub,
                           Java_JALTSocket_JALTSocketGetData_stub,
                           Java_JALTSocket_JALTSocketGetFec_stub,
                           Java_JALTSocket_JALTSocketGetRate_stub};
  std::vector<int> before;
  for (Entry g : getters) before.push_back(s.invoke(g).value);
  struct {
    Entry set;
    int value;
    const char *out;
  } cases[] = {
      {Java_JALTSocket_JALTSocketSetMTU_stub, 5000, "Error: Could not set MTU - 10014\n"},
      {Java_JALTSocket_JALTSocketSetData_stub, 253, "Error: Could not set DATA size - 10014\n"},
      {Java_JALTSocket_JALTSocketSetFec_stub, 252, "Error: Could not set FEC size - 10014\n"},
      {Java_JALTSocket_JALTSocketSetRate_stub, 0, "Error: Could not enable rate control - 10014\n"},
  };
  for (const auto &c : cases) {
    Result r = s.invoke(c.set, {c.value});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.value, -1);
  }
  // The old values stand.
  for (size_t i = 0; i < std::size(getters); i++) EXPECT_EQ(s.invoke(getters[i]).value, before[i]);
  EXPECT_EQ(before[1], 4);  // k and m of a new socket
  EXPECT_EQ(before[2], 3);
}

// --- statistics ------------------------------------------------------------

std::string stats_text(const JALT_STATS &st) {
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "\n--------------------------------------------------\n"
                "Data sent                = %u\n"
                "Data received            = %u\n"
                "Total UDP data sent      = %u\n"
                "Total UDP data received  = %u\n"
                "Total JALT data sent     = %u\n"
                "Total JALT data received = %u\n"
                "Total UDP data dropped   = %u\n"
                "Total JALT data dropped  = %u\n"
                "Total JALT data corrected= %u\n",
                st.data_sent, st.data_received, st.udp_data_sent, st.udp_data_received,
                st.proto_data_sent, st.proto_data_received, st.udp_data_dropped,
                st.proto_data_dropped, st.proto_data_corrected);
  return buf;
}

TEST_F(StubTest, PrintStatOfAFreshSocketPrintsZeros) {
  StubSocket s;
  sender(s, 1, jalt_test::next_port());
  Result r = s.invoke(Java_JALTSocket_JALTSocketPrintStat_stub);
  EXPECT_EQ(r.value, 84);
  EXPECT_EQ(r.out, stats_text(JALT_STATS{}));
}

TEST_F(StubTest, PrintStatAfterTrafficPrintsTheNineCounters) {
  const uint16_t port = jalt_test::next_port();
  StubSocket rx, tx;
  receiver(rx, 1, port);
  sender(tx, 1, port);
  // Three messages out, two taken in: the counters printed differ from each
  // other as far as the protocol lets them (datagrams sent are always counted
  // twice alike, and so are packets taken in when nothing is lost).
  ByteArray msg(1000, 'm');
  // And a datagram with a broken header first, which only bad_checksum
  // counts and which is not printed.
  int raw = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(raw, 0);
  in_addr lo{};
  inet_pton(AF_INET, "127.0.0.1", &lo);
  unsigned char ttl = 0;
  setsockopt(raw, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  setsockopt(raw, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  const uint8_t junk[32] = {0, 0, 0x12, 0x34, 0, 12, 0, 12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD};
  sockaddr_in to = jalt_test::addr(kGroup, port);
  ASSERT_EQ(sendto(raw, junk, sizeof junk, 0, jalt_test::sa(to), sizeof to), 32);
  ::close(raw);
  for (int i = 0; i < 3; i++) EXPECT_EQ(tx.run(Java_JALTSocket_JALTSocketSend_stub, {msg, 1000}), "");
  ByteArray in(2000);
  for (int i = 0; i < 2; i++) {
    Result r = receive(rx, in, 2000);
    ASSERT_EQ(r.value, 1000) << r.out;
  }
  const JALT_STATS st = stats_of(rx.id());
  EXPECT_EQ(st.data_sent, 21u);
  EXPECT_EQ(st.proto_data_sent, 3u);
  EXPECT_EQ(st.proto_data_received, 2u);
  EXPECT_GT(st.data_received, 3u);
  EXPECT_NE(st.data_received, st.data_sent);
  EXPECT_EQ(st.bad_checksum, 1u);
  const std::string text = stats_text(st);
  Result r = rx.invoke(Java_JALTSocket_JALTSocketPrintStat_stub);
  EXPECT_EQ(r.value, 84);
  EXPECT_EQ(r.out, text);
  // The empty line, the dashes, and nine counter lines.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 11);
}

TEST_F(StubTest, PrintStatFailurePrintsTheErrorAndKeepsRunning) {
  StubSocket s("127.0.0.1", 0, kGroup, 0);
  create(s, 0);
  Result r = s.invoke(Java_JALTSocket_JALTSocketPrintStat_stub);
  EXPECT_EQ(r.out, "Error in mc_getsockopt() the socket - 10038\n");
  EXPECT_EQ(r.value, -1);
  EXPECT_TRUE(library_running());
}

// --- messages, lengths and null handles ------------------------------------

class TransferTest : public StubTest, public ::testing::WithParamInterface<int> {};

TEST_P(TransferTest, MessagesArriveWhole) {
  const uint16_t port = jalt_test::next_port();
  StubSocket rx, tx;
  receiver(rx, GetParam(), port);
  sender(tx, GetParam(), port);
  for (size_t size : {1u, 37u, 1000u, 4000u}) {
    ByteArray msg(size);
    for (size_t i = 0; i < size; i++) msg.storage[i] = static_cast<int8_t>(i * 7 + size);
    EXPECT_EQ(tx.run(Java_JALTSocket_JALTSocketSend_stub, {msg, static_cast<int>(size)}), "");
    ByteArray in(8000);
    Result r = receive(rx, in, 8000);
    ASSERT_EQ(r.value, static_cast<int>(size)) << r.out;
    EXPECT_EQ(in.bytes(size), msg.bytes(size));
  }
}

TEST_P(TransferTest, LengthsAreCappedAtTheArray) {
  const uint16_t port = jalt_test::next_port();
  StubSocket rx, tx;
  receiver(rx, GetParam(), port);
  sender(tx, GetParam(), port);
  // A send of more than the array holds sends the array.
  ByteArray msg(10, 'a');
  EXPECT_EQ(tx.run(Java_JALTSocket_JALTSocketSend_stub, {msg, 100000}), "");
  // A receive into a smaller array than asked for fills the array, no more.
  ByteArray in(4);
  Result r = receive(rx, in, 1000);
  EXPECT_EQ(r.value, 4) << r.out;
  EXPECT_EQ(in.bytes(4), "aaaa");
  EXPECT_TRUE(in.guard_intact());
  EXPECT_EQ(stats_of(tx.id()).proto_data_sent, 1u);
}

INSTANTIATE_TEST_SUITE_P(Types, TransferTest, ::testing::Values(0, 1),
                         [](const auto &i) { return i.param ? "JALT_LR" : "JALT_UR"; });

TEST_F(StubTest, NullHandlesFailWithoutACall) {
  const uint16_t port = jalt_test::next_port();
  StubSocket rx, tx;
  receiver(rx, 0, port);
  sender(tx, 0, port);
  // No message, no clean-up, and nothing reaches the library.
  EXPECT_EQ(tx.run(Java_JALTSocket_JALTSocketSend_stub, {nullptr, 10}), "");
  EXPECT_EQ(stats_of(tx.id()).data_sent, 0u);
  Result r = rx.invoke(Java_JALTSocket_JALTSocketReceive_stub, {nullptr, 10});
  EXPECT_EQ(r.value, -1);
  EXPECT_EQ(r.out, "");

  StubSocket fresh;
  create(fresh, 0);
  for (Entry e : {Java_JALTSocket_JALTSocketBind_stub, Java_JALTSocket_JALTSocketConnect_stub,
                  Java_JALTSocket_JALTSocketJoin_stub, Java_JALTSocket_JALTSocketLeave_stub}) {
    r = fresh.invoke(e);  // hostName and groupAddress are null
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(library_running());
}

TEST(StubStringTest, ConversionCutsAt49BytesAndTerminates) {
  struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"127.0.0.1", "127.0.0.1"},
      {std::u16string(49, u'a'), std::string(49, 'a')},
      {std::u16string(50, u'b'), std::string(49, 'b')},
      {std::u16string(200, u'c'), std::string(49, 'c')},
      {u"h\u00e9\u4e2d", "h\xe9?"},
  };
  for (const auto &c : cases) {
    JavaString s(c.in);
    char buf[JSTUB_TEXT_SIZE];
    std::memset(buf, 'X', sizeof buf);
    ASSERT_EQ(jstub_string_to_cstring(&s.handle, buf, sizeof buf), buf);
    EXPECT_EQ(std::string(buf), c.out);
  }
  char untouched[JSTUB_TEXT_SIZE] = "keep";
  EXPECT_EQ(jstub_string_to_cstring(nullptr, untouched, sizeof untouched), nullptr);
  EXPECT_STREQ(untouched, "keep");
}

TEST_F(StubTest, LongHostNameIsCutBeforeResolving) {
  // 49 bytes of a name that does not resolve and a tail that would make it
  // resolvable-looking: only the cut name reaches the resolver.
  StubSocket s;
  create(s, 0);
  s.set_host(widen(std::string(49, 'z') + "127.0.0.1"));
  Result r = s.invoke(Java_JALTSocket_JALTSocketBind_stub);
  EXPECT_EQ(r.out, "bad host name \n");
  EXPECT_EQ(r.value, -1);
}

// --- terminate -------------------------------------------------------------

TEST_P(TransferTest, TerminateWakesABlockedReceive) {
  const uint16_t port = jalt_test::next_port();
  StubSocket rx;
  receiver(rx, GetParam(), port);
  Result received;
  // One capture around both threads: the receive's two lines are printed on
  // the receiving thread.
  std::string out = printed([&] {
    auto blocked = std::async(std::launch::async, [&] {
      ByteArray in(100);
      return rx.call_raw(Java_JALTSocket_JALTSocketReceive_stub, {in, 100});
    });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the receive blocks while nothing arrives";
    StubSocket other;  // terminate through another object with the same id
    other.set_id(rx.id());
    EXPECT_EQ(other.call_raw(Java_JALTSocket_JALTSocketTerminate_stub).advanced, 0);
    if (blocked.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "terminate did not wake the receive";
      mc_close(rx.id());
    }
    received = blocked.get();
  });
  EXPECT_EQ(received.advanced, 1);
  EXPECT_EQ(received.value, -1);
  EXPECT_EQ(out, "Error: Could not recevie data from JALT socket\n10004\n");
}

TEST_F(StubTest, TerminateOfAnUnsetSocketIdIsHarmless) {
  StubSocket s;  // socketId -1
  EXPECT_EQ(s.run(Java_JALTSocket_JALTSocketTerminate_stub), "");
  s.set_id(STDOUT_FILENO);  // not a datagram socket: left alone
  EXPECT_EQ(s.run(Java_JALTSocket_JALTSocketTerminate_stub), "");
  EXPECT_TRUE(library_running());
}

}  // namespace
