// What the back-end needs from the operating system, in one place: the
// process and fork(), files, signal masks and the environment. Everything else
// in src/ort is the same on every platform; this unit has a POSIX and a Windows
// form.
#ifndef TESSALY_ORT_PLATFORM_H
#define TESSALY_ORT_PLATFORM_H

#include <onnxruntime_c_api.h>  // ORTCHAR_T

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace tessaly {
namespace platform {

// This process's id.
long long process_id();

// Runs `prepare` just before fork(), `parent` and `child` just after it in
// each process. Does nothing where processes do not fork (Windows).
void at_fork(void (*prepare)(), void (*parent)(), void (*child)());

enum class FileKind { missing, loop, regular, directory, fifo, socket, device };

// What a path names, following links: its kind and, for a file, what tells
// one file from another (device and file number) and one content from
// another (size and time of the last change, in nanoseconds).
struct FileInfo {
  FileKind kind = FileKind::missing;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;

  bool same_file_as(const FileInfo& other) const {
    return kind == other.kind && device == other.device &&
           inode == other.inode && size == other.size &&
           modified_ns == other.modified_ns;
  }
};

// `path` is UTF-8.
FileInfo file_info(const std::string& path);

// `path` (UTF-8) opened for reading bytes, or null.
std::FILE* open_file(const std::string& path);

// Blocks SIGINT on the calling thread for as long as it lives, so that the
// threads started meanwhile, which inherit the mask, never take it. Nothing
// on Windows, where Ctrl-C reaches R through its event loop, not a signal.
class InterruptsBlocked {
 public:
  InterruptsBlocked();
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

 private:
  struct Mask;
  std::unique_ptr<Mask> previous_;
};

// Sets an environment variable of this process, where the runtime, which
// reads its settings from there, will see it.
void set_environment(const char* name, const char* value);

// A UTF-8 path as the runtime takes it: wide characters on Windows.
std::basic_string<ORTCHAR_T> runtime_path(const std::string& path);

}  // namespace platform
}  // namespace tessaly

#endif
