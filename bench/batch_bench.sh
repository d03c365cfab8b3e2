#!/usr/bin/env bash
# Batch speed-up of the tool: 100 rendered 1280 x 1024 plates (checkerboards in varied poses
# with blur and noise), run as one batch with -j 1 and with -j 2; the best wall time of
# `repeats` runs each, and their ratio. Single machine, so run it when the machine is quiet.
#   bench/batch_bench.sh TOOL [WORKDIR] [COMMAND: checker|grid] [REPEATS]
set -euo pipefail
tool=$1
work=${2:-$(mktemp -d)}
command=${3:-checker}
repeats=${4:-3}
mkdir -p "$work"
count=100

if [ ! -f "$work/$command-$((count - 1)).png" ]; then
  for ((k = 0; k < count; ++k)); do
    rot=$((k * 7 % 50 - 25)) tilt=$((k * 11 % 40 - 20)) seed=$((k + 1))
    if [ "$command" = checker ]; then
      "$tool" render checker --size 1280,1024 --tile-px 60 --rows 16 --cols 20 --rotation "$rot" --tilt "$tilt" \
        --blur 0.8 --noise 2 --seed "$seed" -o "$work/$command-$k.png"
    else
      "$tool" render grid --size 1280,1024 --pitch-px 40 --rotation "$rot" --tilt "$tilt" --blur 0.8 --noise 2 \
        --seed "$seed" -o "$work/$command-$k.png"
    fi
  done
fi
args=(--pitch 10)
[ "$command" = checker ] && args=()

# One timed run: wall seconds.
run() {  # jobs
  local t0 t1
  t0=$(date +%s.%N)
  "$tool" "$command" "$work/$command-"*.png "${args[@]}" -j "$1" >/dev/null 2>"$work/summary-$1.txt" || true
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}

# Runs alternate between -j 1 and -j 2, so that a change in the machine's load between them
# weighs on both alike; the best of each is kept.
one="" two=""
for ((r = 0; r < repeats; ++r)); do
  s=$(run 1)
  if [ -z "$one" ] || (($(echo "$s < $one" | bc))); then one=$s; fi
  s=$(run 2)
  if [ -z "$two" ] || (($(echo "$s < $two" | bc))); then two=$s; fi
  echo "  run $((r + 1)): -j 1 best so far $one s, -j 2 best so far $two s (load $(cut -d' ' -f1 /proc/loadavg))"
done
echo "$count images of 1280 x 1024 ($command): -j 1 best $one s, -j 2 best $two s of $repeats runs;" \
  "speed-up $(echo "scale=2; $one / $two" | bc)"
head -1 "$work/summary-2.txt"
