// Secure mode: every packet of a socket authenticated (and, in mode 2, its
// payload encrypted) under a 32-byte key shared by the group.
//
// Wire (modes 1 and 2 only): the 20-byte header keeps its fields and
// checksum; its type byte carries MC_PKT_SECURED (and MC_PKT_ENCRYPTED in
// mode 2), so a receiver without the mode discards the packet as an unknown
// type. The payload (payload_len bytes, encrypted in mode 2) is followed by a
// 24-byte trailer: an 8-byte session id and a 16-byte tag.
//
//   0..19 header | 20.. payload | session id (8) | tag (16)
//
// AEAD: AES-256-GCM. Nonce: session id (8 bytes) followed by seq_no (4 bytes,
// big-endian, as in the header). Associated data: the 20 header bytes and the
// session id; in mode 1 the payload too (authenticated, not encrypted).
//
// Session id: the sender's wall clock when the session was drawn (32-bit
// big-endian Unix seconds), then 32 random bits. A sealing direction draws a
// new one when it first seals, whenever the key or the mode differs from the
// one its session sealed under, and whenever it is asked to seal a seq_no
// not above the last one it sealed (the wrap of seq_no, a number sealed
// again): within a session the numbers sealed only rise, so a nonce never
// repeats within a session. A sender's sessions carry strictly rising times
// (one second past the last when the clock has not moved on), so a receiver
// can tell a newer session of its sender from an older one.
//
// This is the only module that includes the crypto library's headers.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

constexpr uint8_t MC_PKT_SECURED = 0x80;    // type flag: trailer present
constexpr uint8_t MC_PKT_ENCRYPTED = 0x40;  // type flag: payload encrypted
constexpr uint8_t MC_PKT_SECURE_FLAGS = MC_PKT_SECURED | MC_PKT_ENCRYPTED;
constexpr uint16_t MC_SECURE_SESSION_LEN = 8;
constexpr uint16_t MC_SECURE_TAG_LEN = 16;
constexpr uint16_t MC_SECURE_TRAILER = MC_SECURE_SESSION_LEN + MC_SECURE_TAG_LEN;
constexpr size_t MC_SECURE_KEY_LEN = 32;
// A sender draws a new session once its session is this many seconds old.
constexpr uint32_t MC_SECURE_RENEW_S = 30;
// A receiver refuses a session whose time lies more than this many seconds
// behind or ahead of its own clock.
constexpr uint32_t MC_SECURE_WINDOW_S = 120;
// Senders whose newest session a receiver remembers.
constexpr int MC_SECURE_SENDERS = 8;

enum : uint8_t { MC_SECURE_OFF = 0, MC_SECURE_AUTH = 1, MC_SECURE_ENCRYPT = 2 };

// A group key. Immutable once made; its bytes are wiped when the last
// reference goes.
struct mc_secure_key {
  uint8_t bytes[MC_SECURE_KEY_LEN];
  uint64_t generation;  // distinct for every key made in the process
  ~mc_secure_key();
};
using mc_secure_key_ref = std::shared_ptr<const mc_secure_key>;

// A new key from 32 bytes, or null when memory runs out.
mc_secure_key_ref mc_secure_key_make(const void *bytes);

// One direction's cipher state: the sender's (guarded by the socket's send
// lock) or the receiver's (guarded by its receive lock).
struct mc_secure_dir {
  // ctx and keyed are also guarded by ctx_lock (held only around a seal or
  // an open), so that removing or replacing the key can free the context,
  // and with it the key schedule, while a receive is blocked.
  std::mutex ctx_lock;
  void *ctx = nullptr;       // the cipher context (mode 2), keyed with generation `keyed`
  uint64_t keyed = 0;        // generation the context holds; 0: none
  void *mac = nullptr;       // mode 1's authentication state, keyed with `mac_keyed`
  uint64_t mac_keyed = 0;
  uint8_t session[MC_SECURE_SESSION_LEN] = {};
  uint32_t session_time = 0; // the time field of `session`
  bool has_session = false;  // sender: `session` was drawn
  uint64_t session_key = 0;  // sender: generation of the key the session seals under
  uint8_t session_mode = 0;  // sender: the mode it seals in
  uint32_t last_seq = 0;     // sender: seq_no last sealed in the session; receiver: unused
  bool pinned = false;       // receiver: `session` is the locked sender's
  bool past_first = false;   // receiver: a packet after seq_no 1 of it was taken
  // Receiver: packets handed to the crypto library to verify (for tests and
  // measurements: what the receive path skips shows here).
  std::atomic<uint32_t> opens{0};
  ~mc_secure_dir();
};

// The newest session a receiver took from one sender (address and port).
struct mc_secure_seen {
  uint16_t family = 0;  // 0: unused
  uint16_t port = 0;
  uint8_t addr[16] = {};
  uint32_t scope_id = 0;
  uint32_t time = 0;
  uint8_t session[MC_SECURE_SESSION_LEN] = {};
  uint32_t last_seq = 0;  // the newest seq_no taken in `session`; 0: none known
};

// Counters of one socket (JALT_SECURITY_STATS), atomic.
struct mc_secure_counters {
  std::atomic<uint32_t> sent{0};
  std::atomic<uint32_t> accepted{0};
  std::atomic<uint32_t> rejected_unsecured{0};
  std::atomic<uint32_t> rejected_tag{0};
  std::atomic<uint32_t> rejected_session{0};
  std::atomic<uint32_t> rejected_replay{0};
  std::atomic<uint32_t> other_mode{0};
};

// A socket's secure state.
struct mc_secure {
  std::mutex key_lock;       // guards key
  mc_secure_key_ref key;     // null: no key
  std::atomic<uint64_t> key_generation{0};  // key's generation; 0: no key
  std::atomic<uint8_t> mode{MC_SECURE_OFF};
  mc_secure_dir tx;          // send lock
  mc_secure_dir rx;          // receive lock
  // Receive lock. MC_SECURE_SENDERS entries; a receiver that takes several
  // senders keeps that many more than its senders, so that a sender dropped
  // for its silence is still remembered.
  std::vector<mc_secure_seen> seen = std::vector<mc_secure_seen>(MC_SECURE_SENDERS);
  // The mode and key a send works with, taken once per message (send lock).
  uint8_t tx_mode = MC_SECURE_OFF;
  mc_secure_key_ref tx_key;
  uint8_t *tx_area = nullptr;  // MC_NET_BATCH_MAX slots of MC_MAX_DATAGRAM bytes, made on first use
  ~mc_secure();
  mc_secure_counters counters;
};

// The key in force, or null.
mc_secure_key_ref mc_secure_current_key(mc_secure *s);
// Installs (len 32) or removes (len 0) the key. 0, or a WSA error number.
// Every copy of the old key goes: its bytes (at once, or when the send or
// receive that holds it lets it go) and the key schedules of both cipher
// contexts.
int mc_secure_set_key(mc_secure *s, const void *key, int len);

// Seals an assembled datagram in place: d holds the finished 20-byte header
// (type flags set, payload_len and checksum written) and `payload_len`
// payload bytes, with room for the trailer behind them. Draws a new session
// id by the rules above. Returns false when the crypto library fails
// (nothing may be sent then).
bool mc_secure_seal(mc_secure_dir &tx, const mc_secure_key &key, uint8_t mode, uint8_t *d,
                    uint32_t payload_len, uint32_t seq_no);
// The same with the payload read from `in`, the sealed payload written to
// `out` (in == out: in place; null in mode 1: the payload is not copied) and
// the 24-byte trailer to `trailer`.
bool mc_secure_seal_to(mc_secure_dir &tx, const mc_secure_key &key, uint8_t mode,
                       const uint8_t *hdr, const uint8_t *in, uint32_t payload_len, uint8_t *out,
                       uint8_t *trailer);

// Verifies (and in mode 2 decrypts in place) an arrived secured datagram of
// n bytes whose header parsed: its length must be exactly 20 + payload_len +
// trailer. Writes the packet's session id to `session`. Returns false for a
// packet that fails: wrong length, wrong tag (tampered, other key); in mode
// 2 its payload bytes are then wiped (never left half-decrypted).
bool mc_secure_open(mc_secure_dir &rx, const mc_secure_key &key, uint8_t mode, uint8_t *d,
                    size_t n, uint32_t payload_len, uint32_t seq_no, uint8_t *session);

// The time field of a session id.
uint32_t mc_secure_session_time(const uint8_t *session);
// Whether session time a lies after b (serial arithmetic on 32 bits).
inline bool mc_secure_time_after(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) > 0;
}

// The session check of a locked receiver, after the packet verified and the
// sender check took it: the first session is pinned; another session of the
// locked sender is taken, on any seq_no, when its time lies after the pinned
// one's (the sender drew a new one: wrap, key or mode change, restart), and
// refused when it lies before (a replay) or at the same time (another
// session). A packet numbered 1 of the pinned session once later ones were
// taken is a replay: the receive path would take it for a new numbering.
enum class mc_secure_verdict { take, other_session, replay };
mc_secure_verdict mc_secure_pin(mc_secure_dir &rx, const uint8_t *session, uint32_t seq_no);
// Forgets the pinned session (the receiver unlocked from its sender); what
// was taken from each sender stays remembered.
void mc_secure_unpin(mc_secure_dir &rx);

struct sockaddr;
// The replay checks of a verified packet, before the sender check: its
// session must lie within MC_SECURE_WINDOW_S of the receiver's clock
// (`now`, Unix seconds), and must not be older than the newest session
// taken from the same sender (nor another of the same time).
bool mc_secure_fresh(const mc_secure_seen *seen, int count, const sockaddr *from,
                     const uint8_t *session, uint32_t now);
inline bool mc_secure_fresh(const mc_secure_seen *seen, const sockaddr *from, const uint8_t *session,
                            uint32_t now) {
  return mc_secure_fresh(seen, MC_SECURE_SENDERS, from, session, now);
}
// Remembers a session taken from a sender, when it is the newest of it; a
// sender not remembered yet takes a free entry, else the entry whose newest
// session is the oldest.
void mc_secure_remember(mc_secure_seen *seen, int count, const sockaddr *from,
                        const uint8_t *session, uint32_t seq_no = 0);
// Whether a verified packet that would start a sender's state afresh (a
// receiver taking a new sender) repeats what was taken from that sender
// before: its session is the newest remembered of it and its seq_no not
// after the newest one taken in it. Packets of a sender dropped for its
// silence, replayed from its address, are refused so.
bool mc_secure_replayed(const mc_secure_seen *seen, int count, const sockaddr *from,
                        const uint8_t *session, uint32_t seq_no);
inline void mc_secure_remember(mc_secure_seen *seen, const sockaddr *from, const uint8_t *session) {
  mc_secure_remember(seen, MC_SECURE_SENDERS, from, session);
}

// Frees the direction's cipher context unless it holds key generation
// `keep` (0: always); freeing a context wipes the key schedule in it.
void mc_secure_drop_ctx(mc_secure_dir &dir, uint64_t keep);

// Fills `out` with random bytes from the crypto library's generator.
bool mc_secure_random(void *out, size_t len);
// Test hook: a sender's new session ids come from `fn` instead of the
// generator (null: the generator again). Lets a test reproduce datagrams
// byte for byte. The first 4 bytes are the session's time, as always.
using mc_secure_session_fn = bool (*)(uint8_t *session);
void mc_secure_set_session_source(mc_secure_session_fn fn);
