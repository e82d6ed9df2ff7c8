#!/bin/sh
# Installs what is needed, builds everything and runs every test: the plain
# build under CTest, then each test executable once as one shuffled process,
# the sanitizer builds and short fuzz runs (the steps in scripts/ci/).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh all
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
for step in scripts/ci/*.sh; do
  [ -e "$step" ] || continue
  echo "== $step"
  sh "$step"
done
