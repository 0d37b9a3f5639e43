// The texts every operation of the runtime-absent back-end refuses with.
#ifndef TESSALY_ABSENT_MESSAGES_H
#define TESSALY_ABSENT_MESSAGES_H

#define TESSALY_NOT_INSTALLED \
  "ORT not installed. Run ort_install() then reinstall tessaly."

#define TESSALY_VERSION_UNAVAILABLE                 \
  "ONNX Runtime not installed.\nRun ort_install() " \
  "then re-install tessaly to enable inference"

#endif
