/* The benchmark's clock for R: this process's CPU time (every thread, user
 * and system, in seconds) and its minor page faults so far, as c(cpu, faults).
 * Loaded with dyn.load() and called with .Call(); one call costs well under a
 * microsecond, and only the edges of a timed block call it. */
#include <R.h>
#include <Rinternals.h>
#include <sys/resource.h>
#include <time.h>

SEXP bench_probe(void) {
  struct timespec ts;
  struct rusage ru;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  getrusage(RUSAGE_SELF, &ru);
  SEXP out = PROTECT(allocVector(REALSXP, 2));
  REAL(out)[0] = (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
  REAL(out)[1] = (double)ru.ru_minflt;
  UNPROTECT(1);
  return out;
}
