#include "base/threads.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/output.h"
#include "base/settings.h"

namespace {

struct WorkQueue {
  // Taken without the lock: phases of many small items would otherwise spend
  // their time passing it. Wide enough that the threads' overshoot at the
  // end cannot overflow.
  std::atomic<int64_t> nextItem{0};
  int itemCount = 0;
  int threadCount = 1;  // threads the phase runs on
  std::atomic<int> lastTenth{-1};
  bool showProgress = false;
  const std::function<void(int)>* itemFunction = nullptr;
  // Recursive, so a second ThreadLock by the same thread is caught as misuse
  // instead of deadlocking; other threads still wait for the holder.
  std::recursive_mutex* lock = nullptr;
  bool lockHeld = false;
  std::atomic<bool> threadedPhase{false};
  std::atomic<bool> workersRunning{false};
  std::chrono::steady_clock::time_point start;
  PhaseUsage usage;
};

WorkQueue queue;

// Takes up to batch items at once: the first, or -1 when none is left, and
// how many follow it. Prints the tenths up to the last one taken.
int TakeWorkItems(int64_t batch, int& taken) {
  const int64_t count = queue.itemCount;
  const int64_t first = queue.nextItem.fetch_add(batch, std::memory_order_relaxed);
  if (first >= count) return -1;
  const int64_t last = first + batch < count ? first + batch - 1 : count - 1;
  taken = static_cast<int>(last - first + 1);
  const int tenth = static_cast<int>(10 * last / count);
  if (queue.showProgress && tenth > queue.lastTenth.load(std::memory_order_acquire)) {
    // Under the lock, every tenth that some item falls in is printed once and
    // in order, as taking the items one by one prints them.
    ThreadLock();
    int printed = queue.lastTenth.load(std::memory_order_relaxed);
    while (printed < tenth) {
      const int64_t next = ((printed + 1) * count + 9) / 10;
      printed = static_cast<int>(10 * next / count);
      Print("%i...", printed);
    }
    queue.lastTenth.store(printed, std::memory_order_release);
    ThreadUnlock();
  }
  return static_cast<int>(first);
}

void WorkerLoop(int thread) {
  // Phases of many small items take them a few at a time, so that threads do
  // not pass the shared counter's cache line back and forth item by item;
  // each thread still gets many turns, so the load stays even.
  int64_t batch = queue.itemCount / (int64_t(queue.threadCount) * 64);
  if (batch < 1) batch = 1;
  if (batch > 32) batch = 32;
  for (;;) {
    int taken = 0;
    const int first = TakeWorkItems(batch, taken);
    if (first == -1) break;
    for (int item = first; item < first + taken; item++) (*queue.itemFunction)(item);
  }
  const std::chrono::duration<double> active = std::chrono::steady_clock::now() - queue.start;
  queue.usage.activeSeconds[static_cast<size_t>(thread)] = active.count();
}

// Threads started by the first phase that wants them and parked between
// phases, so a run of many short phases does not pay for starting them each
// time. Never destroyed: the exit handler stops and joins the threads, and a
// forked child, which holds none of them, starts from a fresh pool.
struct WorkerPool {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  pthread_t handles[MAX_THREADS] = {};
  int threadCount = 0;
  uint64_t generation = 0;  // one more at each phase's start
  int taking = 0;           // threads 0 to taking - 1 run the current phase
  int done = 0;             // of those, the ones that found no item left
  bool stopping = false;
};

WorkerPool* pool = new WorkerPool;

void* PoolThreadEntry(void* argument) {
  const int thread = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  WorkerPool& own = *pool;
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(own.mutex);
      own.wake.wait(hold, [&] { return own.stopping || own.generation != seen; });
      if (own.stopping) return nullptr;
      seen = own.generation;
      if (thread >= own.taking) continue;
    }
    EndOutOfMemoryThroughError([thread] {
      WorkerLoop(thread);
      return 0;
    });
    std::lock_guard<std::mutex> hold(own.mutex);
    // A thread late from an abandoned phase does not count in the next one.
    if (own.generation == seen && ++own.done == own.taking) own.finished.notify_one();
  }
}

void StopWorkerPool() {
  WorkerPool& own = *pool;
  {
    std::lock_guard<std::mutex> hold(own.mutex);
    own.stopping = true;
  }
  own.wake.notify_all();
  for (int i = 0; i < own.threadCount; i++) pthread_join(own.handles[i], nullptr);
  own.threadCount = 0;
}

void ForgetWorkerPoolInChild() {
  // The parent's threads do not exist here and its locks may be held; keep
  // the old pool reachable, untouched.
  static auto* abandonedPools = new std::vector<WorkerPool*>;
  abandonedPools->push_back(pool);
  pool = new WorkerPool;
}

// Starts pool threads until there are wanted of them, or the system refuses;
// returns how many there are.
int GrowWorkerPool(int wanted) {
  WorkerPool& own = *pool;
  static bool handlersInstalled = false;
  if (!handlersInstalled) {
    handlersInstalled = true;
    std::atexit(StopWorkerPool);
    pthread_atfork(nullptr, nullptr, ForgetWorkerPoolInChild);
  }
  if (own.threadCount >= wanted) return own.threadCount;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 4194304);
  while (own.threadCount < wanted) {
    if (pthread_create(&own.handles[own.threadCount], &attributes, PoolThreadEntry,
                       reinterpret_cast<void*>(static_cast<intptr_t>(own.threadCount))) != 0)
      break;
    own.threadCount++;
  }
  pthread_attr_destroy(&attributes);
  return own.threadCount;
}

// Leaves the queue outside a phase even when a fatal handler throws out of it.
struct PhaseGuard {
  bool finished = false;
  ~PhaseGuard() {
    queue.threadedPhase = false;
    queue.workersRunning = false;
    if (finished) {
      delete queue.lock;
    } else {
      // A lock still held after a throw cannot be destroyed; keep it reachable
      // so that it is abandoned rather than leaked.
      static auto* abandonedLocks = new std::vector<std::recursive_mutex*>;
      abandonedLocks->push_back(queue.lock);
    }
    queue.lock = nullptr;
    queue.lockHeld = false;
  }
};

}  // namespace

int DefaultThreadCount(long processors) {
  if (processors < 1 || processors > 32) return 1;
  return static_cast<int>(processors);
}

void SetThreadCount() {
  if (settings.threads == -1) settings.threads = DefaultThreadCount(sysconf(_SC_NPROCESSORS_ONLN));
  if (settings.threads < 1 || settings.threads > MAX_THREADS)
    Error("Invalid thread count %i: use 1 to %i threads", settings.threads, MAX_THREADS);
  if (settings.threads == 1)
    Print("%i thread\n", settings.threads);
  else
    Print("%i threads\n", settings.threads);
}

bool WorkersRunning() { return queue.workersRunning; }

void RunWorkItems(int itemCount, bool showProgress, const std::function<void(int)>& function) {
  if (settings.threads == -1) SetThreadCount();
  double start = SecondsNow();
  queue.nextItem.store(0);
  queue.itemCount = itemCount < 0 ? 0 : itemCount;
  queue.showProgress = showProgress;
  queue.lastTenth.store(-1);
  queue.itemFunction = &function;
  queue.lock = new std::recursive_mutex;
  queue.lockHeld = false;
  PhaseGuard guard;
  queue.threadedPhase = true;
  // One slot per thread that may run the loop, the calling one last.
  const int wanted = settings.threads > MAX_THREADS ? MAX_THREADS : settings.threads;
  queue.threadCount = wanted < 1 ? 1 : wanted;
  queue.usage.activeSeconds.assign(static_cast<size_t>(wanted <= 1 ? 1 : wanted + 1), 0.0);
  queue.start = std::chrono::steady_clock::now();

  if (settings.threads <= 1) {
    WorkerLoop(0);
  } else {
    WorkerPool& own = *pool;
    queue.workersRunning = true;
    // The phase is posted before the pool grows: a thread started now takes
    // items at once, so the first ones work while the rest are being made.
    {
      std::lock_guard<std::mutex> hold(own.mutex);
      own.taking = wanted;
      own.done = 0;
      own.generation++;
    }
    own.wake.notify_all();
    const int available = GrowWorkerPool(wanted);
    const int started = available < wanted ? available : wanted;
    if (started < wanted) {
      {
        std::lock_guard<std::mutex> hold(own.mutex);
        own.taking = started;
      }
      // Threads that could not be started leave their share to this one.
      WorkerLoop(started);
    }
    {
      std::unique_lock<std::mutex> hold(own.mutex);
      own.finished.wait(hold, [&] { return own.done == own.taking; });
    }
    // Only the threads that ran the loop count.
    queue.usage.activeSeconds.resize(static_cast<size_t>(started < wanted ? started + 1 : started));
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - queue.start;
  queue.usage.wallSeconds = wall.count();
  guard.finished = true;
  if (showProgress) Print(" (%i)\n", static_cast<int>(SecondsNow() - start));
}

const PhaseUsage& LastPhaseUsage() { return queue.usage; }

double BusyShare(const PhaseUsage& usage) {
  if (usage.activeSeconds.empty() || usage.wallSeconds <= 0.0) return 0.0;
  double sum = 0.0;
  for (double seconds : usage.activeSeconds) sum += seconds;
  const double share = sum / (usage.wallSeconds * static_cast<double>(usage.activeSeconds.size()));
  return share > 1.0 ? 1.0 : share;
}

int TakeWorkItem() {
  int taken = 0;
  return TakeWorkItems(1, taken);
}

void ThreadLock() {
  if (!queue.threadedPhase) return;
  queue.lock->lock();
  if (queue.lockHeld) Error("Recursive ThreadLock\n");
  queue.lockHeld = true;
}

void ThreadUnlock() {
  if (!queue.threadedPhase) return;
  if (!queue.lockHeld) Error("ThreadUnlock without lock\n");
  queue.lockHeld = false;
  queue.lock->unlock();
}

struct ObjectLock {
  std::mutex mutex;
};

ObjectLock* NewObjectLock() {
  if (settings.threads == 1) return nullptr;
  return new ObjectLock;
}

void LockObject(ObjectLock* lock) {
  if (lock) lock->mutex.lock();
}

void UnlockObject(ObjectLock* lock) {
  if (lock) lock->mutex.unlock();
}

void FreeObjectLock(ObjectLock* lock) { delete lock; }

double SecondsNow() { return static_cast<double>(std::time(nullptr)); }

void SleepMilliseconds(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
