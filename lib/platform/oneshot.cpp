#include "platform/oneshot.h"

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sys/prctl.h>
#include <signal.h>

namespace {

using mc_steady = std::chrono::steady_clock;

struct mc_oneshot {
  std::mutex lock;              // guards every field below but `thread`
  std::condition_variable cv;
  mc_oneshot_fn fn = nullptr;
  bool open = false;
  bool stopping = false;        // set by close; the thread leaves its loop
  bool armed = false;
  mc_steady::time_point due{};
  mc_steady::time_point last_due{};  // deadline of the last call made
  bool has_last = false;
  std::thread thread;           // touched only by open and close
};

mc_oneshot &mc_oneshot_state(mc_oneshot_id id) {
  static mc_oneshot *s = new mc_oneshot[2];  // outlives static destructors
  return s[id == MC_ONESHOT_FLUSH ? 1 : 0];
}

// The thread: waits for an arming, then for its deadline; calls fn without
// the lock held, so fn can arm the next call.
void mc_oneshot_loop(mc_oneshot &s, bool precise) {
  // A deadline finer than the tick wants no timer slack added to it (the
  // kernel's default is 50 us).
  if (precise) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::unique_lock<std::mutex> g(s.lock);
  for (;;) {
    if (s.stopping) return;
    if (!s.armed) {
      s.cv.wait(g);
    } else if (mc_steady::now() < s.due) {
      s.cv.wait_until(g, s.due);  // re-checked: the deadline may have moved
    } else {
      s.armed = false;
      s.last_due = s.due;
      s.has_last = true;
      mc_oneshot_fn fn = s.fn;
      g.unlock();
      fn();
      g.lock();
    }
  }
}

}  // namespace

int mc_oneshot_open(mc_oneshot_fn fn, mc_oneshot_id id) {
  mc_oneshot &s = mc_oneshot_state(id);
  std::lock_guard<std::mutex> g(s.lock);
  if (s.open || !fn) return -1;
  s.fn = fn;
  s.stopping = false;
  s.armed = false;
  // The thread takes none of the application's asynchronous signals: they
  // stay with the threads the application made and set up for them. The new
  // thread inherits the mask in force while it is created.
  sigset_t all, old;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
    sigdelset(&all, sig);  // faults of the thread itself
  pthread_sigmask(SIG_BLOCK, &all, &old);
  bool started = true;
  try {
    s.thread = std::thread(mc_oneshot_loop, std::ref(s), id == MC_ONESHOT_FLUSH);
  } catch (...) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) return -1;
  s.open = true;
  return 0;
}

void mc_oneshot_arm(uint32_t delay_ms, mc_oneshot_id id) {
  mc_oneshot &s = mc_oneshot_state(id);
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.open || s.stopping) return;
    s.armed = true;
    s.due = mc_steady::now() + std::chrono::milliseconds(delay_ms);
  }
  s.cv.notify_all();
}

void mc_oneshot_arm_cadence(uint32_t delay_ms, mc_oneshot_id id) {
  mc_oneshot &s = mc_oneshot_state(id);
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.open || s.stopping) return;
    const auto now = mc_steady::now();
    const auto period = std::chrono::milliseconds(delay_ms);
    const auto next = s.last_due + period;
    // A call that ran late is made up for by an earlier next one; one that
    // fell several periods behind (a stalled machine) starts afresh.
    s.due = s.has_last && next + 4 * period > now ? next : now + period;
    s.armed = true;
  }
  s.cv.notify_all();
}

void mc_oneshot_arm_at(int64_t due_ns, mc_oneshot_id id) {
  mc_oneshot &s = mc_oneshot_state(id);
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.open || s.stopping) return;
    const mc_steady::time_point due{std::chrono::nanoseconds(due_ns)};
    if (s.armed && s.due <= due) return;
    s.armed = true;
    s.due = due;
  }
  s.cv.notify_all();
}

void mc_oneshot_close(mc_oneshot_id id) {
  mc_oneshot &s = mc_oneshot_state(id);
  std::thread t;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.open) return;
    assert(s.thread.get_id() != std::this_thread::get_id() && "close is never called from fn");
    s.stopping = true;
    s.armed = false;
    t = std::move(s.thread);
  }
  s.cv.notify_all();
  t.join();
  std::lock_guard<std::mutex> g(s.lock);
  s.open = false;
  s.stopping = false;
  s.has_last = false;
  s.fn = nullptr;
}
