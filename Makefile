# Drives the CMake presets. `make run` and `make test` install what is missing.
.PHONY: all deps firmware host test run clean

all: firmware host

deps:
	@scripts/install-deps

firmware: deps
	@test -f build/firmware/build.ninja || cmake --preset firmware
	@cmake --build --preset firmware

host: deps
	@test -f build/host/build.ninja || cmake --preset host
	@cmake --build --preset host

test: firmware host
	@ctest --preset host

run: firmware host
	@echo "The whole firmware image is not built yet: make test runs what there is."

clean:
	rm -rf build
