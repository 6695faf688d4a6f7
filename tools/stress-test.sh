#!/usr/bin/env bash
# The suite under the conditions that shake out races: `make test` in a fresh
# clone of HEAD, first LOADED_RUNS times beside one busy process per CPU, then
# TWO_CPU_RUNS times restricted to two CPUs (the library's default thread count
# follows the CPUs the process may use).  Each run's time is printed; the first
# failure stops the whole run, its log kept.  Not part of CI.
#
#   tools/stress-test.sh        (make stress; STRESS_DIR, LOADED_RUNS, TWO_CPU_RUNS)
#
# Only what is committed is tested: a fresh clone is what CI and a newcomer get.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
dir=${STRESS_DIR:-$src/build/stress}
loaded_runs=${LOADED_RUNS:-5}
two_cpu_runs=${TWO_CPU_RUNS:-2}
clone=$dir/clone

rm -rf "$clone"
mkdir -p "$dir"
git clone -q --no-hardlinks "$src" "$clone"
echo "stress: $(git -C "$clone" log -1 --format='%h %s'), $(nproc) CPUs, logs in $dir"

burners=()
stop_burners() {
  if [ ${#burners[@]} -gt 0 ]; then
    kill "${burners[@]}" 2> /dev/null || true
    wait "${burners[@]}" 2> /dev/null || true
  fi
  burners=()
}
trap stop_burners EXIT

run() {
  local name=$1
  shift
  local log=$dir/$name.log start end
  start=$(date +%s)
  if ! (cd "$clone" && "$@" make test) > "$log" 2>&1; then
    end=$(date +%s)
    echo "stress: $name FAILED after $((end - start)) s; the end of $log:"
    tail -n 40 "$log"
    exit 1
  fi
  end=$(date +%s)
  echo "stress: $name passed in $((end - start)) s ($(grep -E '^[0-9]+ passed' "$log" | tail -n 1)), load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

for _ in $(seq "$(nproc)"); do
  python3 -c 'while True: pass' &
  burners+=($!)
done
for i in $(seq "$loaded_runs"); do
  run "loaded-$i" env
done
stop_burners

for i in $(seq "$two_cpu_runs"); do
  run "two-cpus-$i" taskset -c 0,1
done
echo "stress: all $((loaded_runs + two_cpu_runs)) runs passed"
