// Ctrl-C while the runtime works. R's SIGINT handler only raises a flag
// (R_interrupts_pending); R acts on it when its own thread next checks. The
// runtime's calls do not check it, so tessaly looks at the flag from elsewhere:
//
// - during a run, a watcher thread looks every 50 ms (calling nothing of
//   R's) and, when the flag is up, sets the run's terminate flag, which the
//   runtime honours at its next operator boundary;
// - during the making of a session, which the runtime cannot stop,
//   interruptibly() does the work on a thread of its own while R's thread
//   waits and looks at the flag, and leaves the work behind when it is up.
//
// Either way the interrupt is then raised on R's thread as R's own. Every
// thread tessaly starts, the runtime's pools among them, keeps SIGINT
// blocked: the signal belongs to R's thread, where R's handler expects it
// (while R sleeps in Sys.sleep() that handler longjmps, which on any other
// thread would wreck it).
#ifndef TESSALY_ORT_INTERRUPT_H
#define TESSALY_ORT_INTERRUPT_H

#include "handles.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tessaly {

// Whether R has an interrupt pending that it has not acted on yet. Safe on
// any thread: it only reads R's flag.
bool interrupt_pending();

using platform::InterruptsBlocked;

// Watches for an interrupt for as long as it lives; construct it just
// before Run() with the options the run uses. When no thread can be started
// for the watcher, the run goes unwatched (R takes the interrupt once it is
// over) and the next run tries again.
class InterruptWatch {
 public:
  explicit InterruptWatch(Ort::RunOptions& options);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Whether the watcher terminated this run. Clears the options' terminate
  // flag so that they serve the next run.
  bool terminated();

 private:
  Ort::RunOptions& options_;
  bool watched_ = false;
};

// Runs `body` on a thread of its own, with SIGINT blocked, while R's thread
// waits. True once it has finished; false as soon as R has an interrupt
// pending, leaving `body` to finish in the background, where it is then
// destroyed. `keep`, an R object that `body` reads, is then kept from the
// collector until it has, and R, when it ends, waits for it. Runs `body`
// here when no thread can be started.
bool run_interruptibly(std::function<void()> body, SEXP keep);

// work() on a thread of its own while R's thread waits and watches for
// Ctrl-C, for work that cannot be told to stop. On Ctrl-C, R's interrupt is
// raised at once (by the routine's shell, once the frames are unwound); the
// work goes on in the background and its result is destroyed there.
// `work` must therefore own everything it uses (copies, not references into
// the caller's frames), never touch R, and produce a result that is safe to
// destroy on any thread. `keep` is an R object whose memory `work` reads.
// Its exceptions are raised again here.
template <typename Work>
auto interruptibly(Work work, SEXP keep = R_NilValue) -> decltype(work()) {
  using Result = decltype(work());
  struct Job {
    Work work;
    std::optional<Result> result;
    std::exception_ptr error;
  };
  // Shared with the thread, so that whichever lets go last destroys the
  // work and its result: the thread, when R stopped waiting.
  auto job = std::make_shared<Job>(Job{std::move(work), std::nullopt, nullptr});
  const bool finished = run_interruptibly(
      [job] {
        try {
          job->result.emplace(job->work());
        } catch (...) {
          job->error = std::current_exception();
        }
      },
      keep);
  if (!finished) throw Rcpp::internal::InterruptedException();
  if (job->error) std::rethrow_exception(job->error);
  return std::move(*job->result);
}

}  // namespace tessaly

#endif
