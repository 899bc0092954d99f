/* jalt: one-to-many message transport over IP multicast.
 *
 * Sockets-style C interface. Every call returns -1 on failure and stores an
 * error number (Windows Sockets numbering) that JALT_GetLastError returns;
 * a thread reads the error of its own last failing call with option
 * JALT_OPT_THREAD_ERROR. Call JALT_Startup first; the socket calls fail with
 * JALT_ENOTINITIALISED before it and after JALT_Cleanup until the next
 * start-up.
 *
 * Names. Every constant has a JALT_-prefixed name (JALT_FAMILY, JALT_LEVEL,
 * JALT_OPT_*, JALT_E*), and, unless JALT_NO_LEGACY_NAMES is defined before
 * this header is included, also its Windows Sockets style name (MC_FAMILY,
 * MC_LEVEL, MC_OPT_*, WSAE*, WSAVERNOTSUPPORTED, WSANOTINITIALISED), with
 * the same value. A program whose own names clash with the latter (say, its
 * own WSAEINTR) defines JALT_NO_LEGACY_NAMES and uses the prefixed ones.
 *
 * Threads. Every call may be made from any thread. Calls on one socket from
 * several threads are safe: sends on one socket go out one message after the
 * other, receives one after the other, and option calls may run beside
 * both. mc_close may be called while another thread is blocked in mc_recv
 * or mc_send on the same socket: that call returns -1 (JALT_ENOTSOCK) and
 * mc_close returns once it has left. A descriptor closed may be handed out
 * again by a later mc_socket, as a platform descriptor is. JALT_Startup and
 * JALT_Cleanup start and stop the library for the whole process; call them
 * while no other thread is inside a jalt call.
 *
 * Ending a blocked receive. mc_recv blocks until a message can be delivered.
 * It returns early with -1 when:
 *   - the receive time-out (JALT_OPT_RECV_TIMEOUT) passes: JALT_ETIMEDOUT,
 *     nothing is consumed and the socket goes on;
 *   - the socket is cancelled: shutdown(s, SHUT_RD) on its descriptor (the
 *     platform socket underneath) from any thread. The receive blocked then
 *     (or the next one) fails with JALT_EINTR; the read side stays shut, and
 *     every later receive fails at once with JALT_ESHUTDOWN. Only mc_close
 *     is left to do;
 *   - the socket is closed by mc_close in another thread: JALT_ENOTSOCK;
 *   - the socket's idle time-out fires: JALT_ETIMEDOUT, and the socket is
 *     ended (every later call on it but mc_close fails).
 * A C caller tells the two JALT_ETIMEDOUT apart by a later call:
 * mc_getsockopt(s, JALT_LEVEL, JALT_OPT_RECV_TIMEOUT, ...) succeeds on a
 * socket that lives on. */
#ifndef JALT_H
#define JALT_H

#include <stdint.h>
#include <sys/socket.h>
#include <netinet/in.h>

/* The version of this header and of the library it comes with. */
#define JALT_VERSION_MAJOR 2
#define JALT_VERSION_MINOR 4
#define JALT_VERSION_PATCH 0
/* 10000 * major + 100 * minor + patch: 20400 for 2.4.0. */
#define JALT_VERSION (JALT_VERSION_MAJOR * 10000 + JALT_VERSION_MINOR * 100 + JALT_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

#if defined(JALT_BUILDING)
#define JALT_EXTERN __attribute__((visibility("default")))
#else
#define JALT_EXTERN
#endif

/* Address family and socket types accepted by mc_socket. */
#define JALT_FAMILY 30
#define JALT_UR 5 /* plain sequenced packets; losses are skipped */
#define JALT_LR 6 /* blocks of k data + m redundancy packets */

/* Option level and option numbers of mc_setsockopt / mc_getsockopt. The
 * typed helpers jalt_set_* / jalt_get_* at the end of this header pass the
 * right type and length for each. */
#define JALT_LEVEL 100
#define JALT_OPT_MULTICAST_TTL 0 /* passed to the UDP socket (IP_MULTICAST_TTL) */
#define JALT_OPT_MTU 1           /* uint16: packet size limit, at most 4096 */
#define JALT_OPT_RATE 2          /* int32: bytes per second; read back scaled: the
                                    stored refill amount (see jalt_get_rate_refill) */
#define JALT_OPT_DATA_SIZE 3     /* uint16: k, data packets per block */
#define JALT_OPT_FEC_SIZE 4      /* uint16: m, redundancy packets per block */
#define JALT_OPT_RESERVED5 5     /* accepted, no effect */
#define JALT_OPT_RESERVED6 6     /* accepted, no effect */
#define JALT_OPT_RESERVED7 7     /* accepted, no effect */
#define JALT_OPT_STATISTICS 8    /* get: the 84-byte JALT_STATS; set: reset */
#define JALT_OPT_RCVBUF 9        /* passed to the UDP socket (SO_RCVBUF) */
#define JALT_OPT_SNDBUF 10       /* passed to the UDP socket (SO_SNDBUF) */
#define JALT_OPT_KERNEL_DROPS 17 /* get only, uint32: datagrams the kernel dropped for a
                                    full receive buffer (SO_RXQ_OVFL), as last reported */
#define JALT_OPT_UNFIT_PACKETS 18 /* get only, uint32: datagrams received that do not fit
                                     the socket: the other socket type's packets, or
                                     positions or lengths beyond its k and m */
#define JALT_OPT_RECV_TIMEOUT 19 /* uint32: milliseconds a receive waits for a message;
                                    0 (default): for ever. A receive that gets none in
                                    that time fails with JALT_ETIMEDOUT, consumes nothing
                                    and leaves the socket as it was: what it read stays
                                    queued for the next receive. Set while a receive
                                    waits, it counts from that receive's start; a
                                    receive queued behind another on the same socket
                                    starts counting once that one has returned. */
#define JALT_OPT_THREAD_ERROR 21 /* get only, int: the error number stored by the calling
                                    thread's most recent failing call (0 before any), a
                                    copy kept beside the process-wide JALT_GetLastError
                                    value that failures of other threads never overwrite.
                                    Readable with any socket argument (an invalid or
                                    closed one, before JALT_Startup); reading it never
                                    changes it: with too short a length or a null
                                    pointer the read fails (-1) and stores nothing. */
#define JALT_OPT_SEND_BATCH 22 /* uint32: microseconds a JALT_UR message may be held
                                  back so that the one-packet messages of consecutive
                                  sends, all of one size, leave in one system call;
                                  0 (default): every message leaves in its own send.
                                  Only a message of a stream is held: one sent when
                                  the socket has sent nothing for at least the bound
                                  (idle) leaves at once, so a lone message costs what
                                  it costs unbatched. A held message leaves with the
                                  next send that cannot join it (another size, a
                                  longer message, a pacing wait, a full batch, the
                                  bound passed), by the library's flusher thread once
                                  the bound has passed (plus scheduling delay; no
                                  later send is needed), at mc_close, or at
                                  JALT_Cleanup. No datagram's bytes change. No effect
                                  on a JALT_LR socket, whose block already leaves in
                                  one call. */

/* Following a standby sender. A receiver locks onto the first sender whose
 * packet reaches it and takes only that sender's packets (its address, port
 * and stream id). With JALT_OPT_SENDER_TIMEOUT above 0, a locked receiver
 * that has taken no packet from its sender for that many milliseconds gives
 * up what it holds of an undelivered message (counted as a lost block, or as
 * lost packets on JALT_UR) and locks onto the next sender heard, such as a
 * standby sending the same feed to the same group. A receive blocked on a
 * silent group unlocks when the time-out passes; no thread is added. */
#define JALT_OPT_SENDER_TIMEOUT 11 /* uint32: milliseconds; 0 (default): locked for good */
#define JALT_OPT_LOCKED_SENDER 12  /* get only: the locked sender's sockaddr_in or
                                      sockaddr_in6 (the length says which); length 0
                                      when none is locked */
#define JALT_OPT_STREAM_ID 13      /* get only: uint16, the locked sender's stream id;
                                      JALT_EINVAL when none is locked */

/* Several senders per receiver. With JALT_OPT_MAX_SENDERS above 1 a
 * receiving socket takes up to that many senders at once (each told apart by
 * its address, port and stream id), each with its own numbering, blocks,
 * quiet time, secure session and counters; mc_recvfrom names the sender of
 * each message delivered. A sender silent for JALT_OPT_SENDER_TIMEOUT
 * milliseconds (30 000 when that is 0) is dropped, what it left undelivered
 * counted as lost; a new sender while all slots hold live ones is refused
 * and counted, never evicting one. Messages leave in the order they become
 * deliverable; blocks decided by their quiet time go round-robin over the
 * senders. In this mode JALT_OPT_LOCKED_SENDER and JALT_OPT_STREAM_ID name
 * the sender of the last message delivered. */
#define JALT_OPT_MAX_SENDERS 20     /* uint32, 1 to 1024; 1 (default): locked onto one
                                       sender as above. Set before the socket takes its
                                       first packet (JALT_EINVAL after) */
#define JALT_OPT_SENDER_STATS 23    /* get only: a JALT_SENDER_STATS record per live
                                       sender, as many as the length holds (*len: the
                                       bytes written); none with one sender allowed */
#define JALT_OPT_REFUSED_SENDERS 24 /* get only, uint32: datagrams of new senders refused
                                       because every slot held a live sender */

/* Secure mode (off by default; with it off every byte on the wire is as
 * without it). The group's members share a 32-byte key; in mode 1 every
 * packet carries a tag that proves a key holder sent it, in mode 2 its
 * payload is also encrypted. AES-256-GCM; each secured packet carries a
 * 24-byte trailer (8-byte session id, 16-byte tag) within the MTU, so a
 * JALT_LR packet's payload is at most MTU - 44 bytes and a JALT_UR
 * message is cut at MTU - 44. The header's type byte carries 0x80 (and
 * 0x40 in mode 2); payload_len counts the payload alone.
 * AEAD inputs: nonce = session id (8) || seq_no (4, big-endian, as in the
 * header). Mode 1: associated data = the 20 header bytes as sent (flags,
 * payload_len and checksum written) || session id || payload, empty
 * plaintext. Mode 2: associated data = the 20 header bytes as sent ||
 * session id, plaintext = payload (its ciphertext replaces it).
 * Sessions: a session id is the sender's clock (32-bit big-endian Unix
 * seconds) || 32 random bits, drawn when a socket first seals, after every
 * key or mode change, at the wrap of seq_no (any seq_no not above the last
 * sealed) and every 30 s; a sender's session times rise strictly, and a
 * number once sealed is never sealed again (a failed send skips them).
 * A receiver verifies every secured packet before anything else uses it and
 * drops (and counts) what fails; it takes only packets of its own mode,
 * whose session time lies within 120 s of its own clock either way (so
 * clocks must agree within 90 s) and is not older than the newest session
 * it took from the same sender address (8 senders remembered); from its
 * locked sender, the pinned session or a newer one, on any seq_no.
 * Removing or replacing the key wipes every copy of the old one.
 * Not promised: within the window, a receiver that has not heard a sender
 * yet cannot tell a recording of its current session from the live one;
 * packet sizes, timing, addresses and the header fields stay visible
 * (traffic analysis); the key's distribution is the application's. */
#define JALT_OPT_GROUP_KEY 14      /* set only: 32 bytes; 0 bytes remove the key. Never read back */
#define JALT_OPT_SECURITY 15       /* uint8: 0 off, 1 authenticate, 2 authenticate and encrypt */
#define JALT_OPT_SECURITY_STATS 16 /* get: JALT_SECURITY_STATS of this socket; set: reset */

/* Error numbers. Errors of the operating system's socket layer are stored
 * unchanged (errno values), so they never collide with these. */
#define JALT_EINTR 10004         /* this receive was cancelled (the read side shut down) */
#define JALT_EFAULT 10014        /* bad address, too short a length, value out of range */
#define JALT_EINVAL 10022        /* bad level, option, buffer or length */
#define JALT_ENOTSOCK 10038      /* not a protocol socket, or wrong state for the call */
#define JALT_EMSGSIZE 10040      /* message or packet too large */
#define JALT_EPROTOTYPE 10041    /* socket type neither JALT_UR nor JALT_LR */
#define JALT_ENOPROTOOPT 10042   /* option cannot be read (the group key) */
#define JALT_EAFNOSUPPORT 10047  /* family not JALT_FAMILY, or address neither AF_INET nor
                                    AF_INET6, or not of the socket's family */
#define JALT_ENOBUFS 10055       /* out of memory */
#define JALT_ENOTCONN 10057      /* data left over on a socket that is not a sender */
#define JALT_ESHUTDOWN 10058     /* mc_recv: the socket's read side is shut down (a receive
                                    on it was cancelled before, with JALT_EINTR): no
                                    receive on it will deliver again; close it */
#define JALT_ETIMEDOUT 10060     /* mc_recv: the receive time-out passed (the socket lives
                                    on); any call: the socket's idle time-out fired and
                                    ended it (only mc_close is of use then) */
#define JALT_EVERNOTSUPPORTED 10092 /* JALT_Startup: version above 2.0 */
#define JALT_ENOTINITIALISED 10093  /* JALT_Startup has not succeeded */

/* The Windows Sockets style names, unless the program asked to leave them
 * out: each has the value of its JALT_ name (a test checks that they agree). */
#ifndef JALT_NO_LEGACY_NAMES
#define MC_FAMILY 30
#define MC_LEVEL 100
#define MC_OPT_MULTICAST_TTL 0
#define MC_OPT_MTU 1
#define MC_OPT_RATE 2
#define MC_OPT_DATA_SIZE 3
#define MC_OPT_FEC_SIZE 4
#define MC_OPT_RESERVED5 5
#define MC_OPT_RESERVED6 6
#define MC_OPT_RESERVED7 7
#define MC_OPT_STATISTICS 8
#define MC_OPT_RCVBUF 9
#define MC_OPT_SNDBUF 10
#define MC_OPT_SENDER_TIMEOUT 11
#define MC_OPT_LOCKED_SENDER 12
#define MC_OPT_STREAM_ID 13
#define MC_OPT_GROUP_KEY 14
#define MC_OPT_SECURITY 15
#define MC_OPT_SECURITY_STATS 16
#define MC_OPT_KERNEL_DROPS 17
#define MC_OPT_UNFIT_PACKETS 18
#define MC_OPT_RECV_TIMEOUT 19
#define MC_OPT_MAX_SENDERS 20
#define MC_OPT_THREAD_ERROR 21
#define MC_OPT_SEND_BATCH 22
#define MC_OPT_SENDER_STATS 23
#define MC_OPT_REFUSED_SENDERS 24
#define WSAEINTR 10004
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAENOTSOCK 10038
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEAFNOSUPPORT 10047
#define WSAENOBUFS 10055
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#endif /* JALT_NO_LEGACY_NAMES */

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

/* Process-wide statistics, read with option JALT_OPT_STATISTICS: 21 unsigned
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

/* Secure-mode counters of one socket, read with JALT_OPT_SECURITY_STATS:
 * 8 unsigned 32-bit counters, 32 bytes, host byte order. A packet that
 * verifies and is then found late or a duplicate by the receive path counts
 * as accepted here and in stale_dropped (or nowhere, for a duplicate) there;
 * a late packet of the sender's current session is dropped before it is
 * verified and counts in stale_dropped only. */
typedef struct JALT_SECURITY_STATS {
  uint32_t sent;               /* packets sealed and sent */
  uint32_t accepted;           /* secured packets that verified and were taken */
  uint32_t rejected;           /* the sum of the four below */
  uint32_t rejected_unsecured; /* packets not secured, or secured in the other mode */
  uint32_t rejected_tag;       /* failed verification: altered, truncated, another key */
  uint32_t rejected_session;   /* verified, but of a session the locked sender is not in */
  uint32_t rejected_replay;    /* verified, but a replay: a session outside the window or
                                  older than one taken from the sender, or the first
                                  packet of the pinned session again */
  uint32_t other_mode;         /* secured packets of another mode than the socket's: with
                                  the mode off every secured packet (never delivered),
                                  else the other mode's (also in rejected_unsecured) */
} JALT_SECURITY_STATS;

#if defined(__cplusplus)
static_assert(sizeof(JALT_SECURITY_STATS) == 32, "JALT_SECURITY_STATS is 32 bytes");
#else
_Static_assert(sizeof(JALT_SECURITY_STATS) == 32, "JALT_SECURITY_STATS is 32 bytes");
#endif

/* One sender of a receiving socket that takes several, read with
 * JALT_OPT_SENDER_STATS: 56 bytes, host byte order except port and addr. */
typedef struct JALT_SENDER_STATS {
  uint16_t family;        /* AF_INET or AF_INET6 */
  uint16_t port;          /* network byte order */
  uint16_t stream_id;
  uint16_t reserved;
  uint8_t addr[16];       /* network byte order; AF_INET: the first 4 bytes */
  uint32_t scope_id;      /* AF_INET6: the interface of a link-local sender */
  uint32_t packets;       /* data and control packets taken from it */
  uint32_t messages;      /* messages delivered */
  uint32_t lost;          /* JALT_UR: packets lost; JALT_LR: blocks given up */
  uint32_t stale;         /* late packets discarded */
  uint32_t silent_ms;     /* since its last packet taken */
  uint64_t bytes;         /* message bytes delivered */
} JALT_SENDER_STATS;

#if defined(__cplusplus)
static_assert(sizeof(JALT_SENDER_STATS) == 56, "JALT_SENDER_STATS is 56 bytes");
#else
_Static_assert(sizeof(JALT_SENDER_STATS) == 56, "JALT_SENDER_STATS is 56 bytes");
#endif

#if defined(__cplusplus)
static_assert(sizeof(JALTDATA) == 400, "JALTDATA is 400 bytes");
static_assert(sizeof(JALT_STATS) == 84, "JALT_STATS is 84 bytes");
#else
_Static_assert(sizeof(JALTDATA) == 400, "JALTDATA is 400 bytes");
_Static_assert(sizeof(JALT_STATS) == 84, "JALT_STATS is 84 bytes");
#endif

/* Starts the library. version: low byte major, high byte minor; anything up
 * to 2.0 is accepted. Fills *data. Returns 0, JALT_EVERNOTSUPPORTED (data
 * untouched), or -1 when the timer service cannot start. May be called again. */
JALT_EXTERN int JALT_Startup(int version, JALTDATA *data);

/* Stops the timer service and releases shared codec state; open sockets keep
 * their state and work again after the next JALT_Startup. Always returns 0. */
JALT_EXTERN int JALT_Cleanup(void);

/* The error number stored by the most recent failing call of any thread.
 * Never cleared. A thread reads the error of its own last failing call with
 * option JALT_OPT_THREAD_ERROR. */
JALT_EXTERN int JALT_GetLastError(void);

/* Creates a protocol socket: family JALT_FAMILY, type JALT_UR or JALT_LR,
 * protocol ignored. Returns the descriptor, which is also the platform
 * socket underneath (see "Ending a blocked receive" above). Opening a socket
 * resets the process-wide statistics (JALT_STATS) to 0, for every socket. */
JALT_EXTERN int mc_socket(int family, int type, int protocol);

/* Addresses of either family. mc_bind, mc_connect, mc_join and mc_leave take
 * a struct sockaddr_in (AF_INET) or a struct sockaddr_in6 (AF_INET6, addrlen
 * at least sizeof(struct sockaddr_in6), else JALT_EFAULT). A socket takes the
 * family of its first successful mc_bind, mc_connect or mc_join and keeps
 * it: an address of the other family is refused with JALT_EAFNOSUPPORT. The
 * wildcard addresses 0.0.0.0 and :: are refused with JALT_EFAULT.
 *
 * IPv6: a receiver binds to an interface address of its own (a link-local
 * one with its sin6_scope_id) or to the group; mc_join adds the membership
 * (IPV6_JOIN_GROUP) on the interface that holds the bound address, on the
 * one the scope id names, or, bound to the group without a scope id, on the
 * default one. A sender bound to an interface address sends through it
 * (IPV6_MULTICAST_IF). JALT_OPT_MULTICAST_TTL sets the hop limit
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

/* Closes the socket and frees its state. A receive or send blocked on it in
 * another thread returns -1 (JALT_ENOTSOCK) first. Returns 1. */
JALT_EXTERN int mc_close(int s);

/* Sends one message of len bytes (at most 65535) in full, paced by the rate
 * option. Returns len (0 for len 0). flags is ignored. */
JALT_EXTERN int mc_send(int s, const void *buf, int len, int flags);

/* Blocks until a message (JALT_LR) or the data of the oldest message
 * (JALT_UR) can be delivered; copies at most len bytes of it into buf.
 * Returns the bytes delivered (above 0). A message longer than len is cut:
 * the rest of it is discarded, and the next receive gets the next message.
 * Waits at most JALT_OPT_RECV_TIMEOUT milliseconds when that is set; see
 * "Ending a blocked receive" above for every way it returns -1. flags is
 * ignored. */
JALT_EXTERN int mc_recv(int s, void *buf, int len, int flags);

/* mc_recv that also names the message's sender, safe with several threads
 * receiving on one socket: its address (sockaddr_in or sockaddr_in6, cut to
 * *fromlen bytes; *fromlen is set to its full length) and its stream id.
 * from, fromlen and stream_id may each be null. */
JALT_EXTERN int mc_recvfrom(int s, void *buf, int len, int flags, struct sockaddr *from,
                            int *fromlen, uint16_t *stream_id);

/* Reads an option at level JALT_LEVEL into value; *len holds the buffer size on
 * entry and the value's size on exit. Returns 0. */
JALT_EXTERN int mc_getsockopt(int s, int level, int option, void *value, int *len);

/* Sets an option at level JALT_LEVEL from len bytes at value. Returns 0. */
JALT_EXTERN int mc_setsockopt(int s, int level, int option, const void *value, int len);

/* Typed option helpers: each passes its option's type and length, so that a
 * value is never read into a wider or narrower variable (an MTU of 4096 read
 * into an int would hold garbage in its upper bytes). They are inline
 * wrappers of mc_setsockopt / mc_getsockopt: same results, same errors. */
#define JALT_SET_(s, opt, v) mc_setsockopt((s), JALT_LEVEL, (opt), &(v), (int)sizeof(v))
#if defined(__cplusplus)
#define JALT_NULL_ nullptr
#else
#define JALT_NULL_ ((void *)0)
#endif
static inline int jalt_get_(int s, int option, void *value, int size) {
  int len = size;
  if (mc_getsockopt(s, JALT_LEVEL, option, value, &len) != 0) return -1;
  return 0;
}
static inline int jalt_set_ttl(int s, int ttl) { return JALT_SET_(s, JALT_OPT_MULTICAST_TTL, ttl); }
static inline int jalt_get_ttl(int s, int *ttl) { return jalt_get_(s, JALT_OPT_MULTICAST_TTL, ttl, (int)sizeof *ttl); }
static inline int jalt_set_mtu(int s, uint16_t mtu) { return JALT_SET_(s, JALT_OPT_MTU, mtu); }
static inline int jalt_get_mtu(int s, uint16_t *mtu) { return jalt_get_(s, JALT_OPT_MTU, mtu, (int)sizeof *mtu); }
/* Bytes per second; JALT_LR sends (k + m) / k times that on the wire. */
static inline int jalt_set_rate(int s, int32_t bytes_per_second) {
  return JALT_SET_(s, JALT_OPT_RATE, bytes_per_second);
}
/* The stored refill amount (not bytes per second): what the pacing adds
 * every 10 ms, half of what is due per tick. */
static inline int jalt_get_rate_refill(int s, int32_t *refill) {
  return jalt_get_(s, JALT_OPT_RATE, refill, (int)sizeof *refill);
}
static inline int jalt_set_data_size(int s, uint16_t k) { return JALT_SET_(s, JALT_OPT_DATA_SIZE, k); }
static inline int jalt_get_data_size(int s, uint16_t *k) { return jalt_get_(s, JALT_OPT_DATA_SIZE, k, (int)sizeof *k); }
static inline int jalt_set_fec_size(int s, uint16_t m) { return JALT_SET_(s, JALT_OPT_FEC_SIZE, m); }
static inline int jalt_get_fec_size(int s, uint16_t *m) { return jalt_get_(s, JALT_OPT_FEC_SIZE, m, (int)sizeof *m); }
static inline int jalt_get_statistics(int s, JALT_STATS *st) {
  return jalt_get_(s, JALT_OPT_STATISTICS, st, (int)sizeof *st);
}
static inline int jalt_reset_statistics(int s) { return mc_setsockopt(s, JALT_LEVEL, JALT_OPT_STATISTICS, JALT_NULL_, 0); }
static inline int jalt_set_rcvbuf(int s, int bytes) { return JALT_SET_(s, JALT_OPT_RCVBUF, bytes); }
static inline int jalt_get_rcvbuf(int s, int *bytes) { return jalt_get_(s, JALT_OPT_RCVBUF, bytes, (int)sizeof *bytes); }
static inline int jalt_set_sndbuf(int s, int bytes) { return JALT_SET_(s, JALT_OPT_SNDBUF, bytes); }
static inline int jalt_get_sndbuf(int s, int *bytes) { return jalt_get_(s, JALT_OPT_SNDBUF, bytes, (int)sizeof *bytes); }
static inline int jalt_set_sender_timeout(int s, uint32_t ms) { return JALT_SET_(s, JALT_OPT_SENDER_TIMEOUT, ms); }
static inline int jalt_get_sender_timeout(int s, uint32_t *ms) {
  return jalt_get_(s, JALT_OPT_SENDER_TIMEOUT, ms, (int)sizeof *ms);
}
/* The locked sender into *addr (a sockaddr_in or sockaddr_in6); *len is the
 * buffer's size on entry and the address's on exit, 0 while none is locked. */
static inline int jalt_get_locked_sender(int s, struct sockaddr_storage *addr, int *len) {
  *len = (int)sizeof *addr;
  return mc_getsockopt(s, JALT_LEVEL, JALT_OPT_LOCKED_SENDER, addr, len);
}
static inline int jalt_get_stream_id(int s, uint16_t *id) { return jalt_get_(s, JALT_OPT_STREAM_ID, id, (int)sizeof *id); }
static inline int jalt_set_group_key(int s, const uint8_t key[32]) {
  return mc_setsockopt(s, JALT_LEVEL, JALT_OPT_GROUP_KEY, key, 32);
}
static inline int jalt_clear_group_key(int s) { return mc_setsockopt(s, JALT_LEVEL, JALT_OPT_GROUP_KEY, JALT_NULL_, 0); }
static inline int jalt_set_security(int s, uint8_t mode) { return JALT_SET_(s, JALT_OPT_SECURITY, mode); }
static inline int jalt_get_security(int s, uint8_t *mode) { return jalt_get_(s, JALT_OPT_SECURITY, mode, (int)sizeof *mode); }
static inline int jalt_get_security_stats(int s, JALT_SECURITY_STATS *st) {
  return jalt_get_(s, JALT_OPT_SECURITY_STATS, st, (int)sizeof *st);
}
static inline int jalt_reset_security_stats(int s) {
  return mc_setsockopt(s, JALT_LEVEL, JALT_OPT_SECURITY_STATS, JALT_NULL_, 0);
}
static inline int jalt_get_kernel_drops(int s, uint32_t *n) { return jalt_get_(s, JALT_OPT_KERNEL_DROPS, n, (int)sizeof *n); }
static inline int jalt_get_unfit_packets(int s, uint32_t *n) {
  return jalt_get_(s, JALT_OPT_UNFIT_PACKETS, n, (int)sizeof *n);
}
static inline int jalt_set_recv_timeout(int s, uint32_t ms) { return JALT_SET_(s, JALT_OPT_RECV_TIMEOUT, ms); }
static inline int jalt_get_recv_timeout(int s, uint32_t *ms) {
  return jalt_get_(s, JALT_OPT_RECV_TIMEOUT, ms, (int)sizeof *ms);
}
static inline int jalt_set_send_batch(int s, uint32_t us) { return JALT_SET_(s, JALT_OPT_SEND_BATCH, us); }
static inline int jalt_get_send_batch(int s, uint32_t *us) {
  return jalt_get_(s, JALT_OPT_SEND_BATCH, us, (int)sizeof *us);
}
/* The calling thread's last error; 0 before any. Needs no socket. */
static inline int jalt_thread_error(void) {
  int e = 0;
  return jalt_get_(-1, JALT_OPT_THREAD_ERROR, &e, (int)sizeof e) == 0 ? e : 0;
}
#undef JALT_SET_
#undef JALT_NULL_

#ifdef __cplusplus
}
#endif

#endif /* JALT_H */
