R ?= R

.PHONY: demo test check clean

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
