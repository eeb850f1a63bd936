#!/usr/bin/env bash
# Builds and runs every test: the suite on a warning-free release build, the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, each fuzzer
# for a bounded time, and the end-to-end suite against the Windows program
# under wine. Parts whose tools are missing are skipped with a note, except
# under CI=true, where every part must run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
ci=${CI:-false}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

section() { printf '\n=== %s ===\n' "$*"; }
missing() {
    if [ "$ci" = true ]; then
        echo "error: $* (required under CI)" >&2
        exit 1
    fi
    echo "skipped: $*"
}

section "release build and tests"
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DQUARNIX_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"
