// Reading a model file and the external data files it names (see
// model_file.h).
#include "model_file.h"

#include "errors.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tessaly {

void FileBytes::Free::operator()(char* p) const { std::free(p); }

// malloc rather than a vector: a model of hundreds of MB is not first
// filled with zeros only to be overwritten.
FileBytes::FileBytes(size_t size)
    : data_(static_cast<char*>(std::malloc(size > 0 ? size : 1))), size_(size) {
  if (!data_) throw std::bad_alloc();
}

namespace {

// ---- A reader of protobuf's wire format, enough to walk ONNX's messages.

struct Field {
  uint64_t number = 0;
  int wire = 0;
  uint64_t value = 0;           // varint fields
  const unsigned char* data = nullptr;  // length-delimited fields
  size_t size = 0;
};

class Wire {
 public:
  Wire(const unsigned char* data, size_t size) : p_(data), end_(data + size) {}

  // The next field, or false at the end or at anything malformed.
  bool next(Field& f) {
    uint64_t key;
    if (p_ == end_ || !varint(key)) return false;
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
        if (!varint(n) || n > static_cast<uint64_t>(end_ - p_)) return false;
        f.data = p_;
        f.size = static_cast<size_t>(n);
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
    for (int shift = 0; shift < 64 && p_ != end_; shift += 7) {
      const unsigned char byte = *p_++;
      out |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return true;
    }
    return false;
  }
  bool skip(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }
  const unsigned char* p_;
  const unsigned char* end_;
};

// Where ONNX keeps tensors, and so external data: a graph's initializers
// and sparse initializers, and its nodes' attributes, whose subgraphs (If,
// Loop, Scan) hold more; and the model's functions.
class Scanner {
 public:
  explicit Scanner(ModelFacts& facts) : facts_(facts) {}

  void model(const unsigned char* data, size_t size) {
    Wire wire(data, size);
    Field f;
    while (wire.next(f)) {
      if (f.wire != 2) continue;
      if (f.number == 3) {
        facts_.producer_version.assign(reinterpret_cast<const char*>(f.data),
                                       f.size);
        // R's strings hold no NUL: such a text is none.
        if (facts_.producer_version.find('\0') != std::string::npos) {
          facts_.producer_version.clear();
        }
      } else if (f.number == 7) {
        graph(f.data, f.size, 0);
      } else if (f.number == 25) {
        function(f.data, f.size, 0);
      }
    }
  }

 private:
  // Deeper than any real model nests its subgraphs; a hostile one would
  // otherwise run the stack out.
  static constexpr int max_depth = 64;

  void graph(const unsigned char* data, size_t size, int depth) {
    if (depth > max_depth) return;
    Wire wire(data, size);
    Field f;
    while (wire.next(f)) {
      if (f.wire != 2) continue;
      if (f.number == 1) node(f.data, f.size, depth);
      if (f.number == 5) tensor(f.data, f.size);
      if (f.number == 15) sparse(f.data, f.size);
    }
  }

  void function(const unsigned char* data, size_t size, int depth) {
    Wire wire(data, size);
    Field f;
    while (wire.next(f)) {
      if (f.wire == 2 && f.number == 7) node(f.data, f.size, depth);
    }
  }

  void node(const unsigned char* data, size_t size, int depth) {
    Wire wire(data, size);
    Field f;
    while (wire.next(f)) {
      if (f.wire == 2 && f.number == 5) attribute(f.data, f.size, depth);
    }
  }

  void attribute(const unsigned char* data, size_t size, int depth) {
    Wire wire(data, size);
    Field f;
    while (wire.next(f)) {
      if (f.wire != 2) continue;
      if (f.number == 5 || f.number == 10) tensor(f.data, f.size);
      if (f.number == 6 || f.number == 11) graph(f.data, f.size, depth + 1);
      if (f.number == 22 || f.number == 23) sparse(f.data, f.size);
    }
  }

  void sparse(const unsigned char* data, size_t size) {
    Wire wire(data, size);
    Field f;
    while (wire.next(f)) {
      if (f.wire == 2 && (f.number == 1 || f.number == 2)) {
        tensor(f.data, f.size);
      }
    }
  }

  // A tensor's data is external when its data_location (14) is EXTERNAL
  // (1); its external_data (13) entries then give the file as "location".
  void tensor(const unsigned char* data, size_t size) {
    Wire wire(data, size);
    Field f;
    bool external = false;
    std::string location;
    while (wire.next(f)) {
      if (f.number == 14 && f.wire == 0) external = f.value == 1;
      if (f.number == 13 && f.wire == 2) {
        Wire entry(f.data, f.size);
        Field e;
        std::string key, value;
        while (entry.next(e)) {
          if (e.wire != 2) continue;
          std::string text(reinterpret_cast<const char*>(e.data), e.size);
          if (e.number == 1) key = std::move(text);
          if (e.number == 2) value = std::move(text);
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

uint64_t xxhash64(const unsigned char* p, size_t size) {
  const unsigned char* end = p + size;
  uint64_t h;
  if (size >= 32) {
    uint64_t v1 = P1 + P2, v2 = P2, v3 = 0, v4 = 0 - P1;
    const unsigned char* limit = end - 32;
    do {
      v1 = round64(v1, load64(p));
      v2 = round64(v2, load64(p + 8));
      v3 = round64(v3, load64(p + 16));
      v4 = round64(v4, load64(p + 24));
      p += 32;
    } while (p <= limit);
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = merge64(h, v1);
    h = merge64(h, v2);
    h = merge64(h, v3);
    h = merge64(h, v4);
  } else {
    h = P5;
  }
  h += static_cast<uint64_t>(size);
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
  Scanner(facts).model(reinterpret_cast<const unsigned char*>(data), size);
  return facts;
}

std::string xxhash64_hex(const char* data, size_t size) {
  const uint64_t h =
      xxhash64(reinterpret_cast<const unsigned char*>(data), size);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(h));
  return text;
}

ModelFiles read_model_files(const std::string& path) {
  ModelFiles files;
  files.model.path = path;
  files.model.bytes = read_whole(path, "the model");
  files.model.hash =
      xxhash64_hex(files.model.bytes->data(), files.model.bytes->size());
  ModelFacts facts =
      scan_model(files.model.bytes->data(), files.model.bytes->size());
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
