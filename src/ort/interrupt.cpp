// The interrupt watcher: one thread per process, started by the first run.
// Runs cost it a lock and an assignment; it sleeps on a condition variable
// once no run has been seen for two seconds, so an idle R process has no
// thread waking up.
#include "interrupt.h"

#include <R_ext/GraphicsEngine.h>  // declares R_interrupts_pending

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tessaly {

namespace {

using Clock = std::chrono::steady_clock;

struct Watcher {
  std::mutex mutex;
  std::condition_variable wake;
  OrtRunOptions* active = nullptr;  // the run in progress, if any
  bool terminated = false;          // whether this run was told to stop
  bool sleeping = false;
  bool stopping = false;
  std::unique_ptr<std::thread> thread;
  long long pid = 0;  // the process whose thread `thread` is

  void loop() {
    std::unique_lock<std::mutex> lock(mutex);
    Clock::time_point seen = Clock::now();
    while (!stopping) {
      if (active == nullptr && Clock::now() - seen > std::chrono::seconds(2)) {
        sleeping = true;
        wake.wait(lock, [this] { return active != nullptr || stopping; });
        sleeping = false;
      } else {
        wake.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (active != nullptr) {
        seen = Clock::now();
        if (R_interrupts_pending && !terminated) {
          Ort::ThrowOnError(Ort::GetApi().RunOptionsSetTerminate(active));
          terminated = true;
        }
      }
    }
  }

  // Runs when the library is unloaded or the process ends.
  ~Watcher() {
    if (!thread) return;
    if (pid != platform::process_id()) {
      thread.release();  // a thread of the parent process: not ours to join
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    thread->join();
  }
};

Watcher watcher;

// fork() copies the watcher's state but not its thread: the child starts
// its own on its first run. Holding the lock across fork() keeps the child
// from inheriting it locked by a thread it does not have.
void before_fork() { watcher.mutex.lock(); }
void after_fork_parent() { watcher.mutex.unlock(); }
void after_fork_child() {
  watcher.mutex.unlock();
  watcher.thread.release();
  watcher.active = nullptr;
  watcher.sleeping = false;
}

void start_watcher() {
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] {
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  });
  watcher.pid = platform::process_id();
  watcher.thread = std::make_unique<std::thread>([] { watcher.loop(); });
}

}  // namespace

InterruptWatch::InterruptWatch(Ort::RunOptions& options) : options_(options) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(watcher.mutex);
    // A forked child has no thread: its fork handler dropped the parent's.
    if (!watcher.thread) start_watcher();
    watcher.active = options_;
    watcher.terminated = false;
    wake = watcher.sleeping;
  }
  if (wake) watcher.wake.notify_one();
}

InterruptWatch::~InterruptWatch() {
  std::lock_guard<std::mutex> lock(watcher.mutex);
  watcher.active = nullptr;
}

bool InterruptWatch::terminated() {
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(watcher.mutex);
    stopped = watcher.terminated;
    watcher.active = nullptr;
    watcher.terminated = false;
  }
  if (stopped) options_.UnsetTerminate();
  return stopped;
}

}  // namespace tessaly
