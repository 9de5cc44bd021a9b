// Worker threads for the long phases, the global work-queue lock, per-object
// locks, and wall-clock time.
#pragma once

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

struct ObjectLock;
ObjectLock* NewObjectLock();
void LockObject(ObjectLock* lock);
void UnlockObject(ObjectLock* lock);
void FreeObjectLock(ObjectLock* lock);

double SecondsNow();
void SleepMilliseconds(int milliseconds);
