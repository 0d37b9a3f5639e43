// The handles that stand for the runtime's objects in R: made, checked,
// finalized and closed.
#include "handles.h"

#include "open.h"
#include "r_api.h"

namespace tessaly {

namespace {

SEXP env_tag() {
  static SEXP tag = Rf_install("tessaly_env");
  return tag;
}

SEXP session_tag() {
  static SEXP tag = Rf_install("tessaly_session");
  return tag;
}

// The address of a handle is a heap-held std::shared_ptr to its object,
// freed here or by close_session(): whoever else holds the object keeps it.
template <typename T>
void finalize(SEXP handle) {
  std::unique_ptr<std::shared_ptr<T>> owned(
      static_cast<std::shared_ptr<T>*>(R_ExternalPtrAddr(handle)));
  R_ClearExternalPtr(handle);
}

template <typename T>
SEXP make_handle(std::shared_ptr<T> object, SEXP tag, SEXP prot) {
  auto owned = std::make_unique<std::shared_ptr<T>>(std::move(object));
  Rcpp::Shield<SEXP> handle(
      r::guarded([&] { return R_MakeExternalPtr(owned.get(), tag, prot); }));
  r::guarded([&] {
    R_RegisterCFinalizerEx(handle, finalize<T>, TRUE);
    return R_NilValue;
  });
  owned.release();  // the finalizer's from here on
  return handle;
}

// The handle's own reference, or null for a closed handle.
template <typename T>
std::shared_ptr<T>* holder_of(SEXP handle, SEXP tag, const char* what,
                              const char* maker) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != tag) {
    fail(Failure::bad_argument,
         "Expected a tessaly %s handle, got an object of type '%s'. Make one "
         "with %s.",
         what, Rf_type2char(TYPEOF(handle)), maker);
  }
  return static_cast<std::shared_ptr<T>*>(R_ExternalPtrAddr(handle));
}

template <typename T>
std::shared_ptr<T> object_from(SEXP handle, SEXP tag, const char* what,
                               const char* maker) {
  std::shared_ptr<T>* holder = holder_of<T>(handle, tag, what, maker);
  if (holder == nullptr || !*holder) {
    fail(Failure::bad_argument,
         "This tessaly %s handle is no longer valid: it was closed, or "
         "comes from another R process. Make a new one with %s.",
         what, maker);
  }
  return *holder;
}

}  // namespace

RuntimeEnv::~RuntimeEnv() {
  if (pid != platform::process_id()) env.release();
}

SessionHandle::SessionHandle(std::shared_ptr<RuntimeEnv> env_,
                             Ort::Session session_, std::string label_)
    : env(std::move(env_)),
      session(std::move(session_)),
      label(std::move(label_)),
      pid(platform::process_id()),
      inputs(io_infos(session, true)),
      outputs(io_infos(session, false)),
      input_names(io_names(inputs)),
      output_names(io_names(outputs)) {}

// A session of a parent process waits on thread pools that fork() did not
// copy: destroying it here would hang. Its memory is the parent's copy,
// freed when this process ends.
SessionHandle::~SessionHandle() {
  if (pid == platform::process_id()) return;
  arena.release();
  session.release();
}

SEXP make_env_handle(std::unique_ptr<EnvHandle> env) {
  return make_handle(std::shared_ptr<EnvHandle>(std::move(env)), env_tag(),
                     R_NilValue);
}

SEXP make_session_handle(Session session, SEXP owner) {
  return make_handle(std::move(session), session_tag(), owner);
}

std::shared_ptr<RuntimeEnv> env_from(SEXP handle) {
  return object_from<EnvHandle>(handle, env_tag(), "environment",
                                "ort_session()")
      ->env;
}

Session live_session(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP ||
      R_ExternalPtrTag(handle) != session_tag()) {
    return nullptr;
  }
  const auto* holder =
      static_cast<std::shared_ptr<SessionHandle>*>(R_ExternalPtrAddr(handle));
  if (holder == nullptr || !*holder) return nullptr;
  Session s = *holder;
  if (s->generation != fork_generation()) reopen_after_fork(*s);
  return s;
}

Session session_from(SEXP handle) {
  Session s = live_session(handle);
  if (!s) {
    // Says why not.
    object_from<SessionHandle>(handle, session_tag(), "session",
                               "ort_session()");
  }
  return s;
}

SEXP share_session(SEXP handle, SEXP owner) {
  if (TYPEOF(owner) != ENVSXP) {
    fail(Failure::bad_argument,
         "A shared session handle keeps an R session object, not an object "
         "of type '%s'.",
         Rf_type2char(TYPEOF(owner)));
  }
  return make_session_handle(session_from(handle), owner);
}

void close_session(SEXP handle) {
  std::shared_ptr<SessionHandle>* holder = holder_of<SessionHandle>(
      handle, session_tag(), "session", "ort_session()");
  if (holder != nullptr) finalize<SessionHandle>(handle);
}

}  // namespace tessaly
