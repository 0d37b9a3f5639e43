R ?= R

.PHONY: demo test check clean fuzz stress gctorture valgrind sanitize bench

demo:
	$(R) --vanilla -s -f tools/install-deps.R
	$(R) CMD INSTALL --preclean .
	$(R) --vanilla -s -f tools/demo.R

test:
	sh tools/run-tests.sh

check:
	$(R) CMD build .
	$(R) CMD check --no-manual tessaly_*.tar.gz

clean:
	sh cleanup
	rm -rf .cache tessaly.Rcheck tessaly_*.tar.gz

# The reliability harness (see RELIABILITY.md) and the benchmarks (bench/).
fuzz:
	sh tools/reliability/run.sh fuzz 100000

stress:
	sh tools/reliability/run.sh stress 1

gctorture:
	sh tools/reliability/run.sh gctorture

valgrind:
	sh tools/reliability/run.sh valgrind

sanitize:
	sh tools/reliability/sanitize.sh

bench:
	sh bench/run.sh all
