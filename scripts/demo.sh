#!/usr/bin/env bash
# Builds tovagent and starts it in a fresh folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
run_dir=$(mktemp -d)
cp build/tovagent "$run_dir/"
cd "$run_dir"
exec ./tovagent
