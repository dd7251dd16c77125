#!/usr/bin/env bash
# Builds in release and runs the example host over the sample conversations.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"
"$build/bin/orvo_host" "$@"
