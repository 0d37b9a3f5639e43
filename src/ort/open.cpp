// Opening a model with the runtime.
#include "open.h"

#include "interrupt.h"

#include <future>

namespace tessaly {

void refuse_external_data(Ort::SessionOptions& options) {
  options.AddConfigEntry(
      "session.model_external_initializers_file_folder_path",
      "/nonexistent/tessaly: a model given as bytes has no external data");
}

Ort::Session open_model(const Ort::Env& env, SEXP bytes,
                        const ModelFiles* files,
                        const Ort::SessionOptions& options) {
  // Loading and optimising a model can take a long time, and the runtime
  // cannot be told to stop, so it happens on a thread of its own while R's
  // thread waits and watches for Ctrl-C. On Ctrl-C the work goes on in the
  // background after this call has returned, so it owns all it uses: a
  // copy of the options, the model's bytes (an R vector kept from the
  // collector until it is done, or the files read, which it shares) and a
  // hold on the environment, lest R free it first (the runtime has one
  // environment per process and counts its holders).
  OrtEnv* environment = env;
  Ort::Env hold(ORT_LOGGING_LEVEL_FATAL, "tessaly");
  Ort::SessionOptions copy = options.Clone();
  std::vector<Bytes> keep;
  const void* data = nullptr;
  size_t size = 0;
  std::basic_string<ORTCHAR_T> model_path;
  if (bytes != R_NilValue) {
    data = RAW_RO(bytes);
    size = static_cast<size_t>(XLENGTH(bytes));
  } else {
    model_path = platform::runtime_path(files->model.path);
    if (!files->external.empty()) {
      std::vector<std::basic_string<ORTCHAR_T>> names;
      std::vector<char*> buffers;
      std::vector<size_t> sizes;
      for (const ModelPart& part : files->external) {
        names.push_back(platform::runtime_path(part.location));
        // The runtime only reads them: it copies each into its own tensors.
        buffers.push_back(const_cast<char*>(part.bytes->data()));
        sizes.push_back(part.bytes->size());
        keep.push_back(part.bytes);
      }
      copy.AddExternalInitializersFromFilesInMemory(names, buffers, sizes);
    }
  }
  return interruptibly(
      [environment, hold = std::move(hold), data, size,
       model_path = std::move(model_path), copy = std::move(copy),
       keep = std::move(keep)]() {
        OrtSession* made = nullptr;
        if (data == nullptr) {
          Ort::ThrowOnError(Ort::GetApi().CreateSession(
              environment, model_path.c_str(), copy, &made));
        } else {
          Ort::ThrowOnError(Ort::GetApi().CreateSessionFromArray(
              environment, data, size, copy, &made));
        }
        return Ort::Session(made);
      },
      bytes);
}

Ort::Session open_files(const Ort::Env& env, ModelFiles& files,
                        const Ort::SessionOptions& options) {
  // The model's hash is taken on a thread of its own while the runtime
  // reads the model on another: opening then takes hardly longer than the
  // runtime alone.
  std::future<std::string> hash = std::async(
      std::launch::async | std::launch::deferred, hash_file, files.model.path);
  Ort::Session session = open_model(env, R_NilValue, &files, options);
  files.model.hash = hash.get();
  return session;
}

std::string changed_file(const ModelFiles& files, const std::string& model_hash,
                         const std::vector<ModelPart>& external) {
  if (!model_hash.empty() && files.model.hash != model_hash) {
    return files.model.path;
  }
  for (const ModelPart& then : external) {
    for (const ModelPart& now : files.external) {
      if (now.location == then.location && now.hash != then.hash) {
        return now.path;
      }
    }
  }
  return std::string();
}

}  // namespace tessaly
