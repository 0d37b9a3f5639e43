// A Windows smoke test of the back-end's operating-system seam and of the
// runtime as the back-end calls it, without R: dev/cross-windows.sh builds
// it with the MinGW-w64 cross-compiler, links src/ort/platform.cpp into it
// and runs it under wine beside onnxruntime.dll.
//
//   smoke.exe DIR   DIR holds affine.onnx and a copy of it under a name
//                   outside any ANSI code page (see kWideName)
//
// The copy is opened as open_model() opens a model: its UTF-8 path through
// platform::runtime_path() into Ort::Session. Prints one line and exits 0
// when every check holds; otherwise names the first that does not.
#include "platform.h"

#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace platform = tessaly::platform;

namespace {

// "affiné-模型.onnx" in UTF-8: Latin, CJK, no single code page has both.
const char kWideName[] = "affin\xc3\xa9-\xe6\xa8\xa1\xe5\x9e\x8b.onnx";

int failed(const char* what) {
  std::fprintf(stderr, "smoke: FAILED: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return failed("usage: smoke.exe DIR");
  const std::string dir = argv[1];
  const std::string plain = dir + "/affine.onnx";
  const std::string wide = dir + "/" + kWideName;

  if (platform::runtime_path(kWideName) != L"affin\u00e9-\u6a21\u578b.onnx") {
    return failed("runtime_path() converts UTF-8 to UTF-16");
  }
  if (platform::process_id() <= 0) return failed("process_id()");
  platform::at_fork(nullptr, nullptr, nullptr);

  const platform::FileInfo a = platform::file_info(plain);
  const platform::FileInfo b = platform::file_info(wide);
  if (a.kind != platform::FileKind::regular || a.size == 0) {
    return failed("file_info() of a model: a regular file with a size");
  }
  if (b.kind != platform::FileKind::regular || b.size != a.size ||
      b.same_file_as(a) || !b.same_file_as(platform::file_info(wide))) {
    return failed("file_info() through a UTF-8 path tells files apart");
  }
  if (a.modified_ns < 1500000000LL * 1000000000LL) {
    return failed("file_info() times count from 1970");
  }
  if (platform::file_info(dir).kind != platform::FileKind::directory ||
      platform::file_info(dir + "/none.onnx").kind !=
          platform::FileKind::missing) {
    return failed("file_info() of a folder and of nothing");
  }

  // As open_model() does: the path in the runtime's own character type.
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  Ort::Session session(env, platform::runtime_path(wide).c_str(), options);

  // R's matrix(1:6, nrow = 2), row-major: the README's example.
  std::vector<float> x = {1, 3, 5, 2, 4, 6};
  const std::vector<int64_t> shape = {2, 3};
  Ort::MemoryInfo cpu =
      Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value input = Ort::Value::CreateTensor<float>(
      cpu, x.data(), x.size(), shape.data(), shape.size());
  Ort::AllocatorWithDefaultOptions allocator;
  const std::string in = session.GetInputNameAllocated(0, allocator).get();
  const std::string out = session.GetOutputNameAllocated(0, allocator).get();
  const char* in_names[] = {in.c_str()};
  const char* out_names[] = {out.c_str()};
  std::vector<Ort::Value> y =
      session.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
  const float* v = y.at(0).GetTensorData<float>();
  const float want[] = {6.5f, -2.5f, 8.5f, -2.5f};
  for (int i = 0; i < 4; ++i) {
    if (std::fabs(v[i] - want[i]) > 1e-5f) return failed("the model's output");
  }
  std::printf("smoke: ONNX Runtime %s on Windows ran %s: %s = [%g %g; %g %g]\n",
              Ort::GetVersionString().c_str(), kWideName, out.c_str(), v[0],
              v[1], v[2], v[3]);
  return 0;
}
