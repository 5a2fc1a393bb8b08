# Drives the CMake presets. `make run` and `make test` install what is missing.
.PHONY: all deps firmware host test run debug clean

all: firmware host

deps:
	@scripts/install-deps

firmware: deps
	@test -f build/firmware/build.ninja || cmake --preset firmware
	@cmake --build --preset firmware -- --quiet

host: deps
	@test -f build/host/build.ninja || cmake --preset host
	@cmake --build --preset host -- --quiet

test: firmware host
	@ctest --preset host

# What the virtual accelerometer answers in `make run`: its three
# identification registers and one X/Y/Z sample. Override on the command line,
# e.g. make run RUN_ARGS="--accel-xyz 0x1234,0xFFF0,0".
RUN_ARGS ?= --accel-reg 0x00=0x4A --accel-reg 0x01=0x53 --accel-reg 0x02=0x31 \
            --accel-xyz 0x0012,0xFFE0,0x0400

run: firmware host
	@build/host/vboard $(RUN_ARGS) build/firmware/firmware.elf

# The board halted at reset, waiting for a debugger on 127.0.0.1; vboard
# prints the gdb-multiarch command that attaches. A debugger that kills the
# run ends it with status 4, which is no failure here.
DEBUG_PORT ?= 3333
DEBUG_IMAGE ?= build/firmware/firmware.elf

debug: firmware host
	@build/host/vboard --gdb $(DEBUG_PORT) $(RUN_ARGS) $(DEBUG_IMAGE) || [ $$? -eq 4 ]

clean:
	rm -rf build
