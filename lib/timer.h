// Timer service: 200 slots in a delta list, advanced by a 10 ms tick.
//
// Time is counted, not read: each tick advances the list by 10 ms times the
// ticks it accounts for. The tick and every callback run on the platform
// timer's thread. Locking: a list lock guards the delta list; the tick holds
// it for its whole walk, callbacks included. Callbacks may call
// mc_timer_schedule and the cancels (they proceed under the tick's hold);
// application threads calling mc_timer_schedule or mc_timer_cancel_owned
// wait for the list. mc_timer_cancel never waits. Lock order: list lock,
// then mc_core_lock; so no thread may call mc_timer_schedule or
// mc_timer_cancel_owned while holding mc_core_lock.
//
// A cancelled slot is free again at once. Idle time-outs take no slot: a
// block keeps its idle due time and the tick runs the sweep the block floor
// registered when the earliest comes due, so a socket holds a slot only while its pacing refill
// is pending.
#pragma once
#include <atomic>
#include <cstdint>

using mc_timer_fn = int (*)(uint32_t user);

enum : uint16_t { MC_TIMER_FREE = 1, MC_TIMER_CANCELLED = 2, MC_TIMER_ARMED = 4 };
constexpr int MC_TIMER_SLOTS = 200;
constexpr uint32_t MC_TICK_MS = 10;

// Starts the service (once per process; a running service is left alone, 0)
// and its tick thread, and runs the first tick on the caller's thread. Each
// real start increases the epoch. 0, or -1 when the table cannot be allocated
// or the thread cannot be started.
int mc_timer_start();
// Stops the chain of ticks and joins the tick thread (no tick runs
// afterwards), then frees the table. Never called from a timer callback.
int mc_timer_release();
// Runs one tick; 0, or -1 when turned away because the list was busy (the
// next tick makes up for it) or the service is stopped.
int mc_timer_tick();
// The platform timer's callback: one tick.
void mc_timer_event();
// Arms a slot due delay_ms after the list's base; returns its id 0..199, or
// -1 when none is free or the service is stopped. *epoch (when given) is set
// to the epoch of the run the id belongs to.
int mc_timer_schedule(mc_timer_fn fn, uint32_t user, uint32_t delay_ms, uint32_t *epoch = nullptr);
// A listed slot (armed, or left cancelled) leaves the list and is free;
// anything else is left alone, as is the slot whose callback is running (the
// tick frees it after the call). Never waits, so it may be called with
// mc_core_lock held: when another thread holds the list it only marks the
// slot cancelled, and the next tick or schedule frees it.
void mc_timer_cancel(int id);
// Frees slot `id` at once if it still holds this callback and user value (the
// id may have been handed to another timer since). Waits for the list: never
// called with mc_core_lock held, except from inside a tick.
void mc_timer_cancel_owned(int id, mc_timer_fn fn, uint32_t user);
// For the idle time-outs of the blocks, which hold no slot: the time the
// running tick advances to (the list time outside a tick), the earliest idle
// due time at which the tick runs the sweep (0: none; lowered and stored under
// mc_core_lock), and the sweep itself, called with the tick's time.
uint64_t mc_timer_tick_now();
std::atomic<uint64_t> &mc_timer_idle_next();
using mc_timer_sweep_fn = void (*)(uint64_t now);
void mc_timer_set_idle_sweep(mc_timer_sweep_fn fn);
// List time: the list's base, as ms the ticks have accounted for since the
// process started the service first; it never goes back, across restarts too.
uint64_t mc_timer_now();
// Increases on every start of the service; timer ids from an earlier epoch
// are void.
uint32_t mc_timer_epoch();
bool mc_timer_running();
// True on the thread running a tick, inside its callbacks.
bool mc_timer_in_tick();

// Inspection and test hooks.
//
// Starts the service like mc_timer_start, but no platform timer is ever
// armed: ticks happen only when the caller runs mc_timer_tick. A running
// service is left alone (0).
int mc_timer_start_manual();
// Time from the list's base to the due time of slot `id`, or -1 when the
// slot is not listed (or the service is stopped).
int64_t mc_timer_due(int id);
// State of slot `id` (MC_TIMER_*), or 0 when the service is stopped or the id
// is out of range.
uint16_t mc_timer_state(int id);
// User value of listed slot `id`, or 0 when it is not listed.
uint32_t mc_timer_user(int id);
// Number of listed slots (armed, or cancelled while the list was busy).
int mc_timer_pending();
