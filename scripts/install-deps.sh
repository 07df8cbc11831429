#!/usr/bin/env bash
# Installs, from Debian's packages, what one kind of work needs:
#   scripts/install-deps.sh run       building and running the service and the simulator
#   scripts/install-deps.sh test      run + the test suite (make test, make test-tsan)
#   scripts/install-deps.sh bench     run + the benchmarks
#   scripts/install-deps.sh fuzz      run + the libFuzzer targets
#   scripts/install-deps.sh clients   run + the real-client tests (Node.js and npm)
#   scripts/install-deps.sh screens   run + the screens' browser test (Chromium, CJK fonts, npm)
#   scripts/install-deps.sh format    clang-format
# Idempotent: packages already present are left as they are.
set -euo pipefail

run=(
  build-essential g++ cmake ninja-build make pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libcli11-dev prometheus-cpp-dev
)

case "${1:-run}" in
  run) packages=("${run[@]}") ;;
  # fonts-noto-cjk: without a CJK font Chromium draws the landing page's Chinese as empty boxes.
  # iproute2 and nftables: the test of a link that goes silent makes a network namespace of its own.
  test)
    packages=("${run[@]}" libgtest-dev libgmock-dev libyaml-cpp-dev libpng-dev chromium
      fonts-noto-cjk prometheus iproute2 nftables)
    ;;
  bench) packages=("${run[@]}" libbenchmark-dev wrk nginx-light python3 curl) ;;
  fuzz) packages=("${run[@]}" clang-19 libclang-rt-19-dev) ;;
  clients)
    packages=("${run[@]}")
    # Any Node.js with npm will do; Debian's only when there is none.
    command -v npm >/dev/null || packages+=(nodejs npm)
    ;;
  # Playwright drives Debian's Chromium (it downloads no browser of its own); the screens are in
  # Chinese, which Chromium draws as empty boxes without a CJK font.
  screens)
    packages=("${run[@]}" chromium fonts-noto-cjk)
    command -v npm >/dev/null || packages+=(nodejs npm)
    ;;
  format) packages=(clang-format) ;;
  *)
    echo "usage: $0 run|test|bench|fuzz|clients|screens|format" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
