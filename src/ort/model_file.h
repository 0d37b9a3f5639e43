// What a model file holds: its producer_version, the external data files
// its tensors name, each read into memory, and the hash of each file.
//
// The runtime maps external data files into memory when it loads them from
// disk, so a file truncated under a live session would end R with SIGBUS.
// Read here and handed over as in-memory files (the runtime copies them into
// its own tensors), they leave no mapping behind, and what a session runs is
// what was read: a hash of each file is kept, and a forked child or a
// restored session that reads them again checks it against theirs.
#ifndef TESSALY_ORT_MODEL_FILE_H
#define TESSALY_ORT_MODEL_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaly {

// A file's bytes, read whole. Shared, so that a session being made on
// another thread keeps what it reads (see interruptibly()).
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(size_t size);
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> data_;
  size_t size_ = 0;
};

using Bytes = std::shared_ptr<const FileBytes>;

// One file a model reads: the model itself, or an external data file by
// the location its tensors give (relative to the model's folder).
struct ModelPart {
  std::string location;  // "" for the model itself
  std::string path;      // as read, UTF-8
  std::string hash;      // xxhash64 of the content, 16 hex digits
  Bytes bytes;  // external files only; let go of once the session is made
};

struct ModelFiles {
  ModelPart model;
  std::vector<ModelPart> external;
  std::string producer_version;
};

// What the model at `path` says of itself, read without reading its
// tensors' data, and every external data file it names that lies in the
// model's own folder or below it, read whole. Locations that would lead
// elsewhere (absolute, or through "..") are not read: the runtime refuses
// them. A file that cannot be read is a model error naming it. The model
// itself is left for the runtime to read, and its hash (model.hash) for
// hash_file().
ModelFiles read_model_files(const std::string& path);

// The xxhash64 of a file's content, read a piece at a time.
std::string hash_file(const std::string& path);

// What a model in memory says of itself: its producer_version and the
// locations of external data its tensors name, each once, in the order
// met. Stops quietly at anything malformed: the runtime then says what.
struct ModelFacts {
  std::string producer_version;
  std::vector<std::string> locations;
};
ModelFacts scan_model(const char* data, size_t size);

// XXH64 with seed 0, as 16 lower-case hex digits (digest's "xxhash64").
std::string xxhash64_hex(const char* data, size_t size);

}  // namespace tessaly

#endif
