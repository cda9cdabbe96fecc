# The front door: thin wrappers over the CMake presets.
#   make demo   the library and the command alone, run on the bundled sample photo
#               (needs the compiler, CMake, make, expat and zlib)
#   make test   build everything and pass every test, in the dev and asan builds,
#               then the concurrency tests under tsan and each fuzz target briefly;
#               the presets require every suite, so a missing package is an error
#   make bench  photometa against libexif, exiv2 and a plain copy, as one table
#   make fuzz   every fuzz target for FUZZ_SECONDS each, side by side
JOBS ?= $(shell nproc)
PHOTOMETA = build/demo/tools/photometa

.PHONY: all bootstrap build demo test bench fuzz fuzz-build clean

all: build

bootstrap:
	@scripts/bootstrap test

build: bootstrap
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

demo:
	@scripts/bootstrap demo
	cmake --preset demo >/dev/null
	cmake --build --preset demo -j $(JOBS)
	$(PHOTOMETA) --version
	$(PHOTOMETA) read examples/sample.jpg
	$(PHOTOMETA) gps examples/sample.jpg
	$(PHOTOMETA) strip --force -o build/demo/sample-public.jpg examples/sample.jpg
	$(PHOTOMETA) gps build/demo/sample-public.jpg || [ $$? -eq 1 ]  # 1: no GPS, as grep
	$(PHOTOMETA) read build/demo/sample-public.jpg
	$(PHOTOMETA) audit build/demo/sample-public.jpg
	$(PHOTOMETA) strip --level gps --force -o build/demo/sample-no-gps.jpg examples/sample.jpg
	$(PHOTOMETA) read build/demo/sample-no-gps.jpg

test: bootstrap
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz

# Its own optimised build dir; the inputs are made once and cached.
# BENCH_ARGS passes flags on, e.g. BENCH_ARGS=--benchmark_repetitions=30
bench: bootstrap
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPHOTOMETA_BUILD_BENCH=ON >/dev/null
	cmake --build build/bench --target photometa_bench photometa_hostile photometa_audit_bench -j $(JOBS)
	bench/make-inputs build/bench-inputs
	build/bench/bench/photometa_bench --inputs build/bench-inputs $(BENCH_ARGS)
	@echo; echo "the audit beside reading the head and the whole file"
	build/bench/bench/photometa_audit_bench --inputs build/bench-inputs
	@echo; echo "hostile inputs against their cost bounds"
	build/bench/bench/photometa_hostile build/bench-hostile

# The fuzz build (clang, libFuzzer, ASan + UBSan); its corpus grows in
# build/fuzz/fuzz/corpus across runs, and findings land in build/fuzz/fuzz/artifacts.
FUZZ_SECONDS ?= 180
fuzz-build: bootstrap
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

fuzz: fuzz-build
	fuzz/run.sh build/fuzz/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
