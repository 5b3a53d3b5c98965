#!/usr/bin/env bash
# What one page render costs (bench/render_cost.cpp) with this tree's renderer and, when a commit
# is given, with that commit's renderer beside it, in one run on the shipped ui/ files.
#   bench/render_cost.sh [RENDERS per page, default 20000] [COMMIT to compare with]
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
renders=${1:-20000}
commit=${2:-}

build_release
cmake --build "$build" --target http base -j"$(nproc)" >/dev/null
compile() {  # output, renderer source, folder searched first for handlers/render.h
  # shellcheck disable=SC2046
  g++ -std=c++20 -O3 -DNDEBUG -I"$3" -I"$root/src" "$root/bench/render_cost.cpp" "$2" \
    "$build/libhttp.a" "$build/libbase.a" $(pkg-config --libs libctemplate openssl) -pthread -o "$1"
}
compile "$bench_tmp/render_cost" "$root/src/handlers/render.cpp" "$root/src"
if [[ -n $commit ]]; then
  mkdir -p "$bench_tmp/then/handlers"
  git -C "$root" show "$commit:src/handlers/render.h" >"$bench_tmp/then/handlers/render.h"
  git -C "$root" show "$commit:src/handlers/render.cpp" >"$bench_tmp/then/render.cpp"
  compile "$bench_tmp/render_cost_then" "$bench_tmp/then/render.cpp" "$bench_tmp/then"
fi
cd "$root"
echo "this tree:"
"$bench_tmp/render_cost" "$renders"
if [[ -n $commit ]]; then
  echo "renderer of $(git -C "$root" rev-parse --short "$commit"):"
  "$bench_tmp/render_cost_then" "$renders"
fi
