// One-shot timers: the precise one keeps the earlier of two deadlines, fires
// at once for a deadline already passed, and runs beside the tick's timer,
// each on a thread of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/oneshot.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

int64_t due_in(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>((steady::now() + d).time_since_epoch())
      .count();
}

// What each timer's function saw: how often it ran, and on which thread.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  int calls[2] = {0, 0};
  std::thread::id thread[2];
  void record(int which) {
    std::lock_guard<std::mutex> g(m);
    calls[which]++;
    thread[which] = std::this_thread::get_id();
    cv.notify_all();
  }
  // Waits up to `limit` for `which` to have run `n` times.
  bool wait(int which, int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, [&] { return calls[which] >= n; });
  }
};
Seen seen;
void on_tick() { seen.record(MC_ONESHOT_TICK); }
void on_flush() { seen.record(MC_ONESHOT_FLUSH); }

// The deadline that stays is the earlier one: the call comes long before the
// later deadline (30 s) could have come.
TEST(OneshotTest, ThePreciseTimerKeepsTheEarlierDeadline) {
  struct Case {
    const char *what;
    std::chrono::milliseconds first;
    std::optional<std::chrono::milliseconds> second;
  } cases[] = {
      {"a later deadline armed after an earlier one", 1ms, 30s},
      {"an earlier deadline armed after a later one", 30s, 1ms},
      {"a deadline already passed", -1000ms, std::nullopt},
  };
  ASSERT_EQ(mc_oneshot_open(on_flush, MC_ONESHOT_FLUSH), 0);
  int calls = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    mc_oneshot_arm_at(due_in(c.first), MC_ONESHOT_FLUSH);
    if (c.second) mc_oneshot_arm_at(due_in(*c.second), MC_ONESHOT_FLUSH);
    EXPECT_TRUE(seen.wait(MC_ONESHOT_FLUSH, ++calls, 10s));
  }
  mc_oneshot_close(MC_ONESHOT_FLUSH);
}

TEST(OneshotTest, TheTwoTimersRunBesideEachOtherOnThreadsOfTheirOwn) {
  ASSERT_EQ(mc_oneshot_open(on_tick), 0);
  ASSERT_EQ(mc_oneshot_open(on_flush, MC_ONESHOT_FLUSH), 0);
  EXPECT_EQ(mc_oneshot_open(on_flush, MC_ONESHOT_FLUSH), -1) << "already open";
  mc_oneshot_arm(1);
  mc_oneshot_arm_at(due_in(1ms), MC_ONESHOT_FLUSH);
  EXPECT_TRUE(seen.wait(MC_ONESHOT_TICK, 1, 10s));
  EXPECT_TRUE(seen.wait(MC_ONESHOT_FLUSH, 1, 10s));
  {
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_NE(seen.thread[MC_ONESHOT_TICK], seen.thread[MC_ONESHOT_FLUSH]);
    EXPECT_NE(seen.thread[MC_ONESHOT_FLUSH], std::this_thread::get_id());
  }
  mc_oneshot_close(MC_ONESHOT_FLUSH);
  mc_oneshot_close();
}

}  // namespace
