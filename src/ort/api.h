// The runtime's C++ API, for every unit that calls the runtime.
#ifndef TESSALY_ORT_API_H
#define TESSALY_ORT_API_H

// The C++ wrapper must not pick the API table itself at load time: a runtime
// older than these headers would hand it a null table. ensure_api() asks
// for it and turns that case into an R error.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT

#include "errors.h"

namespace tessaly {

// Makes the runtime's API table available to the C++ wrapper, once.
void ensure_api();

// How many fork()s this process is removed from the one that loaded the
// library: a session made at another generation belongs to a parent, whose
// runtime threads this process does not have.
unsigned fork_generation();

}  // namespace tessaly

#endif
