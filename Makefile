R ?= R

.PHONY: demo test check clean fuzz stress gctorture valgrind sanitize bench \
	format document

# Installs what tessaly needs, ONNX Runtime (in the ort_install() folder)
# and tessaly for the user running it, then runs the bundled model. It says
# how long each step takes before starting it, and compiles with one job a
# core unless MAKEFLAGS gives a count (make -jN demo gives one).
demo:
	$(R) --vanilla -s -f dev/demo.R

# vignettes/tessaly.Rmd is knitted from vignettes/tessaly.Rmd.orig with
# ONNX Runtime, results inlined, so that the vignette shows real output
# wherever it is built; run after changing either, with tessaly installed
# in its ONNX Runtime configuration (make demo).
vignette:
	cd vignettes && $(R) --vanilla -s -e 'knitr::knit("tessaly.Rmd.orig", "tessaly.Rmd", quiet = TRUE)'

test:
	sh dev/run-tests.sh

# Lays out the C++ (src/, tools/, bench/, the tests' and dev/cross/'s) as
# .clang-format says, with clang-format 14; dev/check-format.sh, a step of
# make test, checks it.
format:
	sh dev/check-format.sh --fix

# Writes man/ and NAMESPACE from R/'s roxygen comments with the roxygen2
# DESCRIPTION records (dev/install-deps.R --args test installs it), the R
# code sourced, nothing compiled; dev/check-document.sh, a step of make
# test, checks them.
document:
	$(R) --vanilla -s -f dev/document.R

# R CMD check --as-cran of one tarball, in each configuration, each
# installed library's calls into R checked against R's non-API list
# (dev/check-nonapi.sh), then the
# Windows cross-build (dev/cross-windows.sh; skipped where its tools cannot
# be installed). checkbashisms
# (Debian's devscripts), pandoc and qpdf (the vignette's PDF size check)
# complete the check; as root, apt-get
# installs them when missing. The installed library is stripped of the debug
# information R's -g puts in (7 MB of it against ONNX Runtime's headers), and
# of that only: the symbol table stays for the compiled-code check.
CHECK = .cache/check
check:
	$(R) --vanilla -s -f dev/install-deps.R --args test
	@if ! command -v checkbashisms > /dev/null || ! command -v pandoc > /dev/null || \
	    ! command -v qpdf > /dev/null; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get > /dev/null; then \
	    echo "Installing devscripts (checkbashisms), pandoc and qpdf with apt-get"; \
	    mkdir -p .cache; \
	    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install \
	        -y -qq -o DPkg::Lock::Timeout=600 devscripts pandoc qpdf; } \
	      > .cache/apt-check.log 2>&1 || { cat .cache/apt-check.log; exit 1; }; \
	  else \
	    echo "Without checkbashisms (devscripts), pandoc and qpdf, R CMD check leaves out what needs them."; \
	  fi; \
	fi
	rm -rf $(CHECK)
	mkdir -p $(CHECK)/absent $(CHECK)/ort $(CHECK)/tree
	@# R CMD build copies the whole folder before it leaves anything out:
	@# it gets the tree without .cache (libraries, runtimes) and .git.
	tar -cf - --exclude=./.cache --exclude=./.git . | tar -xf - -C $(CHECK)/tree
	cd $(CHECK) && $(R) CMD build tree
	@home=$$(sh dev/fetch-ort.sh) || exit 1; status=0; \
	for config in absent ort; do \
	  case $$config in \
	    absent) what="the runtime-absent configuration" ;; \
	    ort) what="the ONNX Runtime configuration, against $$home" ;; \
	  esac; \
	  echo; \
	  echo "== R CMD check --as-cran: $$what (TESSALY_BACKEND=$$config)"; \
	  TESSALY_BACKEND=$$config ONNXRUNTIME_HOME="$$home" \
	    _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug" \
	    $(R) CMD check --as-cran --no-manual -o $(CHECK)/$$config \
	    $(CHECK)/tessaly_*.tar.gz || status=1; \
	  grep '^tessaly:' $(CHECK)/$$config/tessaly.Rcheck/00install.out || true; \
	  sh dev/check-nonapi.sh \
	    $(CHECK)/$$config/tessaly.Rcheck/tessaly/libs/tessaly.so || status=1; \
	done; \
	echo; \
	echo "== Windows x64: both configurations cross-compiled and linked, a smoke test under wine (dev/cross-windows.sh)"; \
	sh dev/cross-windows.sh; cross=$$?; \
	[ $$cross = 0 ] || [ $$cross = 77 ] || status=1; \
	exit $$status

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
