R ?= R

.PHONY: demo test check clean fuzz stress gctorture valgrind sanitize bench

# Installs Rcpp, digest, ONNX Runtime (in the ort_install() folder) and
# tessaly for the user running it, then runs the bundled model.
demo:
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
