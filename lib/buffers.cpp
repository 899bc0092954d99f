#include "buffers.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/net.h"

#if defined(__SANITIZE_ADDRESS__)
#define MC_BUF_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MC_BUF_ASAN 1
#endif
#endif
#ifdef MC_BUF_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// A pooled block is poisoned, descriptor and data area alike, so that
// AddressSanitizer reports a use after free as it would for the system
// allocator; it is unpoisoned when handed out again.
void mc_pool_poison(void *p, size_t n) {
#ifdef MC_BUF_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}
void mc_pool_unpoison(void *p, size_t n) {
#ifdef MC_BUF_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// The registry: the set of live buffers, looked up by identity without
// touching the buffer (a freed or foreign pointer is never read), plus an
// intrusive list of entries in allocation order.
struct mc_buf_reg_entry {
  mc_buf *buffer;
  mc_buf_reg_entry *next;
  mc_buf_reg_entry *prev;
};

// A buffer's descriptor and its registry entry live in one allocation; small
// data areas are recycled through per-size free lists.
struct mc_buf_block {
  mc_buf buf;
  mc_buf_reg_entry entry;
  uint32_t area;  // bytes in the data area (a multiple of MC_BUF_ALIGN)
};

// Open-addressing set of pointers with linear probing and backward-shift
// deletion: no allocation per insert, unlike a node-based set.
class mc_ptr_set {
 public:
  bool insert(const void *p) {
    if ((count_ + 1) * 4 > cap_ * 3 && !grow()) return false;
    size_t i = slot(p);
    while (table_[i]) i = (i + 1) & (cap_ - 1);
    table_[i] = p;
    count_++;
    return true;
  }
  bool contains(const void *p) const { return cap_ && table_[find(p)] == p; }
  bool erase(const void *p) {
    if (!cap_) return false;
    size_t i = find(p);
    if (table_[i] != p) return false;
    // Shift later members of the probe run back into the gap.
    for (size_t j = (i + 1) & (cap_ - 1); table_[j]; j = (j + 1) & (cap_ - 1)) {
      size_t home = slot(table_[j]);
      if (((j - home) & (cap_ - 1)) >= ((j - i) & (cap_ - 1))) {
        table_[i] = table_[j];
        i = j;
      }
    }
    table_[i] = nullptr;
    count_--;
    return true;
  }

 private:
  size_t slot(const void *p) const {
    uint64_t x = reinterpret_cast<uintptr_t>(p) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(x >> 32) & (cap_ - 1);
  }
  size_t find(const void *p) const {
    size_t i = slot(p);
    while (table_[i] && table_[i] != p) i = (i + 1) & (cap_ - 1);
    return i;
  }
  bool grow() {
    size_t ncap = cap_ ? cap_ * 2 : 1024;
    auto *nt = static_cast<const void **>(std::calloc(ncap, sizeof(void *)));
    if (!nt) return false;
    const void **old = table_;
    size_t ocap = cap_;
    table_ = nt;
    cap_ = ncap;
    count_ = 0;
    for (size_t i = 0; i < ocap; ++i)
      if (old[i]) insert(old[i]);
    std::free(old);
    return true;
  }
  const void **table_ = nullptr;
  size_t cap_ = 0, count_ = 0;
};

constexpr uint32_t MC_POOL_MAX_AREA = 4096;  // areas up to this size are recycled
constexpr uint32_t MC_POOL_CLASSES = MC_POOL_MAX_AREA / MC_BUF_ALIGN;
constexpr int MC_POOL_DEPTH = 512;           // blocks kept per size

struct mc_buf_registry {
  std::mutex lock;
  uint64_t locks = 0;  // times `lock` was taken, counted under it
  mc_ptr_set live_set;
  mc_buf_reg_entry *head = nullptr;
  mc_buf_reg_entry *tail = nullptr;
  int32_t live = 0;
  int32_t allocated = 0;
  int32_t freed = 0;
  // Free blocks per area size class, a stack each: kept outside the blocks so
  // that a pooled block is never read until it is handed out.
  // The data area is listed too: the leak checker does not look into a
  // poisoned block for it.
  struct pooled_block {
    mc_buf_block *block;
    uint8_t *data;
  };
  pooled_block pool[MC_POOL_CLASSES][MC_POOL_DEPTH] = {};
  int pooled[MC_POOL_CLASSES] = {};
};

mc_buf_registry &registry() {
  static mc_buf_registry *r = new mc_buf_registry;  // outlives static destructors
  return *r;
}

mc_buf_block *block_of(mc_buf *b) { return reinterpret_cast<mc_buf_block *>(b); }

void release_block(mc_buf_block *blk) {
  std::free(blk->buf.data);
  std::free(blk);
}

}  // namespace

namespace {

// One lock per allocation: a pooled block is taken and registered under the
// same hold. The data area is zero-filled after the lock is given back, and
// only when asked for.
mc_buf *buf_alloc(uint32_t kind, uint32_t size, bool zero) {
  if (mc_alloc_fails()) return nullptr;
  // Areas are rounded up to the alignment; size 0 still owns one unit.
  size_t area = (static_cast<size_t>(size) + MC_BUF_ALIGN - 1) / MC_BUF_ALIGN * MC_BUF_ALIGN;
  if (area == 0) area = MC_BUF_ALIGN;
  auto &r = registry();
  mc_buf_block *blk = nullptr;
  const uint32_t cls = static_cast<uint32_t>(area / MC_BUF_ALIGN - 1);
  std::unique_lock<std::mutex> g(r.lock);
  r.locks++;
  if (area <= MC_POOL_MAX_AREA && r.pooled[cls] > 0) blk = r.pool[cls][--r.pooled[cls]].block;
  if (blk) {
    mc_pool_unpoison(blk, sizeof *blk);
    uint8_t *data = blk->buf.data;
    mc_pool_unpoison(data, area);
    std::memset(blk, 0, sizeof *blk);
    blk->buf.data = data;
  } else {
    g.unlock();
    blk = static_cast<mc_buf_block *>(std::calloc(1, sizeof(mc_buf_block)));
    if (!blk) return nullptr;
    blk->buf.data = static_cast<uint8_t *>(std::aligned_alloc(MC_BUF_ALIGN, area));
    if (!blk->buf.data) {
      std::free(blk);
      return nullptr;
    }
    g.lock();
    r.locks++;
  }
  blk->area = static_cast<uint32_t>(area);
  mc_buf *b = &blk->buf;
  b->flags = (kind & 0x7F) << 1;
  b->length = size;
  b->offset = 0;
  b->next = nullptr;
  b->size = size;
  blk->entry.buffer = b;
  if (!r.live_set.insert(b)) {  // no room to register it: release it
    g.unlock();
    release_block(blk);
    return nullptr;
  }
  r.live++;
  r.allocated++;
  blk->entry.prev = r.tail;
  if (r.tail)
    r.tail->next = &blk->entry;
  else
    r.head = &blk->entry;
  r.tail = &blk->entry;
  g.unlock();
  if (zero) std::memset(b->data, 0, area);
  return b;
}

}  // namespace

mc_buf *mc_buf_alloc(uint32_t kind, uint32_t size) { return buf_alloc(kind, size, true); }
mc_buf *mc_buf_alloc_unfilled(uint32_t kind, uint32_t size) { return buf_alloc(kind, size, false); }

mc_buf *mc_buf_free(mc_buf *b) {
  if (!b) return nullptr;
  auto &r = registry();
  std::unique_lock<std::mutex> g(r.lock);
  r.locks++;
  if (!r.live_set.erase(b)) return nullptr;
  mc_buf_block *blk = block_of(b);
  mc_buf_reg_entry *e = &blk->entry;
  if (e->prev)
    e->prev->next = e->next;
  else
    r.head = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    r.tail = e->prev;
  r.live--;
  r.freed++;
  mc_buf *next = b->next;
  if (blk->area <= MC_POOL_MAX_AREA) {
    const uint32_t cls = blk->area / MC_BUF_ALIGN - 1;
    if (r.pooled[cls] < MC_POOL_DEPTH) {
      r.pool[cls][r.pooled[cls]++] = {blk, blk->buf.data};
      mc_pool_poison(blk->buf.data, blk->area);
      mc_pool_poison(blk, sizeof *blk);
      return next;
    }
  }
  g.unlock();
  release_block(blk);
  return next;
}

void mc_buf_free_chain(mc_buf *first) {
  // mc_buf_free returns null for an unregistered buffer, ending the walk.
  while (first) first = mc_buf_free(first);
}

int mc_chain_append_copy(mc_buf **chain, const void *src, uint32_t count) {
  if (!chain || !src) return 0;
  mc_buf *b = mc_buf_alloc(MC_BUF_PAYLOAD, count);
  if (!b) return 0;
  if (count) std::memcpy(b->data, src, count);
  if (!*chain) {
    *chain = b;
  } else {
    mc_buf *last = *chain;
    while (last->next) last = last->next;
    last->next = b;
  }
  return 1;
}

uint32_t mc_chain_consume(mc_buf **chain, uint32_t n) {
  if (!chain) return 0;
  uint32_t taken = 0, remaining = n;
  while (remaining > 0 && *chain) {
    mc_buf *b = *chain;
    uint32_t t = remaining < b->length ? remaining : b->length;
    taken += t;
    remaining -= t;
    if (t == b->length) {
      *chain = mc_buf_free(b);
      continue;
    }
    b->length -= t;
    if (t % 4 == 0) {
      b->offset += t;
    } else {
      // Keep the offset 4-aligned: move the rest down to it.
      std::memmove(b->data + b->offset, b->data + b->offset + t, b->length);
    }
    break;
  }
  return taken == n ? n : 0;
}

mc_buf *mc_chain_split(mc_buf **chain, int32_t *n) {
  if (!chain || !*chain || !n) return nullptr;
  if (*n <= 0) {
    *n = 0;
    return nullptr;
  }
  uint32_t want = static_cast<uint32_t>(*n);
  mc_buf *front = *chain;
  uint32_t acc = 0;
  for (mc_buf *b = front; b; b = b->next) {
    uint32_t len = b->length;
    if (want - acc > len) {
      acc += len;
      continue;
    }
    if (want - acc == len) {
      *chain = b->next;
      b->next = nullptr;
      *n = static_cast<int32_t>(acc + len);
      return front;
    }
    uint32_t p = want - acc;
    mc_buf *rest = mc_buf_alloc(MC_BUF_PAYLOAD, len - p);
    if (!rest) return nullptr;
    std::memcpy(rest->data, b->data + b->offset + p, len - p);
    rest->next = b->next;
    b->length = p;
    b->next = nullptr;
    *chain = rest;
    *n = static_cast<int32_t>(acc + p);
    return front;
  }
  *chain = nullptr;
  *n = static_cast<int32_t>(acc);
  return front;
}

uint16_t mc_chain_length(const mc_buf *first) {
  uint16_t sum = 0;
  for (; first; first = first->next) sum = static_cast<uint16_t>(sum + first->length);
  return sum;
}

mc_buf_registry_counts mc_buf_registry_snapshot() {
  auto &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  return {r.live, r.allocated, r.freed, r.locks};
}

bool mc_buf_is_registered(const mc_buf *b) {
  auto &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.locks++;
  return r.live_set.contains(b);
}

// ---------------------------------------------------------------------------
// Receive stashes.

struct mc_buf_stash {
  uint32_t id;
  uint32_t size;
  uint32_t area;   // bytes of each buffer's data area
  uint32_t count;  // buffers kept
  // Kept outside the poisoned buffers, with their data areas for the leak
  // checker (as the pool keeps them).
  mc_buf *kept[MC_BUF_STASH_MAX];
  uint8_t *data[MC_BUF_STASH_MAX];
};

namespace {
std::atomic<uint32_t> mc_stash_ids{0};
}

mc_buf_stash *mc_buf_stash_new(uint32_t size) {
  auto *s = static_cast<mc_buf_stash *>(std::malloc(sizeof(mc_buf_stash)));
  if (!s) return nullptr;
  uint32_t id;
  do {
    id = mc_stash_ids.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (id == 0);
  s->id = id;
  s->size = size;
  const size_t area = (static_cast<size_t>(size) + MC_BUF_ALIGN - 1) / MC_BUF_ALIGN * MC_BUF_ALIGN;
  s->area = static_cast<uint32_t>(area ? area : MC_BUF_ALIGN);
  s->count = 0;
  return s;
}

void mc_buf_stash_free(mc_buf_stash *s) {
  if (!s) return;
  while (s->count > 0) {
    mc_buf *b = s->kept[--s->count];
    mc_pool_unpoison(b, sizeof *b);
    mc_pool_unpoison(s->data[s->count], s->area);
    b->stash = 0;
    mc_buf_free(b);
  }
  std::free(s);
}

mc_buf *mc_buf_stash_get(mc_buf_stash *s) {
  if (mc_alloc_fails()) return nullptr;
  if (s->count == 0) {
    mc_buf *b = mc_buf_alloc_unfilled(MC_BUF_PAYLOAD, s->size);
    if (b) b->stash = s->id;
    return b;
  }
  --s->count;
  mc_buf *b = s->kept[s->count];
  mc_pool_unpoison(b, sizeof *b);
  mc_pool_unpoison(s->data[s->count], s->area);
  b->flags = MC_BUF_PAYLOAD << 1;
  b->length = s->size;
  b->offset = 0;
  b->next = nullptr;
  return b;
}

mc_buf *mc_buf_stash_put(mc_buf_stash *s, mc_buf *b) {
  if (!b) return nullptr;
  if (!s || b->stash != s->id || s->count >= MC_BUF_STASH_MAX) return mc_buf_free(b);
  mc_buf *next = b->next;
  // Only the descriptor is poisoned: the registry entry beside it is
  // written when a neighbour in the registry's list goes.
  s->kept[s->count] = b;
  s->data[s->count] = b->data;
  s->count++;
  mc_pool_poison(b->data, s->area);
  mc_pool_poison(b, sizeof *b);
  return next;
}

void mc_buf_stash_put_chain(mc_buf_stash *s, mc_buf *first) {
  while (first) first = mc_buf_stash_put(s, first);
}

uint32_t mc_buf_stash_kept(const mc_buf_stash *s) { return s ? s->count : 0; }
