// Timer service: a delta list over a table of 200 slots, advanced by a tick
// that accounts 10 ms per counted tick.
//
// Concurrency:
// - `list` (a mutex) guards the list: head, end, cursor and every slot field
//   but `state`. The tick holds it for its whole walk, callbacks included; a
//   thread-local flag lets those callbacks schedule and cancel without taking
//   it again. Application threads wait for it.
// - `busy` is taken by test-and-set, never waited on, by the tick: a tick
//   that finds it set counts itself in `missed`.
// - A cancel frees its slot at once when it can take the list without
//   waiting (or runs inside the tick). mc_timer_cancel may be called with
//   mc_core_lock held, and the tick's callbacks take mc_core_lock while the
//   tick holds the list, so when the list is busy it only marks the slot
//   cancelled (`state` is atomic); the next tick or schedule frees it.
//   mc_timer_cancel_owned waits for the list and checks that the slot still
//   belongs to the caller's timer.
// - Idle time-outs hold no slot: each block keeps its due time, and the tick
//   runs the registered sweep (mc_pcb_idle_sweep, under mc_core_lock) when
//   the earliest one comes due.
//   So any number of open sockets have their idle time-outs, and the 200
//   slots serve the pacing refills of sockets that are sending.
// - `life` serialises start and release. Release stops the platform timer and
//   joins its thread before the table goes, so no tick runs after it.
#include "timer.h"

#include <cassert>
#include <mutex>
#include <new>

#include "platform/oneshot.h"

namespace {

struct mc_timer_slot {
  // Head: ms from the list's base (the last tick) to the due time. Others: ms
  // from the predecessor's due time.
  uint32_t delta;
  mc_timer_fn callback;
  uint32_t user;                 // passed to callback (a control block's handle)
  std::atomic<uint16_t> state;   // MC_TIMER_*; listed exactly when not free
  mc_timer_slot *next;           // successor in the list
};

struct mc_timer_service {
  std::mutex life;                      // start and release
  std::mutex list;                      // the list (see above)
  std::atomic<mc_timer_slot *> table{nullptr};  // 200 slots; null while stopped
  mc_timer_slot *end = nullptr;         // terminates the list; never handed out
  mc_timer_slot *head = nullptr;        // first slot of the list
  int cursor = 0;                       // slot handed out last; kept across restarts
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  std::atomic<uint32_t> missed{1};      // ticks the next tick accounts for
  std::atomic<int> cancels{0};          // cancels that may be touching the table
  std::atomic<bool> running{false};
  std::atomic<bool> manual{false};      // no platform timer: the caller ticks
  std::atomic<uint32_t> epoch{0};       // changed under `list`, with the table
  mc_timer_slot *firing = nullptr;      // slot whose callback runs; under `list`
  std::atomic<uint64_t> now{0};         // list time, see mc_timer_now
  std::atomic<uint64_t> base{0};        // list time the list's deltas count from
  // Earliest idle due time (list time) of any armed block, 0 when none: the
  // tick sweeps the blocks once `now` reaches it. Lowered under
  // mc_core_lock; may be early, never late.
  std::atomic<uint64_t> idle_next{0};
};

mc_timer_service &mc_timer_svc() {
  static mc_timer_service *s = new mc_timer_service;  // outlives static destructors
  return *s;
}

// Set on the thread that runs a tick while the tick holds the list.
thread_local bool mc_in_tick = false;

// The sweep of idle time-outs, registered by the block floor.
std::atomic<mc_timer_sweep_fn> mc_idle_sweeper{nullptr};

bool mc_listed(const mc_timer_slot *s) { return s->state.load() != MC_TIMER_FREE; }

// Takes the list lock unless this thread is a tick's callback, which already
// runs under the tick's hold.
class mc_list_guard {
 public:
  explicit mc_list_guard(mc_timer_service &t) : lock_(t.list, std::defer_lock) {
    if (!mc_in_tick) lock_.lock();
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

void mc_timer_arm_next(mc_timer_service &t) {
  // Ticks keep a 10 ms cadence, so list time keeps up with real time.
  if (!t.manual.load()) mc_oneshot_arm_cadence(MC_TICK_MS);
}

// Links s into the list due `d` ms after the base. Strict comparison with the
// head, inclusive further on: s goes behind every slot due at the same time.
void mc_timer_insert(mc_timer_service &t, mc_timer_slot *s, uint32_t d) {
  mc_timer_slot *h = t.head;
  if (!mc_listed(h) || h->delta > d) {
    s->delta = d;
    if (mc_listed(h)) {
      h->delta -= d;
      s->next = h;
    } else {
      s->next = t.end;
    }
    t.head = s;
    return;
  }
  uint32_t left = d - h->delta;
  mc_timer_slot *p = h;
  while (mc_listed(p->next) && p->next->delta <= left) {
    p = p->next;
    left -= p->delta;
  }
  s->delta = left;
  s->next = p->next;
  if (mc_listed(s->next)) s->next->delta -= left;
  p->next = s;
}

// Takes a listed slot out of the list (its successor gains its delta, so
// every other due time stays) and frees it. Caller holds the list.
void mc_timer_unlink(mc_timer_service &t, mc_timer_slot *s) {
  if (t.head == s) {
    t.head = s->next;
  } else {
    mc_timer_slot *p = t.head;
    while (mc_listed(p) && p->next != s) p = p->next;
    if (!mc_listed(p)) return;  // not listed
    p->next = s->next;
  }
  if (mc_listed(s->next)) s->next->delta += s->delta;
  s->state.store(MC_TIMER_FREE);
}

// Frees the slots that a cancel had to leave cancelled because another
// thread held the list at the time. Caller holds the list.
void mc_timer_reap(mc_timer_service &t) {
  mc_timer_slot *s = t.head;
  while (mc_listed(s)) {
    mc_timer_slot *n = s->next;
    if (s != t.firing && s->state.load() == MC_TIMER_CANCELLED) mc_timer_unlink(t, s);
    s = n;
  }
}

// Cancels slot s under the list: it leaves the list at once, unless its
// callback is running (the tick frees it after the call). With `owned`, only
// a slot that still carries fn and user is touched: the id may have been
// handed to somebody else meanwhile.
void mc_timer_cancel_locked(mc_timer_service &t, mc_timer_slot *s, bool owned, mc_timer_fn fn,
                            uint32_t user) {
  if (!mc_listed(s) || s == t.firing) return;
  if (owned && (s->callback != fn || s->user != user)) return;
  mc_timer_unlink(t, s);
}

// Runs the idle sweep once the earliest idle due time has come. Runs in the
// tick, which holds the list.
void mc_timer_idle_sweep(mc_timer_service &t) {
  const uint64_t now = t.now.load();  // the time this tick advances to
  const uint64_t next = t.idle_next.load();
  if (next == 0 || now < next) return;
  if (mc_timer_sweep_fn sweep = mc_idle_sweeper.load()) sweep(now);
}

// Moves the list's base forward by `elapsed` ms, running what comes due. A
// fired slot stays the head with its delta while its callback runs, so a
// schedule from the callback counts from the base the slot was measured from.
void mc_timer_advance(mc_timer_service &t, uint32_t elapsed) {
  if (!mc_listed(t.head)) return;
  if (t.head->delta > elapsed) {
    t.head->delta -= elapsed;
    return;
  }
  uint32_t left = elapsed;
  while (mc_listed(t.head) && t.head->delta <= left) {
    mc_timer_slot *s = t.head;
    left -= s->delta;
    t.firing = s;
    if (s->state.load() == MC_TIMER_ARMED) s->callback(s->user);
    t.firing = nullptr;
    assert(t.head == s && "a callback never schedules ahead of the slot being fired");
    t.head = s->next;
    s->state.store(MC_TIMER_FREE);
  }
  if (mc_listed(t.head)) t.head->delta -= left;
}

int mc_timer_start_mode(bool manual) {
  mc_timer_service &t = mc_timer_svc();
  std::lock_guard<std::mutex> life(t.life);
  if (t.running.load()) return 0;
  auto *table = new (std::nothrow) mc_timer_slot[MC_TIMER_SLOTS]();
  auto *end = new (std::nothrow) mc_timer_slot();
  if (!table || !end) {
    delete[] table;
    delete end;
    return -1;
  }
  for (int i = 0; i < MC_TIMER_SLOTS; ++i) table[i].state.store(MC_TIMER_FREE);
  end->state.store(MC_TIMER_FREE);
  t.manual.store(manual);
  if (!manual && mc_oneshot_open(mc_timer_event) != 0) {
    delete[] table;
    delete end;
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(t.list);
    t.end = end;
    t.head = &table[0];  // free: the list is empty
    t.missed.store(1);
    t.firing = nullptr;
    // List time goes on from the last run; blocks armed then are swept at
    // the first tick, which finds the earliest due time again.
    t.idle_next.store(1);
    t.table.store(table);
    t.epoch.fetch_add(1);  // under the list, so a schedule reports its table's epoch
  }
  t.running.store(true);
  mc_timer_tick();  // on the caller's thread; arms the first platform timer
  return 0;
}

}  // namespace

int mc_timer_start() { return mc_timer_start_mode(false); }
int mc_timer_start_manual() { return mc_timer_start_mode(true); }

int mc_timer_release() {
  mc_timer_service &t = mc_timer_svc();
  std::lock_guard<std::mutex> life(t.life);
  if (!t.running.load()) return 0;
  t.running.store(false);
  // Ends the chain of ticks: a tick in progress finishes, its arming of the
  // next one is ignored, and the thread is joined.
  mc_oneshot_close();
  mc_timer_slot *table, *end;
  {
    std::lock_guard<std::mutex> g(t.list);
    table = t.table.exchange(nullptr);
    end = t.end;
    t.end = t.head = nullptr;
  }
  // A cancel that loaded the table before it was cleared finishes its
  // compare-exchange first; that is a few instructions.
  while (t.cancels.load() != 0) {
  }
  delete[] table;
  delete end;
  return 0;
}

void mc_timer_event() { mc_timer_tick(); }

int mc_timer_tick() {
  mc_timer_service &t = mc_timer_svc();
  if (t.busy.test_and_set()) {
    // A tick or a postponement walks the list: the next tick makes up for
    // this one.
    t.missed.fetch_add(1);
    mc_timer_arm_next(t);
    return -1;
  }
  int r = -1;
  {
    std::lock_guard<std::mutex> g(t.list);
    if (t.table.load()) {
      uint32_t elapsed = MC_TICK_MS * t.missed.exchange(1);
      // To the callbacks "now" is the time this tick advances to, while a
      // schedule from them counts from the base the due slots were measured
      // from: `base` stays behind until they have run.
      t.now.fetch_add(elapsed);
      mc_in_tick = true;
      mc_timer_advance(t, elapsed);
      mc_timer_reap(t);
      mc_timer_idle_sweep(t);
      mc_in_tick = false;
      t.base.store(t.now.load());
      // Armed only after every due callback ran, 10 ms after this tick was
      // due: the list advances 10 ms per tick, in step with the clock.
      mc_timer_arm_next(t);
      r = 0;
    }
  }
  t.busy.clear();
  return r;
}

int mc_timer_schedule(mc_timer_fn fn, uint32_t user, uint32_t delay_ms, uint32_t *epoch) {
  mc_timer_service &t = mc_timer_svc();
  mc_list_guard g(t);
  mc_timer_slot *table = t.table.load();
  if (!table) return -1;
  mc_timer_reap(t);
  // Cyclic choice from the slot handed out last, so a freed slot is reused
  // only when the cursor comes round to it again.
  int id = -1;
  for (int i = 1; i <= MC_TIMER_SLOTS; ++i) {
    int c = (t.cursor + i) % MC_TIMER_SLOTS;
    if (table[c].state.load() == MC_TIMER_FREE) {
      id = c;
      break;
    }
  }
  if (id < 0) return -1;
  t.cursor = id;
  mc_timer_slot *s = &table[id];
  mc_timer_insert(t, s, delay_ms);
  s->callback = fn;
  s->user = user;
  s->state.store(MC_TIMER_ARMED);
  if (epoch) *epoch = t.epoch.load();
  return id;
}

void mc_timer_cancel(int id) {
  if (id < 0 || id >= MC_TIMER_SLOTS) return;
  mc_timer_service &t = mc_timer_svc();
  t.cancels.fetch_add(1);
  if (mc_timer_slot *table = t.table.load()) {
    if (mc_in_tick) {
      mc_timer_cancel_locked(t, &table[id], false, nullptr, 0);
    } else if (t.list.try_lock()) {
      if (t.table.load() == table) mc_timer_cancel_locked(t, &table[id], false, nullptr, 0);
      t.list.unlock();
    } else {
      // The list is busy (a tick, or a schedule on another thread) and this
      // caller may hold mc_core_lock, so it does not wait: the slot is marked
      // cancelled, never fires, and the next tick or schedule frees it.
      uint16_t armed = MC_TIMER_ARMED;
      table[id].state.compare_exchange_strong(armed, MC_TIMER_CANCELLED);
    }
  }
  t.cancels.fetch_sub(1);
}

void mc_timer_cancel_owned(int id, mc_timer_fn fn, uint32_t user) {
  if (id < 0 || id >= MC_TIMER_SLOTS) return;
  mc_timer_service &t = mc_timer_svc();
  mc_list_guard g(t);
  if (mc_timer_slot *table = t.table.load()) mc_timer_cancel_locked(t, &table[id], true, fn, user);
}

uint64_t mc_timer_now() { return mc_timer_svc().base.load(); }
uint64_t mc_timer_tick_now() { return mc_timer_svc().now.load(); }
std::atomic<uint64_t> &mc_timer_idle_next() { return mc_timer_svc().idle_next; }
void mc_timer_set_idle_sweep(mc_timer_sweep_fn fn) { mc_idle_sweeper.store(fn); }

uint32_t mc_timer_epoch() { return mc_timer_svc().epoch.load(); }
bool mc_timer_in_tick() { return mc_in_tick; }

bool mc_timer_running() { return mc_timer_svc().running.load(); }

int64_t mc_timer_due(int id) {
  if (id < 0 || id >= MC_TIMER_SLOTS) return -1;
  mc_timer_service &t = mc_timer_svc();
  mc_list_guard g(t);
  mc_timer_slot *table = t.table.load();
  if (!table) return -1;
  int64_t due = 0;
  for (mc_timer_slot *s = t.head; mc_listed(s); s = s->next) {
    due += s->delta;
    if (s == &table[id]) return due;
  }
  return -1;
}

uint16_t mc_timer_state(int id) {
  if (id < 0 || id >= MC_TIMER_SLOTS) return 0;
  mc_timer_service &t = mc_timer_svc();
  mc_list_guard g(t);
  mc_timer_slot *table = t.table.load();
  return table ? table[id].state.load() : 0;
}

uint32_t mc_timer_user(int id) {
  if (id < 0 || id >= MC_TIMER_SLOTS) return 0;
  mc_timer_service &t = mc_timer_svc();
  mc_list_guard g(t);
  mc_timer_slot *table = t.table.load();
  return table && mc_listed(&table[id]) ? table[id].user : 0;
}

int mc_timer_pending() {
  mc_timer_service &t = mc_timer_svc();
  mc_list_guard g(t);
  if (!t.table.load()) return 0;
  int n = 0;
  for (mc_timer_slot *s = t.head; mc_listed(s); s = s->next) ++n;
  return n;
}
