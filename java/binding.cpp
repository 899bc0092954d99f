// The logic of JALTSocket's native methods. Only the library's C interface
// is called, plus host-name resolution and dotted-address parsing, and the
// read-side shutdown that cancels a blocked receive.
#include "binding.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "jalt.h"

namespace jaltjava {
namespace {

constexpr int kStartupVersion = 0x0100;

// Every message is a whole line (or two) and is flushed at once, so that it
// keeps its place among what the Java side prints.
template <typename... Args>
void say(const char *format, Args... args) {
  std::printf(format, args...);
  std::fflush(stdout);
}
void say(const char *text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// The error number shown by the option and statistics messages. The library
// is the socket layer as the binding sees it: it keeps the operating
// system's error of a failed platform request unchanged and its own number
// otherwise, so its last error is always the reason of the failure, where
// errno could be left over from an earlier, unrelated call.
int socket_error() { return JALT_GetLastError(); }

const sockaddr *as_sockaddr(const sockaddr_in *a) { return reinterpret_cast<const sockaddr *>(a); }

// The address record of connect, join and leave: AF_INET, the dotted address
// (unchecked: an unparsable one gives INADDR_NONE) and the port.
sockaddr_in group_record(const char *group_address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = inet_addr(group_address);
  return a;
}

struct OptionInfo {
  int number;
  const char *set_failed;
  const char *get_failed;
};

const OptionInfo &info(Option o) {
  static const OptionInfo table[] = {
      {MC_OPT_RATE, "Error: Could not enable rate control - %d\n",
       "Error: Could not get the current rate - %d\n"},
      {MC_OPT_DATA_SIZE, "Error: Could not set DATA size - %d\n",
       "Error: Could not get the JALT data size - %d\n"},
      {MC_OPT_FEC_SIZE, "Error: Could not set FEC size - %d\n",
       "Error: Could not get the JALT FEC size - %d\n"},
      {MC_OPT_MTU, "Error: Could not set MTU - %d\n",
       "Error: Could not het the current MTU size - %d\n"},
      {MC_OPT_SNDBUF, "Error: Could not set SNDBUF size - %d\n",
       "Error: Could not get the current socket buffer size - %d\n"},
      {MC_OPT_RCVBUF, "Error: Could not set RCVBUF size - %d\n",
       "Error: Could not get the current socket buffer size - %d\n"},
  };
  return table[static_cast<int>(o)];
}

}  // namespace

bool create(int flag, int *socket_id) {
  JALTDATA data{};
  int r = JALT_Startup(kStartupVersion, &data);
  if (r != 0) {
    say("Error in JALT.DLL initialization %d\n", r);
    return false;
  }
  *socket_id = mc_socket(MC_FAMILY, flag ? JALT_LR : JALT_UR, 0);
  if (*socket_id == -1) say("Error creating a %s socket\n", flag ? "JALT_LR" : "JALT_UR");
  return true;
}

int bind(int socket_id, const char *host_name, int local_port) {
  if (!host_name) return -1;
  hostent entry{}, *found = nullptr;
  char work[2048];
  int herr = 0;
  if (gethostbyname_r(host_name, &entry, work, sizeof work, &found, &herr) != 0 || !found ||
      !found->h_addr_list || !found->h_addr_list[0]) {
    say("bad host name \n");
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = static_cast<sa_family_t>(found->h_addrtype);
  a.sin_port = htons(static_cast<uint16_t>(local_port));
  std::memcpy(&a.sin_addr, found->h_addr_list[0], sizeof a.sin_addr);
  if (mc_bind(socket_id, as_sockaddr(&a), sizeof a) == -1) {
    say("Error in binding the socket\n");
    JALT_Cleanup();
    return -1;
  }
  return 0;
}

int connect(int socket_id, const char *group_address, int group_port) {
  if (!group_address) return -1;
  sockaddr_in a = group_record(group_address, group_port);
  if (mc_connect(socket_id, as_sockaddr(&a), sizeof a) == -1) {
    say("Error: Could not set default MCast Interface\n");
    JALT_Cleanup();
    return -1;
  }
  return 0;
}

int join(int socket_id, const char *group_address) {
  if (!group_address) return -1;
  sockaddr_in a = group_record(group_address, 0);
  if (mc_join(socket_id, as_sockaddr(&a), sizeof a) == -1) {
    say("Error: Could not join the multicast group\n");
    JALT_Cleanup();
    return -1;
  }
  return 0;
}

int leave(int socket_id, const char *group_address) {
  if (!group_address) return -1;
  sockaddr_in a = group_record(group_address, 0);
  if (mc_leave(socket_id, as_sockaddr(&a), sizeof a) == -1) {
    say("Error: Could not leave the multicast group\n");
    JALT_Cleanup();
    return -1;
  }
  return 0;
}

int capped_length(int length, std::size_t array_length) {
  if (length > 0 && static_cast<std::size_t>(length) > array_length)
    return static_cast<int>(array_length);
  return length;  // a negative or zero length is the library's to refuse
}

void send(int socket_id, const void *bytes, std::size_t array_length, int length) {
  if (!bytes) return;
  if (mc_send(socket_id, bytes, capped_length(length, array_length), 0) == -1) {
    say("Error: Could not send data on JALT socket\n");
    JALT_Cleanup();
  }
}

int receive(int socket_id, void *bytes, std::size_t array_length, int length) {
  if (!bytes) return -1;
  int r = mc_recv(socket_id, bytes, capped_length(length, array_length), 0);
  if (r == -1) {
    say("Error: Could not recevie data from JALT socket\n");
    say("%d\n", JALT_GetLastError());
    JALT_Cleanup();
    return -1;
  }
  return r;
}

void close(int socket_id) { mc_close(socket_id); }

void terminate(int socket_id) {
  // The descriptor is the protocol socket's UDP socket; shutting its read
  // side down wakes a receive blocked on it, which fails with WSAEINTR. Only
  // an IPv4 datagram socket is touched, so that a stale or unset socketId
  // cannot shut down some other descriptor of the process.
  int type = 0, domain = 0;
  socklen_t tl = sizeof type, dl = sizeof domain;
  if (getsockopt(socket_id, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM) return;
  if (getsockopt(socket_id, SOL_SOCKET, SO_DOMAIN, &domain, &dl) != 0 || domain != AF_INET) return;
  ::shutdown(socket_id, SHUT_RD);
}

int set_option(int socket_id, Option option, int value) {
  const OptionInfo &o = info(option);
  if (mc_setsockopt(socket_id, MC_LEVEL, o.number, &value, sizeof value) == -1) {
    say(o.set_failed, socket_error());
    return -1;
  }
  return 0;
}

int get_option(int socket_id, Option option) {
  const OptionInfo &o = info(option);
  int value = 0;
  int length = sizeof value;
  if (mc_getsockopt(socket_id, MC_LEVEL, o.number, &value, &length) == -1) {
    say(o.get_failed, socket_error());
    return -1;
  }
  return value;
}

int print_stat(int socket_id) {
  JALT_STATS s{};
  int length = sizeof s;
  if (mc_getsockopt(socket_id, MC_LEVEL, MC_OPT_STATISTICS, &s, &length) == -1) {
    say("Error in mc_getsockopt() the socket - %d\n", socket_error());
    return -1;
  }
  auto u = [](uint32_t v) { return static_cast<unsigned long>(v); };
  std::printf("\n--------------------------------------------------\n");
  std::printf("Data sent                = %lu\n", u(s.data_sent));
  std::printf("Data received            = %lu\n", u(s.data_received));
  std::printf("Total UDP data sent      = %lu\n", u(s.udp_data_sent));
  std::printf("Total UDP data received  = %lu\n", u(s.udp_data_received));
  std::printf("Total JALT data sent     = %lu\n", u(s.proto_data_sent));
  std::printf("Total JALT data received = %lu\n", u(s.proto_data_received));
  std::printf("Total UDP data dropped   = %lu\n", u(s.udp_data_dropped));
  std::printf("Total JALT data dropped  = %lu\n", u(s.proto_data_dropped));
  std::printf("Total JALT data corrected= %lu\n", u(s.proto_data_corrected));
  std::fflush(stdout);
  return length;
}

}  // namespace jaltjava
