#!/usr/bin/env bash
# Runs the system's main job locally: installs what is missing, builds, then
# starts the services on 127.0.0.1 in a temporary folder and sends a short
# broadcast through the receiver into the data store.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
mkdir -p build
cmake -S . -B build > build/configure.log 2>&1 || { cat build/configure.log; exit 1; }
cmake --build build -j "$(nproc)"
if [ -x tools/demo/run_demo.sh ]; then
  exec tools/demo/run_demo.sh build
fi
echo "demo: the daemons are built; the end-to-end broadcast is still to come."
