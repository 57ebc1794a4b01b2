# The two commands of the README. Both install what is missing first.
BUILD_DIR ?= build
# The core package again under UndefinedBehaviorSanitizer: the JSON decoders meet untrusted
# numbers, and an out-of-range conversion must fail cleanly, not invoke undefined behaviour
# (GCC leaves float-cast-overflow out of "undefined", so it is named).
UBSAN_DIR ?= build-ubsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The libFuzzer targets (fuzz/) build with clang in a folder of their own; `make fuzz` runs each
# of them, and the black-box fuzzing of the built server, for FUZZ_SECONDS.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: deps configure build program run bench test fuzz clean screenshots

# Every step of `make test` runs through scripts/phase.sh, which times it when .ci/run asks.
PHASE = @bash scripts/phase.sh

deps:
	$(PHASE) "install-deps" bash scripts/install-deps.sh

configure: deps
	$(PHASE) "configure" cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

# Everything the tests need; the benchmarks are left to `make bench`. The program and its
# libraries first, then the tests, so that the two costs are seen apart.
build: configure
	$(PHASE) "build: program and libraries" cmake --build $(BUILD_DIR) -j $(JOBS) --target kelmor_server
	$(PHASE) "build: tests" cmake --build $(BUILD_DIR) -j $(JOBS)

# The program alone (kelmor_server, the app library and their libraries): no test, no benchmark.
program: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kelmor_server

# With no display the window goes to Qt's offscreen platform; the server works the same.
run: program
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY$$QT_QPA_PLATFORM" ]; then export QT_QPA_PLATFORM=offscreen; fi; \
	exec $(BUILD_DIR)/bin/kelmor_server

# Every benchmark of bench/, into $(BUILD_DIR)/bin; run them from there.
bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks

# The tests run with the thread contracts checked (the option stays in the build folder's cache).
test: CMAKE_FLAGS += -DKELMOR_THREAD_CHECKS=ON
test: build
	$(PHASE) "ctest" ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	$(PHASE) "ubsan: configure and build" sh -c 'cmake -S . -B $(UBSAN_DIR) -G Ninja $(CMAKE_FLAGS) \
		-DKELMOR_ONLY_CORE=ON -DKELMOR_SANITIZE=undefined,float-cast-overflow >/dev/null && \
		cmake --build $(UBSAN_DIR) -j $(JOBS)'
	$(PHASE) "ubsan: ctest" env UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(UBSAN_DIR) --output-on-failure -j $(JOBS)
	$(PHASE) "fuzz: build and 10 s runs" env JOBS=$(JOBS) \
		bash scripts/run-fuzz.sh --build-dir $(FUZZ_DIR) --seconds 10 --parallel

fuzz: program
	@JOBS=$(JOBS) bash scripts/run-fuzz.sh --build-dir $(FUZZ_DIR) --seconds $(FUZZ_SECONDS)
	@python3 fuzz/blackbox_fuzz.py --server $(BUILD_DIR)/bin/kelmor_server --seconds $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(UBSAN_DIR) $(FUZZ_DIR)

# The window's views as PNG files for review, in $(BUILD_DIR)/screenshots/: the gallery of the
# kit's views, and what the window tests show (they save their windows when
# KELMOR_SCREENSHOT_DIR is set): every screen at the default size and at the minimum size
# (screen_<size>_*.png), the dialogs, and the fiscal cards. Under a virtual X display, so real
# fonts and rendering are used.
screenshots: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kelmor-window-gallery pkg_ui_kit_tests pkg_server_tests
	@mkdir -p $(BUILD_DIR)/screenshots
	@xvfb-run -a $(BUILD_DIR)/bin/kelmor-window-gallery --screenshot $(BUILD_DIR)/screenshots/gallery.png
	@KELMOR_SCREENSHOT_DIR=$(abspath $(BUILD_DIR))/screenshots QT_QPA_PLATFORM=xcb \
		xvfb-run -a $(BUILD_DIR)/bin/pkg_ui_kit_tests --gtest_brief=1
	@KELMOR_SCREENSHOT_DIR=$(abspath $(BUILD_DIR))/screenshots QT_QPA_PLATFORM=xcb \
		xvfb-run -a $(BUILD_DIR)/bin/pkg_server_tests --gtest_filter='Window*:GuardedWipe*:WatchSectionsWiring.*Fiscal*' --gtest_brief=1
	@ls $(BUILD_DIR)/screenshots/*.png
