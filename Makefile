# make setup: install what is missing (Debian packages, the .venv); safe to re-run.
# make build: build the C++ core and the extension modules in place, and compile the
#             package's bytecode, as an installed package has it (Python recompiles
#             a file that changed since; ovm-convert starts sooner).
# make test:  setup, build, then the C++ units and the Python tests.
# make test-cpp, make test-python: setup, build, then the one of them.
# make run:   setup, build, convert the bundled example model.
# make check-readme: follow the README's Use section in a fresh clone and venv (a few
#             minutes; not part of make test).
# make test-asan: the C++ units and the fuzz test on a build with AddressSanitizer and
#             UndefinedBehaviorSanitizer (in build-asan/; reports in build-asan/sanitizer-logs/,
#             where the NNEF parser's own expected crashes leave theirs too).

PY      := python3
VENV    := .venv
VPY     := $(VENV)/bin/python
BUILD   := build
# WERROR=ON makes compiler warnings errors (the CI build sets it).
WERROR  ?= OFF
APT_PKGS := cmake ninja-build g++ ccache libflatbuffers-dev flatbuffers-compiler libonnx-dev \
            libprotobuf-dev protobuf-compiler libarchive-dev googletest libgtest-dev

.PHONY: setup build test test-cpp test-python test-asan run clean check-readme

setup: $(VENV)/.setup-done

$(VENV)/.setup-done: requirements-dev.txt Makefile
	@missing=""; for p in $(APT_PKGS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
	test -x $(VPY) || $(PY) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	echo "$(CURDIR)/python" > "$$($(VPY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/orvane_ovm_dev.pth"
	printf '#!%s\nimport sys\nfrom orvane_ovm.cli import main\nsys.exit(main())\n' "$(CURDIR)/$(VPY)" > $(VENV)/bin/ovm-convert
	chmod +x $(VENV)/bin/ovm-convert
	touch $@

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(CURDIR)/$(VPY) -DCMAKE_BUILD_TYPE=Release \
	  -DOVM_WARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	cmake --build $(BUILD)
	cmake --install $(BUILD) --prefix $(BUILD)/stage >/dev/null
	@if [ "$(BUILD)" = build ]; then \
	  cp -f $(BUILD)/stage/orvane_ovm/*.so python/orvane_ovm/; \
	  if [ -d $(BUILD)/stage/orvane/ovmx ]; then rm -rf python/orvane/ovmx && cp -r $(BUILD)/stage/orvane/ovmx python/orvane/ovmx; fi; \
	  $(VPY) -m compileall -q python >/dev/null; \
	else \
	  echo "modules of this build: ORVANE_OVM_EXT_DIR=$(CURDIR)/$(BUILD)/stage/orvane_ovm"; \
	fi

# The C++ units first, then the Python tests, as one run (never side by side under -j).
test: test-cpp test-python
.NOTPARALLEL: test

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j2

test-python: build
	$(VPY) -m pytest -q tests/python

ASAN_BUILD := build-asan
SAN_FLAGS  := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
# Python is not instrumented: the runtimes are preloaded. The fuzz children run without
# an address-space limit (the sanitizer reserves terabytes of shadow) and get a
# sanitizer allocation limit instead.
SAN_ENV    = ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:soft_rss_limit_mb=6144:log_path=$(CURDIR)/$(ASAN_BUILD)/sanitizer-logs/asan \
             UBSAN_OPTIONS=print_stacktrace=1:log_path=$(CURDIR)/$(ASAN_BUILD)/sanitizer-logs/ubsan

test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DPython_EXECUTABLE=$(CURDIR)/$(VPY) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$(SAN_FLAGS)" >/dev/null
	cmake --build $(ASAN_BUILD)
	cmake --install $(ASAN_BUILD) --prefix $(ASAN_BUILD)/stage >/dev/null
	rm -rf $(ASAN_BUILD)/sanitizer-logs && mkdir -p $(ASAN_BUILD)/sanitizer-logs
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j2
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" $(SAN_ENV) \
	  ORVANE_OVM_EXT_DIR=$(CURDIR)/$(ASAN_BUILD)/stage/orvane_ovm ORVANE_FUZZ_MEMORY=0 ORVANE_FUZZ_TIMEOUT=300 \
	  $(VPY) -m pytest -q tests/python/test_fuzz.py

run: build
	$(VENV)/bin/ovm-convert examples/example_cnn.tflite -o $(BUILD)/example_cnn.ovm

check-readme:
	$(PY) tests/check_readme_use.py

clean:
	rm -rf $(BUILD) python/orvane_ovm/*.so python/orvane/ovmx
