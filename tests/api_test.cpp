/*
 * Exercises the library's public calls by what they return and by the error values they leave
 * behind, along with a few internal probes for the timer, the codec template and stream ids. A
 * test that needs a running library starts it itself, and the fixture stops it again afterwards,
 * so no case depends on another's start-up. Failures return -1 and store an error; tests then read
 * it process-wide with JALT_GetLastError, or for the calling thread alone with thread_error. The
 * error must be read before the next failing call, which replaces it.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "api.h"
#include "fec/codec.h"
#include "jalt.h"
#include "jalt_test.h"
#include "timer.h"

namespace {

// These run first in a fresh process only when run alone; each case sets up
// what it needs and leaves the library stopped.
class ApiTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test early, so a started library never leaks into the
  // next case. Tests that have already stopped it are fine, as a second clean-up returns 0.
  void TearDown() override { JALT_Cleanup(); }
};

TEST_F(ApiTest, SocketCallsBeforeStartupFailNotInitialised) {
  JALT_Cleanup();
  int len = 4;
  char buf[8] = {};
  sockaddr_in a = jalt_test::addr("127.0.0.1", 1);
  // The calls run in order while the array is being initialised, and their results are kept so
  // that a failure can be reported by name. Descriptor 3 was never opened, so the start-up check
  // has to come before the socket lookup; otherwise the last error would be WSAENOTSOCK.
  struct Call {
    const char *name;
    int result;
  } calls[] = {
      {"mc_socket", mc_socket(MC_FAMILY, JALT_UR, 0)},
      {"mc_bind", mc_bind(3, jalt_test::sa(a), 16)},
      {"mc_connect", mc_connect(3, jalt_test::sa(a), 16)},
      {"mc_join", mc_join(3, jalt_test::sa(a), 16)},
      {"mc_leave", mc_leave(3, jalt_test::sa(a), 16)},
      {"mc_close", mc_close(3)},
      {"mc_send", mc_send(3, buf, 1, 0)},
      {"mc_recv", mc_recv(3, buf, 8, 0)},
      {"mc_getsockopt", mc_getsockopt(3, MC_LEVEL, MC_OPT_MTU, buf, &len)},
      {"mc_setsockopt", mc_setsockopt(3, MC_LEVEL, MC_OPT_MTU, buf, 2)},
  };
  for (const auto &c : calls) EXPECT_EQ(c.result, -1) << c.name;
  EXPECT_EQ(JALT_GetLastError(), WSANOTINITIALISED);
}

TEST_F(ApiTest, VersionTest) {
  // The results fit a comparison of the low byte first and the high byte second, with 2.0 as the
  // highest version taken: 0x0102 reads as 2.1 and is refused, while 0xFF01 reads as 1.255 and is
  // accepted.
  struct Case {
    int version;
    int result;
  } cases[] = {
      {0x0003, WSAVERNOTSUPPORTED}, {0x0102, WSAVERNOTSUPPORTED}, {0x0103, WSAVERNOTSUPPORTED},
      {0x0002, 0},                  {0x0101, 0},                  {0x0100, 0},
      {0xFF01, 0},                  {0x0000, 0},
  };
  for (const auto &c : cases) {
    unsigned char rec[400];
    // A non-zero fill makes every byte that start-up writes as zero visible too.
    std::memset(rec, 0xAB, sizeof rec);
    EXPECT_EQ(JALT_Startup(c.version, reinterpret_cast<JALTDATA *>(rec)), c.result) << c.version;
    if (c.result != 0) {
      int untouched = 0;
      for (unsigned char x : rec) untouched += x == 0xAB;
      EXPECT_EQ(untouched, 400) << "record left as it was for version " << c.version;
    }
    // Each version has to meet a stopped library, so the round ends with a clean-up even when
    // start-up was refused.
    JALT_Cleanup();
  }
}

TEST_F(ApiTest, StartupFillsTheRecordAndWritesNothingElse) {
  unsigned char rec[400];
  std::memset(rec, 0xAB, sizeof rec);
  ASSERT_EQ(JALT_Startup(0x0101, reinterpret_cast<JALTDATA *>(rec)), 0);
  const auto *d = reinterpret_cast<const JALTDATA *>(rec);
  EXPECT_EQ(d->wVersion, 2);
  EXPECT_EQ(d->wHighVersion, 2);
  EXPECT_STREQ(d->szDescription, "JALT V2.04");
  // The text has 10 characters and starts at offset 4, so its terminator is at 14 and byte 15 is
  // the first that must keep the fill.
  EXPECT_EQ(rec[4 + 11], 0xAB) << "bytes behind the description's zero are not written";
  EXPECT_EQ(rec[261], 0);
  EXPECT_EQ(rec[262], 0xAB) << "the rest of the status text is not written";
  EXPECT_EQ(d->iMaxSockets, 0);
  EXPECT_EQ(d->iMaxUdpDg, 0);
  // These two bytes keep the fill only if start-up stores the fields singly; zeroing or copying a
  // whole record would overwrite them.
  EXPECT_EQ(rec[394], 0xAB);
  EXPECT_EQ(rec[395], 0xAB);
  EXPECT_EQ(d->lpVendorInfo, 0u);
}

TEST_F(ApiTest, ErrorsStoredDeepInsideAreReportedAndNeverClearedBySuccess) {
  // The record is optional: a null pointer still starts the library.
  ASSERT_EQ(JALT_Startup(0x0101, nullptr), 0);
  EXPECT_EQ(mc_socket(2, JALT_UR, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(mc_close(987654), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAENOTSOCK);
  int s = mc_socket(MC_FAMILY, JALT_UR, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(JALT_GetLastError(), WSAENOTSOCK) << "a success leaves the value";
  EXPECT_EQ(mc_close(s), 1);
  EXPECT_EQ(JALT_GetLastError(), WSAENOTSOCK);
}

TEST_F(ApiTest, CleanupStopsSocketCallsUntilTheNextStartupAndKeepsSockets) {
  ASSERT_EQ(JALT_Startup(0x0101, nullptr), 0);
  int s = mc_socket(MC_FAMILY, JALT_LR, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(JALT_Cleanup(), 0);
  EXPECT_FALSE(mc_timer_running());
  EXPECT_EQ(mc_fec_template.row[0], nullptr) << "codec template emptied";
  // The refused close must leave the socket open, or the close after the next start-up could not
  // return 1.
  EXPECT_EQ(mc_close(s), -1);
  EXPECT_EQ(JALT_GetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(JALT_Cleanup(), 0) << "a second clean-up is harmless";
  ASSERT_EQ(JALT_Startup(0x0101, nullptr), 0);
  EXPECT_EQ(mc_close(s), 1) << "the socket survived the clean-up";
}

TEST_F(ApiTest, RepeatedStartupKeepsOneTimerService) {
  ASSERT_EQ(JALT_Startup(0x0101, nullptr), 0);
  uint32_t epoch = mc_timer_epoch();
  ASSERT_EQ(JALT_Startup(0x0100, nullptr), 0);
  EXPECT_EQ(mc_timer_epoch(), epoch) << "a second start-up starts no second service";
  // One clean-up ends the service although start-up ran twice: start-ups are not counted.
  JALT_Cleanup();
  ASSERT_EQ(JALT_Startup(0x0101, nullptr), 0);
  EXPECT_NE(mc_timer_epoch(), epoch) << "after clean-up the service starts afresh";
}

TEST_F(ApiTest, LibraryThreadsTakeNoneOfTheApplicationsSignals) {
  // The application leaves every signal unblocked; the library's threads must
  // block the asynchronous ones anyway, or a SIGINT meant for the
  // application's handler or sigwait lands on a library thread.
  // Only the threads that start-up made are looked at: a sanitizer's runtime
  // has threads of its own, with masks of its own.
  auto threads = [] {
    // Linux lists one directory per thread here, named by thread id. If it cannot be opened the
    // set stays empty, and the final check for at least one new thread fails instead of the test
    // passing idly.
    std::set<std::string> ids;
    if (DIR *d = opendir("/proc/self/task")) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ids.insert(e->d_name);
      closedir(d);
    }
    return ids;
  };
  const std::set<std::string> before = threads();
  sigset_t none, old;
  sigemptyset(&none);
  // A new thread inherits its creator's mask. With an empty one here, any signal found blocked
  // later was blocked by the library and not by the test runner.
  pthread_sigmask(SIG_SETMASK, &none, &old);
  ASSERT_EQ(JALT_Startup(0x0101, nullptr), 0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  int others = 0;
  for (const std::string &tid : threads()) {
    if (before.count(tid)) continue;
    // A new thread starts with every signal blocked until it has taken over
    // the mask it was created with: wait (boundedly) for that first.
    unsigned long long blocked = ~0ull;
    // SIGSEGV serves as the marker, since library threads leave it open once their mask is set.
    // Signal n is bit n - 1, so 11 is bit 10. Starting from all ones forces at least one read, and
    // 199 sleeps of 5 ms bound the wait to about a second.
    for (int tries = 0; tries < 200 && (blocked & (1ull << (SIGSEGV - 1))); ++tries) {
      if (tries) usleep(5000);
      std::ifstream f("/proc/self/task/" + tid + "/status");
      std::string line;
      while (std::getline(f, line))
        if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's background thread (started with the first thread)
    // blocks the faults as well, which no library thread does.
    if (blocked & (1ull << (SIGSEGV - 1))) continue;
#endif
    ++others;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD})
      EXPECT_TRUE(blocked & (1ull << (sig - 1))) << "thread " << tid << " takes signal " << sig;
    // Linux kills the process when a thread raises a fault it has blocked, without running the
    // application's handler, so these must stay open.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
      EXPECT_FALSE(blocked & (1ull << (sig - 1))) << "a fault stays the faulting thread's: " << sig;
  }
  EXPECT_GE(others, 1) << "the timer service runs a thread";
}

TEST_F(ApiTest, StreamIdsAreFifteenBitNumbers) {
  ASSERT_EQ(JALT_Startup(0x0101, nullptr), 0);
  for (int i = 0; i < 1000; ++i) {
    int r = mc_random15();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 32767);
  }
}


// The odd start value shows up if the call succeeds without writing. The length goes in as the
// room available and must come back as the size of an int.
int thread_error(int s = -1) {
  int v = -12345, len = sizeof v;
  EXPECT_EQ(mc_getsockopt(s, MC_LEVEL, MC_OPT_THREAD_ERROR, &v, &len), 0);
  EXPECT_EQ(len, static_cast<int>(sizeof v));
  return v;
}

// Two threads failing at once with different errors: each reads its own,
// every time, while the process-wide value holds whichever came last.
TEST_F(ApiTest, EachThreadReadsTheErrorOfItsOwnLastFailure) {
  ASSERT_EQ(JALT_Startup(0x0101, nullptr), 0);
  std::atomic<int> wrong{0}, ready{0};
  auto run = [&](auto fail, int code) {
    ready++;
    while (ready.load() < 2) std::this_thread::yield();  // both fail at once
    // The other thread may fail between this thread's failure and its read, so a value shared by
    // both would soon show the wrong code; many rounds make that overlap likely.
    for (int i = 0; i < 20000; ++i) {
      EXPECT_EQ(fail(), -1);
      if (thread_error() != code) wrong++;
    }
  };
  std::thread a(run, [] { return mc_close(987654); }, WSAENOTSOCK);
  std::thread b(run, [] { return mc_socket(2, JALT_UR, 0); }, WSAEAFNOSUPPORT);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  const int last = JALT_GetLastError();
  EXPECT_TRUE(last == WSAENOTSOCK || last == WSAEAFNOSUPPORT) << last;
  // Starts at -1 so that the expected 0 can only come from the new thread's read.
  int fresh = -1;
  std::thread([&] { fresh = thread_error(); }).join();
  EXPECT_EQ(fresh, 0) << "a thread that never failed reads 0";
}

// The read needs no socket and no start-up, never stores an error of its
// own.
TEST_F(ApiTest, ReadingTheThreadErrorChangesNothing) {
  JALT_Cleanup();
  EXPECT_EQ(mc_close(5), -1);
  EXPECT_EQ(thread_error(), WSANOTINITIALISED);
  EXPECT_EQ(thread_error(987654), WSANOTINITIALISED) << "any socket argument";
  ASSERT_EQ(JALT_Startup(0x0101, nullptr), 0);
  EXPECT_EQ(mc_socket(2, JALT_UR, 0), -1);
  // Each row spoils one argument and keeps the others valid, so a refusal can be put down to that
  // argument.
  struct Case {
    const char *what;
    bool null_value;
    int len;
    bool null_len;
  } refused[] = {{"length 3", false, 3, false},
                 {"null value", true, 4, false},
                 {"null length", false, 4, true}};
  for (const auto &c : refused) {
    int v = 77, len = c.len;
    EXPECT_EQ(mc_getsockopt(-1, MC_LEVEL, MC_OPT_THREAD_ERROR, c.null_value ? nullptr : &v,
                            c.null_len ? nullptr : &len),
              -1)
        << c.what;
    EXPECT_EQ(v, 77) << c.what;
    // Unlike the other failing calls here, this refusal returns -1 without storing an error;
    // otherwise asking for the error would destroy it.
    EXPECT_EQ(thread_error(), WSAEAFNOSUPPORT) << c.what << ": nothing stored";
    EXPECT_EQ(JALT_GetLastError(), WSAEAFNOSUPPORT) << c.what;
  }
  int s = mc_socket(MC_FAMILY, JALT_UR, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(mc_close(s), 1);
  // The first close succeeded and so left the old error in place; this second one is needed to
  // store WSAENOTSOCK.
  EXPECT_EQ(mc_close(s), -1);
  EXPECT_EQ(thread_error(s), WSAENOTSOCK) << "a closed socket reads it too";
  EXPECT_EQ(JALT_GetLastError(), WSAENOTSOCK);
}

}  // namespace
