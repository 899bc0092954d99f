/* jalt: one-to-many message transport over IP multicast.
 *
 * Sockets-style C interface. Every call returns -1 on failure and stores an
 * error number (Windows Sockets numbering) that JALT_GetLastError returns.
 * Call JALT_Startup first; the socket calls fail with WSANOTINITIALISED
 * before it and after JALT_Cleanup until the next start-up. */
#ifndef JALT_H
#define JALT_H

#include <stdint.h>
#include <sys/socket.h>
#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(JALT_BUILDING)
#define JALT_EXTERN __attribute__((visibility("default")))
#else
#define JALT_EXTERN
#endif

/* Address family and socket types accepted by mc_socket. */
#define MC_FAMILY 30
#define JALT_UR 5 /* plain sequenced packets; losses are skipped */
#define JALT_LR 6 /* blocks of k data + m redundancy packets */

/* Option level and option numbers of mc_setsockopt / mc_getsockopt. */
#define MC_LEVEL 100
#define MC_OPT_MULTICAST_TTL 0 /* passed to the UDP socket (IP_MULTICAST_TTL) */
#define MC_OPT_MTU 1           /* uint16: packet size limit, at most 4096 */
#define MC_OPT_RATE 2          /* int32: bytes per second; read back scaled */
#define MC_OPT_DATA_SIZE 3     /* uint16: k, data packets per block */
#define MC_OPT_FEC_SIZE 4      /* uint16: m, redundancy packets per block */
#define MC_OPT_RESERVED5 5     /* accepted, no effect */
#define MC_OPT_RESERVED6 6     /* accepted, no effect */
#define MC_OPT_RESERVED7 7     /* accepted, no effect */
#define MC_OPT_STATISTICS 8    /* get: the 84-byte JALT_STATS; set: reset */
#define MC_OPT_RCVBUF 9        /* passed to the UDP socket (SO_RCVBUF) */
#define MC_OPT_SNDBUF 10       /* passed to the UDP socket (SO_SNDBUF) */
#define MC_OPT_KERNEL_DROPS 17 /* get only, uint32: datagrams the kernel dropped for a
                                  full receive buffer (SO_RXQ_OVFL), as last reported */
#define MC_OPT_UNFIT_PACKETS 18 /* get only, uint32: datagrams received that do not fit
                                   the socket: the other socket type's packets, or
                                   positions or lengths beyond its k and m */
#define MC_OPT_THREAD_ERROR 21  /* get only, int: the error number stored by the calling
                                   thread's most recent failing call (0 before any), a
                                   copy kept beside the process-wide JALT_GetLastError
                                   value that failures of other threads never overwrite.
                                   Readable with any socket argument (an invalid or
                                   closed one, before JALT_Startup); reading it never
                                   changes it: with too short a length or a null
                                   pointer the read fails (-1) and stores nothing. */
#define MC_OPT_RECV_TIMEOUT 19  /* uint32: milliseconds a receive waits for a message;
                                   0 (default): for ever. A receive that gets none in
                                   that time fails with WSAETIMEDOUT, consumes nothing
                                   and leaves the socket as it was: what it read stays
                                   queued for the next receive. Set while a receive
                                   waits, it counts from that receive's start. */

/* Following a standby sender. A receiver locks onto the first sender whose
 * packet reaches it and takes only that sender's packets (its address, port
 * and stream id). With MC_OPT_SENDER_TIMEOUT above 0, a locked receiver that
 * has taken no packet from its sender for that many milliseconds gives up
 * what it holds of an undelivered message (counted as a lost block, or as
 * lost packets on JALT_UR) and locks onto the next sender heard, such as a
 * standby sending the same feed to the same group. A receive blocked on a
 * silent group unlocks when the time-out passes; no thread is added. */
#define MC_OPT_SENDER_TIMEOUT 11 /* uint32: milliseconds; 0 (default): locked for good */
#define MC_OPT_LOCKED_SENDER 12  /* get only: the locked sender's sockaddr_in or
                                    sockaddr_in6 (the length says which); length 0
                                    when none is locked */
#define MC_OPT_STREAM_ID 13      /* get only: uint16, the locked sender's stream id;
                                    WSAEINVAL when none is locked */

/* Secure mode (off by default; with it off every byte on the wire is as
 * without it). The group's members share a 32-byte key; in mode 1 every
 * packet carries a tag that proves a key holder sent it, in mode 2 its
 * payload is also encrypted. AES-256-GCM; each secured packet carries a
 * 24-byte trailer (8-byte session id, 16-byte tag) within the MTU, so a
 * JALT_LR packet's payload is at most MTU - 44 bytes and a JALT_UR
 * message is cut at MTU - 44. A receiver verifies every secured packet
 * before anything else uses it and drops (and counts) what fails; it takes
 * only packets of its own mode, and from its locked sender only the session
 * it first heard, or a new one that starts at seq_no 1.
 * Not promised: a receiver that starts during a session cannot tell that
 * session's packets from a recording of it made earlier (a replay of an
 * earlier session, including its first packet, is taken as a restart);
 * packet sizes, timing, addresses and the header fields stay visible
 * (traffic analysis); the key's distribution is the application's. */
#define MC_OPT_GROUP_KEY 14      /* set only: 32 bytes; 0 bytes remove the key. Never read back */
#define MC_OPT_SECURITY 15       /* uint8: 0 off, 1 authenticate, 2 authenticate and encrypt */
#define MC_OPT_SECURITY_STATS 16 /* get: JALT_SECURITY_STATS of this socket; set: reset */

/* Error numbers. Errors of the operating system's socket layer are stored
 * unchanged (errno values), so they never collide with these. */
#define WSAEINTR 10004           /* a blocking receive was cancelled */
#define WSAEFAULT 10014          /* bad address, too short a length, value out of range */
#define WSAEINVAL 10022          /* bad level, option, buffer or length */
#define WSAENOTSOCK 10038        /* not a protocol socket, or wrong state for the call */
#define WSAEMSGSIZE 10040        /* message or packet too large */
#define WSAEPROTOTYPE 10041      /* socket type neither JALT_UR nor JALT_LR */
#define WSAENOPROTOOPT 10042     /* option cannot be read (the group key) */
#define WSAEAFNOSUPPORT 10047    /* family not MC_FAMILY, or address neither AF_INET nor
                                    AF_INET6, or not of the socket's family */
#define WSAENOBUFS 10055         /* out of memory */
#define WSAENOTCONN 10057        /* data left over on a socket that is not a sender */
#define WSAETIMEDOUT 10060       /* mc_recv: the receive time-out passed (the socket lives
                                    on); any call: the socket's idle time-out fired and
                                    ended it (only mc_close is of use then) */
#define WSAVERNOTSUPPORTED 10092 /* JALT_Startup: version above 2.0 */
#define WSANOTINITIALISED 10093  /* JALT_Startup has not succeeded */

/* Start-up record filled by JALT_Startup: 400 bytes, fixed layout. */
typedef struct JALTDATA {
  uint16_t wVersion;          /* offset 0: 2 */
  uint16_t wHighVersion;      /* offset 2: 2 */
  char szDescription[257];    /* offset 4: "JALT V2.04" */
  char szSystemStatus[129];   /* offset 261: empty */
  uint16_t iMaxSockets;       /* offset 390: 0 */
  uint16_t iMaxUdpDg;         /* offset 392: 0 */
  uint8_t reserved[2];        /* offset 394: not written */
  uint32_t lpVendorInfo;      /* offset 396: null; a 32-bit field on every build */
} JALTDATA;

/* Process-wide statistics, read with option MC_OPT_STATISTICS: 21 unsigned
 * 32-bit counters, 84 bytes, host byte order. Reserved counters read 0. */
typedef struct JALT_STATS {
  uint32_t data_sent;            /* datagrams sent */
  uint32_t ctrl_sent;            /* control-packet send calls */
  uint32_t reserved2;
  uint32_t reserved3;
  uint32_t proto_data_sent;      /* messages sent */
  uint32_t data_received;        /* packets taken in, plus packets repaired */
  uint32_t stale_dropped;        /* late packets discarded */
  uint32_t ctrl_received;        /* control packets received */
  uint32_t reserved8;
  uint32_t proto_data_received;  /* receive calls that delivered data */
  uint32_t proto_data_dropped;   /* JALT_UR: packets lost; JALT_LR: blocks given up */
  uint32_t reserved11;
  uint32_t bad_checksum;         /* datagrams with a bad header checksum */
  uint32_t proto_data_corrected; /* JALT_LR: packets rebuilt or found missing in repairable blocks */
  uint32_t reserved14;
  uint32_t udp_data_sent;        /* datagrams sent (equals data_sent) */
  uint32_t udp_data_received;    /* data and redundancy packets taken in */
  uint32_t udp_data_dropped;     /* JALT_UR: packets lost; JALT_LR: k + m per block given up */
  uint32_t reserved18;
  uint32_t reserved19;
  uint32_t max_loss;             /* largest loss seen */
} JALT_STATS;

/* Secure-mode counters of one socket, read with MC_OPT_SECURITY_STATS:
 * 8 unsigned 32-bit counters, 32 bytes, host byte order. A packet that
 * verifies and is then found late or a duplicate by the receive path counts
 * as accepted here and in stale_dropped (or nowhere, for a duplicate) there. */
typedef struct JALT_SECURITY_STATS {
  uint32_t sent;               /* packets sealed and sent */
  uint32_t accepted;           /* secured packets that verified and were taken */
  uint32_t rejected;           /* the sum of the four below */
  uint32_t rejected_unsecured; /* packets not secured, or secured in the other mode */
  uint32_t rejected_tag;       /* failed verification: altered, truncated, another key */
  uint32_t rejected_session;   /* verified, but of a session the locked sender is not in */
  uint32_t rejected_replay;    /* verified, the first packet of the pinned session again */
  uint32_t reserved;
} JALT_SECURITY_STATS;

#if defined(__cplusplus)
static_assert(sizeof(JALT_SECURITY_STATS) == 32, "JALT_SECURITY_STATS is 32 bytes");
#else
_Static_assert(sizeof(JALT_SECURITY_STATS) == 32, "JALT_SECURITY_STATS is 32 bytes");
#endif

#if defined(__cplusplus)
static_assert(sizeof(JALTDATA) == 400, "JALTDATA is 400 bytes");
static_assert(sizeof(JALT_STATS) == 84, "JALT_STATS is 84 bytes");
#else
_Static_assert(sizeof(JALTDATA) == 400, "JALTDATA is 400 bytes");
_Static_assert(sizeof(JALT_STATS) == 84, "JALT_STATS is 84 bytes");
#endif

/* Starts the library. version: low byte major, high byte minor; anything up
 * to 2.0 is accepted. Fills *data. Returns 0, WSAVERNOTSUPPORTED (data
 * untouched), or -1 when the timer service cannot start. May be called again. */
JALT_EXTERN int JALT_Startup(int version, JALTDATA *data);

/* Stops the timer service and releases shared codec state; open sockets keep
 * their state and work again after the next JALT_Startup. Always returns 0. */
JALT_EXTERN int JALT_Cleanup(void);

/* The error number stored by the most recent failing call of any thread.
 * Never cleared. A thread reads the error of its own last failing call with
 * option MC_OPT_THREAD_ERROR. */
JALT_EXTERN int JALT_GetLastError(void);

/* Creates a protocol socket: family MC_FAMILY, type JALT_UR or JALT_LR,
 * protocol ignored. Returns the descriptor. Resets the statistics. */
JALT_EXTERN int mc_socket(int family, int type, int protocol);

/* Addresses of either family. mc_bind, mc_connect, mc_join and mc_leave take
 * a struct sockaddr_in (AF_INET) or a struct sockaddr_in6 (AF_INET6, addrlen
 * at least sizeof(struct sockaddr_in6), else WSAEFAULT). A socket takes the
 * family of its first successful mc_bind, mc_connect or mc_join and keeps
 * it: an address of the other family is refused with WSAEAFNOSUPPORT. The
 * wildcard addresses 0.0.0.0 and :: are refused with WSAEFAULT.
 *
 * IPv6: a receiver binds to an interface address of its own (a link-local
 * one with its sin6_scope_id) or to the group; mc_join adds the membership
 * (IPV6_JOIN_GROUP) on the interface that holds the bound address, on the
 * one the scope id names, or, bound to the group without a scope id, on the
 * default one. A sender bound to an interface address sends through it
 * (IPV6_MULTICAST_IF). MC_OPT_MULTICAST_TTL sets the hop limit
 * (IPV6_MULTICAST_HOPS; a one-byte value is taken as well as an int). The
 * packets, their header and the MTU option are the same for both families.
 * IPv6 multicast does not loop back over the loopback interface. */

/* Binds a new socket to a local interface address and port (not 0.0.0.0 or
 * ::). Returns 1. */
JALT_EXTERN int mc_bind(int s, const struct sockaddr *addr, int addrlen);

/* Makes the socket a sender to a group (or host); a bound socket sends
 * multicast through its bound interface. Returns 1. */
JALT_EXTERN int mc_connect(int s, const struct sockaddr *addr, int addrlen);

/* Makes the socket a receiver of a group. The socket may be bound to an
 * interface address (the membership is added there) or to the group address.
 * Returns 1. */
JALT_EXTERN int mc_join(int s, const struct sockaddr *addr, int addrlen);

/* Drops the membership named by addr; afterwards only mc_close is allowed.
 * Returns 1. */
JALT_EXTERN int mc_leave(int s, const struct sockaddr *addr, int addrlen);

/* Closes the socket and frees its state. A receive blocked on it in another
 * thread returns -1. Returns 1. */
JALT_EXTERN int mc_close(int s);

/* Sends one message of len bytes (at most 65535) in full, paced by the rate
 * option. Returns len (0 for len 0). flags is ignored. */
JALT_EXTERN int mc_send(int s, const void *buf, int len, int flags);

/* Blocks until a message (JALT_LR) or the data of the oldest message
 * (JALT_UR) can be delivered; copies at most len bytes of it into buf.
 * Returns the bytes delivered (above 0). flags is ignored. */
JALT_EXTERN int mc_recv(int s, void *buf, int len, int flags);

/* Reads an option at level MC_LEVEL into value; *len holds the buffer size on
 * entry and the value's size on exit. Returns 0. */
JALT_EXTERN int mc_getsockopt(int s, int level, int option, void *value, int *len);

/* Sets an option at level MC_LEVEL from len bytes at value. Returns 0. */
JALT_EXTERN int mc_setsockopt(int s, int level, int option, const void *value, int len);

#ifdef __cplusplus
}
#endif

#endif /* JALT_H */
