#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "test_support.h"

namespace {

class ThreadsTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    ResetOutput();
  }
  void TearDown() override { ResetSettings(); }
  ConsoleCapture console;
};

TEST_F(ThreadsTest, EveryItemRunsExactlyOnceOnEightThreads) {
  settings.threads = 8;
  std::vector<std::atomic<int>> seen(10000);
  std::atomic<int> printed{0};
  RunWorkItems(10000, false, [&](int i) {
    seen[i]++;
    // Printing from workers must not touch the work-queue lock.
    if (i % 1000 == 0) {
      Print("item %d\n", i);
      printed++;
    }
  });
  for (int i = 0; i < 10000; i++) ASSERT_EQ(seen[i].load(), 1) << i;
  EXPECT_EQ(printed.load(), 10);
}

TEST_F(ThreadsTest, ProgressShowsTheTenths) {
  struct Case {
    int items;
    const char* tenths;
  };
  const Case cases[] = {{25, "0...1...2...3...4...5...6...7...8...9..."},
                        {3, "0...3...6..."},
                        {7, "0...1...2...4...5...7...8..."},
                        {200000, "0...1...2...3...4...5...6...7...8...9..."},
                        {0, ""}};
  // Items are taken without the lock, so threads may pass several tenths at once.
  for (int threads : {1, 4, 15}) {
    for (const Case& c : cases) {
      settings.threads = threads;
      console.Clear();
      int runs = 0;
      std::mutex m;
      RunWorkItems(c.items, true, [&](int) {
        std::lock_guard<std::mutex> g(m);
        runs++;
      });
      EXPECT_EQ(runs, c.items);
      std::string text = console.Text();
      // The phase's whole seconds close the line: 0, or 1 on a slow machine.
      EXPECT_TRUE(text == std::string(c.tenths) + " (0)\n" || text == std::string(c.tenths) + " (1)\n") << text;
    }
  }
}

TEST_F(ThreadsTest, OneThreadRunsInOrderOnTheCaller) {
  settings.threads = 1;
  std::vector<int> order;
  std::thread::id caller = std::this_thread::get_id();
  bool sameThread = true;
  RunWorkItems(50, false, [&](int i) {
    order.push_back(i);
    sameThread = sameThread && std::this_thread::get_id() == caller;
  });
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; i++) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(sameThread);
}

// Threads are started once and parked between phases: a later phase, with
// fewer or more threads, runs on the threads of the earlier ones plus any it
// adds, and still runs every item once.
TEST_F(ThreadsTest, PhasesReuseTheParkedThreads) {
  std::mutex m;
  std::set<std::thread::id> seenBefore;
  for (int threads : {4, 15, 2, 15, 8}) {
    settings.threads = threads;
    std::set<std::thread::id> ids;
    std::vector<std::atomic<int>> seen(3000);
    RunWorkItems(3000, false, [&](int i) {
      seen[i]++;
      // Long enough that every thread of the phase gets some items.
      if (i < 64) SleepMilliseconds(2);
      std::lock_guard<std::mutex> g(m);
      ids.insert(std::this_thread::get_id());
    });
    for (int i = 0; i < 3000; i++) ASSERT_EQ(seen[i].load(), 1) << threads << " threads, item " << i;
    EXPECT_LE(ids.size(), static_cast<size_t>(threads));
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
    if (threads <= static_cast<int>(seenBefore.size())) {
      for (std::thread::id id : ids) EXPECT_EQ(seenBefore.count(id), 1u) << threads << " threads";
    }
    seenBefore.insert(ids.begin(), ids.end());
  }
  EXPECT_LE(seenBefore.size(), 15u);
}

TEST_F(ThreadsTest, DefaultThreadCount) {
  EXPECT_EQ(DefaultThreadCount(8), 8);
  EXPECT_EQ(DefaultThreadCount(32), 32);
  EXPECT_EQ(DefaultThreadCount(33), 1);
  EXPECT_EQ(DefaultThreadCount(64), 1);
  EXPECT_EQ(DefaultThreadCount(0), 1);
  EXPECT_EQ(DefaultThreadCount(-1), 1);
}

TEST_F(ThreadsTest, SetThreadCountPrintsTheCount) {
  settings.threads = 1;
  SetThreadCount();
  settings.threads = 4;
  SetThreadCount();
  EXPECT_EQ(console.Text(), "1 thread\n4 threads\n");
  settings.threads = 0;
  EXPECT_THROW(SetThreadCount(), FatalError);
}

TEST_F(ThreadsTest, LockMisuse) {
  // Outside a phase both calls do nothing.
  ThreadLock();
  ThreadLock();
  ThreadUnlock();
  ThreadUnlock();
  settings.threads = 1;
  struct Case {
    void (*work)();
    const char* message;
  };
  const Case cases[] = {{[] { ThreadLock(); ThreadLock(); }, "Recursive ThreadLock\n"},
                        {[] { ThreadUnlock(); }, "ThreadUnlock without lock\n"}};
  for (const Case& c : cases) {
    try {
      RunWorkItems(1, false, [&](int) { c.work(); });
      FAIL() << c.message;
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The phase is over: the lock is a no-op again.
    ThreadLock();
    ThreadUnlock();
  }
}

TEST_F(ThreadsTest, ObjectLocks) {
  settings.threads = 1;
  EXPECT_EQ(NewObjectLock(), nullptr);
  LockObject(nullptr);
  UnlockObject(nullptr);
  settings.threads = 4;
  ObjectLock* lock = NewObjectLock();
  ASSERT_NE(lock, nullptr);
  int counter = 0;
  RunWorkItems(1000, false, [&](int) {
    LockObject(lock);
    counter++;
    UnlockObject(lock);
  });
  EXPECT_EQ(counter, 1000);
  FreeObjectLock(lock);
}

}  // namespace

namespace {

// A fatal error on a worker thread, and a standard table that cannot get its
// memory there, save the error log and end the process with 1 at once,
// without running exit handlers under the other workers (and never as an
// uncaught exception that aborts it).
TEST(ThreadsDeathTest, FailureOnAWorkerEndsTheProcessThroughError) {
  struct Case {
    void (*fail)(int item);
    const char* logged;
  };
  const Case cases[] = {
      {[](int i) { Error("worker failed on item %d", i); }, "worker failed on item 50"},
      {[](int) { throw std::bad_alloc(); }, "Out of memory: the system refused the memory"},
  };
  for (const Case& c : cases) {
    TempDir dir(true);
    EXPECT_EXIT(
        {
          SetFatalHandler(nullptr);
          SetConsoleSink(nullptr);
          settings.threads = 4;
          RunWorkItems(100, false, [&c](int i) {
            if (i == 50) c.fail(i);
            SleepMilliseconds(1);
          });
        },
        testing::ExitedWithCode(1), "");
    ASSERT_TRUE(IsWellFormedXml("ErrorLOG.xml"));
    EXPECT_NE(ReadFile("ErrorLOG.xml").find(c.logged), std::string::npos) << c.logged;
  }
}

// A forked child holds none of the parent's parked threads: its phases start
// their own and still run every item.
TEST(ThreadsDeathTest, AForkedChildStartsItsOwnThreads) {
  ResetSettings();
  settings.threads = 4;
  std::atomic<int> parentRuns{0};
  RunWorkItems(100, false, [&](int) { parentRuns++; });
  ASSERT_EQ(parentRuns.load(), 100);
  EXPECT_EXIT(
      {
        std::atomic<int> runs{0};
        RunWorkItems(1000, false, [&](int) { runs++; });
        std::_Exit(runs.load() == 1000 ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
  ResetSettings();
}

#if defined(__SANITIZE_ADDRESS__)
#define ADDRESS_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADDRESS_SANITIZER_BUILD 1
#endif
#endif
// The address limit below would starve the sanitizer's shadow memory.
#ifndef ADDRESS_SANITIZER_BUILD
// Threads the system refuses leave their share to the calling thread: every
// item still runs once, and the phase waits only for the threads that exist
// (they are started after the phase is posted, and join it at once).
// In a forked child: the exit code says what went wrong, 0 for nothing.
int RunPhasesWithRoomForTwoThreads() {
  ResetSettings();
  settings.threads = 8;
  // Room for about two more 4 MiB thread stacks in the address space.
  long pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm || std::fscanf(statm, "%ld", &pages) != 1) return 3;
  std::fclose(statm);
  rlimit room;
  room.rlim_cur = room.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (10u << 20);
  if (setrlimit(RLIMIT_AS, &room) != 0) return 4;
  std::vector<std::atomic<int>> seen(2000);
  RunWorkItems(2000, false, [&](int i) { seen[i]++; });
  for (const std::atomic<int>& count : seen)
    if (count.load() != 1) return 5;
  // Fewer threads than asked for ran, the caller among them.
  const size_t ran = LastPhaseUsage().activeSeconds.size();
  if (ran < 1 || ran >= 9) return 6;
  std::atomic<int> again{0};
  RunWorkItems(500, false, [&](int) { again++; });
  return again.load() == 500 ? 0 : 7;
}

TEST(ThreadsDeathTest, ThreadsTheSystemRefusesLeaveTheirShareToTheCaller) {
  EXPECT_EXIT(std::_Exit(RunPhasesWithRoomForTwoThreads()), testing::ExitedWithCode(0), "");
}
#endif

// The usage of a phase has one active time per thread that ran, none longer
// than the phase, and the thread that held the long item active the longest.
TEST_F(ThreadsTest, PhaseUsageHasOneActiveTimePerThread) {
  for (int threads : {1, 4}) {
    settings.threads = threads;
    RunWorkItems(threads, false, [](int i) {
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    });
    const PhaseUsage& usage = LastPhaseUsage();
    ASSERT_EQ(usage.activeSeconds.size(), static_cast<size_t>(threads));
    double longest = 0.0;
    for (double seconds : usage.activeSeconds) {
      EXPECT_GE(seconds, 0.0);
      EXPECT_LE(seconds, usage.wallSeconds);
      longest = std::max(longest, seconds);
    }
    EXPECT_GE(longest, 0.06);
    const double share = BusyShare(usage);
    EXPECT_GT(share, 0.0);
    EXPECT_LE(share, 1.0);
  }
  EXPECT_EQ(BusyShare(PhaseUsage()), 0.0);
}

}  // namespace
