// Ctrl-C during a run. While a run is in progress, a watcher thread looks
// every 50 ms at R's flag for a pending interrupt (a plain variable that
// R's SIGINT handler sets; the watcher calls nothing of R's) and, when it is
// up, sets the run's terminate flag, which the runtime honours at its next
// operator boundary. Back on R's thread the interrupt is then raised as R's
// own.
#ifndef TESSALY_ORT_INTERRUPT_H
#define TESSALY_ORT_INTERRUPT_H

#include "backend.h"

namespace tessaly {

// Watches for an interrupt for as long as it lives; construct it just
// before Run() with the options the run uses.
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
};

}  // namespace tessaly

#endif
