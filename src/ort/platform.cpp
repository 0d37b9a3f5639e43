// The operating system's side of the back-end (see platform.h): a POSIX
// form and a Windows form of each call.
#include "platform.h"

#include <cstdlib>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tessaly {
namespace platform {

#ifdef _WIN32

long long process_id() { return static_cast<long long>(GetCurrentProcessId()); }

void at_fork(void (*)(), void (*)(), void (*)()) {}

size_t page_size() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return static_cast<size_t>(info.dwPageSize);
}

size_t block_size(size_t bytes) { return bytes; }

void* map_memory(size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT,
                      PAGE_READWRITE);
}

void unmap_memory(void* block, size_t) { VirtualFree(block, 0, MEM_RELEASE); }

bool stay_loaded(const void* address) {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_PIN,
                            static_cast<LPCWSTR>(address), &module) != 0;
}

void set_environment(const char* name, const char* value) {
  // The C runtime's copy and the process's own, which _putenv_s sets both.
  _putenv_s(name, value);
}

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
  if (attributes == INVALID_FILE_ATTRIBUTES) return info;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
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
    if (GetLastError() == ERROR_CANT_RESOLVE_FILENAME) info.kind = FileKind::loop;
    return info;
  }
  const DWORD type = GetFileType(file);
  BY_HANDLE_FILE_INFORMATION by_handle;
  if (type == FILE_TYPE_DISK && GetFileInformationByHandle(file, &by_handle)) {
    info.kind = FileKind::regular;
    info.device = by_handle.dwVolumeSerialNumber;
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
    info.modified_ns = (static_cast<int64_t>(ticks) - k1601_to_1970) * 100;
  } else {
    info.kind = type == FILE_TYPE_PIPE ? FileKind::fifo : FileKind::device;
  }
  CloseHandle(file);
  return info;
}

struct InterruptsBlocked::Mask {};
InterruptsBlocked::InterruptsBlocked() = default;
InterruptsBlocked::~InterruptsBlocked() = default;

#else

namespace {

constexpr size_t kHuge = size_t{2} << 20;

size_t rounded(size_t bytes, size_t to) { return (bytes + to - 1) / to * to; }

}  // namespace

long long process_id() { return static_cast<long long>(getpid()); }

void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  pthread_atfork(prepare, parent, child);
}

size_t page_size() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

namespace {

// Every page of a block is written as soon as R has it, so its pages are
// made present here, in one pass, rather than faulted in one by one as the
// output is written. MADV_POPULATE_WRITE (Linux 5.14) does that after the
// block has its huge-page advice; an older kernel refuses it, and then the
// block is mapped again in place with MAP_POPULATE, which populates it at
// once (with small pages). Elsewhere pages come as they are first written.
bool populate(void* block, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (madvise(block, bytes, MADV_POPULATE_WRITE) == 0) return true;
  if (errno != EINVAL) return false;  // no memory for it: faults later
#endif
#ifdef MAP_POPULATE
  return mmap(block, bytes, PROT_READ | PROT_WRITE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_POPULATE, -1,
              0) != MAP_FAILED;
#else
  (void)block;
  (void)bytes;
  return false;
#endif
}

}  // namespace

size_t block_size(size_t bytes) {
#ifdef MADV_HUGEPAGE
  const size_t whole = rounded(bytes, kHuge);
  return bytes >= kHuge && whole - bytes <= bytes / 8 ? whole : bytes;
#else
  return bytes;  // no huge pages to fill
#endif
}

void* map_memory(size_t bytes) {
  if (bytes < kHuge) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    populate(p, bytes);
    return p;
  }
  // Mapped with room to spare, then trimmed to a 2 MB boundary, so that the
  // kernel can back the block with huge pages: a first touch then costs a
  // few faults rather than one every 4 kB.
  void* p = mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* start = static_cast<char*>(p);
  char* aligned = reinterpret_cast<char*>(
      rounded(reinterpret_cast<uintptr_t>(start), kHuge));
  char* end = start + bytes + kHuge;
  if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
  if (end > aligned + bytes) {
    munmap(aligned + bytes, static_cast<size_t>(end - (aligned + bytes)));
  }
#ifdef MADV_HUGEPAGE
  madvise(aligned, bytes, MADV_HUGEPAGE);  // advice only: fine if refused
#endif
  populate(aligned, bytes);
  return aligned;
}

void unmap_memory(void* block, size_t bytes) { munmap(block, bytes); }

bool stay_loaded(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) !=
         nullptr;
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
  info.modified_ns =
      static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
#endif
  return info;
}

struct InterruptsBlocked::Mask {
  sigset_t mask;
};

InterruptsBlocked::InterruptsBlocked() : previous_(std::make_unique<Mask>()) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &previous_->mask);
}

InterruptsBlocked::~InterruptsBlocked() {
  pthread_sigmask(SIG_SETMASK, &previous_->mask, nullptr);
}

#endif

}  // namespace platform
}  // namespace tessaly
