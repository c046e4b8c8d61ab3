#!/bin/bash
# Submits a collection scan to Slurm as three jobs, each waiting for the one before (afterok):
# the plan, an array of N scan tasks of which at most K run at once, and the merge.
#
#   submit.sh [--tasks N] [--at-once K] [--cpus C] RUN INPUT...   plan, scan and merge
#   submit.sh --again [--tasks N] [--at-once K] [--cpus C] RUN    scan and merge again over
#                                  RUN's plan: tasks whose part is complete end at once
#
# RUN is the run folder (plan.jsonl, parts/, report.jsonl, report.csv, logs/). Prints one line
# per job, "plan|scan|merge JOBID". N defaults to 8, K to N, C to 1. sbatch's own variables
# (SBATCH_PARTITION, SBATCH_ACCOUNT, ...) apply to every job. COLLECTION_SCAN names the program
# (default: collection-scan on PATH, else build/bin/collection-scan of this tree).
set -euo pipefail

usage() {
  echo "usage: submit.sh [--again] [--tasks N] [--at-once K] [--cpus C] RUN [INPUT...]" >&2
  exit 2
}
number() {
  [[ $2 =~ ^[1-9][0-9]*$ ]] || { echo "submit.sh: $1 expects a number, got '$2'" >&2; exit 2; }
}

here=$(cd "$(dirname "$0")" && pwd)
tasks=8 at_once="" cpus=1 again=""
while [ $# -gt 0 ]; do
  case $1 in
  --tasks) [ $# -ge 2 ] || usage; number "$1" "$2"; tasks=$2; shift 2 ;;
  --at-once) [ $# -ge 2 ] || usage; number "$1" "$2"; at_once=$2; shift 2 ;;
  --cpus) [ $# -ge 2 ] || usage; number "$1" "$2"; cpus=$2; shift 2 ;;
  --again) again=1; shift ;;
  --) shift; break ;;
  -*) usage ;;
  *) break ;;
  esac
done
[ $# -ge 1 ] || usage
run=$1
shift
if [ -n "$again" ]; then
  [ $# -eq 0 ] || { echo "submit.sh --again: the inputs are in RUN's plan" >&2; exit 2; }
  [ -f "$run/plan.jsonl" ] || { echo "submit.sh --again: $run/plan.jsonl does not exist" >&2; exit 2; }
else
  [ $# -ge 1 ] || { echo "submit.sh: no input given" >&2; exit 2; }
fi
at_once=${at_once:-$tasks}

program=${COLLECTION_SCAN:-$(command -v collection-scan || echo "$here/../../build/bin/collection-scan")}
[ -x "$program" ] || { echo "submit.sh: $program is not a program (set COLLECTION_SCAN)" >&2; exit 2; }
COLLECTION_SCAN=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
export COLLECTION_SCAN
mkdir -p "$run/logs" "$run/parts"
run=$(cd "$run" && pwd)
script=$here/collection-scan.sbatch

after=()
if [ -z "$again" ]; then
  plan=$(sbatch --parsable --job-name=collection-plan --output="$run/logs/plan.out" \
    "$script" plan "$run" "$@")
  echo "plan $plan"
  after=(--dependency=afterok:"$plan" --kill-on-invalid-dep=yes)
fi
scan=$(sbatch --parsable "${after[@]}" --job-name=collection-scan --array=1-"$tasks"%"$at_once" \
  --cpus-per-task="$cpus" --output="$run/logs/scan-%a.out" "$script" scan "$run")
echo "scan $scan"
merge=$(sbatch --parsable --dependency=afterok:"$scan" --kill-on-invalid-dep=yes \
  --job-name=collection-merge --output="$run/logs/merge.out" "$script" merge "$run" 1-"$tasks")
echo "merge $merge"
