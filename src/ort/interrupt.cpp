// Watching for Ctrl-C (see interrupt.h). The watcher of runs is one thread
// per process, started by the first run. Runs cost it a lock and an
// assignment; it sleeps on a condition variable once no run has been seen
// for two seconds, so an idle R process has no thread waking up. Work done
// interruptibly() goes to one thread kept for it (or, while that one is
// still busy with work R stopped waiting for, to a thread of its own); when
// R stops waiting for it, it is kept track of until it ends.
#include "interrupt.h"

#include <R_ext/GraphicsEngine.h>  // R_interrupts_pending, R_interrupts_suspended

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tessaly {

namespace {

using Clock = std::chrono::steady_clock;

// Tells a kept thread that waits on `wake` to stop, and joins it, if it
// was started.
template <typename Kept>
void stop_thread(Kept& k) {
  if (!k.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    k.stopping = true;
  }
  k.wake.notify_all();
  k.thread.join();
}

// The state of one process's watcher. A forked child does not use its
// parent's: fork() copies the mutex held (see before_fork()) and the
// condition variable with the parent's sleeping watcher still counted among
// its waiters, a thread the child does not have. Signalling that copy can
// wait forever for the missing waiter, so the child leaves the copy alone
// and makes its own.
struct Watcher {
  std::mutex mutex;
  std::condition_variable wake;
  OrtRunOptions* active = nullptr;  // the run in progress, if any
  bool terminated = false;          // whether this run was told to stop
  bool sleeping = false;
  bool stopping = false;
  std::thread thread;  // not started until a run needs it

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
        if (!terminated && interrupt_pending()) {
          // Nothing may throw on this thread: a failure to set the flag
          // leaves the run to finish, and R to take the interrupt after it.
          OrtStatus* status = Ort::GetApi().RunOptionsSetTerminate(active);
          if (status == nullptr) {
            terminated = true;
          } else {
            Ort::GetApi().ReleaseStatus(status);
          }
        }
      }
    }
  }

  // Runs when the library is unloaded or the process ends.
  ~Watcher() { stop_thread(*this); }
};

// This process's watcher, made by the first run; touched on R's thread and
// in the fork handlers only.
std::unique_ptr<Watcher> watcher;

// Starts the watcher's thread; false when the system refuses a thread.
bool start(Watcher& w) {
  try {
    InterruptsBlocked blocked;
    w.thread = std::thread([&w] { w.loop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// One piece of work for run_interruptibly(), shared by R's thread and the
// thread doing it.
struct Job {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::function<void()> body;

  // On the thread doing it. `body` is destroyed here, not by whoever
  // waits: when R has stopped waiting, this thread is the last to hold the
  // work and its result. `before_done` runs once it is.
  template <typename BeforeDone>
  void run(BeforeDone before_done) {
    body();
    body = nullptr;
    before_done();
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    finished.notify_all();
  }

  void run() {
    run([] {});
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [this] { return done; });
  }
};

// The thread kept for work done interruptibly(), started by the first such
// work. One thread for every call would do too, but glibc gives each new
// thread a malloc arena of its own, whose pages a model's load then faults
// in afresh: a third of the time opening an 80 MB model took. A forked
// child leaves its parent's alone, as it does the watcher, and makes its
// own.
struct Loader {
  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<Job> next;  // handed over and not yet taken
  bool busy = false;          // from handing over until the work is done
  bool stopping = false;
  std::thread thread;

  void loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return next != nullptr || stopping; });
      if (next == nullptr) return;
      std::shared_ptr<Job> job = std::move(next);
      next = nullptr;
      lock.unlock();
      // Free before the work is seen done, so that the call after it finds
      // this thread ready.
      job->run([this] {
        std::lock_guard<std::mutex> free(mutex);
        busy = false;
      });
      job.reset();
      lock.lock();
    }
  }

  // Runs when the library is unloaded or the process ends, once the work
  // in hand, if any, is done.
  ~Loader() { stop_thread(*this); }
};

std::unique_ptr<Loader> loader;

// Gives `job` to the kept thread, starting it if need be; false when that
// thread is busy or the system refuses a thread.
bool hand_to_loader(const std::shared_ptr<Job>& job) {
  if (!loader) loader = std::make_unique<Loader>();
  {
    std::lock_guard<std::mutex> lock(loader->mutex);
    if (loader->busy) return false;
    if (!loader->thread.joinable()) {
      try {
        InterruptsBlocked blocked;
        Loader* l = loader.get();
        loader->thread = std::thread([l] { l->loop(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    loader->next = job;
    loader->busy = true;
  }
  loader->wake.notify_one();
  return true;
}

// Work that R stopped waiting for, and the R object it reads, kept until
// the work is over; `thread` is null for work on the kept thread. Touched on
// R's thread and in the fork handlers only.
struct Abandoned {
  std::unique_ptr<std::thread> thread;
  std::shared_ptr<Job> job;
  SEXP keep;

  void wait() {
    if (thread) {
      thread->join();
    } else {
      job->wait();
    }
  }
};

struct AbandonedList {
  std::vector<Abandoned> jobs;

  // Joins what has finished, or everything when `all`, and lets the
  // collector have the R objects it read. On R's thread only.
  void reap(bool all) {
    for (auto it = jobs.begin(); it != jobs.end();) {
      bool done = all;
      if (!done) {
        std::lock_guard<std::mutex> lock(it->job->mutex);
        done = it->job->done;
      }
      if (!done) {
        ++it;
        continue;
      }
      it->wait();
      if (it->keep != R_NilValue) R_ReleaseObject(it->keep);
      it = jobs.erase(it);
    }
  }

  // Should the library be unloaded with work still going on, that work
  // would run on in code being torn down: wait for it.
  ~AbandonedList() {
    for (Abandoned& a : jobs) a.wait();
  }
};

AbandonedList abandoned;

// When R ends, abandoned work must finish before the runtime's own static
// objects are destroyed: as C++ destructors run in the reverse order of
// construction, those the runtime made during the work itself would go
// first. R's exit finalizers run before any of them.
void wait_for_abandoned(SEXP) { abandoned.reap(true); }

void wait_for_abandoned_at_exit() {
  static bool registered = false;
  if (registered) return;
  Rcpp::unwindProtect([]() -> SEXP {
    SEXP token = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_PreserveObject(token);
    R_RegisterCFinalizerEx(token, wait_for_abandoned, TRUE);
    UNPROTECT(1);
    return R_NilValue;
  });
  registered = true;
}

// Holding the locks across fork() keeps the child from inheriting one locked
// by a thread it does not have.
void before_fork() {
  if (watcher) watcher->mutex.lock();
  if (loader) loader->mutex.lock();
}

void after_fork_parent() {
  if (loader) loader->mutex.unlock();
  if (watcher) watcher->mutex.unlock();
}

// The parent's watcher, kept thread and abandoned work are left as they
// are, never to be destroyed: their threads are not the child's to join.
// The child's first run makes a watcher of its own, and its first work done
// interruptibly() a kept thread.
void after_fork_child() {
  static_cast<void>(watcher.release());
  static_cast<void>(loader.release());
  for (Abandoned& a : abandoned.jobs) static_cast<void>(a.thread.release());
  abandoned.jobs.clear();
}

void register_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::at_fork(before_fork, after_fork_parent, after_fork_child);
  });
}

}  // namespace

bool interrupt_pending() {
  // R's handler writes the flag on whatever thread takes the signal; an
  // atomic read keeps the compiler from hoisting it out of a loop.
  return __atomic_load_n(&R_interrupts_pending, __ATOMIC_RELAXED) != 0;
}

InterruptWatch::InterruptWatch(Ort::RunOptions& options) : options_(options) {
  register_fork_handlers();
  if (!watcher) watcher = std::make_unique<Watcher>();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(watcher->mutex);
    if (!watcher->thread.joinable() && !start(*watcher)) return;
    watcher->active = options_;
    watcher->terminated = false;
    wake = watcher->sleeping;
  }
  watched_ = true;
  if (wake) watcher->wake.notify_one();
}

InterruptWatch::~InterruptWatch() {
  if (!watched_) return;
  std::lock_guard<std::mutex> lock(watcher->mutex);
  watcher->active = nullptr;
}

bool InterruptWatch::terminated() {
  if (!watched_) return false;
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(watcher->mutex);
    stopped = watcher->terminated;
    watcher->active = nullptr;
    watcher->terminated = false;
  }
  if (stopped) options_.UnsetTerminate();
  return stopped;
}

bool run_interruptibly(std::function<void()> body, SEXP keep) {
  register_fork_handlers();
  abandoned.reap(false);
  auto job = std::make_shared<Job>();
  job->body = std::move(body);
  std::unique_ptr<std::thread> thread;
  if (!hand_to_loader(job)) {
    try {
      InterruptsBlocked blocked;
      thread = std::make_unique<std::thread>([job] { job->run(); });
    } catch (const std::system_error&) {
      // Threads the work starts must not take SIGINT either.
      InterruptsBlocked blocked;
      job->body();
      return true;
    }
  }
  {
    // While R holds interrupts back (in a finalizer, say) it would not take
    // this one now: the work is then waited for to the end.
    std::unique_lock<std::mutex> lock(job->mutex);
    while (!job->done && (R_interrupts_suspended || !interrupt_pending())) {
      job->finished.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (job->done) {
      lock.unlock();
      if (thread) thread->join();
      return true;
    }
  }
  Abandoned left{std::move(thread), std::move(job), keep};
  // Should R have no memory for what follows, the work must not go on
  // reading what the collector may then take back: wait for it after all.
  struct WaitOnUnwind {
    Abandoned& work;
    bool armed = true;
    ~WaitOnUnwind() {
      if (armed) work.wait();
    }
  } wait_on_unwind{left};
  wait_for_abandoned_at_exit();
  if (keep != R_NilValue) {
    Rcpp::unwindProtect([&]() -> SEXP {
      R_PreserveObject(keep);
      return R_NilValue;
    });
  }
  abandoned.jobs.reserve(abandoned.jobs.size() + 1);
  wait_on_unwind.armed = false;
  abandoned.jobs.push_back(std::move(left));
  return false;
}

}  // namespace tessaly
