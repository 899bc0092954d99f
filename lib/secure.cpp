// Secure mode over OpenSSL's libcrypto: AES-256-GCM per packet.
#include "secure.h"

#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "jalt.h"
#include "wire.h"

namespace {

std::atomic<uint64_t> mc_key_generations{0};

EVP_CIPHER_CTX *mc_ctx(void *p) { return static_cast<EVP_CIPHER_CTX *>(p); }

// Makes sure the direction's context exists and holds this key, for
// encryption or decryption. The key schedule is computed once per key; each
// packet then sets only its nonce.
bool mc_secure_keyed(mc_secure_dir &dir, const mc_secure_key &key, bool encrypt) {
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

// Nonce: the session id, then seq_no as the header carries it (bytes 8..11).
void mc_nonce(uint8_t nonce[12], const uint8_t *session, const uint8_t *hdr) {
  std::memcpy(nonce, session, MC_SECURE_SESSION_LEN);
  std::memcpy(nonce + MC_SECURE_SESSION_LEN, hdr + mc_wire_off::seq_no, 4);
}

}  // namespace

mc_secure_key::~mc_secure_key() { OPENSSL_cleanse(bytes, sizeof bytes); }

mc_secure_dir::~mc_secure_dir() {
  // Freeing the context wipes the key schedule it holds.
  if (ctx) EVP_CIPHER_CTX_free(mc_ctx(ctx));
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
  {
    std::lock_guard<std::mutex> g(s->key_lock);
    old = std::move(s->key);
    s->key = std::move(k);
  }
  // `old` is wiped here unless a send or receive still holds it; then the
  // last of them wipes it.
  return 0;
}

bool mc_secure_random(void *out, size_t len) {
  return RAND_bytes(static_cast<unsigned char *>(out), static_cast<int>(len)) == 1;
}

bool mc_secure_seal(mc_secure_dir &tx, const mc_secure_key &key, uint8_t mode, uint8_t *d,
                    uint32_t payload_len, uint32_t seq_no) {
  if (!mc_secure_keyed(tx, key, true)) return false;
  if (seq_no == 1 && tx.last_seq != 1) {
    if (!mc_secure_random(tx.session, sizeof tx.session)) return false;
  }
  tx.last_seq = seq_no;
  uint8_t *payload = d + MC_HEADER_LEN;
  uint8_t *session = payload + payload_len;
  uint8_t *tag = session + MC_SECURE_SESSION_LEN;
  std::memcpy(session, tx.session, MC_SECURE_SESSION_LEN);
  uint8_t nonce[12];
  mc_nonce(nonce, session, d);
  EVP_CIPHER_CTX *c = mc_ctx(tx.ctx);
  int outl = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_EncryptUpdate(c, nullptr, &outl, d, MC_HEADER_LEN) != 1) return false;
  if (EVP_EncryptUpdate(c, nullptr, &outl, session, MC_SECURE_SESSION_LEN) != 1) return false;
  if (payload_len > 0) {
    if (mode == MC_SECURE_ENCRYPT) {
      if (EVP_EncryptUpdate(c, payload, &outl, payload, static_cast<int>(payload_len)) != 1)
        return false;
    } else if (EVP_EncryptUpdate(c, nullptr, &outl, payload, static_cast<int>(payload_len)) != 1) {
      return false;
    }
  }
  if (EVP_EncryptFinal_ex(c, payload + payload_len, &outl) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, MC_SECURE_TAG_LEN, tag) == 1;
}

bool mc_secure_open(mc_secure_dir &rx, const mc_secure_key &key, uint8_t mode, uint8_t *d,
                    size_t n, uint32_t payload_len, uint32_t /*seq_no*/, uint8_t *session_out) {
  if (n != MC_HEADER_LEN + static_cast<size_t>(payload_len) + MC_SECURE_TRAILER) return false;
  if (!mc_secure_keyed(rx, key, false)) return false;
  uint8_t *payload = d + MC_HEADER_LEN;
  const uint8_t *session = payload + payload_len;
  uint8_t tag[MC_SECURE_TAG_LEN];
  std::memcpy(tag, session + MC_SECURE_SESSION_LEN, MC_SECURE_TAG_LEN);
  uint8_t nonce[12];
  mc_nonce(nonce, session, d);
  EVP_CIPHER_CTX *c = mc_ctx(rx.ctx);
  int outl = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_DecryptUpdate(c, nullptr, &outl, d, MC_HEADER_LEN) != 1) return false;
  if (EVP_DecryptUpdate(c, nullptr, &outl, session, MC_SECURE_SESSION_LEN) != 1) return false;
  // Mode 2 decrypts into a copy first: a payload that fails the tag must
  // not be left half-decrypted where the caller could read it.
  uint8_t plain[MC_MAX_DATAGRAM];
  if (payload_len > 0) {
    if (mode == MC_SECURE_ENCRYPT) {
      if (EVP_DecryptUpdate(c, plain, &outl, payload, static_cast<int>(payload_len)) != 1)
        return false;
    } else if (EVP_DecryptUpdate(c, nullptr, &outl, payload, static_cast<int>(payload_len)) != 1) {
      return false;
    }
  }
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, MC_SECURE_TAG_LEN, tag) != 1) return false;
  const bool ok = EVP_DecryptFinal_ex(c, plain + payload_len, &outl) == 1;
  if (ok && mode == MC_SECURE_ENCRYPT && payload_len > 0) std::memcpy(payload, plain, payload_len);
  OPENSSL_cleanse(plain, payload_len);
  if (ok) std::memcpy(session_out, session, MC_SECURE_SESSION_LEN);
  return ok;
}

bool mc_secure_pin(mc_secure_dir &rx, const uint8_t *session, uint32_t seq_no) {
  if (rx.pinned && std::memcmp(rx.session, session, MC_SECURE_SESSION_LEN) == 0) return true;
  if (rx.pinned && seq_no != 1) return false;
  std::memcpy(rx.session, session, MC_SECURE_SESSION_LEN);
  rx.pinned = true;
  return true;
}

void mc_secure_unpin(mc_secure_dir &rx) {
  rx.pinned = false;
  OPENSSL_cleanse(rx.session, sizeof rx.session);
}
