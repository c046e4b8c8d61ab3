#!/bin/bash
# The local cluster runs an array job as the collection scan uses it: eight tasks, four at a time,
# each once with its own index and the array's first index and count, then a job that depends on
# the array (afterok) and sees every task's file. A failing task is reported as failed.
set -eu
slurm=$(cd "$(dirname "$0")/.." && pwd)
. "$slurm/tests/require_slurm.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck disable=SC2016 # the inner script expands its own variables
"$slurm/local-cluster.sh" run bash -eu -c '
  cd "$2"
  array=$(sbatch --parsable --array=1-8%4 --output=/dev/null \
    --wrap "echo \$SLURM_ARRAY_TASK_ID \$SLURM_ARRAY_TASK_MIN \$SLURM_ARRAY_TASK_COUNT >task-\$SLURM_ARRAY_TASK_ID")
  merge=$(sbatch --parsable --dependency=afterok:"$array" --kill-on-invalid-dep=yes --output=/dev/null \
    --wrap "cat task-* | sort -n >merged")
  "$1" wait "$array" "$merge" >states
  failing=$(sbatch --parsable --array=0-2 --output=/dev/null --wrap "exit \$SLURM_ARRAY_TASK_ID")
  if "$1" wait "$failing" >failing-states; then echo "FAILED: wait succeeded on failing tasks"; exit 1; fi
' _ "$slurm/local-cluster.sh" "$work"

fail() {
  echo "FAILED: $1"
  cat "$2"
  exit 1
}
expected=$(for i in 1 2 3 4 5 6 7 8; do echo "$i 1 8"; done)
for i in 1 2 3 4 5 6 7 8; do
  [ "$(cat "$work/task-$i")" = "$i 1 8" ] || fail "task $i wrote:" "$work/task-$i"
done
[ "$(find "$work" -name 'task-*' | wc -l)" -eq 8 ] || fail "not eight task files" /dev/null
[ "$(cat "$work/merged")" = "$expected" ] || fail "the dependent job saw:" "$work/merged"
[ "$(cut -d' ' -f2 "$work/states" | sort | uniq -c | tr -s ' ')" = " 9 COMPLETED" ] ||
  fail "states of the array and the dependent job:" "$work/states"
[ "$(cut -d' ' -f2,3 "$work/failing-states")" = "COMPLETED 0:0
FAILED 1:0
FAILED 2:0" ] || fail "states of the failing array:" "$work/failing-states"
echo "eight array tasks and the dependent job ran; failed tasks are reported"
