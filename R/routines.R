# The native side's constants, written once on the R side for the tests,
# benchmarks and development scripts (as tessaly:::routines and so on);
# the registration and refusal tests hold the two sides to each other.

# The registered .Call routines and their arities, in the order of the
# routine table in src/exports.cpp.
routines <- c(
  "_tessaly_ort_run" = 5L,
  "_tessaly_ort_version" = 0L,
  "_tessaly_ort_create_env" = 0L,
  "_tessaly_ort_create_session" = 6L,
  "_tessaly_ort_session_input_count" = 1L,
  "_tessaly_ort_session_output_count" = 1L,
  "_tessaly_ort_session_input_names" = 1L,
  "_tessaly_ort_session_output_names" = 1L
)

# What the runtime-absent back-end says (src/absent/messages.h): every
# routine but the version query, and the version query.
not_installed <- "ORT not installed. Run ort_install() then reinstall tessaly."
version_unavailable <- paste0(
  "ONNX Runtime not installed.\n",
  "Run ort_install() then re-install tessaly to enable inference"
)
