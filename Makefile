R ?= R

.PHONY: demo test check clean fuzz stress gctorture valgrind sanitize bench

# Builds against ONNX Runtime when it can have one (ONNXRUNTIME_HOME, or the
# development copy dev/fetch-ort.sh lays out with npm), else without it.
demo:
	$(R) --vanilla -s -f dev/install-deps.R
	home="$${ONNXRUNTIME_HOME:-$$(sh dev/fetch-ort.sh 2>/dev/null || true)}"; \
	  ONNXRUNTIME_HOME="$$home" $(R) CMD INSTALL --preclean .
	$(R) --vanilla -s -f dev/demo.R

test:
	sh dev/run-tests.sh

check:
	$(R) CMD build .
	$(R) CMD check --no-manual tessaly_*.tar.gz

clean:
	sh cleanup
	rm -rf .cache tessaly.Rcheck tessaly_*.tar.gz

# The reliability harness (see RELIABILITY.md) and the benchmarks (bench/).
fuzz:
	sh dev/reliability/run.sh fuzz 100000

stress:
	sh dev/reliability/run.sh stress 1

gctorture:
	sh dev/reliability/run.sh gctorture

valgrind:
	sh dev/reliability/run.sh valgrind

sanitize:
	sh dev/reliability/sanitize.sh

bench:
	sh bench/run.sh all
