# brol-vurn: the two entry points of the README.
#   make run          installs what is needed, builds the application and runs it
#   make test         installs what is needed, builds with ASan+UBSan and runs every test (the
#                     benchmark programs are built too, so that none stops compiling unseen;
#                     `make bench` runs them)
#   make screenshots  renders docs/screenshots from demo fixtures
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-asan
# `make fuzz`: every fuzz target runs this long, one per core; on fewer than four cores
# half as long. (`make test` replays their seed corpora in the sanitizer build.)
FUZZ_SECONDS ?= $(if $(shell [ $$(nproc) -lt 4 ] && echo few),10,20)
# Sanitizer builds: no optimisation and line tables only (the coroutine-heavy code
# compiles almost twice as fast at -O0 as at -O1, and the suite runs about as fast),
# the files of each library and program compiled together, eight at a time, and the programs linked by lld (about
# a third of the default linker's CPU time) as position-dependent executables: the ~550
# test processes (quick unit-test programs run whole, the others case by case) then start
# without relocating their large images (half the start-up CPU time of each; the
# libraries stay static, as shared ones would be relocated at every start instead). Their
# line tables are stored compressed: a third less disk for the ~80 programs, and the
# sanitizers' stack traces still name file and line.
TEST_FLAGS = -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DBROLVURN_UNITY=ON \
  -DBROLVURN_LINKER=lld -DCMAKE_EXE_LINKER_FLAGS="-no-pie -Wl,--compress-debug-sections=zlib"

.PHONY: deps build run test bench fuzz screenshots clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target brol-vurn-agent
	scripts/run-app $(BUILD)

test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(TEST_FLAGS) -DBROLVURN_SANITIZE=ON -DBROLVURN_BENCH=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	scripts/run-tests $(TEST_BUILD)

bench: build
	scripts/run-benchmarks $(BUILD)

fuzz: deps
	scripts/fuzz-run $(FUZZ_SECONDS)

screenshots: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target brol-vurn-agent brol-vurn-screenshots
	scripts/screenshots $(BUILD) docs/screenshots

clean:
	rm -rf build build-asan build-fuzz
