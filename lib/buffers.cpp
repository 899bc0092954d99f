#include "buffers.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

namespace {

// The registry: the set of live buffers (lookup by identity in O(1)), plus
// an intrusive list of entries in allocation order.
struct mc_buf_reg_entry {
  mc_buf *buffer;
  mc_buf_reg_entry *next;
  mc_buf_reg_entry *prev;
};

// A buffer's descriptor and its registry entry live in one allocation.
struct mc_buf_block {
  mc_buf buf;
  mc_buf_reg_entry entry;
};

struct mc_buf_registry {
  std::mutex lock;
  std::unordered_set<const mc_buf *> live_set;
  mc_buf_reg_entry *head = nullptr;
  mc_buf_reg_entry *tail = nullptr;
  int32_t live = 0;
  int32_t allocated = 0;
  int32_t freed = 0;
};

mc_buf_registry &registry() {
  static mc_buf_registry *r = new mc_buf_registry;  // outlives static destructors
  return *r;
}

mc_buf_block *block_of(mc_buf *b) { return reinterpret_cast<mc_buf_block *>(b); }

}  // namespace

mc_buf *mc_buf_alloc(uint32_t kind, uint32_t size) {
  auto *blk = static_cast<mc_buf_block *>(std::calloc(1, sizeof(mc_buf_block)));
  if (!blk) return nullptr;
  // Round the area up so it ends on an alignment boundary; one byte is kept
  // for size 0 so every buffer owns an area.
  size_t area = (static_cast<size_t>(size) + MC_BUF_ALIGN - 1) / MC_BUF_ALIGN * MC_BUF_ALIGN;
  if (area == 0) area = MC_BUF_ALIGN;
  auto *data = static_cast<uint8_t *>(std::aligned_alloc(MC_BUF_ALIGN, area));
  if (!data) {
    std::free(blk);
    return nullptr;
  }
  std::memset(data, 0, area);
  mc_buf *b = &blk->buf;
  b->data = data;
  b->flags = (kind & 0x7F) << 1;
  b->length = size;
  b->offset = 0;
  b->next = nullptr;
  b->size = size;
  blk->entry.buffer = b;

  auto &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  try {
    r.live_set.insert(b);
  } catch (const std::bad_alloc &) {
    std::free(data);
    std::free(blk);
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
  return b;
}

mc_buf *mc_buf_free(mc_buf *b) {
  if (!b) return nullptr;
  auto &r = registry();
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.live_set.find(b);
    if (it == r.live_set.end()) return nullptr;
    r.live_set.erase(it);
    mc_buf_reg_entry *e = &block_of(b)->entry;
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
  }
  mc_buf *next = b->next;
  std::free(b->data);
  std::free(block_of(b));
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
  return {r.live, r.allocated, r.freed};
}

bool mc_buf_is_registered(const mc_buf *b) {
  auto &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  return r.live_set.count(b) != 0;
}
