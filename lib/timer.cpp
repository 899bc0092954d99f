// Placeholder timer service; replaced by the real one.
#include "timer.h"

int mc_timer_start() { return 0; }
int mc_timer_release() { return 0; }
int mc_timer_tick() { return 0; }
int mc_timer_schedule(mc_timer_fn, uint32_t, uint32_t) { return -1; }
void mc_timer_cancel(int) {}
int mc_timer_postpone_idle(mc_pcb *) { return 0; }
int mc_idle_timeout(uint32_t) { return -1; }
uint32_t mc_timer_epoch() { return 0; }
bool mc_timer_running() { return false; }
