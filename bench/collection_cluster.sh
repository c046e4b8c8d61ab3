#!/bin/bash
# collection-scan through the local Slurm cluster against one run on one machine, over the
# collection bench/collection.sh generates (1,000 floppy images and a folder tree): one run
# with --jobs equal to the cores, and submit.sh's plan, 8 scan tasks (1 CPU each, all at once on
# the 4 nodes of 2 CPUs) and merge, from submitting to the merge's end. The merged report must
# be the one run's byte for byte. Medians of 5 one-machine runs and of 3 cluster rounds on a
# warm page cache; the load average is printed, as other work on the machine changes the figures.
set -eu
cd "$(dirname "$0")/.."
. bench/collection_work.sh
cd "$work"
export COLLECTION_SCAN=$top/build-bench/bin/collection-scan
coll=$(pwd)/coll
jobs=$(nproc)
find coll -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache
now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in 1 2 3 4 5; do
  t=$(now)
  "$COLLECTION_SCAN" -q --jobs "$jobs" --json one.jsonl --csv one.csv "$coll" >one.out || true
  echo "$(now) - $t" | bc
done | median >one.time

cluster=$(mktemp -d)
trap 'scripts_down' EXIT
scripts_down() { "$top/scripts/slurm/local-cluster.sh" down "$cluster" >/dev/null 2>&1 || true; rm -rf "$cluster"; }
t=$(now)
"$top/scripts/slurm/local-cluster.sh" up "$cluster" >/dev/null
echo "$(now) - $t" | bc >up.time
eval "$("$top/scripts/slurm/local-cluster.sh" env "$cluster")"
for _ in 1 2 3; do
  rm -rf run
  t=$(now)
  "$top/scripts/slurm/submit.sh" --tasks 8 --cpus 1 run "$coll" >jobs
  # shellcheck disable=SC2046 # one word per job
  "$top/scripts/slurm/local-cluster.sh" wait $(cut -d' ' -f2 jobs) >states
  echo "$(now) - $t" | bc
  cmp run/report.jsonl one.jsonl && cmp run/report.csv one.csv && cmp run/logs/merge.out one.out
done | median >cluster.time
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
one=$(cat one.time) cluster=$(cat cluster.time)
printf 'one run (--jobs %s)        %6.2f s\n' "$jobs" "$one"
printf 'cluster up                  %6.2f s (once)\n' "$(cat up.time)"
printf 'plan + 8 tasks + merge      %6.2f s  (the same bytes)\n' "$cluster"
printf 'overhead                    %6.2f s, ratio %.1f\n' "$(echo "$cluster - $one" | bc)" \
  "$(echo "$cluster / $one" | bc -l)"
