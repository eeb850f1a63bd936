#!/bin/bash
# Builds the web page: the library and the worker's bindings compiled to
# WebAssembly with emscripten, put with the page's script, its style and the
# zip writer into one index.html that works offline, from file:// too.
#   web/build.sh [BUILD_DIR]     (default: build-web beside web/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
out=${1:-$top/build-web}
mkdir -p "$out/obj" "$out/include/quarnix"
out=$(cd "$out" && pwd)

command -v em++ >/dev/null || { echo "web/build.sh: em++ not found (Debian: emscripten)" >&2; exit 1; }
# Debian's emscripten finds its optimizer's parser (node-acorn) here when the
# node on PATH is not Debian's own.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
# A cache of our own where the system's cannot be written, so that nothing is
# built outside the build folder.
if [ ! -w /usr/share/emscripten/cache ] && [ -z "${EM_CACHE:-}" ] &&
   [ ! -e /usr/share/emscripten/cache/sysroot_install.stamp ]; then
    export EM_CACHE=$out/em-cache EM_FROZEN_CACHE=0
fi

version=$(sed -n 's/^project(quarnix VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
IFS=. read -r major minor patch <<<"$version"
sed -e "s/@PROJECT_VERSION@/$version/g" -e "s/@PROJECT_VERSION_MAJOR@/$major/g" \
    -e "s/@PROJECT_VERSION_MINOR@/$minor/g" -e "s/@PROJECT_VERSION_PATCH@/$patch/g" \
    "$top/lib/include/quarnix/version.h.in" >"$out/include/quarnix/version.h.new"
cmp -s "$out/include/quarnix/version.h.new" "$out/include/quarnix/version.h" ||
    mv "$out/include/quarnix/version.h.new" "$out/include/quarnix/version.h"
rm -f "$out/include/quarnix/version.h.new"

flags=(-std=c++17 -O3 -fexceptions -Wall -Wextra -Wpedantic -Werror
       -I"$top/lib" -I"$top/lib/include" -I"$out/include")
sources=("$top"/lib/format/*.cpp "$top"/lib/codec/*.cpp "$top"/lib/platform/posix/*.cpp
         "$top"/lib/platform/temp_names.cpp
         "$top"/lib/reader/*.cpp "$top"/lib/extraction/*.cpp "$top"/lib/writer/*.cpp
         "$here"/src/*.cpp)
objects=()
for src in "${sources[@]}"; do
    rel=${src#"$top"/}
    objects+=("$out/obj/${rel//\//_}.o")
done
# Compiles what changed since its object, eight at a time.
export out top
printf '%s\n' "${sources[@]}" | xargs -P 8 -I{} bash -c '
    src={}; rel=${src#"$top"/}; obj="$out/obj/${rel//\//_}.o"
    if [ ! -e "$obj" ] || [ -n "$(find "$src" "$top/lib" "'"$here"'/src" -name "*.h" -newer "$obj" -o -path "$src" -newer "$obj" | head -1)" ]; then
        em++ '"${flags[*]}"' -c "$src" -o "$obj" || exit 255
    fi'

em++ -O3 -fexceptions "${objects[@]}" -o "$out/quarnix.js" \
    -sENVIRONMENT=worker -sSINGLE_FILE=1 -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=2GB \
    -sINITIAL_MEMORY=16MB -lworkerfs.js -sASYNCIFY -sASYNCIFY_STACK_SIZE=65536 \
    -sEXPORTED_FUNCTIONS=_qx_open,_qx_list,_qx_read,_qx_pack_begin,_qx_pack_add,_qx_pack_finish,_qx_status_text,_malloc,_free \
    -sEXPORTED_RUNTIME_METHODS=ccall,UTF8ToString,stringToUTF8,lengthBytesUTF8,FS,WORKERFS,getValue

fflate=$here/node_modules/fflate/umd/index.js
[ -e "$fflate" ] || { echo "web/build.sh: $fflate missing: run npm ci in web/" >&2; exit 1; }
node "$here/assemble.mjs" "$here/page" "$out/quarnix.js" "$fflate" "$out/index.html"
echo "web/build.sh: $out/index.html ($(stat -c %s "$out/index.html") bytes)"
