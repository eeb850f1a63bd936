#!/usr/bin/env bash
# Builds and runs every test: the suite on a warning-free release build, the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, the suite
# with eight jobs under ThreadSanitizer, each fuzzer
# for a bounded time, the web page in headless chromium, and the end-to-end
# suite against the Windows program under wine. Parts whose tools are missing are skipped with a note, except
# under CI=true, where every part must run.
#
# The release build is the README's first command's: `build`, configured as
# that command configures it, so that an existing one keeps its settings and
# is not rebuilt; a warning that its build shows fails the run.
#
# usage: run_all.sh [--only pages]   (pages: the manual pages and completions
# of an existing build alone)
set -euo pipefail
cd "$(dirname "$0")/.."
case "$*" in
    "" | "--only pages") only=${2:-} ;;
    *)
        echo "usage: run_all.sh [--only pages]" >&2
        exit 2
        ;;
esac

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
ci=${CI:-false}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

passed=0
section() { printf '\n=== %s ===\n' "$*"; }
missing() {
    if [ "$ci" = true ]; then
        echo "error: $* (required under CI)" >&2
        exit 1
    fi
    echo "skipped: $*"
}

# The manual pages as made from man/*.in, with the version filled in, and
# the completions: each part whose tool is missing skipped with its line.
check_pages() {
    if command -v mandoc >/dev/null; then
        mandoc -Tlint -W warning build/man/quarnix.1 build/man/prepack.1 build/man/pre.1
        if grep -l '@[A-Z_]*@' build/man/*.1; then
            echo "error: a manual page kept a placeholder" >&2
            exit 1
        fi
        echo "manual pages: no warnings from mandoc -Tlint"
    else
        missing "mandoc to check the manual pages"
    fi
    for c in completions/pre completions/prepack completions/quarnix; do bash -n "$c"; done
    echo "bash completions: they parse"
    if command -v zsh >/dev/null; then
        zsh -n completions/_pre
        echo "zsh completion: it parses"
    else
        missing "zsh to check the zsh completion (completions/_pre)"
    fi
}

if [ "$only" = pages ]; then
    [ -f build/man/pre.1 ] || { echo "error: no build/man/pre.1: configure build first" >&2; exit 1; }
    section "manual pages and completions"
    check_pages
    exit 0
fi

section "formatting"
if command -v clang-format >/dev/null && git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
    echo "every source file is formatted"
else
    missing "clang-format in a git checkout"
fi

section "release build and tests"
# An existing build keeps its generator and settings (Release unless it was
# given another).
if [ -f build/CMakeCache.txt ]; then
    cmake -S . -B build
elif [ "$ci" = true ]; then
    cmake -S . -B build "${generator[@]}" -DQUARNIX_WERROR=ON
else
    cmake -S . -B build "${generator[@]}"
fi
build_log=$(mktemp)
cmake --build build -j "$jobs" 2>&1 | tee "$build_log"
if grep -q 'warning:' "$build_log"; then
    rm -f "$build_log"
    echo "error: the release build gave warnings" >&2
    exit 1
fi
rm -f "$build_log"
build/pre --help | grep -q '^  mount ' || missing "libfuse3-dev for pre mount"
[ -e /dev/fuse ] || echo "note: no /dev/fuse here: the mount tests skip"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"
# Every level still decodes and the default stays near the exhaustive optimum.
if [ -x build/size_compare ]; then
    build/size_compare 262144
else
    missing "the benchmarks (Google Benchmark, libbenchmark-dev)"
fi
passed=$((passed + 1))

section "the Python package: pytest on build/python"
# Debian's python3, which the module is built for, with its pytest, fsspec
# and pandas.
if [ -f build/python/quarnix/__init__.py ] && /usr/bin/python3 -c 'import pytest, fsspec, pandas' 2>/dev/null; then
    (cd build && PYTHONPATH="$PWD/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
        "$OLDPWD/bindings/python/tests")
    passed=$((passed + 1))
else
    missing "the Python package (pybind11-dev, python3-dev) or python3-pytest, python3-fsspec, python3-pandas"
fi

section "two changes of one archive at once, ${QUARNIX_RACE_RUNS:-100} runs of each pair"
# Each run must give what running the two one after the other gives.
race=$(mktemp -d)
bash bench/edit_race.sh "${QUARNIX_RACE_RUNS:-100}" "$race" || { rm -rf "$race"; exit 1; }
rm -rf "$race"
passed=$((passed + 1))

section "recovery under seeded damage: every untouched entry back, from the file and a pipe"
if command -v python3 >/dev/null; then
    rf=$(mktemp -d)
    JOBS="$jobs" python3 bench/recovery_fuzz.py build "$rf" "${RECOVERY_CASES:-2000}" 40
    rm -rf "$rf"
else
    missing "python3 for bench/recovery_fuzz.py"
fi

section "install, the library's packages, manual pages and the Debian package"
scratch=$(mktemp -d)
repo=$PWD
prefix="$scratch/prefix"
cmake --install build --prefix "$prefix" >/dev/null
for f in bin/quarnix bin/prepack bin/pre share/man/man1/quarnix.1.gz share/man/man1/prepack.1.gz \
    share/man/man1/pre.1.gz share/bash-completion/completions/pre \
    share/bash-completion/completions/prepack share/bash-completion/completions/quarnix \
    share/zsh/vendor-completions/_pre \
    share/doc/quarnix/README.md share/doc/quarnix/LICENSE share/doc/quarnix/CHANGELOG.md \
    share/doc/quarnix/copyright share/doc/quarnix/changelog.gz \
    include/quarnix/quarnix.h include/quarnix/version.h lib/libquarnix.a \
    lib/cmake/Quarnix/QuarnixConfig.cmake lib/cmake/Quarnix/QuarnixConfigVersion.cmake \
    lib/pkgconfig/quarnix.pc; do
    [ -f "$prefix/$f" ] || { echo "error: cmake --install left no $f" >&2; exit 1; }
done
echo "cmake --install: programs, headers, libquarnix.a, the CMake package, quarnix.pc, man1, completions and doc"
if [ -f build/python/quarnix/__init__.py ]; then
    # Where Debian's python3 looks below the prefix; run from elsewhere, so
    # that nothing of the build tree is found.
    (cd "$scratch" && PYTHONPATH="$prefix/lib/python3/dist-packages" /usr/bin/python3 -c '
import importlib.metadata, quarnix, sys
assert quarnix.__file__.startswith(sys.argv[1]), quarnix.__file__
with quarnix.open(sys.argv[2]) as a:
    assert a.read("hello.txt") == open(sys.argv[3], "rb").read()
eps = importlib.metadata.entry_points(group="fsspec.specs")
assert [e.value for e in eps if e.name == "pre"] == ["quarnix.filesystem:PreFileSystem"]
' "$prefix" "$repo/build/sample.pre" "$repo/sample/tree/hello.txt")
    echo "cmake --install: import quarnix from lib/python3/dist-packages reads the sample; fsspec finds pre"
fi
# A program of another project: the example, built against the installed
# package with find_package and again with pkg-config; each lists the sample
# and writes one member.
example_check() {  # the built example
    "$1" build/sample.pre >"$scratch/list"
    grep -q ' 4C0B13A5 hello.txt$' "$scratch/list" ||
        { echo "error: $1 listed:" >&2; cat "$scratch/list" >&2; exit 1; }
    "$1" build/sample.pre 'hello.txt' | cmp - sample/tree/hello.txt
}
cmake -S examples -B "$scratch/example" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/example" >/dev/null
example_check "$scratch/example/list_and_cat"
cp build/sample.pre "$scratch/edited.pre"
"$scratch/example/edit_archive" "$scratch/edited.pre" rename hello.txt greeting.txt
"$scratch/example/list_and_cat" "$scratch/edited.pre" greeting.txt | cmp - sample/tree/hello.txt
"$scratch/example/edit_archive" "$scratch/edited.pre" put hello.txt sample/tree/hello.txt
"$scratch/example/edit_archive" "$scratch/edited.pre" delete greeting.txt
"$scratch/example/list_and_cat" "$scratch/edited.pre" hello.txt | cmp - sample/tree/hello.txt
if "$scratch/example/list_and_cat" "$scratch/edited.pre" greeting.txt 2>/dev/null; then
    echo "error: examples/edit_archive left greeting.txt" >&2
    exit 1
fi
echo "examples/list_and_cat and edit_archive: built against the installed package by find_package(Quarnix)"
if command -v pkg-config >/dev/null; then
    # shellcheck disable=SC2046
    g++ -std=c++17 -o "$scratch/by-pkg-config" examples/list_and_cat.cpp \
        $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs --static quarnix)
    example_check "$scratch/by-pkg-config"
    echo "examples/list_and_cat: built against the installed package by pkg-config"
    # The README's whole program, built with the very command it shows.
    sed -n '/^<!-- list.cpp/,/^```$/p' README.md | sed '1,2d;$d' >"$scratch/list.cpp"
    build_line=$(grep -m1 '^g++ -std=c++17 list.cpp' README.md)
    (cd "$scratch" && PKG_CONFIG_PATH="$prefix/lib/pkgconfig" bash -c "${build_line%% && *}")
    "$scratch/list" build/sample.pre | grep -qx 'hello.txt' ||
        { echo "error: the README's list.cpp does not list the sample" >&2; exit 1; }
    echo "README.md: list.cpp built with pkg-config --cflags --libs quarnix, and it lists the sample"
else
    missing "pkgconf (pkg-config) for the examples built by pkg-config"
fi
# As a subproject, as a shared library: the parent keeps its own settings.
mkdir "$scratch/parent"
printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(parent LANGUAGES CXX)' \
    'set(BUILD_SHARED_LIBS ON)' "add_subdirectory(\"$repo\" quarnix)" \
    "add_executable(list_and_cat \"$repo/examples/list_and_cat.cpp\")" \
    'target_link_libraries(list_and_cat PRIVATE Quarnix::quarnix)' >"$scratch/parent/CMakeLists.txt"
cmake -S "$scratch/parent" -B "$scratch/parent/build" "${generator[@]}" >/dev/null
grep -q '^CMAKE_BUILD_TYPE:STRING=$' "$scratch/parent/build/CMakeCache.txt" ||
    { echo "error: the subproject set its parent's build type" >&2; exit 1; }
cmake --build "$scratch/parent/build" -j "$jobs" --target list_and_cat >/dev/null
version=$(sed -n 's/^project(quarnix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -f "$scratch/parent/build/quarnix/lib/libquarnix.so.$version" ] ||
    { echo "error: no libquarnix.so.$version" >&2; exit 1; }
example_check "$scratch/parent/build/list_and_cat"
echo "add_subdirectory: no build type forced, libquarnix.so.$version, the example linked to it"
check_pages
# On a machine with only what the README names, the part whose tool is
# missing is skipped with its line, never failed: here without zsh.
no_zsh="$scratch/no-zsh"
mkdir "$no_zsh"
for f in /usr/bin/* /bin/*; do
    name=${f##*/}
    case $name in *zsh*) continue ;; esac
    [ -e "$no_zsh/$name" ] || ln -s "$f" "$no_zsh/$name"
done
if ! PATH="$no_zsh" CI=false bash tests/run_all.sh --only pages >"$scratch/no-zsh.log" 2>&1 ||
    ! grep -qx 'skipped: zsh to check the zsh completion (completions/_pre)' "$scratch/no-zsh.log"; then
    echo "error: without zsh, the pages part did not pass with its skip line:" >&2
    cat "$scratch/no-zsh.log" >&2
    exit 1
fi
echo "without zsh in PATH: the pages part passes and says what it skipped"
(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/quarnix_*.deb)
if command -v dpkg-deb >/dev/null; then
    # Unpacked into a scratch folder, never installed: whatever the user has
    # installed stays as it is.
    dpkg-deb -x "$deb" "$scratch/root"
    for f in usr/bin/quarnix usr/bin/prepack usr/bin/pre usr/share/man/man1/quarnix.1.gz \
        usr/share/man/man1/prepack.1.gz usr/share/man/man1/pre.1.gz \
        usr/include/quarnix/quarnix.h usr/lib/libquarnix.a usr/lib/pkgconfig/quarnix.pc \
        usr/lib/cmake/Quarnix/QuarnixConfig.cmake usr/share/doc/quarnix/copyright; do
        [ -f "$scratch/root/$f" ] || { echo "error: $deb holds no /$f" >&2; exit 1; }
    done
    (
        cd "$scratch" && mkdir out
        root/usr/bin/prepack -q sample.pre "$repo/sample/tree"
        cmp sample.pre "$repo/build/sample.pre"
        cd out && ../root/usr/bin/quarnix ../sample.pre </dev/null >../listing
        diff -r "$repo/sample/tree" .
        ../root/usr/bin/pre test ../sample.pre
    )
    echo "$deb: unpacked into a scratch folder; the programs ran from it on the sample"
    if command -v file >/dev/null; then
        file "$scratch/root/usr/bin/pre" | grep -q ', stripped' || { echo "error: $deb: programs not stripped" >&2; exit 1; }
        echo "$deb: the programs are stripped"
    else
        missing "file to check that $deb's programs are stripped"
    fi
    if [ -f build/python/quarnix/__init__.py ]; then
        (cd "$scratch" && PYTHONPATH="$scratch/root/usr/lib/python3/dist-packages" /usr/bin/python3 \
            -m quarnix test "$repo/build/sample.pre")
        echo "$deb: python3 -m quarnix from it tests the sample"
    fi
    if command -v lintian >/dev/null; then
        # Errors fail the run; warnings are shown.
        lintian --no-tag-display-limit "$deb" 2>&1 | grep -v '^running with root' || true
        if lintian "$deb" 2>/dev/null | grep -q '^E:'; then
            echo "error: lintian found errors in $deb" >&2
            exit 1
        fi
        echo "$deb: lintian finds no error"
    else
        missing "lintian"
    fi
else
    missing "dpkg-deb to check $deb"
fi
rm -rf "$scratch"
passed=$((passed + 1))

have_clang=false
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if command -v clang++ >/dev/null && echo "$probe" |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - 2>/dev/null; then
    have_clang=true
fi

section "the web page: built with emscripten, its tests in headless chromium"
if ! command -v em++ >/dev/null; then
    missing "em++ for the web page (Debian: emscripten)"
elif ! command -v chromium >/dev/null; then
    missing "chromium for the web page's tests"
elif ! command -v npm >/dev/null; then
    missing "npm for the web page's zip writer and test driver"
else
    [ -d web/node_modules ] || (cd web && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)
    web/build.sh build-web
    # The tests end their chromium whatever happens; the timeout ends them.
    (cd web && timeout 300 node test/browser_test.mjs ../build/pre ../build-web/index.html ../build-web/test)
    echo "screenshots of the page: build-web/test/page-*.png"
    passed=$((passed + 1))
fi

section "sanitizer build (address, undefined, leaks) and tests"
if [ "$have_clang" = true ]; then
    CXX=clang++ cmake -S . -B build-asan "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUARNIX_SANITIZE=address,undefined -DQUARNIX_BENCH=OFF -DQUARNIX_WERROR=ON
    cmake --build build-asan -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs"
    passed=$((passed + 1))
else
    missing "clang++ with libclang-rt-14-dev"
fi

section "thread sanitizer build and the suite with eight jobs"
if [ "$have_clang" = true ]; then
    CXX=clang++ cmake -S . -B build-tsan "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUARNIX_SANITIZE=thread -DQUARNIX_BENCH=OFF -DQUARNIX_WERROR=ON
    cmake --build build-tsan -j "$jobs"
    TSAN_OPTIONS=halt_on_error=1 \
        ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$jobs" -E '^jobs1[.]'
    passed=$((passed + 1))
else
    missing "clang++ with libclang-rt-14-dev"
fi

section "fuzzers, ${fuzz_seconds}s each from their seeds"
if [ "$have_clang" = true ]; then
    CXX=clang++ cmake -S . -B build-fuzz "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUARNIX_FUZZ=ON -DQUARNIX_TESTS=OFF -DQUARNIX_BENCH=OFF -DQUARNIX_WERROR=ON
    cmake --build build-fuzz -j "$jobs"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    pids=()
    targets=(unlzss windowed roundtrip check_path archive pipe editor recovery)
    for t in "${targets[@]}"; do
        mkdir -p "$work/$t"
        # Absolute paths: the archive target moves its working directory.
        # Scratch folders go under $work, which is removed even after a crash.
        TMPDIR="$work" build-fuzz/fuzz/fuzz_$t -max_total_time="$fuzz_seconds" -print_final_stats=1 \
            -rss_limit_mb=4096 -artifact_prefix="$work/$t-" "$work/$t" "$PWD/fuzz/corpus/$t" \
            >"$work/$t.log" 2>&1 &
        pids+=($!)
    done
    failed=0
    for i in "${!targets[@]}"; do
        t=${targets[$i]}
        if wait "${pids[$i]}"; then
            printf '%-10s %s\n' "$t" "$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$t.log" | tail -n 1)"
        else
            failed=1
            echo "fuzzer $t found a failure:"
            tail -n 60 "$work/$t.log"
            for f in "$work/$t"-*; do
                [ -f "$f" ] || continue
                echo "reproducer $(basename "$f") (run: build-fuzz/fuzz/fuzz_$t FILE):"
                od -An -tx1 -v "$f" | head -n 64
            done
        fi
    done
    [ "$failed" = 0 ]
    passed=$((passed + 1))
else
    missing "clang++ with libclang-rt-14-dev"
fi

section "the Windows program: cross-build, kind and imports, end-to-end suite under wine"
if command -v i686-w64-mingw32-g++ >/dev/null && command -v wine >/dev/null; then
    cmake -S . -B build-win "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
        -DCMAKE_BUILD_TYPE=Release -DQUARNIX_WERROR=ON
    cmake --build build-win -j "$jobs"
    for exe in build-win/quarnix.exe build-win/prepack.exe build-win/pre.exe; do
        headers=$(i686-w64-mingw32-objdump -p "$exe")
        grep -q 'file format pei-i386' <<<"$headers" || { echo "error: $exe is not PE32 for i386" >&2; exit 1; }
        grep -q 'Subsystem.*(Windows CUI)' <<<"$headers" || { echo "error: $exe is not a console program" >&2; exit 1; }
        imports=$(grep 'DLL Name:' <<<"$headers" | awk '{print tolower($3)}' | sort | tr '\n' ' ')
        [ "$imports" = "kernel32.dll msvcrt.dll " ] || { echo "error: $exe imports: $imports" >&2; exit 1; }
        echo "$exe: PE32 console program for i386, imports: $imports"
    done
    (cd build-win && cpack -G ZIP >/dev/null)
    zip=$(ls build-win/quarnix-*-win32.zip)

    prefix=$(mktemp -d)
    export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    # The server (kept running) and wine's services start now, so that no
    # test run owns them.
    wineserver -p
    wineboot -i >/dev/null 2>&1 </dev/null
    wine cmd /c exit >/dev/null 2>&1 </dev/null
    # The zip's programs: prepack.exe writes the very archive the Linux
    # prepack writes, and quarnix.exe unpacks it.
    unzipped=$(mktemp -d)
    (cd "$unzipped" && cmake -E tar xf "$OLDPWD/$zip")
    bin="$unzipped/$(basename "$zip" .zip)"
    for f in quarnix.exe prepack.exe pre.exe README.md LICENSE include/quarnix/quarnix.h lib/libquarnix.a; do
        [ -f "$bin/$f" ] || { echo "error: $zip holds no $f" >&2; exit 1; }
    done
    grep -q 'Quarnix for Windows' "$bin/README.md" || { echo "error: $zip's README is not the Windows one" >&2; exit 1; }
    for exe in quarnix.exe prepack.exe pre.exe; do
        if i686-w64-mingw32-objdump -h "$bin/$exe" | grep -q '\.debug'; then
            echo "error: $zip: $exe is not stripped" >&2
            exit 1
        fi
    done
    # A real tree without links and without names that differ only in case.
    tree=$(ls -d /usr/include/c++/* | head -n 1)
    for level in --store -1 -6 -9; do
        build/prepack -q "$level" "$unzipped/linux.pre" "$tree"
        wine "$bin/prepack.exe" -q "$level" "Z:$unzipped/windows.pre" "Z:$tree" </dev/null
        cmp "$unzipped/linux.pre" "$unzipped/windows.pre"
    done
    mkdir "$unzipped/out"
    (cd "$unzipped/out" && wine "$bin/quarnix.exe" -o "Z:$unzipped/out" "Z:$unzipped/windows.pre" </dev/null >/dev/null)
    diff -r "$tree" "$unzipped/out"
    # pre.exe lists (as JSON) and extracts the same archive as the Linux pre,
    # each with its system's separator.
    build/pre list --json "$unzipped/windows.pre" >"$unzipped/linux.json"
    wine "$bin/pre.exe" list --json "Z:$unzipped/windows.pre" </dev/null >"$unzipped/windows.json"
    sed 's#\\\\#/#g' "$unzipped/windows.json" | cmp "$unzipped/linux.json" -
    mkdir "$unzipped/pre-out"
    wine "$bin/pre.exe" extract -C "Z:$unzipped/pre-out" "Z:$unzipped/windows.pre" </dev/null
    diff -r "$tree" "$unzipped/pre-out"
    rm -rf "$unzipped"
    echo "$zip: prepack.exe wrote the Linux prepack's archives byte for byte at every level; quarnix.exe unpacked them"
    # Every sandbox becomes drive C: in turn, so these tests run one at a time.
    status=0
    QUARNIX_EXE="$PWD/build-win/quarnix.exe" QUARNIX_PREPACK_EXE="$PWD/build-win/prepack.exe" \
        QUARNIX_PRE_EXE="$PWD/build-win/pre.exe" \
        QUARNIX_RUNNER=wine QUARNIX_WINEPREFIX="$prefix" \
        ctest --test-dir build --output-on-failure --no-tests=error -j 1 || status=$?
    wineserver -k || true
    rm -rf "$prefix"
    [ "$status" = 0 ]
    passed=$((passed + 1))
else
    missing "g++-mingw-w64-i686, wine and wine32"
fi

echo
echo "suites: $passed passed, 0 failed"
