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

.PHONY: deps configure build run test fuzz clean screenshots

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# With no display the window goes to Qt's offscreen platform; the server works the same.
run: build
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY$$QT_QPA_PLATFORM" ]; then export QT_QPA_PLATFORM=offscreen; fi; \
	exec $(BUILD_DIR)/bin/kelmor_server

# The tests run with the thread contracts checked (the option stays in the build folder's cache).
test: CMAKE_FLAGS += -DKELMOR_THREAD_CHECKS=ON
test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@cmake -S . -B $(UBSAN_DIR) -G Ninja $(CMAKE_FLAGS) -DKELMOR_ONLY_CORE=ON \
		-DKELMOR_SANITIZE=undefined,float-cast-overflow >/dev/null
	@cmake --build $(UBSAN_DIR) -j $(JOBS)
	@cd $(UBSAN_DIR) && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
	@JOBS=$(JOBS) bash scripts/run-fuzz.sh --build-dir $(FUZZ_DIR) --seconds 10 --parallel

fuzz: build
	@JOBS=$(JOBS) bash scripts/run-fuzz.sh --build-dir $(FUZZ_DIR) --seconds $(FUZZ_SECONDS)
	@python3 fuzz/blackbox_fuzz.py --server $(BUILD_DIR)/bin/kelmor_server --seconds $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(UBSAN_DIR) $(FUZZ_DIR)

# The window's views as PNG files for review, in $(BUILD_DIR)/screenshots/: the gallery of the
# kit's views, and what the window tests show (they save their windows when
# KELMOR_SCREENSHOT_DIR is set). Under a virtual X display, so real fonts and rendering are used.
screenshots: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kelmor-window-gallery pkg_ui_kit_tests pkg_server_tests
	@mkdir -p $(BUILD_DIR)/screenshots
	@xvfb-run -a $(BUILD_DIR)/bin/kelmor-window-gallery --screenshot $(BUILD_DIR)/screenshots/gallery.png
	@KELMOR_SCREENSHOT_DIR=$(abspath $(BUILD_DIR))/screenshots QT_QPA_PLATFORM=xcb \
		xvfb-run -a $(BUILD_DIR)/bin/pkg_ui_kit_tests --gtest_brief=1
	@KELMOR_SCREENSHOT_DIR=$(abspath $(BUILD_DIR))/screenshots QT_QPA_PLATFORM=xcb \
		xvfb-run -a $(BUILD_DIR)/bin/pkg_server_tests --gtest_filter='Window*:GuardedWipe*' --gtest_brief=1
	@ls $(BUILD_DIR)/screenshots/*.png
