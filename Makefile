# make setup: install what is missing (Debian packages, the .venv); safe to re-run.
# make build: build the C++ core and the extension modules in place.
# make test:  setup, build, then the C++ units and the Python tests.
# make run:   setup, build, convert the bundled example model.

PY      := python3
VENV    := .venv
VPY     := $(VENV)/bin/python
BUILD   := build
APT_PKGS := cmake ninja-build g++ ccache libflatbuffers-dev flatbuffers-compiler libonnx-dev \
            libprotobuf-dev protobuf-compiler libarchive-dev googletest libgtest-dev

.PHONY: setup build test test-cpp test-python run clean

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
	cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(CURDIR)/$(VPY) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)
	cmake --install $(BUILD) --prefix $(BUILD)/stage >/dev/null
	@if [ "$(BUILD)" = build ]; then \
	  cp -f $(BUILD)/stage/orvane_ovm/*.so python/orvane_ovm/; \
	  if [ -d $(BUILD)/stage/orvane/ovmx ]; then rm -rf python/orvane/ovmx && cp -r $(BUILD)/stage/orvane/ovmx python/orvane/ovmx; fi; \
	else \
	  echo "modules of this build: ORVANE_OVM_EXT_DIR=$(CURDIR)/$(BUILD)/stage/orvane_ovm"; \
	fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j2
	$(VPY) -m pytest -q tests/python

run: build
	$(VENV)/bin/ovm-convert examples/example_cnn.tflite -o $(BUILD)/example_cnn.ovm

clean:
	rm -rf $(BUILD) python/orvane_ovm/*.so python/orvane/ovmx
