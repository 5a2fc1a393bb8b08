# Drives the CMake presets. `make run` and `make test` install what is missing.
.PHONY: all deps firmware shipped-image host vboard fuzzers test fuzz run console scenarios coverage coverage-picture web-picture bench waveform registers debug clean

all: firmware host

# What the targets print: by default the report (`make run`), the failures
# and a summary (`make test`), the build's errors, and the shipped image's
# memory use when it is linked. V=1 shows the build's own lines as well:
# CMake's configure output, ninja's line per step, and ctest's for every test.
V ?= 0
ifeq ($(V),1)
CONFIGURE_OUT :=
CONFIGURE_ERR := >&2
BUILD_FLAGS :=
RUN_TESTS := ctest
else
CONFIGURE_OUT := >/dev/null
CONFIGURE_ERR := >/dev/null
BUILD_FLAGS := -- --quiet
RUN_TESTS := scripts/run-tests
endif

deps:
	@scripts/install-deps

firmware: deps
	@test -f build/firmware/build.ninja || cmake --preset firmware $(CONFIGURE_OUT)
	@cmake --build --preset firmware $(BUILD_FLAGS)

# The shipped image alone (firmware.elf, .bin, .hex), for what runs only it.
# Here and in vboard the build's own lines go to standard error, so that
# what `make run` prints on standard output is the terminal's alone; CMake's
# configure lines only with V=1, its errors always.
shipped-image: deps
	@test -f build/firmware/build.ninja || cmake --preset firmware $(CONFIGURE_ERR)
	@cmake --build --preset firmware --target firmware.elf $(BUILD_FLAGS) >&2

host: deps
	@test -f build/host/build.ninja || cmake --preset host $(CONFIGURE_OUT)
	@cmake --build --preset host $(BUILD_FLAGS)

# build/host/vboard alone, the optimised command without sanitizers, for
# what runs only it.
vboard: deps
	@test -f build/host/build.ninja || cmake --preset host $(CONFIGURE_ERR)
	@cmake --build --preset host --target vboard $(BUILD_FLAGS) >&2

# The libFuzzer targets, built with clang apart from the host build.
fuzzers: deps
	@test -f build/fuzz/build.ninja || cmake --preset fuzz $(CONFIGURE_OUT)
	@cmake --build --preset fuzz $(BUILD_FLAGS)

# Without V=1, scripts/run-tests: a passing test prints no line, a failing
# one its output, and each skipped one its reason under the summary.
test: firmware host fuzzers
	@$(RUN_TESTS) --preset host

# Each fuzzer for FUZZ_SECONDS from the seeds in tests/fuzz/corpus; what it
# finds stays under build/fuzz/work (inputs that fail: */artifacts).
FUZZ_SECONDS ?= 60
fuzz: fuzzers
	@tests/fuzz/run.sh build/fuzz/fuzz_elf_loader tests/fuzz/corpus/elf $(FUZZ_SECONDS) build/fuzz/work/elf_loader
	@tests/fuzz/run.sh build/fuzz/fuzz_hex_loader tests/fuzz/corpus/hex $(FUZZ_SECONDS) build/fuzz/work/hex_loader
	@tests/fuzz/run.sh build/fuzz/fuzz_options tests/fuzz/corpus/options $(FUZZ_SECONDS) build/fuzz/work/options

# What the virtual accelerometer answers in `make run`: its three
# identification registers and one X/Y/Z sample. Override on the command line,
# e.g. make run RUN_ARGS="--accel-xyz 0x1234,0xFFF0,0".
RUN_ARGS ?= --accel-reg 0x00=0x4A --accel-reg 0x01=0x53 --accel-reg 0x02=0x31 \
            --accel-xyz 0x0012,0xFFE0,0x0400

run: shipped-image vboard
	@build/host/vboard --uart stdout $(RUN_ARGS) build/firmware/firmware.elf

# The same image with this terminal as the UART's, live: Ctrl-] ends it.
console: shipped-image vboard
	@build/host/vboard --uart stdio $(RUN_ARGS) build/firmware/firmware.elf

# Every scenario in scenarios/ on the shipped image; the first that fails
# stops the target with its one line and status.
scenarios: shipped-image vboard
	@for f in scenarios/*.yaml; do \
	    echo "scenario $$f"; \
	    build/host/vboard --scenario "$$f" build/firmware/firmware.elf >/dev/null || exit $$?; \
	done; echo "scenarios: all passed"

# build/coverage/index.html: the lines, functions and branches that the
# shipped image's run, the scenarios and the test images with debug
# information executed, each run with --coverage, merged (scripts/coverage).
coverage: firmware vboard
	@scripts/coverage build/host/vboard build/firmware build/coverage $(RUN_ARGS)

# Figures, never pass or fail: sizes, stack, virtual-time timings and the
# board's speed on this machine. A step that fails (a build, a figure that
# cannot be measured) ends the target with its status.
bench: firmware
	@scripts/install-deps --bench
	@test -f build/bench/build.ninja || cmake --preset bench >/dev/null
	@cmake --build --preset bench -- --quiet
	@build/bench/firmware-bench build/firmware build/bench/vboard

# docs/waveform.png, the timing diagram in README.md: one accelerometer frame
# and the first report line, drawn from the dump of a `make run`. Only this
# target needs the plotting package, and installs it.
# docs/coverage.png: the top of make coverage's report, as a browser shows it.
coverage-picture: coverage
	@scripts/install-deps --docs
	@chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1100,400 \
	    --screenshot=docs/coverage.png "file://$(CURDIR)/build/coverage/index.html" 2>/dev/null

# docs/web.png, the board's page in README.md: the shipped image's report in
# its terminal, as the browser test saves it in the build tree.
web-picture: firmware host
	@ctest --test-dir build/host -R '^web\.page$$' --output-on-failure >/dev/null
	@cp build/host/web.png docs/web.png

waveform: shipped-image vboard
	@scripts/install-deps --docs
	@build/host/vboard --uart stdout $(RUN_ARGS) --vcd build/waveform.vcd build/firmware/firmware.elf >/dev/null
	@scripts/vcd-to-png build/waveform.vcd docs/waveform.png

# docs/registers.md, the register reference: every register the models
# have, from their own tables, with its reset value read from a fresh board.
# A test fails while the committed file differs from what this writes.
registers: deps
	@test -f build/host/build.ninja || cmake --preset host $(CONFIGURE_OUT)
	@cmake --build --preset host --target vboard-registers $(BUILD_FLAGS)
	@build/host/vboard-registers docs/registers.md

# The board halted at reset, debugger port on 127.0.0.1, and gdb-multiarch
# attached to it, in this terminal (scripts/debug). A debugger that kills the
# run ends it with status 4, which is no failure here.
DEBUG_PORT ?= 3333
DEBUG_IMAGE ?= build/firmware/firmware.elf

debug: firmware vboard
	@scripts/debug build/host/vboard $(DEBUG_PORT) $(DEBUG_IMAGE) $(RUN_ARGS)

clean:
	rm -rf build
