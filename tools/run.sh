#!/usr/bin/env bash
# Builds the updater and starts it. It writes /root/corvanix_update.log and, once a check
# succeeds, /usr/bin/corvanix: run it where that is what you want.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target corvanix-updater
exec ./build/corvanix-updater
