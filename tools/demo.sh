#!/usr/bin/env bash
# Runs the system's main job locally: installs what is missing, builds the
# daemons and tools, then starts the services on 127.0.0.1 in a temporary
# folder and sends a short broadcast through the receiver into the data store
# (tools/demo/run_demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
mkdir -p build
cmake -S . -B build > build/configure.log 2>&1 || { cat build/configure.log; exit 1; }
echo "demo: building the daemons and tools (log in build/build.log)"
targets=(ferrind holmd ferrind_settime_shim qel_demo_euid_shim qel_send qel_monitor qel_events
         holm_client)
if ! cmake --build build -j "$(nproc)" --target "${targets[@]}" > build/build.log 2>&1; then
  tail -n 40 build/build.log
  echo "demo: the build failed (build/build.log)" >&2
  exit 1
fi
exec tools/demo/run_demo.sh build
