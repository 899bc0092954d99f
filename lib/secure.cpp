// Secure mode over OpenSSL's libcrypto: AES-256-GCM per packet.
#include "secure.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/modes.h>
#include <openssl/rand.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "buffers.h"
#include "ground.h"
#include "jalt.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "stats.h"
#include "wire.h"

namespace {

std::atomic<uint64_t> mc_key_generations{0};

EVP_CIPHER_CTX *mc_ctx(void *p) { return static_cast<EVP_CIPHER_CTX *>(p); }

// Makes sure the direction's context exists and holds this key, for
// encryption or decryption. The key schedule is computed once per key; each
// packet then sets only its nonce.
bool mc_secure_keyed(mc_secure_dir &dir, const mc_secure_key &key, bool encrypt) {
  if (dir.ctx && dir.keyed != key.generation) {
    // Another key: the old schedule goes with its context (freeing wipes it).
    EVP_CIPHER_CTX_free(mc_ctx(dir.ctx));
    dir.ctx = nullptr;
  }
  if (!dir.ctx) {
    dir.ctx = EVP_CIPHER_CTX_new();
    if (!dir.ctx) return false;
    dir.keyed = 0;
  }
  if (dir.keyed == key.generation) return true;
  EVP_CIPHER_CTX *c = mc_ctx(dir.ctx);
  const int ok = encrypt ? EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.bytes, nullptr)
                         : EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.bytes, nullptr);
  if (ok != 1) {
    dir.keyed = 0;
    return false;
  }
  dir.keyed = key.generation;
  return true;
}

// Mode 1 authenticates through OpenSSL's GCM mode functions over its AES
// block cipher: the tag is the one AES-256-GCM gives with the payload as
// associated data, without the cipher layer's handling of parameters on
// every call (the cheapest authentication-only path OpenSSL 3.0 offers, by
// measurement: below its GCM cipher and its GMAC).
struct mc_gmac {
  EVP_CIPHER_CTX *aes = nullptr;  // AES-256 (one block at a time) under the key
  GCM128_CONTEXT *gcm = nullptr;  // the hash key and its tables
  bool failed = false;            // the block cipher failed
};

void mc_gmac_block(const unsigned char in[16], unsigned char out[16], const void *key) {
  auto *m = static_cast<mc_gmac *>(const_cast<void *>(key));
  int outl = 0;
  if (EVP_EncryptUpdate(m->aes, out, &outl, in, 16) != 1 || outl != 16) m->failed = true;
}

// Frees the state; both parts wipe what they held.
void mc_gmac_free(void *p) {
  auto *m = static_cast<mc_gmac *>(p);
  if (!m) return;
  if (m->gcm) CRYPTO_gcm128_release(m->gcm);
  if (m->aes) EVP_CIPHER_CTX_free(m->aes);
  delete m;
}

// The direction's mode 1 state for this key, made when missing or keyed
// with another one; null when the crypto library fails.
mc_gmac *mc_gmac_keyed(mc_secure_dir &dir, const mc_secure_key &key) {
  if (dir.mac && dir.mac_keyed == key.generation) return static_cast<mc_gmac *>(dir.mac);
  mc_gmac_free(dir.mac);
  dir.mac = nullptr;
  dir.mac_keyed = 0;
  auto *m = new (std::nothrow) mc_gmac;
  if (!m) return nullptr;
  m->aes = EVP_CIPHER_CTX_new();
  if (!m->aes || EVP_EncryptInit_ex(m->aes, EVP_aes_256_ecb(), nullptr, key.bytes, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(m->aes, 0) != 1) {
    mc_gmac_free(m);
    return nullptr;
  }
  m->gcm = CRYPTO_gcm128_new(m, mc_gmac_block);  // derives the hash key
  if (!m->gcm || m->failed) {
    mc_gmac_free(m);
    return nullptr;
  }
  dir.mac = m;
  dir.mac_keyed = key.generation;
  return m;
}

// Mode 1's tag over (ad, payload) under the nonce: written to `tag`, or
// (verify) compared with it in constant time. False when it differs or the
// crypto library failed.
bool mc_gmac_run(mc_gmac *m, const uint8_t nonce[12], const uint8_t *ad, size_t ad_len,
                 const uint8_t *payload, size_t len, uint8_t *tag, bool verify) {
  m->failed = false;
  CRYPTO_gcm128_setiv(m->gcm, nonce, 12);
  if (CRYPTO_gcm128_aad(m->gcm, ad, ad_len) != 0) return false;
  if (len > 0 && CRYPTO_gcm128_aad(m->gcm, payload, len) != 0) return false;
  bool ok;
  if (verify) {
    ok = CRYPTO_gcm128_finish(m->gcm, tag, MC_SECURE_TAG_LEN) == 0;
  } else {
    CRYPTO_gcm128_tag(m->gcm, tag, MC_SECURE_TAG_LEN);
    ok = true;
  }
  return ok && !m->failed;
}

// Nonce: the session id, then seq_no as the header carries it (bytes 8..11).
void mc_nonce(uint8_t nonce[12], const uint8_t *session, const uint8_t *hdr) {
  std::memcpy(nonce, session, MC_SECURE_SESSION_LEN);
  std::memcpy(nonce + MC_SECURE_SESSION_LEN, hdr + mc_wire_off::seq_no, 4);
}

std::atomic<mc_secure_session_fn> mc_session_source{nullptr};

// Draws the sender's next session id: the wall clock, at least one second
// past the session before, then 32 random bits. A clock set back by more
// than the window is taken as it is: sessions pushed that far ahead would be
// refused by every receiver.
bool mc_secure_new_session(mc_secure_dir &tx) {
  // A test's fixed session ids, taken as they are.
  if (const mc_secure_session_fn fn = mc_session_source.load()) {
    if (!fn(tx.session)) return false;
    tx.session_time = mc_secure_session_time(tx.session);
    tx.has_session = true;
    return true;
  }
  uint32_t t = mc_clock_unix_s();
  if (tx.has_session && !mc_secure_time_after(t, tx.session_time) &&
      tx.session_time - t <= MC_SECURE_WINDOW_S)
    t = tx.session_time + 1;
  uint8_t *s = tx.session;
  if (!mc_secure_random(s + 4, 4)) return false;
  s[0] = static_cast<uint8_t>(t >> 24);
  s[1] = static_cast<uint8_t>(t >> 16);
  s[2] = static_cast<uint8_t>(t >> 8);
  s[3] = static_cast<uint8_t>(t);
  tx.session_time = t;
  tx.has_session = true;
  return true;
}

}  // namespace

// Frees the direction's context unless it holds key generation `keep`:
// freeing a context wipes the key schedule in it.
void mc_secure_drop_ctx(mc_secure_dir &dir, uint64_t keep) {
  std::lock_guard<std::mutex> g(dir.ctx_lock);
  if (dir.mac && (keep == 0 || dir.mac_keyed != keep)) {
    mc_gmac_free(dir.mac);
    dir.mac = nullptr;
    dir.mac_keyed = 0;
  }
  if (!dir.ctx || (keep != 0 && dir.keyed == keep)) return;
  EVP_CIPHER_CTX_free(mc_ctx(dir.ctx));
  dir.ctx = nullptr;
  dir.keyed = 0;
}

uint32_t mc_secure_session_time(const uint8_t *session) {
  return (uint32_t{session[0]} << 24) | (uint32_t{session[1]} << 16) |
         (uint32_t{session[2]} << 8) | session[3];
}

mc_secure_key::~mc_secure_key() { OPENSSL_cleanse(bytes, sizeof bytes); }

mc_secure::~mc_secure() {
  if (tx_area) {
    OPENSSL_cleanse(tx_area, static_cast<size_t>(MC_NET_BATCH_MAX) * MC_MAX_DATAGRAM);
    std::free(tx_area);
  }
}

mc_secure_dir::~mc_secure_dir() {
  // Freeing the context wipes the key schedule it holds.
  if (ctx) EVP_CIPHER_CTX_free(mc_ctx(ctx));
  mc_gmac_free(mac);
  OPENSSL_cleanse(session, sizeof session);
}

mc_secure_key_ref mc_secure_key_make(const void *bytes) {
  auto *k = new (std::nothrow) mc_secure_key;
  if (!k) return nullptr;
  std::memcpy(k->bytes, bytes, MC_SECURE_KEY_LEN);
  k->generation = ++mc_key_generations;
  return mc_secure_key_ref(k);
}

mc_secure_key_ref mc_secure_current_key(mc_secure *s) {
  std::lock_guard<std::mutex> g(s->key_lock);
  return s->key;
}

int mc_secure_set_key(mc_secure *s, const void *key, int len) {
  mc_secure_key_ref k;
  if (len != 0) {
    if (len != static_cast<int>(MC_SECURE_KEY_LEN) || !key) return WSAEFAULT;
    k = mc_secure_key_make(key);
    if (!k) return WSAENOBUFS;
  }
  mc_secure_key_ref old;
  const uint64_t gen = k ? k->generation : 0;
  {
    std::lock_guard<std::mutex> g(s->key_lock);
    old = std::move(s->key);
    s->key = std::move(k);
    s->key_generation = gen;
  }
  // The old key schedules go now. A send or receive that still holds the
  // old key (and may key a context with it again) drops that context when
  // it finds the key replaced; `old` itself is wiped here, or by the last
  // of them to let it go.
  mc_secure_drop_ctx(s->tx, gen);
  mc_secure_drop_ctx(s->rx, gen);
  return 0;
}

bool mc_secure_random(void *out, size_t len) {
  return RAND_bytes(static_cast<unsigned char *>(out), static_cast<int>(len)) == 1;
}

void mc_secure_set_session_source(mc_secure_session_fn fn) { mc_session_source.store(fn); }

bool mc_secure_seal_to(mc_secure_dir &tx, const mc_secure_key &key, uint8_t mode,
                       const uint8_t *hdr, const uint8_t *in, uint32_t payload_len, uint8_t *out,
                       uint8_t *trailer) {
  std::lock_guard<std::mutex> g(tx.ctx_lock);
  mc_gmac *mac = nullptr;
  if (mode == MC_SECURE_ENCRYPT ? !mc_secure_keyed(tx, key, true)
                                : !(mac = mc_gmac_keyed(tx, key)))
    return false;
  const uint32_t seq_no = (uint32_t{hdr[8]} << 24) | (uint32_t{hdr[9]} << 16) |
                          (uint32_t{hdr[10]} << 8) | hdr[11];
  // A new session for a new key or mode, and for any number not above the
  // last one sealed: a (session, seq_no) pair is never sealed twice.
  // And once the session is old enough that receivers would soon refuse it,
  // or lies further ahead of the clock than they take (the clock was set back).
  const int64_t age = static_cast<int32_t>(mc_clock_unix_s() - tx.session_time);
  if (!tx.has_session || tx.session_key != key.generation || tx.session_mode != mode ||
      seq_no <= tx.last_seq || age >= int64_t{MC_SECURE_RENEW_S} ||
      age < -int64_t{MC_SECURE_WINDOW_S}) {
    if (!mc_secure_new_session(tx)) return false;
    tx.session_key = key.generation;
    tx.session_mode = mode;
  }
  tx.last_seq = seq_no;
  uint8_t *session = trailer;
  uint8_t *tag = session + MC_SECURE_SESSION_LEN;
  std::memcpy(session, tx.session, MC_SECURE_SESSION_LEN);
  uint8_t nonce[12];
  mc_nonce(nonce, session, hdr);
  // The associated data in one piece: the header, then the session id.
  uint8_t ad[MC_HEADER_LEN + MC_SECURE_SESSION_LEN];
  std::memcpy(ad, hdr, MC_HEADER_LEN);
  std::memcpy(ad + MC_HEADER_LEN, session, MC_SECURE_SESSION_LEN);
  if (mac) {
    if (out && out != in && payload_len > 0) std::memcpy(out, in, payload_len);
    return mc_gmac_run(mac, nonce, ad, sizeof ad, in, payload_len, tag, false);
  }
  EVP_CIPHER_CTX *c = mc_ctx(tx.ctx);
  int outl = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_EncryptUpdate(c, nullptr, &outl, ad, sizeof ad) != 1) return false;
  if (payload_len > 0) {
    if (mode == MC_SECURE_ENCRYPT) {
      if (EVP_EncryptUpdate(c, out, &outl, in, static_cast<int>(payload_len)) != 1) return false;
    } else {
      if (EVP_EncryptUpdate(c, nullptr, &outl, in, static_cast<int>(payload_len)) != 1)
        return false;
      if (out && out != in) std::memcpy(out, in, payload_len);
    }
  }
  // GCM writes nothing here: the ciphertext came out of the update.
  uint8_t none[16];
  if (EVP_EncryptFinal_ex(c, none, &outl) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, MC_SECURE_TAG_LEN, tag) == 1;
}

bool mc_secure_seal(mc_secure_dir &tx, const mc_secure_key &key, uint8_t mode, uint8_t *d,
                    uint32_t payload_len, uint32_t /*seq_no*/) {
  return mc_secure_seal_to(tx, key, mode, d, d + MC_HEADER_LEN, payload_len, d + MC_HEADER_LEN,
                           d + MC_HEADER_LEN + payload_len);
}

bool mc_secure_open(mc_secure_dir &rx, const mc_secure_key &key, uint8_t mode, uint8_t *d,
                    size_t n, uint32_t payload_len, uint32_t /*seq_no*/, uint8_t *session_out) {
  if (n != MC_HEADER_LEN + static_cast<size_t>(payload_len) + MC_SECURE_TRAILER) return false;
  std::lock_guard<std::mutex> g(rx.ctx_lock);
  mc_gmac *mac = nullptr;
  if (mode == MC_SECURE_ENCRYPT ? !mc_secure_keyed(rx, key, false)
                                : !(mac = mc_gmac_keyed(rx, key)))
    return false;
  rx.opens.fetch_add(1, std::memory_order_relaxed);
  uint8_t *payload = d + MC_HEADER_LEN;
  const uint8_t *session = payload + payload_len;
  uint8_t tag[MC_SECURE_TAG_LEN];
  std::memcpy(tag, session + MC_SECURE_SESSION_LEN, MC_SECURE_TAG_LEN);
  uint8_t nonce[12];
  mc_nonce(nonce, session, d);
  uint8_t ad[MC_HEADER_LEN + MC_SECURE_SESSION_LEN];
  std::memcpy(ad, d, MC_HEADER_LEN);
  std::memcpy(ad + MC_HEADER_LEN, session, MC_SECURE_SESSION_LEN);
  if (mac) {
    if (!mc_gmac_run(mac, nonce, ad, sizeof ad, payload, payload_len, tag, true)) return false;
    std::memcpy(session_out, session, MC_SECURE_SESSION_LEN);
    return true;
  }
  EVP_CIPHER_CTX *c = mc_ctx(rx.ctx);
  int outl = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_DecryptUpdate(c, nullptr, &outl, ad, sizeof ad) != 1) return false;
  // Mode 2 decrypts in place; a payload that then fails its tag is wiped, so
  // that no unverified plaintext is left where anyone could read it. Mode 1
  // only authenticates the payload, as associated data.
  const bool decrypt = mode == MC_SECURE_ENCRYPT && payload_len > 0;
  bool ok = true;
  if (payload_len > 0)
    ok = EVP_DecryptUpdate(c, decrypt ? payload : nullptr, &outl, payload,
                           static_cast<int>(payload_len)) == 1;
  uint8_t none[16];  // GCM writes nothing here
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, MC_SECURE_TAG_LEN, tag) == 1 &&
       EVP_DecryptFinal_ex(c, none, &outl) == 1;
  if (!ok) {
    if (decrypt) OPENSSL_cleanse(payload, payload_len);
    return false;
  }
  std::memcpy(session_out, session, MC_SECURE_SESSION_LEN);
  return true;
}

mc_secure_verdict mc_secure_pin(mc_secure_dir &rx, const uint8_t *session, uint32_t seq_no) {
  if (rx.pinned && std::memcmp(rx.session, session, MC_SECURE_SESSION_LEN) == 0) {
    if (seq_no == 1 && rx.past_first) return mc_secure_verdict::replay;
    if (seq_no != 1) rx.past_first = true;
    return mc_secure_verdict::take;
  }
  const uint32_t t = mc_secure_session_time(session);
  if (rx.pinned && !mc_secure_time_after(t, rx.session_time))
    return t == rx.session_time ? mc_secure_verdict::other_session : mc_secure_verdict::replay;
  std::memcpy(rx.session, session, MC_SECURE_SESSION_LEN);
  rx.session_time = t;
  rx.pinned = true;
  rx.past_first = seq_no != 1;
  return mc_secure_verdict::take;
}

void mc_secure_unpin(mc_secure_dir &rx) {
  rx.pinned = false;
  rx.past_first = false;
  rx.session_time = 0;
  OPENSSL_cleanse(rx.session, sizeof rx.session);
}

namespace {

// Fills the identity fields of e from a sender's address.
void mc_seen_of(const sockaddr *from, mc_secure_seen *e) {
  e->family = from->sa_family;
  std::memset(e->addr, 0, sizeof e->addr);
  e->scope_id = 0;
  if (from->sa_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(from);
    std::memcpy(e->addr, &in6->sin6_addr, 16);
    e->port = in6->sin6_port;
    e->scope_id = in6->sin6_scope_id;
  } else {
    const auto *in = reinterpret_cast<const sockaddr_in *>(from);
    std::memcpy(e->addr, &in->sin_addr, 4);
    e->port = in->sin_port;
  }
}

const mc_secure_seen *mc_seen_find(const mc_secure_seen *seen, int count, const mc_secure_seen &who) {
  for (int i = 0; i < count; ++i) {
    const mc_secure_seen &e = seen[i];
    if (e.family != 0 && e.family == who.family && e.port == who.port &&
        e.scope_id == who.scope_id && std::memcmp(e.addr, who.addr, sizeof e.addr) == 0)
      return &e;
  }
  return nullptr;
}

}  // namespace

bool mc_secure_fresh(const mc_secure_seen *seen, int count, const sockaddr *from,
                     const uint8_t *session, uint32_t now) {
  const uint32_t t = mc_secure_session_time(session);
  const int64_t age = static_cast<int32_t>(now - t);
  if (age > int64_t{MC_SECURE_WINDOW_S} || age < -int64_t{MC_SECURE_WINDOW_S}) return false;
  mc_secure_seen who;
  mc_seen_of(from, &who);
  const mc_secure_seen *e = mc_seen_find(seen, count, who);
  if (!e || mc_secure_time_after(t, e->time)) return true;
  return t == e->time && std::memcmp(e->session, session, MC_SECURE_SESSION_LEN) == 0;
}

void mc_secure_remember(mc_secure_seen *seen, int count, const sockaddr *from,
                        const uint8_t *session, uint32_t seq_no) {
  mc_secure_seen who;
  mc_seen_of(from, &who);
  const uint32_t t = mc_secure_session_time(session);
  auto *e = const_cast<mc_secure_seen *>(mc_seen_find(seen, count, who));
  if (e && !mc_secure_time_after(t, e->time)) {
    const bool same = t == e->time && std::memcmp(e->session, session, MC_SECURE_SESSION_LEN) == 0;
    if (same && seq_no != 0 && (e->last_seq == 0 || static_cast<int32_t>(seq_no - e->last_seq) > 0))
      e->last_seq = seq_no;
    return;
  }
  if (e) e->last_seq = seq_no;
  if (!e) {
    // A free entry, else the one whose newest session is the oldest.
    e = &seen[0];
    for (int i = 0; i < count && e->family != 0; ++i)
      if (seen[i].family == 0 || mc_secure_time_after(e->time, seen[i].time)) e = &seen[i];
    *e = who;
  }
  e->time = t;
  std::memcpy(e->session, session, MC_SECURE_SESSION_LEN);
  e->last_seq = seq_no;
}

bool mc_secure_replayed(const mc_secure_seen *seen, int count, const sockaddr *from,
                        const uint8_t *session, uint32_t seq_no) {
  mc_secure_seen who;
  mc_seen_of(from, &who);
  const mc_secure_seen *e = mc_seen_find(seen, count, who);
  if (!e || e->last_seq == 0 || e->time != mc_secure_session_time(session) ||
      std::memcmp(e->session, session, MC_SECURE_SESSION_LEN) != 0)
    return false;
  return static_cast<int32_t>(seq_no - e->last_seq) <= 0;
}
