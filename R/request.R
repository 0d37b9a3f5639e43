# Sends `request`, a named list whose first name says its kind, through the
# run routine's first argument (the kinds and their forms: src/ort/request.h).
# As native() does, it drops the seed the routine's RNG scope makes where R
# had none, without a promise to force: this is on hot paths.
send_request <- function(request) {
  if (is.null(.GlobalEnv$.Random.seed)) on.exit(drop_seed())
  .Call(`_tessaly_ort_run`, request, numeric(), integer(), "", "")
}
