#!/bin/bash
# collection-scan as a Slurm job in three stages over one run folder RUN:
#
#   plan   RUN INPUT...  walk the inputs once: RUN/plan.jsonl
#   scan   RUN           one task of the array: its slice of the plan into RUN/parts/part-I.jsonl,
#                        I = SLURM_ARRAY_TASK_ID (--array=1-N%K; any first index works)
#   merge  RUN A-B       RUN/parts/part-A..B.jsonl (the array's range) into RUN/report.jsonl
#                        and RUN/report.csv
#
# scripts/slurm/submit.sh submits the three with the dependencies between them; by hand:
#
#   plan=$(sbatch --parsable collection-scan.sbatch plan RUN /archive/disks /archive/trees)
#   scan=$(sbatch --parsable --dependency=afterok:$plan --kill-on-invalid-dep=yes \
#          --array=1-64%16 --cpus-per-task=4 collection-scan.sbatch scan RUN)
#   sbatch --dependency=afterok:$scan --kill-on-invalid-dep=yes collection-scan.sbatch merge RUN 1-64
#
# A task (and the merge) fails only when scanning failed ("found" is status 0 here); a part is renamed into place
# only when complete, so submitting the same array again (--skip-done) redoes only the tasks
# whose part is missing. The merge names any part that is missing, incomplete, duplicated or
# of another plan, and refuses. COLLECTION_SCAN names the program when it is not on PATH.
#SBATCH --job-name=collection-scan
#SBATCH --output=collection-scan-%A_%a.out
set -euo pipefail

scan_program=${COLLECTION_SCAN:-collection-scan}
stage=${1:-}
run=${2:-}
if [ -z "$stage" ] || [ -z "$run" ]; then
  echo "usage: collection-scan.sbatch plan RUN INPUT... | scan RUN | merge RUN A-B" >&2
  exit 2
fi
shift 2

case $stage in
plan)
  [ $# -ge 1 ] || { echo "collection-scan.sbatch plan: no input given" >&2; exit 2; }
  mkdir -p "$run/parts"
  exec "$scan_program" plan "$@" --out "$run/plan.jsonl"
  ;;
scan)
  [ -n "${SLURM_ARRAY_TASK_ID:-}" ] || { echo "collection-scan.sbatch scan: not an array task (--array=1-N)" >&2; exit 2; }
  # --shard auto reads the task's place in the array; --jobs defaults to SLURM_CPUS_PER_TASK.
  exec "$scan_program" scan --plan "$run/plan.jsonl" --shard auto \
    --json "$run/parts/part-$SLURM_ARRAY_TASK_ID.jsonl" --found-status 0 --skip-done
  ;;
merge)
  range=${1:-}
  if ! [[ $range =~ ^([0-9]+)-([0-9]+)$ ]] || [ "${BASH_REMATCH[1]}" -gt "${BASH_REMATCH[2]}" ]; then
    echo "collection-scan.sbatch merge: RUN A-B, the range of the array's tasks" >&2
    exit 2
  fi
  # Every part by its task number, so that a missing one is named rather than passed over.
  parts=()
  for ((i = BASH_REMATCH[1]; i <= BASH_REMATCH[2]; i++)); do parts+=("$run/parts/part-$i.jsonl"); done
  exec "$scan_program" merge "${parts[@]}" --json "$run/report.jsonl" --csv "$run/report.csv" \
    --found-status 0
  ;;
*)
  echo "collection-scan.sbatch: unknown stage $stage (plan, scan or merge)" >&2
  exit 2
  ;;
esac
