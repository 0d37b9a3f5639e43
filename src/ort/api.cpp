// The runtime's API table, asked for once, and the count of fork()s that
// tells a session made in a parent process from this one's.
#include "api.h"

#include "platform.h"

#include <atomic>
#include <mutex>

namespace tessaly {

namespace {

std::atomic<unsigned> forks{0};

void count_fork() { forks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

unsigned fork_generation() { return forks.load(std::memory_order_relaxed); }

void ensure_api() {
  static std::once_flag once;
  static const OrtApi* api = nullptr;
  std::call_once(once, [] {
    api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    if (api != nullptr) Ort::InitApi(api);
    platform::at_fork(nullptr, nullptr, count_fork);
  });
  if (api == nullptr) {
    fail(Failure::run,
         "ONNX Runtime %s is older than the headers tessaly was built with "
         "(C API version %d). Install a newer runtime with ort_install() "
         "or point ONNXRUNTIME_HOME at one, then reinstall tessaly.",
         OrtGetApiBase()->GetVersionString(), ORT_API_VERSION);
  }
}

}  // namespace tessaly
