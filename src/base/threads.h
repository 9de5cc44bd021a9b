// Worker threads for the long phases, the global work-queue lock, per-object
// locks, and wall-clock time.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

constexpr int MAX_THREADS = 64;

void SetThreadCount();
// Calls function(i) once for every i in [0, itemCount), spread over the
// worker threads; prints the tenths of the phase when showProgress is set.
void RunWorkItems(int itemCount, bool showProgress, const std::function<void(int)>& function);
int TakeWorkItem();
// How the last phase used its threads: its wall time and, per thread, the
// time from the phase's start until that thread found no item left.
struct PhaseUsage {
  double wallSeconds = 0.0;
  std::vector<double> activeSeconds;
};
const PhaseUsage& LastPhaseUsage();
// Sum of the threads' active time over threads x wall time, 0 to 1.
double BusyShare(const PhaseUsage& usage);
// True while a phase's worker threads are alive.
bool WorkersRunning();
void ThreadLock();
void ThreadUnlock();
// The processor count used when -threads is not given (1 to 32, else 1).
int DefaultThreadCount(long processors);

// Lists that the work items of one phase append to, each thread to a buffer
// of its own that lives as long as the thread, so that a phase allocates
// nothing once the buffers have grown. An item records where its part lies
// (a Run); the parts are read back in item order after the phase. Tag keeps
// two lists of one element type apart.
template <class T, class Tag>
class ThreadRuns {
 public:
  struct Run {
    const std::vector<T>* items = nullptr;  // null: the item added nothing
    size_t begin = 0;
    size_t end = 0;
  };
  // On the calling thread before the phase: each thread's buffer is emptied
  // at its first use in the phase.
  void StartPhase() { generation_++; }
  // The calling thread's buffer for this phase.
  std::vector<T>& Buffer() {
    Slot& slot = slot_;
    if (slot.generation != generation_) {
      slot.items.clear();
      slot.generation = generation_;
    }
    return slot.items;
  }

 private:
  struct Slot {
    std::vector<T> items;
    unsigned generation = 0;
  };
  static inline thread_local Slot slot_;
  unsigned generation_ = 0;
};

struct ObjectLock;
ObjectLock* NewObjectLock();
void LockObject(ObjectLock* lock);
void UnlockObject(ObjectLock* lock);
void FreeObjectLock(ObjectLock* lock);

double SecondsNow();
void SleepMilliseconds(int milliseconds);
