BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=

.PHONY: run test build bootstrap configure

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DHALVI_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@ninja -C $(BUILD)

run: build
	@if [ -z "$${DISPLAY:-}" ] && [ -z "$${WAYLAND_DISPLAY:-}" ]; then \
	  echo "No display found. Run it under a virtual display: xvfb-run -a make run" >&2; exit 1; fi
	@scripts/run-dev $(BUILD)

test: build
	@scripts/test-all $(BUILD) $(ASAN_BUILD)
