// Sessions of a parent process, made again in a forked child.
#include "open.h"

namespace tessaly {

// A session of the parent's is made again once: the parent's runtime
// session waits on thread pools that fork() did not copy. It comes from the
// model's bytes, or from its files while they hold what the parent read;
// anything else would run another model than the parent's.
void reopen_after_fork(SessionHandle& s) {
  SEXP bytes = s.bytes.get();
  ModelFiles files;
  std::string problem;
  Ort::Session session{nullptr};
  if (bytes == R_NilValue) {
    std::string changed;
    try {
      files = read_model_files(s.model_path);
      // The external files first, as read; the model's hash as it loads.
      changed = changed_file(files, "", s.external);
      if (changed.empty()) {
        session = open_files(s.env->env, files, s.options);
        changed = changed_file(files, s.model_hash, {});
      }
    } catch (const Ort::Exception& e) {
      problem = e.what();
    } catch (const Error& e) {
      fail(Failure::model,
           "Cannot make the session of '%s' again in this forked process: %s",
           s.label, e.what());
    }
    if (!changed.empty() && changed == files.model.path) {
      fail(Failure::model,
           "Cannot make the session again in this forked process: its model "
           "file '%s' changed since the session was made, and the process "
           "would run another model than its parent. Make the session with "
           "ort_session(path, embed = TRUE), which carries the model's "
           "bytes, or make a new session here.",
           changed);
    }
    if (!changed.empty()) {
      // A model with external data cannot be embedded.
      fail(Failure::model,
           "Cannot make the session again in this forked process: its "
           "external data file '%s' changed since the session was made, and "
           "the process would run another model than its parent. Make a new "
           "session here.",
           changed);
    }
  } else {
    try {
      session = open_model(s.env->env, bytes, nullptr, s.options);
    } catch (const Ort::Exception& e) {
      problem = e.what();
    }
  }
  if (!problem.empty()) {
    fail(Failure::model,
         "Cannot make the session of '%s' again in this forked process: %s",
         s.label, problem);
  }
  // The parent's session is left as it is (see ~SessionHandle), and so is
  // its arena.
  s.arena.release();
  s.session.release();
  s.session = std::move(session);
  s.generation = fork_generation();
  s.pid = platform::process_id();
}

}  // namespace tessaly
