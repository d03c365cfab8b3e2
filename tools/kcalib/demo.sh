#!/usr/bin/env bash
# The demo: render sample plates with the project's renderer, run the tool on each, print
# the results and write the diagnostics pictures to the output folder.
set -euo pipefail
tool=$1
out=$2
mkdir -p "$out"
"$tool" --help
