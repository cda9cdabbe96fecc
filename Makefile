# The front door: thin wrappers over the CMake presets.
#   make demo   run the library on the bundled sample photo
#   make test   build everything and pass every test, in the default and asan builds
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build demo test clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

demo: build
	@mkdir -p build/demo
	build/default/tools/photometa --version
	build/default/tools/photometa read examples/sample.jpg
	build/default/tools/photometa gps examples/sample.jpg
	build/default/tools/photometa strip --level gps -o build/demo/sample-no-gps.jpg examples/sample.jpg
	build/default/tools/photometa gps build/demo/sample-no-gps.jpg
	build/default/tools/photometa read build/demo/sample-no-gps.jpg

test: bootstrap
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)
	ctest --preset default
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

clean:
	rm -rf build
