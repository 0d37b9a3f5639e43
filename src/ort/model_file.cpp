// Reading a model file and the external data files it names (see
// model_file.h).
#include "model_file.h"

#include "errors.h"
#include "platform.h"
#include "protobuf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace tessaly {

void FileBytes::Free::operator()(char* p) const { std::free(p); }

// malloc rather than a vector: a model of hundreds of MB is not first
// filled with zeros only to be overwritten.
FileBytes::FileBytes(size_t size)
    : data_(static_cast<char*>(std::malloc(size > 0 ? size : 1))), size_(size) {
  if (!data_) throw std::bad_alloc();
}

namespace {

// ---- Where ONNX keeps tensors, and so external data: a graph's
// initializers and sparse initializers, and its nodes' attributes, whose
// subgraphs (If, Loop, Scan) hold more; and the model's functions. Walked
// with protobuf.h's reader, which steps over the tensors' data.

using protobuf::Field;
using protobuf::read_field;
using protobuf::Source;

class Scanner {
 public:
  Scanner(Source& in, ModelFacts& facts) : in_(in), facts_(facts) {}

  void model() {
    Field f;
    for (uint64_t pos = 0; read_field(in_, pos, in_.size(), f); pos = f.next) {
      if (f.wire != 2) continue;
      if (f.number == 3) {
        // A text R cannot hold (with a NUL in it) is none.
        if (!protobuf::text(in_, f, facts_.producer_version)) {
          facts_.producer_version.clear();
        }
      } else if (f.number == 7) {
        graph(f, 0);
      } else if (f.number == 25) {
        each(f, 7, [&](const Field& n) { node(n, 0); });
      }
    }
  }

 private:
  // Deeper than any real model nests its subgraphs; a hostile one would
  // otherwise run the stack out.
  static constexpr int max_depth = 64;

  // Calls visit() with each length-delimited field `number` of message
  // `in`.
  template <typename Visit>
  void each(const Field& in, uint64_t number, Visit visit) {
    Field f;
    for (uint64_t pos = in.start; read_field(in_, pos, in.next, f);
         pos = f.next) {
      if (f.wire == 2 && f.number == number) visit(f);
    }
  }

  void graph(const Field& in, int depth) {
    if (depth > max_depth) return;
    Field f;
    for (uint64_t pos = in.start; read_field(in_, pos, in.next, f);
         pos = f.next) {
      if (f.wire != 2) continue;
      if (f.number == 1) node(f, depth);
      if (f.number == 5) tensor(f);
      if (f.number == 15) sparse(f);
    }
  }

  void node(const Field& in, int depth) {
    each(in, 5, [&](const Field& a) { attribute(a, depth); });
  }

  void attribute(const Field& in, int depth) {
    Field f;
    for (uint64_t pos = in.start; read_field(in_, pos, in.next, f);
         pos = f.next) {
      if (f.wire != 2) continue;
      if (f.number == 5 || f.number == 10) tensor(f);
      if (f.number == 6 || f.number == 11) graph(f, depth + 1);
      if (f.number == 22 || f.number == 23) sparse(f);
    }
  }

  void sparse(const Field& in) {
    Field f;
    for (uint64_t pos = in.start; read_field(in_, pos, in.next, f);
         pos = f.next) {
      if (f.wire == 2 && (f.number == 1 || f.number == 2)) tensor(f);
    }
  }

  // A tensor's data is external when its data_location (14) is EXTERNAL
  // (1); its external_data (13) entries then give the file as "location".
  void tensor(const Field& in) {
    Field f;
    bool external = false;
    std::string location;
    for (uint64_t pos = in.start; read_field(in_, pos, in.next, f);
         pos = f.next) {
      if (f.number == 14 && f.wire == 0) external = f.value == 1;
      if (f.number != 13 || f.wire != 2) continue;
      std::string key, value;
      Field e;
      for (uint64_t at = f.start; read_field(in_, at, f.next, e); at = e.next) {
        // Keys and values are short; anything long is neither.
        if (e.wire != 2 || e.length > 4096) continue;
        if (e.number == 1) protobuf::text(in_, e, key);
        if (e.number == 2) protobuf::text(in_, e, value);
      }
      if (key == "location") location = std::move(value);
    }
    if (!external || location.empty()) return;
    for (const std::string& known : facts_.locations) {
      if (known == location) return;
    }
    facts_.locations.push_back(std::move(location));
  }

  Source& in_;
  ModelFacts& facts_;
};

// ---- XXH64 (Yann Collet's xxHash, 64-bit form, seed 0).

constexpr uint64_t P1 = 11400714785074694791ULL;
constexpr uint64_t P2 = 14029467366897019727ULL;
constexpr uint64_t P3 = 1609587929392839161ULL;
constexpr uint64_t P4 = 9650029242287828579ULL;
constexpr uint64_t P5 = 2870177450012600261ULL;

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Little-endian loads, whatever the host's order.
inline uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t load32(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline uint64_t round64(uint64_t acc, uint64_t input) {
  acc += input * P2;
  acc = rotl(acc, 31);
  return acc * P1;
}

inline uint64_t merge64(uint64_t acc, uint64_t value) {
  acc ^= round64(0, value);
  return acc * P1 + P4;
}

// Fed in pieces of any size; digest() once all are in.
class Xxh64 {
 public:
  void update(const unsigned char* p, size_t n) {
    total_ += n;
    if (held_ + n < 32) {
      std::memcpy(held_bytes_ + held_, p, n);
      held_ += n;
      return;
    }
    if (held_ > 0) {
      const size_t fill = 32 - held_;
      std::memcpy(held_bytes_ + held_, p, fill);
      stripe(held_bytes_);
      p += fill;
      n -= fill;
      held_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32) stripe(p);
    std::memcpy(held_bytes_, p, n);
    held_ = n;
  }

  uint64_t digest() const {
    uint64_t h;
    if (total_ >= 32) {
      h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
      for (uint64_t v : v_) h = merge64(h, v);
    } else {
      h = P5;
    }
    h += total_;
    const unsigned char* p = held_bytes_;
    const unsigned char* end = held_bytes_ + held_;
    for (; p + 8 <= end; p += 8) {
      h ^= round64(0, load64(p));
      h = rotl(h, 27) * P1 + P4;
    }
    if (p + 4 <= end) {
      h ^= load32(p) * P1;
      h = rotl(h, 23) * P2 + P3;
      p += 4;
    }
    for (; p < end; ++p) {
      h ^= *p * P5;
      h = rotl(h, 11) * P1;
    }
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
  }

 private:
  void stripe(const unsigned char* p) {
    for (int i = 0; i < 4; ++i) v_[i] = round64(v_[i], load64(p + 8 * i));
  }
  uint64_t v_[4] = {P1 + P2, P2, 0, 0 - P1};
  uint64_t total_ = 0;
  unsigned char held_bytes_[32];
  size_t held_ = 0;
};

std::string hex64(uint64_t h) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(h));
  return text;
}

// ---- Files.

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole of the regular file at `path`, or a model error naming it as
// `what` ("the model", "the external data file").
Bytes read_whole(const std::string& path, const char* what) {
  const platform::FileInfo info = platform::file_info(path);
  if (info.kind != platform::FileKind::regular) {
    fail(Failure::model, "Cannot load %s '%s': %s.", what, path,
         info.kind == platform::FileKind::missing ? "no such file"
                                                  : "it is not a regular file");
  }
  std::unique_ptr<std::FILE, CloseFile> file(platform::open_file(path));
  if (!file) {
    fail(Failure::model,
         "Cannot load %s '%s': it cannot be opened for reading.", what, path);
  }
  auto bytes = std::make_shared<FileBytes>(static_cast<size_t>(info.size));
  size_t got = 0;
  while (got < bytes->size()) {
    const size_t n =
        std::fread(bytes->data() + got, 1, bytes->size() - got, file.get());
    if (n == 0) break;
    got += n;
  }
  if (got != bytes->size() || std::fgetc(file.get()) != EOF) {
    fail(Failure::model,
         "Cannot load %s '%s': it changed size while it was read.", what, path);
  }
  return bytes;
}

// Whether a location stays in the model's folder: relative, and never
// through "..".
bool stays_inside(const std::string& location) {
  if (location.empty() || location[0] == '/' || location[0] == '\\') {
    return false;
  }
  if (location.size() > 1 && location[1] == ':') return false;
  size_t start = 0;
  while (start <= location.size()) {
    size_t stop = location.find_first_of("/\\", start);
    if (stop == std::string::npos) stop = location.size();
    if (location.compare(start, stop - start, "..") == 0 && stop - start == 2) {
      return false;
    }
    start = stop + 1;
  }
  return true;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

ModelFacts scan_model(const char* data, size_t size) {
  ModelFacts facts;
  Source in(reinterpret_cast<const unsigned char*>(data), size);
  Scanner(in, facts).model();
  return facts;
}

std::string xxhash64_hex(const char* data, size_t size) {
  Xxh64 h;
  h.update(reinterpret_cast<const unsigned char*>(data), size);
  return hex64(h.digest());
}

std::string hash_file(const std::string& path) {
  std::unique_ptr<std::FILE, CloseFile> file(platform::open_file(path));
  if (!file) {
    fail(Failure::model,
         "Cannot load the model '%s': it cannot be opened for reading.", path);
  }
  // A buffer used again and again, so that reading costs no page faults.
  std::vector<unsigned char> buffer(1 << 20);
  Xxh64 h;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    h.update(buffer.data(), n);
  }
  if (std::ferror(file.get())) {
    fail(Failure::model, "Cannot load the model '%s': it could not be read.",
         path);
  }
  return hex64(h.digest());
}

ModelFiles read_model_files(const std::string& path) {
  ModelFiles files;
  files.model.path = path;
  // Only a regular file is opened: opening a FIFO would wait for a writer.
  const platform::FileInfo info = platform::file_info(path);
  if (info.kind != platform::FileKind::regular) {
    fail(Failure::model, "Cannot load the model '%s': %s.", path,
         info.kind == platform::FileKind::missing ? "no such file"
                                                  : "it is not a regular file");
  }
  Source in(path);
  if (in.size() != info.size) {
    fail(Failure::model,
         "Cannot load the model '%s': it cannot be opened for reading.", path);
  }
  ModelFacts facts;
  Scanner(in, facts).model();
  files.producer_version = std::move(facts.producer_version);
  const std::string folder = folder_of(path);
  for (std::string& location : facts.locations) {
    if (!stays_inside(location)) continue;
    ModelPart part;
    part.path = folder + "/" + location;
    part.bytes = read_whole(part.path, "the external data file");
    part.hash = xxhash64_hex(part.bytes->data(), part.bytes->size());
    part.location = std::move(location);
    files.external.push_back(std::move(part));
  }
  return files;
}

}  // namespace tessaly
