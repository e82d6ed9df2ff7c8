#!/bin/sh
# Installs what is needed, builds, and runs the service in the foreground on a
# fresh copy of the sample working directory (run/, ignored by git).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh runtime
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" --target veltrap
rm -rf run
cp -r sample run
cd run
exec ../build/veltrap
