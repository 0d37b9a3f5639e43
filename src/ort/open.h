// Opening a model: a runtime session from a model's bytes or files, on a
// thread of its own that Ctrl-C can leave behind, and the same session made
// again in a forked child.
#ifndef TESSALY_ORT_OPEN_H
#define TESSALY_ORT_OPEN_H

#include "handles.h"
#include "model_file.h"

#include <Rcpp.h>

#include <string>
#include <vector>

namespace tessaly {

// Options for a session made from bytes: the runtime resolves a model's
// external data files against a folder, by default R's working directory
// when there is no model path. Such a model gets a folder that does not
// exist, so that naming external data fails to load rather than reads
// whatever files sit there.
void refuse_external_data(Ort::SessionOptions& options);

// A runtime session for a model's bytes, `bytes`, a raw vector; or else
// for its file, the external data files it names given from memory as
// `files` holds them.
Ort::Session open_model(const Ort::Env& env, SEXP bytes,
                        const ModelFiles* files,
                        const Ort::SessionOptions& options);

// The same for a model's files, whose hash it takes meanwhile (into
// files.model.hash).
Ort::Session open_files(const Ort::Env& env, ModelFiles& files,
                        const Ort::SessionOptions& options);

// The first of `files` whose content is not what `model_hash` and
// `external` (location and hash) say: its path, or "" when all match. An
// external file `external` does not list is not checked, nor the model's
// when `model_hash` is empty.
std::string changed_file(const ModelFiles& files, const std::string& model_hash,
                         const std::vector<ModelPart>& external);

// In a forked child, makes the runtime session of `s`, a parent's, again:
// from the bytes it keeps, or from its files.
void reopen_after_fork(SessionHandle& s);

}  // namespace tessaly

#endif
