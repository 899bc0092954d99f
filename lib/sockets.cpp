// The table of sockets: registry entries in creation order, indexed by
// descriptor.
#include "sockets.h"

#include <unordered_map>

#include "ground.h"
#include "jalt.h"

mc_sock_entry *mc_sock_list = nullptr;
uint16_t mc_sock_count = 0;

// Index of the list by descriptor: the first entry with each descriptor, so
// that the lookup behind every send, receive and option call costs the same
// with one socket open or thousands. Guarded by mc_core_lock like the list.
static std::unordered_map<uint32_t, mc_sock_entry *> &mc_sock_index() {
  static auto *m = new std::unordered_map<uint32_t, mc_sock_entry *>;  // outlives static destructors
  return *m;
}

mc_sock_entry *mc_sock_find(uint32_t desc) {
  auto &index = mc_sock_index();
  auto it = index.find(desc);
  return it == index.end() ? nullptr : it->second;
}

void mc_sock_append(mc_sock_entry *e) {
  mc_sock_entry **tail = &mc_sock_list;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  mc_sock_count++;
  mc_sock_index().emplace(e->desc, e);  // an earlier entry keeps its place
}

// Unlinks exactly this entry; the caller holds mc_core_lock and closes the
// descriptor only afterwards, so no other entry can carry its number yet.
void mc_sock_remove(mc_sock_entry *e) {
  for (mc_sock_entry **pp = &mc_sock_list; *pp; pp = &(*pp)->next) {
    if (*pp == e) {
      *pp = (*pp)->next;
      mc_sock_count--;
      auto &index = mc_sock_index();
      auto it = index.find(e->desc);
      if (it != index.end() && it->second == e) {
        // The next entry with the descriptor, if any, is the first one now.
        mc_sock_entry *next = e->next;
        while (next && next->desc != e->desc) next = next->next;
        if (next)
          it->second = next;
        else
          index.erase(it);
      }
      return;
    }
  }
}

// Registry entry of `s` in `state` whose block is still alive; stores the
// error otherwise. Caller holds mc_core_lock.
mc_sock_entry *mc_sock_in_state(int s, uint16_t state) {
  mc_sock_entry *e = mc_sock_find(static_cast<uint32_t>(s));
  if (!e || e->state != state || e->closing) {
    mc_set_error(WSAENOTSOCK);
    return nullptr;
  }
  if (!e->pcb) {
    mc_set_error(WSAETIMEDOUT);
    return nullptr;
  }
  return e;
}
