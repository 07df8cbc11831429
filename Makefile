# The two set-up commands: `make run` and `make test`. Both install what they need first.
.PHONY: run test test-tsan test-clients test-screens chaos matrix bench fuzz format clean

JOBS ?= 2
PORT ?= 8080
SIM_PORT ?= 30794
SIM_SPEED ?= 1
FUZZ_SECONDS ?= 60
SEEDS ?= 3
# WERROR=ON makes any compiler warning of the release build an error (CI builds it so).
WERROR ?= OFF
CMAKE_GEN = cmake -G Ninja -S .

deps-%:
	@bash scripts/install-deps.sh $*

build/release/vela38-dsx: deps-run FORCE
	@$(CMAKE_GEN) -B build/release -DCMAKE_BUILD_TYPE=Release -DDSX_TESTS=OFF \
	  -DDSX_WERROR=$(WERROR) >/dev/null
	@ninja -C build/release -j$(JOBS) vela38-dsx hostbridge-sim vela38

# The service against the host-bridge simulator (user "demo"); Ctrl-C stops both.
run: build/release/vela38-dsx
	@bash scripts/run.sh build/release $(PORT) $(SIM_PORT) $(SIM_SPEED)

test: deps-test
	@$(CMAKE_GEN) -B build/asan -DCMAKE_BUILD_TYPE=Debug -DDSX_WERROR=ON \
	  -DDSX_SANITIZE=address,undefined >/dev/null
	@ninja -C build/asan -j$(JOBS)
	@cd build/asan && ctest --output-on-failure -j$(JOBS) -E '^Full/'

# The step matrix (tests/matrix): every start of a pod, operation and interruption at every step
# of the run. The suite runs its slice (Slice/...); this runs every case (Full/...). A case runs
# alone by its name: build/asan/tests/dsx_tests --gtest_filter='Full/StepMatrix.*/<name>'.
matrix: deps-test
	@$(CMAKE_GEN) -B build/asan -DCMAKE_BUILD_TYPE=Debug -DDSX_WERROR=ON \
	  -DDSX_SANITIZE=address,undefined >/dev/null
	@ninja -C build/asan -j$(JOBS)
	@cd build/asan && ctest --output-on-failure -j$(JOBS) -R '^Full/'

# The chaos test (tests/chaos) on SEEDS fresh random seeds, each printed; a failed seed writes
# chaos-<seed>.log here and replays with DSX_CHAOS_SEED=<seed>.
chaos: deps-test
	@$(CMAKE_GEN) -B build/asan -DCMAKE_BUILD_TYPE=Debug -DDSX_WERROR=ON \
	  -DDSX_SANITIZE=address,undefined >/dev/null
	@ninja -C build/asan -j$(JOBS) dsx_tests
	@DSX_CHAOS_SEEDS=$(SEEDS) build/asan/tests/dsx_tests --gtest_filter='Chaos*'

test-tsan: deps-test
	@$(CMAKE_GEN) -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDSX_WERROR=ON \
	  -DDSX_SANITIZE=thread >/dev/null
	@ninja -C build/tsan -j$(JOBS)
	@cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j$(JOBS) -E '^(Full|Slice)/'

# The API's contract and real clients (the pi coding agent, the openai package) against
# deployments on the simulator: docs/openapi.yaml is linted (Redocly's recommended rules), turned
# into client types that tests/clients/contract.ts is compiled against, then checked against the
# service through Prism's validating proxy (tests/clients/run.mjs).
test-clients: deps-clients build/release/vela38-dsx
	@cd tests/clients && npm ci --no-audit --no-fund --loglevel=error
	@cd tests/clients && npm run --silent check
	@node tests/clients/run.mjs build/release

# The model-store screens (sim/screens) in a real browser: Playwright drives Debian's Chromium
# through the whole flow on the simulator (tests/screens/run.mjs); screenshots of every step at
# a desktop's and a phone's width are kept in tests/screens/out/.
test-screens: deps-screens build/release/vela38-dsx
	@cd tests/screens && npm ci --no-audit --no-fund --loglevel=error
	@node tests/screens/run.mjs build/release

bench: deps-bench
	@$(CMAKE_GEN) -B build/bench -DCMAKE_BUILD_TYPE=Release -DDSX_TESTS=OFF -DDSX_BENCH=ON >/dev/null
	@ninja -C build/bench -j$(JOBS)
	@bash bench/run.sh build/bench

# Every decoder of outside input under libFuzzer (clang-19) for FUZZ_SECONDS each; fails on any
# crash, leak or time-out.
fuzz: deps-fuzz
	@$(CMAKE_GEN) -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DDSX_TESTS=OFF -DDSX_FUZZ=ON -DDSX_SANITIZE=address,undefined >/dev/null
	@ninja -C build/fuzz -j$(JOBS) dsx_fuzzers
	@bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

format: deps-format
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build

FORCE:
