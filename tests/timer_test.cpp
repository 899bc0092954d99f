// Timer service: slot choice, the delta list (checked against a model of due
// times), cancellation, the self-re-arming callback, postponement, the idle
// time-out, and the service's lifecycle. All but the last test drive the
// ticks themselves; the last runs the real tick thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pcb.h"
#include "timer.h"

namespace {

// Tags of the recording callback, in firing order.
std::vector<uint32_t> g_fired;
int record(uint32_t tag) {
  g_fired.push_back(tag);
  return 0;
}

// Runs one tick and returns the tags it fired.
std::vector<uint32_t> tick() {
  g_fired.clear();
  EXPECT_EQ(mc_timer_tick(), 0);
  return g_fired;
}

class ManualTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    mc_timer_release();
    ASSERT_EQ(mc_timer_start_manual(), 0);
    g_fired.clear();
  }
  void TearDown() override { mc_timer_release(); }
};

// The first slot handed out in a process is 1; the check runs in a fresh
// process because the cursor lives for the whole process.
TEST(TimerIds, FirstIdsOfAProcessAreOneUpToOneHundredNinetyNineThenZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        mc_timer_start_manual();
        bool ok = true;
        for (int i = 1; i < MC_TIMER_SLOTS; ++i) ok = ok && mc_timer_schedule(record, 0, 100) == i;
        ok = ok && mc_timer_schedule(record, 0, 100) == 0;
        ok = ok && mc_timer_schedule(record, 0, 100) == -1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ManualTimer, FreedSlotsAreReusedOnlyWhenTheCursorComesRound) {
  int first = mc_timer_schedule(record, 0, 0);
  ASSERT_GE(first, 0);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(mc_timer_schedule(record, 0, 0), (first + i) % MC_TIMER_SLOTS);
  tick();  // all five are free again
  EXPECT_EQ(mc_timer_schedule(record, 0, 0), (first + 5) % MC_TIMER_SLOTS);
}

// A cancelled slot is free at once: holding it until its due time let
// cancelled 100-minute timers fill the table.
TEST_F(ManualTimer, FullTableRefusesAndACancelledSlotIsFreeAtOnce) {
  int short_id = mc_timer_schedule(record, 1, 20);
  int behind = -1;
  for (int i = 1; i < MC_TIMER_SLOTS; ++i) ASSERT_GE(behind = mc_timer_schedule(record, 2, 1000), 0);
  EXPECT_EQ(mc_timer_schedule(record, 3, 0), -1);
  EXPECT_EQ(mc_timer_pending(), MC_TIMER_SLOTS);

  mc_timer_cancel(short_id);
  EXPECT_EQ(mc_timer_state(short_id), MC_TIMER_FREE);
  EXPECT_EQ(mc_timer_pending(), MC_TIMER_SLOTS - 1);
  EXPECT_EQ(mc_timer_due(behind), 1000) << "the others keep their due times";
  EXPECT_EQ(mc_timer_schedule(record, 3, 0), short_id);
  EXPECT_EQ(tick(), std::vector<uint32_t>{3}) << "the cancelled timer never fires";
  EXPECT_TRUE(tick().empty());
}

// The owned cancel touches a slot only while it still holds that timer.
TEST_F(ManualTimer, OwnedCancelLeavesASlotHandedToAnotherTimerAlone) {
  int id = mc_timer_schedule(record, 7, 0);
  tick();  // fired and freed
  int reused = -1;
  for (int i = 0; i < MC_TIMER_SLOTS && reused != id; ++i) reused = mc_timer_schedule(record, 8, 50);
  ASSERT_EQ(reused, id);
  mc_timer_cancel_owned(id, record, 7);
  EXPECT_EQ(mc_timer_state(id), MC_TIMER_ARMED) << "now another timer's slot";
  mc_timer_cancel_owned(id, record, 8);
  EXPECT_EQ(mc_timer_state(id), MC_TIMER_FREE);
}

TEST_F(ManualTimer, DelaysCountFromTheLastTick) {
  struct Case {
    uint32_t delay;
    int fires_at_tick;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {10, 1}, {11, 2}, {15, 2}, {20, 2}, {21, 3}};
  for (const Case &c : cases) {
    mc_timer_schedule(record, c.delay, c.delay);
    int fired_at = 0;
    for (int t = 1; t <= 4 && fired_at == 0; ++t)
      if (!tick().empty()) fired_at = t;
    EXPECT_EQ(fired_at, c.fires_at_tick) << "delay " << c.delay;
  }
}

// A model of the list: every timer's time left and its place among equal due
// times. After every step the service must report the same due times and
// states, and each tick must fire exactly the armed timers that came due, in
// order of due time and, for equal ones, of scheduling.
class DeltaListModel {
 public:
  void schedule(uint32_t delay) {
    int id = mc_timer_schedule(record, static_cast<uint32_t>(timers_.size()), delay);
    ASSERT_GE(id, 0);
    timers_.push_back({id, delay, true, true});
  }
  // Only a listed timer: once released, its id may belong to a newer one.
  // A cancelled timer leaves the list at once.
  void cancel(size_t tag) {
    ASSERT_LT(tag, timers_.size());
    ASSERT_TRUE(timers_[tag].listed);
    mc_timer_cancel(timers_[tag].id);
    timers_[tag].armed = false;
    timers_[tag].listed = false;
  }
  void tick() {
    std::vector<uint32_t> due;
    for (uint32_t tag = 0; tag < timers_.size(); ++tag)
      if (timers_[tag].listed && timers_[tag].left <= MC_TICK_MS) due.push_back(tag);
    std::stable_sort(due.begin(), due.end(),
                     [&](uint32_t a, uint32_t b) { return timers_[a].left < timers_[b].left; });
    std::vector<uint32_t> expected;
    for (uint32_t tag : due) {
      if (timers_[tag].armed) expected.push_back(tag);
      timers_[tag].listed = false;
    }
    for (Timer &t : timers_)
      if (t.listed) t.left -= MC_TICK_MS;
    EXPECT_EQ(::tick(), expected);
  }
  void check(const std::string &where) const {
    int listed = 0;
    for (uint32_t tag = 0; tag < timers_.size(); ++tag) {
      const Timer &t = timers_[tag];
      if (!t.listed) continue;
      ++listed;
      EXPECT_EQ(mc_timer_due(t.id), t.left) << where << ", timer " << tag;
      EXPECT_EQ(mc_timer_state(t.id), t.armed ? MC_TIMER_ARMED : MC_TIMER_CANCELLED)
          << where << ", timer " << tag;
    }
    EXPECT_EQ(mc_timer_pending(), listed) << where;
  }
  size_t size() const { return timers_.size(); }
  bool is_listed(size_t tag) const { return timers_[tag].listed; }
  int listed() const {
    return static_cast<int>(std::count_if(timers_.begin(), timers_.end(),
                                          [](const Timer &t) { return t.listed; }));
  }

 private:
  struct Timer {
    int id;
    int64_t left;  // ms from the base to the due time
    bool listed;
    bool armed;
  };
  std::vector<Timer> timers_;
};

// 'S' schedules with the argument as delay (timers are tagged 0, 1, ... in
// order of scheduling), 'C' cancels the timer tagged with the argument, 'T'
// ticks.
struct Step {
  char op;
  uint32_t arg = 0;
};

TEST_F(ManualTimer, DeltaListKeepsEveryDueTime) {
  struct Scenario {
    const char *name;
    std::vector<Step> steps;
  };
  const Scenario scenarios[] = {
      {"insertion at the head", {{'S', 50}, {'S', 30}, {'S', 10}, {'T'}, {'S', 5}, {'S', 0}, {'T'}, {'T'}, {'T'}, {'T'}}},
      {"insertion at the head after part of its delay passed",
       {{'S', 35}, {'T'}, {'T'}, {'S', 14}, {'S', 15}, {'S', 16}, {'T'}, {'T'}, {'T'}}},
      {"insertion in the middle and at the tail",
       {{'S', 10}, {'S', 60}, {'S', 30}, {'T'}, {'S', 25}, {'S', 55}, {'S', 90}, {'T'}, {'T'}, {'T'}, {'T'}, {'T'}, {'T'}, {'T'}, {'T'}, {'T'}}},
      {"equal due times in scheduling order",
       {{'S', 20}, {'S', 20}, {'S', 10}, {'S', 20}, {'T'}, {'S', 10}, {'S', 0}, {'T'}, {'T'}}},
      {"cancellation in the middle", {{'S', 10}, {'S', 20}, {'S', 30}, {'S', 40}, {'C', 2}, {'T'}, {'T'}, {'T'}, {'T'}, {'T'}}},
      {"cancellation of the head and then an insertion behind it",
       {{'S', 20}, {'S', 40}, {'C', 0}, {'S', 20}, {'T'}, {'T'}, {'T'}, {'T'}}},
      {"cancellation of the tail", {{'S', 10}, {'S', 30}, {'C', 1}, {'S', 30}, {'T'}, {'T'}, {'T'}}},
  };
  for (const Scenario &sc : scenarios) {
    SCOPED_TRACE(sc.name);
    mc_timer_release();
    ASSERT_EQ(mc_timer_start_manual(), 0);
    DeltaListModel model;
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step &s = sc.steps[i];
      if (s.op == 'S') model.schedule(s.arg);
      if (s.op == 'C') model.cancel(s.arg);
      if (s.op == 'T') model.tick();
      model.check("after step " + std::to_string(i));
    }
    EXPECT_EQ(model.listed(), 0) << "every scenario runs until its list is empty";
  }
}

TEST_F(ManualTimer, DeltaListMatchesTheModelOverARandomRun) {
  const unsigned seed = 20240611;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  DeltaListModel model;
  for (int i = 0; i < 3000 && !HasFailure(); ++i) {
    int op = static_cast<int>(rng() % 6);
    if (op < 3 && model.listed() < MC_TIMER_SLOTS) {
      model.schedule(rng() % 80);
    } else if (op == 3 && model.size() > 0) {
      size_t tag = rng() % model.size();
      if (model.is_listed(tag)) model.cancel(tag);
    } else {
      model.tick();
    }
    model.check("after step " + std::to_string(i));
  }
}

TEST_F(ManualTimer, CancelLeavesAnythingButAnArmedSlotAlone) {
  int id = mc_timer_schedule(record, 1, 30);
  int other = mc_timer_schedule(record, 2, 30);
  for (int bad : {-1, MC_TIMER_SLOTS, MC_TIMER_SLOTS + 1000}) mc_timer_cancel(bad);
  int free_id = (other + 1) % MC_TIMER_SLOTS;
  mc_timer_cancel(free_id);
  EXPECT_EQ(mc_timer_state(free_id), MC_TIMER_FREE) << "a free slot stays free";
  mc_timer_cancel(id);
  mc_timer_cancel(id);
  EXPECT_EQ(mc_timer_state(id), MC_TIMER_FREE);
  EXPECT_EQ(mc_timer_state(other), MC_TIMER_ARMED);
  EXPECT_EQ(mc_timer_due(other), 30);
  tick();
  tick();
  EXPECT_EQ(tick(), std::vector<uint32_t>{2});
}

// A callback that re-arms itself with one tick the way the pacing refill does:
// it cancels its own id and schedules a new slot.
std::atomic<int> g_rearm_id{-1};
std::atomic<int> g_rearm_runs{0};
int rearm(uint32_t) {
  g_rearm_runs++;
  mc_timer_cancel(g_rearm_id.exchange(-1));
  g_rearm_id = mc_timer_schedule(rearm, 0, MC_TICK_MS);
  return 0;
}

// Colliders run inside a tick and try what another thread would try then.
int g_collision_result = 0;
mc_pcb g_idle_pcb{};
int collide_tick(uint32_t) {
  g_collision_result = mc_timer_tick();
  return 0;
}
int collide_postpone(uint32_t) {
  g_collision_result = mc_timer_postpone_idle(&g_idle_pcb);
  return 0;
}

TEST_F(ManualTimer, SelfRearmingCallbackRunsTwicePerAccountedTick) {
  g_rearm_runs = 0;
  g_rearm_id = mc_timer_schedule(rearm, 0, MC_TICK_MS);
  auto runs_in_next_tick = [] {
    int before = g_rearm_runs;
    tick();
    return g_rearm_runs - before;
  };
  EXPECT_EQ(runs_in_next_tick(), 2);
  EXPECT_EQ(runs_in_next_tick(), 2);

  // A postponement from inside a tick does not touch the list and leaves
  // `missed` alone.
  g_collision_result = -1;
  mc_timer_schedule(collide_postpone, 0, 0);
  EXPECT_EQ(runs_in_next_tick(), 2);
  EXPECT_EQ(g_collision_result, 0);
  EXPECT_EQ(runs_in_next_tick(), 2);

  // A tick turned away by the running tick is made up by the next one.
  g_collision_result = 0;
  mc_timer_schedule(collide_tick, 0, 0);
  EXPECT_EQ(runs_in_next_tick(), 2);
  EXPECT_EQ(g_collision_result, -1);
  EXPECT_EQ(runs_in_next_tick(), 4);
  EXPECT_EQ(runs_in_next_tick(), 2);
  EXPECT_EQ(mc_timer_pending(), 1) << "one slot of the chain stays listed";
}

// Blocks with an unused descriptor number each, destroyed at the end.
class IdleTimer : public ManualTimer {
 protected:
  void TearDown() override {
    for (uint32_t d : made_) mc_pcb_destroy(d);
    ManualTimer::TearDown();
  }
  mc_pcb *make() {
    mc_pcb *p = mc_pcb_create();
    EXPECT_NE(p, nullptr);
    p->desc = 200000 + static_cast<uint32_t>(made_.size());
    made_.push_back(p->desc);
    return p;
  }
  static void ticks(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(mc_timer_tick(), 0);
  }
  std::vector<uint32_t> made_;
};

TEST_F(IdleTimer, PostponementMovesOnlyThatSocketsIdleTimeOut) {
  mc_pcb *mine = make(), *theirs = make(), *unarmed = make();
  ASSERT_EQ(mc_timer_arm_idle(mine), 0);
  ASSERT_EQ(mc_timer_arm_idle(theirs), 0);
  int refill = mc_timer_schedule(record, 1, 50);
  ticks(3);  // 30 ms on
  EXPECT_EQ(mc_timer_arm_idle(mine), 0);
  EXPECT_EQ(mc_timer_idle_left(mine), MC_IDLE_MS - 30) << "arming again keeps the pending one";
  EXPECT_EQ(mc_timer_postpone_idle(mine), 0);
  EXPECT_EQ(mc_timer_idle_left(mine), MC_IDLE_MS);
  EXPECT_EQ(mc_timer_idle_left(theirs), MC_IDLE_MS - 30);
  EXPECT_EQ(mc_timer_due(refill), 20);
  EXPECT_EQ(mc_timer_pending(), 1) << "idle time-outs take no slot";
  EXPECT_EQ(mc_timer_postpone_idle(unarmed), 0);
  EXPECT_EQ(mc_timer_idle_left(unarmed), -1) << "postponing arms nothing";
}

// More blocks than slots, each with its idle time-out: every one fires at its
// own due time, postponed ones later, and not one slot is used for them.
TEST_F(IdleTimer, IdleTimeOutsOfMoreBlocksThanSlotsFireWhenDue) {
  constexpr int kBlocks = MC_TIMER_SLOTS + 100;
  std::vector<mc_pcb *> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(make());
    ASSERT_EQ(mc_timer_arm_idle(blocks.back()), 0);
  }
  EXPECT_EQ(mc_timer_pending(), 0);
  ticks(100);  // 1 s on: the first half is postponed to 1 s + 100 minutes
  for (int i = 0; i < kBlocks / 2; ++i) mc_timer_postpone_idle(blocks[i]);
  ticks(static_cast<int>(MC_IDLE_MS / MC_TICK_MS) - 101);
  for (mc_pcb *p : blocks) ASSERT_EQ(p->seq->idle_ms, MC_IDLE_MS) << "10 ms before the first due time";
  ticks(1);
  for (int i = 0; i < kBlocks; ++i)
    EXPECT_EQ(blocks[i]->seq->idle_ms, i < kBlocks / 2 ? MC_IDLE_MS : 0) << "block " << i;
  ticks(99);
  EXPECT_EQ(blocks[0]->seq->idle_ms, MC_IDLE_MS) << "10 ms before its postponed due time";
  ticks(1);
  for (mc_pcb *p : blocks) EXPECT_EQ(p->seq->idle_ms, 0);
  EXPECT_EQ(mc_timer_arm_idle(blocks[0]), -1) << "a timed-out block is not armed again";
  EXPECT_EQ(mc_timer_pending(), 0);
}

TEST_F(ManualTimer, IdleTimeoutMarksItsBlock) {
  mc_pcb *pcb = mc_pcb_create();
  ASSERT_NE(pcb, nullptr);
  pcb->desc = 0x7EAD;
  pcb->seq->idle_timer = mc_timer_schedule(mc_idle_timeout, pcb->handle, 20);
  ASSERT_GE(pcb->seq->idle_timer, 0);
  tick();
  EXPECT_EQ(pcb->seq->idle_ms, MC_IDLE_MS) << "not yet due";
  tick();
  EXPECT_EQ(pcb->seq->idle_timer, -1);
  EXPECT_EQ(pcb->seq->idle_ms, 0);
  EXPECT_EQ(mc_idle_timeout(0), -1) << "no block has this handle";
  mc_pcb_destroy(pcb->desc);
}

// Traffic after the arming moves the time-out on by one store; the sweep that
// comes at the first due time finds it later and waits out the remainder.
TEST_F(ManualTimer, IdleTimeoutWaitsOutTheRemainderAfterLaterTraffic) {
  mc_pcb *pcb = mc_pcb_create();
  ASSERT_NE(pcb, nullptr);
  pcb->desc = 0x7EB0;
  ASSERT_EQ(mc_timer_arm_idle(pcb), 0);
  EXPECT_EQ(pcb->seq->idle_due, mc_timer_now() + MC_IDLE_MS) << "armed: idle 100 minutes on";
  tick();
  mc_timer_touch_idle(pcb);  // traffic 10 ms after the arming
  EXPECT_EQ(pcb->seq->idle_due, mc_timer_now() + MC_IDLE_MS);
  for (uint32_t i = 1; i < MC_IDLE_MS / MC_TICK_MS; ++i) ASSERT_EQ(mc_timer_tick(), 0);
  EXPECT_EQ(pcb->seq->idle_ms, MC_IDLE_MS) << "100 minutes after the arming, 10 ms short of idle";
  EXPECT_EQ(mc_timer_idle_left(pcb), 10);
  EXPECT_EQ(mc_timer_pending(), 0) << "no slot for the time-out";
  tick();
  EXPECT_EQ(pcb->seq->idle_ms, 0);
  EXPECT_EQ(pcb->seq->idle_timer, -1);
  mc_pcb_destroy(pcb->desc);
}

TEST_F(ManualTimer, StartingAgainKeepsTheServiceAndReleaseStopsIt) {
  const uint32_t epoch = mc_timer_epoch();
  int id = mc_timer_schedule(record, 1, 30);
  EXPECT_EQ(mc_timer_start(), 0);
  EXPECT_EQ(mc_timer_epoch(), epoch) << "no second service";
  EXPECT_EQ(mc_timer_due(id), 30) << "the table is the same";

  EXPECT_EQ(mc_timer_release(), 0);
  EXPECT_FALSE(mc_timer_running());
  EXPECT_EQ(mc_timer_schedule(record, 1, 0), -1);
  mc_timer_cancel(id);
  mc_pcb pcb{};
  EXPECT_EQ(mc_timer_postpone_idle(&pcb), -1);
  EXPECT_EQ(mc_timer_tick(), -1);
  EXPECT_EQ(mc_timer_release(), 0) << "a second release is harmless";

  ASSERT_EQ(mc_timer_start_manual(), 0);
  EXPECT_EQ(mc_timer_epoch(), epoch + 1);
  EXPECT_EQ(mc_timer_pending(), 0) << "a new run starts with an empty list";
}

// The real tick thread runs callbacks that re-arm, cancel and take
// mc_core_lock, while application threads schedule, cancel (some under
// mc_core_lock, as mc_pcb_destroy does) and postpone. Nothing deadlocks, the
// chain keeps running, and no tick runs after the release.
std::atomic<int> g_shots{0};
int shot(uint32_t) {
  g_shots++;
  return 0;
}
int rearm_locked(uint32_t desc) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  mc_pcb *pcb = mc_pcb_find(desc);
  if (!pcb) return -1;
  return rearm(desc);
}

TEST(TimerThread, TicksRunCallbacksAlongsideApplicationThreadsAndStopAtRelease) {
  mc_timer_release();
  const uint32_t epoch = mc_timer_epoch();
  ASSERT_EQ(mc_timer_start(), 0);
  EXPECT_TRUE(mc_timer_running());
  EXPECT_EQ(mc_timer_epoch(), epoch + 1);

  mc_pcb *pcb = mc_pcb_create();
  ASSERT_NE(pcb, nullptr);
  pcb->desc = 0x7EAF;
  g_rearm_runs = 0;
  g_shots = 0;
  g_rearm_id = mc_timer_schedule(rearm_locked, pcb->desc, MC_TICK_MS);
  ASSERT_GE(g_rearm_id, 0);

  std::atomic<bool> stop{false};
  auto app = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop) {
      int id = mc_timer_schedule(shot, 0, rng() % 30);
      if (rng() % 2) {
        std::lock_guard<std::mutex> g(mc_core_lock());
        mc_timer_cancel(id);
      }
      mc_timer_postpone_idle(pcb);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread a(app, 1u), b(app, 2u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((g_rearm_runs < 40 || g_shots < 20) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  a.join();
  b.join();
  EXPECT_GE(g_rearm_runs, 40) << "the chain kept running";
  EXPECT_GE(g_shots, 20);

  EXPECT_EQ(mc_timer_release(), 0);
  const int runs = g_rearm_runs, shots = g_shots;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_rearm_runs, runs) << "no tick after release";
  EXPECT_EQ(g_shots, shots);
  mc_pcb_destroy(pcb->desc);
}

}  // namespace
