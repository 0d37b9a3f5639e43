// The operating system's side of the back-end (see platform.h): a POSIX
// form and a Windows form of each call.
#include "platform.h"

#include <cstdlib>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tessaly {
namespace platform {

#ifdef _WIN32

long long process_id() { return static_cast<long long>(GetCurrentProcessId()); }

// Windows has no fork, so the handlers are dropped and never run.
void at_fork(void (*)(), void (*)(), void (*)()) {}

void set_environment(const char* name, const char* value) {
  // The C runtime's copy and the process's own, which _putenv_s sets both.
  _putenv_s(name, value);
}

// Converts UTF-8 to UTF-16 in two calls: the first only measures, the second fills. An empty path
// returns early because MultiByteToWideChar treats a length of 0 as an error. The length passed
// leaves out the terminator, so n does too, and the wstring supplies its own.
std::basic_string<ORTCHAR_T> runtime_path(const std::string& path) {
  if (path.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, path.data(),
                                    static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                        &wide[0], n);
  }
  return wide;
}

FileInfo file_info(const std::string& path) {
  FileInfo info;
  const std::wstring wide = runtime_path(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  // A path that cannot be looked up returns with the defaults of FileInfo untouched.
  if (attributes == INVALID_FILE_ATTRIBUTES) return info;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    // Only the kind is set for a directory here; the POSIX form fills in the identity, size and
    // time as well.
    info.kind = FileKind::directory;
    return info;
  }
  // Opened for nothing but its attributes: no read access is asked for, and
  // others may go on reading, writing or deleting it.
  HANDLE file = CreateFileW(
      wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // A link that cannot be resolved; as ELOOP on POSIX, a loop of links.
    if (GetLastError() == ERROR_CANT_RESOLVE_FILENAME)
      info.kind = FileKind::loop;
    return info;
  }
  const DWORD type = GetFileType(file);
  BY_HANDLE_FILE_INFORMATION by_handle;
  if (type == FILE_TYPE_DISK && GetFileInformationByHandle(file, &by_handle)) {
    info.kind = FileKind::regular;
    info.device = by_handle.dwVolumeSerialNumber;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 5
    // give 4294967301.
    info.inode = (uint64_t{by_handle.nFileIndexHigh} << 32) |
                 by_handle.nFileIndexLow;
    info.size = (uint64_t{by_handle.nFileSizeHigh} << 32) |
                by_handle.nFileSizeLow;
    // 100 ns ticks since 1601, counted from 1970 as on POSIX: from 1601 in
    // nanoseconds they would overflow 64 bits.
    constexpr int64_t k1601_to_1970 = 116444736000000000;
    const uint64_t ticks =
        (uint64_t{by_handle.ftLastWriteTime.dwHighDateTime} << 32) |
        by_handle.ftLastWriteTime.dwLowDateTime;
    // Made signed before subtracting, so a time before 1970 comes out negative. Ticks of
    // 116444736010000000 leave 10000000, which times 100 is 1000000000 ns, one second into 1970.
    info.modified_ns = (static_cast<int64_t>(ticks) - k1601_to_1970) * 100;
  } else {
    info.kind = type == FILE_TYPE_PIPE ? FileKind::fifo : FileKind::device;
  }
  CloseHandle(file);
  return info;
}

std::FILE* open_file(const std::string& path) {
  return _wfopen(runtime_path(path).c_str(), L"rb");
}

struct InterruptsBlocked::Mask {};
InterruptsBlocked::InterruptsBlocked() = default;
InterruptsBlocked::~InterruptsBlocked() = default;

#else

long long process_id() { return static_cast<long long>(getpid()); }

// prepare runs in the parent before the fork, then parent and child each on their own side.
// Handlers cannot be taken back, and each call adds another set.
void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  pthread_atfork(prepare, parent, child);
}

void set_environment(const char* name, const char* value) {
  setenv(name, value, 1);
}

std::basic_string<ORTCHAR_T> runtime_path(const std::string& path) {
  return path;
}

FileInfo file_info(const std::string& path) {
  FileInfo info;
  struct stat s;
  // stat follows links, so a link is described by its target. Failures other than ELOOP leave the
  // kind at its default.
  if (stat(path.c_str(), &s) != 0) {
    if (errno == ELOOP) info.kind = FileKind::loop;
    return info;
  }
  info.kind = S_ISREG(s.st_mode)    ? FileKind::regular
              : S_ISDIR(s.st_mode)  ? FileKind::directory
              : S_ISFIFO(s.st_mode) ? FileKind::fifo
              : S_ISSOCK(s.st_mode) ? FileKind::socket
                                    : FileKind::device;
  info.device = static_cast<uint64_t>(s.st_dev);
  info.inode = static_cast<uint64_t>(s.st_ino);
  info.size = static_cast<uint64_t>(s.st_size);
#if defined(__APPLE__)
  info.modified_ns = static_cast<int64_t>(s.st_mtimespec.tv_sec) * 1000000000 +
                     s.st_mtimespec.tv_nsec;
#else
  // Widened before multiplying, so that a 32-bit time_t would not overflow: 2 s and 5 ns give
  // 2000000005.
  info.modified_ns =
      static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
#endif
  return info;
}

std::FILE* open_file(const std::string& path) {
  return std::fopen(path.c_str(), "rb");
}

struct InterruptsBlocked::Mask {
  sigset_t mask;
};

// Blocks SIGINT for the calling thread alone, but threads it starts meanwhile inherit the mask.
// The signal is then left to threads that do not block it.
InterruptsBlocked::InterruptsBlocked() : previous_(std::make_unique<Mask>()) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &previous_->mask);
}

// Puts the saved mask back rather than unblocking SIGINT, so nested uses keep it blocked until the
// outermost ends. Must run on the thread that constructed the object, as the mask is per thread.
InterruptsBlocked::~InterruptsBlocked() {
  pthread_sigmask(SIG_SETMASK, &previous_->mask, nullptr);
}

#endif

}  // namespace platform
}  // namespace tessaly
