#!/bin/bash
# collection-scan through Slurm as a user runs it, on the local cluster: submit.sh over a
# generated collection (plan, an array of 8 scan tasks 4 at a time, merge), with a stale part of
# an earlier plan in the run folder and one task killed (SIGKILL) while it writes its part. The
# first round leaves that part missing and the merge unrun; `submit.sh --again` redoes only that
# task (the others' parts are complete) and the merge then writes exactly what one run on one
# machine writes: report.jsonl, report.csv and the summary, byte for byte.
# Usage: collection_scan_test.sh BIN_DIR TOOLS_DIR FAULT_LIBRARY
set -eu
slurm=$(cd "$(dirname "$0")/.." && pwd)
. "$slurm/tests/require_slurm.sh"
scan=$1/collection-scan
tools=$2
fault=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $1"
  shift
  for f in "$@"; do echo "--- $f"; cat "$f"; done
  exit 1
}

cd "$work"
"$tools/make_collection" coll ref 40
status=0
"$scan" -q --json one.jsonl --csv one.csv "$work/coll" >one.out || status=$?
[ "$status" -eq 1 ] || fail "one run: status $status" one.out

# A part of an earlier plan where task 5's part goes: it is scanned again, never merged.
mkdir -p run/parts
"$scan" plan "$work/coll" --exclude 'tree/*' --out earlier.plan >/dev/null
"$scan" scan -q --plan earlier.plan --shard 5/8 --found-status 0 --json run/parts/part-5.jsonl >/dev/null

# Task 3 of the first round is killed at its first write to its part (a kill -9 mid-write).
cat >wrapper.sh <<'WRAP'
#!/bin/bash
if [ "${SLURM_ARRAY_TASK_ID:-}" = 3 ] && [ ! -e "$KILL_MARK" ]; then
  export LD_PRELOAD=$FAULT_LIBRARY ASAN_OPTIONS=verify_asan_link_order=0 FAULT_KIND=kill \
    FAULT_AT=1 FAULT_MARK=$KILL_MARK
fi
exec "$REAL_SCAN" "$@"
WRAP
chmod +x wrapper.sh
export COLLECTION_SCAN=$work/wrapper.sh REAL_SCAN=$scan FAULT_LIBRARY=$fault KILL_MARK=$work/killed

# shellcheck disable=SC2016 # the inner script expands its own variables
"$slurm/local-cluster.sh" run bash -eu -c '
  cd "$3"
  "$2/submit.sh" --tasks 8 --at-once 4 run "$3/coll" >jobs-1
  "$1" wait $(cut -d" " -f2 jobs-1) >states-1 || true
  "$2/submit.sh" --again --tasks 8 --at-once 4 run >jobs-2
  "$1" wait $(cut -d" " -f2 jobs-2) >states-2
' _ "$slurm/local-cluster.sh" "$slurm" "$work" || fail "the second round did not complete" states-1 states-2

[ -e killed ] || fail "task 3 was not killed" states-1
scan_1=$(sed -n 's/^scan //p' jobs-1)
grep -q "^${scan_1}_3 FAILED" states-1 || fail "task 3 of the first round did not fail" states-1
[ "$(grep -c "^${scan_1}_[0-9]* COMPLETED" states-1)" -eq 7 ] || fail "the other tasks" states-1
grep -q "^$(sed -n 's/^merge //p' jobs-1) COMPLETED" states-1 && fail "the first merge ran" states-1
ls run/parts/.part-3.jsonl.* >/dev/null 2>&1 || fail "no temporary left by the killed task" /dev/null
for i in 1 2 4 5 6 7 8; do
  grep -q "part-$i.jsonl: shard $i of 8 is complete already" "run/logs/scan-$i.out" ||
    fail "task $i of the second round scanned again" "run/logs/scan-$i.out"
done
grep -q "complete already" run/logs/scan-3.out && fail "task 3 was skipped" run/logs/scan-3.out
cmp run/report.jsonl one.jsonl || fail "report.jsonl differs from one run's" run/report.jsonl one.jsonl
cmp run/report.csv one.csv || fail "report.csv differs from one run's" run/report.csv one.csv
cmp run/logs/merge.out one.out || fail "the merge's summary differs" run/logs/merge.out one.out
echo "8 tasks, one killed and run again, a stale part scanned again: the merge is one run's bytes"
