// Reading a model file and the external data files it names (see
// model_file.h).
#include "model_file.h"

#include "errors.h"
#include "platform.h"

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

// ---- A reader of protobuf's wire format, enough to walk ONNX's messages,
// over a model in memory or in a file. A file is read through a small
// window, and what the walk does not look into (tensors' data, which is
// most of a model) is skipped by seeking, never read.

class Bytes_in_memory {
 public:
  Bytes_in_memory(const unsigned char* data, size_t size)
      : data_(data), size_(size) {}
  uint64_t size() const { return size_; }
  bool byte(uint64_t at, unsigned char& out) {
    if (at >= size_) return false;
    out = data_[at];
    return true;
  }
  std::string text(uint64_t at, uint64_t n) {
    return std::string(reinterpret_cast<const char*>(data_ + at),
                       static_cast<size_t>(n));
  }

 private:
  const unsigned char* data_;
  uint64_t size_;
};

class Bytes_in_file {
 public:
  Bytes_in_file(std::FILE* file, uint64_t size) : file_(file), size_(size) {}
  uint64_t size() const { return size_; }
  bool byte(uint64_t at, unsigned char& out) {
    if (at < start_ || at >= start_ + held_) {
      if (at >= size_) return false;
      held_ = platform::read_at(file_, at, window_, sizeof window_);
      start_ = at;
      if (held_ == 0) return false;
    }
    out = window_[at - start_];
    return true;
  }
  std::string text(uint64_t at, uint64_t n) {
    std::string out;
    unsigned char c;
    for (uint64_t i = 0; i < n && byte(at + i, c); ++i) {
      out.push_back(static_cast<char>(c));
    }
    return out;
  }

 private:
  std::FILE* file_;
  uint64_t size_;
  unsigned char window_[1 << 16];
  uint64_t start_ = 0;
  size_t held_ = 0;
};

struct Field {
  uint64_t number = 0;
  int wire = 0;
  uint64_t value = 0;  // varint fields
  uint64_t at = 0;     // length-delimited fields: where, and how long
  uint64_t size = 0;
};

template <typename In>
class Wire {
 public:
  Wire(In& in, uint64_t from, uint64_t to) : in_(in), p_(from), end_(to) {}

  // The next field, or false at the end or at anything malformed.
  bool next(Field& f) {
    uint64_t key;
    if (p_ >= end_ || !varint(key)) return false;
    f.number = key >> 3;
    f.wire = static_cast<int>(key & 7);
    switch (f.wire) {
      case 0:
        return varint(f.value);
      case 1:
        return skip(8);
      case 5:
        return skip(4);
      case 2: {
        uint64_t n;
        if (!varint(n) || n > end_ - p_) return false;
        f.at = p_;
        f.size = n;
        p_ += n;
        return true;
      }
      default:  // groups, long deprecated, and anything else
        return false;
    }
  }

 private:
  bool varint(uint64_t& out) {
    out = 0;
    unsigned char byte;
    for (int shift = 0; shift < 64 && p_ < end_; shift += 7) {
      if (!in_.byte(p_++, byte)) return false;
      out |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return true;
    }
    return false;
  }
  bool skip(uint64_t n) {
    if (n > end_ - p_) return false;
    p_ += n;
    return true;
  }
  In& in_;
  uint64_t p_;
  uint64_t end_;
};

// Where ONNX keeps tensors, and so external data: a graph's initializers
// and sparse initializers, and its nodes' attributes, whose subgraphs (If,
// Loop, Scan) hold more; and the model's functions.
template <typename In>
class Scanner {
 public:
  Scanner(In& in, ModelFacts& facts) : in_(in), facts_(facts) {}

  void model() {
    Wire<In> wire(in_, 0, in_.size());
    Field f;
    while (wire.next(f)) {
      if (f.wire != 2) continue;
      if (f.number == 3) {
        facts_.producer_version = in_.text(f.at, f.size);
        // R's strings hold no NUL: such a text is none.
        if (facts_.producer_version.find('\0') != std::string::npos) {
          facts_.producer_version.clear();
        }
      } else if (f.number == 7) {
        graph(f, 0);
      } else if (f.number == 25) {
        function(f, 0);
      }
    }
  }

 private:
  // Deeper than any real model nests its subgraphs; a hostile one would
  // otherwise run the stack out.
  static constexpr int max_depth = 64;

  void graph(const Field& in, int depth) {
    if (depth > max_depth) return;
    Wire<In> wire(in_, in.at, in.at + in.size);
    Field f;
    while (wire.next(f)) {
      if (f.wire != 2) continue;
      if (f.number == 1) node(f, depth);
      if (f.number == 5) tensor(f);
      if (f.number == 15) sparse(f);
    }
  }

  void function(const Field& in, int depth) {
    Wire<In> wire(in_, in.at, in.at + in.size);
    Field f;
    while (wire.next(f)) {
      if (f.wire == 2 && f.number == 7) node(f, depth);
    }
  }

  void node(const Field& in, int depth) {
    Wire<In> wire(in_, in.at, in.at + in.size);
    Field f;
    while (wire.next(f)) {
      if (f.wire == 2 && f.number == 5) attribute(f, depth);
    }
  }

  void attribute(const Field& in, int depth) {
    Wire<In> wire(in_, in.at, in.at + in.size);
    Field f;
    while (wire.next(f)) {
      if (f.wire != 2) continue;
      if (f.number == 5 || f.number == 10) tensor(f);
      if (f.number == 6 || f.number == 11) graph(f, depth + 1);
      if (f.number == 22 || f.number == 23) sparse(f);
    }
  }

  void sparse(const Field& in) {
    Wire<In> wire(in_, in.at, in.at + in.size);
    Field f;
    while (wire.next(f)) {
      if (f.wire == 2 && (f.number == 1 || f.number == 2)) tensor(f);
    }
  }

  // A tensor's data is external when its data_location (14) is EXTERNAL
  // (1); its external_data (13) entries then give the file as "location".
  void tensor(const Field& in) {
    Wire<In> wire(in_, in.at, in.at + in.size);
    Field f;
    bool external = false;
    std::string location;
    while (wire.next(f)) {
      if (f.number == 14 && f.wire == 0) external = f.value == 1;
      if (f.number == 13 && f.wire == 2) {
        Wire<In> entry(in_, f.at, f.at + f.size);
        Field e;
        std::string key, value;
        while (entry.next(e)) {
          // Keys and values are short; anything long is neither.
          if (e.wire != 2 || e.size > 4096) continue;
          if (e.number == 1) key = in_.text(e.at, e.size);
          if (e.number == 2) value = in_.text(e.at, e.size);
        }
        if (key == "location") location = std::move(value);
      }
    }
    if (!external || location.empty()) return;
    for (const std::string& known : facts_.locations) {
      if (known == location) return;
    }
    facts_.locations.push_back(std::move(location));
  }

  In& in_;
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
    fail(Failure::model, "Cannot load %s '%s': it cannot be opened for reading.",
         what, path);
  }
  auto bytes = std::make_shared<FileBytes>(static_cast<size_t>(info.size));
  size_t got = 0;
  while (got < bytes->size()) {
    const size_t n = std::fread(bytes->data() + got, 1, bytes->size() - got,
                                file.get());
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
  Bytes_in_memory in(reinterpret_cast<const unsigned char*>(data), size);
  Scanner<Bytes_in_memory>(in, facts).model();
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
  std::unique_ptr<std::FILE, CloseFile> file(platform::open_file(path));
  if (!file) {
    fail(Failure::model,
         "Cannot load the model '%s': it cannot be opened for reading.", path);
  }
  ModelFacts facts;
  {
    auto in = std::make_unique<Bytes_in_file>(file.get(), info.size);
    Scanner<Bytes_in_file>(*in, facts).model();
  }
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
