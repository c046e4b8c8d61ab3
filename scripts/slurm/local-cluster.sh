#!/bin/bash
# A Slurm cluster on this one machine, for trying and testing the job scripts: munge with its own
# key and socket, one slurmctld and several slurmd (one per node name, each on its own port), all
# in the foreground of processes this script starts, in one folder; no systemd, no accounting.
#
#   local-cluster.sh up DIR       start a cluster in DIR (a new or empty folder); prints its exports
#   local-cluster.sh env DIR      print the exports of the cluster in DIR (eval "$(... env DIR)")
#   local-cluster.sh down DIR     stop the cluster in DIR: cancel its jobs, end its processes
#   local-cluster.sh run CMD...   start a cluster in a temporary folder, run CMD with SLURM_CONF
#                                 and LOCAL_CLUSTER_DIR set, stop the cluster; exits with CMD's status
#   local-cluster.sh wait JOB...  (SLURM_CONF set) wait until the jobs have left the queue, print
#                                 each job's (or array task's) final state; 0 when all COMPLETED
#                                 (polls every 0.2 s: sbatch --wait backs off to many seconds)
#
# LOCAL_CLUSTER_NODES (default 4) and LOCAL_CLUSTER_CPUS (CPUs per node, default 2) size it.
# Every wait is bounded; on any failure what was started is ended again, and only that: jobs are
# cancelled through the cluster itself, then the processes found by owned_pids below are ended.
set -u

readonly wait_seconds=30
job_wait_seconds=${LOCAL_CLUSTER_JOB_WAIT:-600}
nodes=${LOCAL_CLUSTER_NODES:-4}
cpus=${LOCAL_CLUSTER_CPUS:-2}

usage() {
  echo "usage: local-cluster.sh up DIR | env DIR | down DIR | run CMD... | wait JOB..." >&2
  exit 2
}

fail() {
  echo "local-cluster: $*" >&2
  return 1
}

# N free TCP ports on the loopback, one a line (bound and released at once: good enough on a
# machine where nothing else hands out these numbers in the same second).
free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
    print(s.getsockname()[1])
for s in held:
    s.close()
EOF
}

# Waits until "$@" succeeds (its output discarded), at most wait_seconds.
wait_for() {
  local what=$1
  shift
  local deadline=$((SECONDS + wait_seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || { fail "timed out after ${wait_seconds}s waiting for $what"; return 1; }
    sleep 0.2
  done
}

# Starts a daemon in the background with the owner marker, records "NAME PID" in DIR/pids.
start() {
  local name=$1
  shift
  SLURM_CONF=$dir/slurm.conf nohup "$@" >"$dir/log/$name.out" 2>&1 </dev/null &
  echo "$name $!" >>"$dir/pids"
}

munge_works() {
  munge -n --socket="$dir/munge/socket" | unmunge --socket="$dir/munge/socket"
}

controller_up() {
  SLURM_CONF=$dir/slurm.conf scontrol ping | grep -q "is UP"
}

all_nodes_idle() {
  local idle
  idle=$(SLURM_CONF=$dir/slurm.conf sinfo -h -N -o '%N %t' | grep -c ' idle$')
  [ "$idle" -eq "$nodes" ]
}

write_config() {
  local host ports controller_port n
  host=$(hostname -s)
  mapfile -t ports < <(free_ports $((nodes + 1)))
  controller_port=${ports[0]}
  cat >"$dir/slurm.conf" <<EOF
ClusterName=local
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
AuthType=auth/munge
AuthInfo=socket=$dir/munge/socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/spool/slurmd-%n.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd-%n.log
SlurmdParameters=config_overrides
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/backfill
# Schedule every second, so that throttled array tasks and dependent jobs start at once (the
# default intervals make an 8-task array with a dependent job take 8-9 s instead of 3 s).
SchedulerParameters=bf_interval=1,sched_interval=1
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MaxArraySize=100001
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
EOF
  for ((n = 1; n <= nodes; n++)); do
    echo "NodeName=n$n NodeHostname=$host NodeAddr=127.0.0.1 Port=${ports[n]} CPUs=$cpus State=UNKNOWN" \
      >>"$dir/slurm.conf"
    mkdir -p "$dir/spool/n$n"
  done
  echo "PartitionName=local Nodes=ALL Default=YES MaxTime=INFINITE State=UP" >>"$dir/slurm.conf"
}

print_env() {
  echo "export SLURM_CONF=$dir/slurm.conf"
  echo "export LOCAL_CLUSTER_DIR=$dir"
}

# Ends a process this script started and every process below it (deepest first).
end_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1"); do end_tree "$child"; done
  kill -TERM "$1" 2>/dev/null
}

# The processes of the cluster in DIR: the daemons recorded at their start that still carry
# DIR on their command line, their direct children (slurmctld's script helper), and the job steps
# (slurmstepd) that hold a socket in DIR's spool folder. (The daemons rewrite their process title
# over their environment, so the environment cannot mark them.)
owned_pids() {
  python3 - "$dir" <<'EOF'
import os, sys
folder = sys.argv[1]
def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return None
daemons = set()
for line in (read(folder + "/pids") or "").splitlines():
    pid = line.split()[1]
    cmdline = read(f"/proc/{pid}/cmdline", "rb")
    if cmdline and folder.encode() in cmdline:
        daemons.add(pid)
spool = folder + "/spool/"
sockets = set()
for line in (read("/proc/net/unix") or "").splitlines()[1:]:
    fields = line.split()
    if len(fields) >= 8 and fields[7].startswith(spool):
        sockets.add(f"socket:[{fields[6]}]")
owned = set(daemons)
for pid in filter(str.isdigit, os.listdir("/proc")):
    stat = read(f"/proc/{pid}/stat")
    if stat and stat.rsplit(")", 1)[1].split()[1] in daemons:
        owned.add(pid)
        continue
    try:
        if os.path.basename(os.readlink(f"/proc/{pid}/exe")) != "slurmstepd":
            continue
        if any(os.readlink(f"/proc/{pid}/fd/{fd}") in sockets for fd in os.listdir(f"/proc/{pid}/fd")):
            owned.add(pid)
    except OSError:
        pass
print(" ".join(sorted(owned, key=int)))
EOF
}

cluster_down() {
  [ -f "$dir/slurm.conf" ] || return 0
  # Jobs first, so their steps end through Slurm itself.
  if [ -n "$(owned_pids)" ] && SLURM_CONF=$dir/slurm.conf timeout 5 scontrol ping 2>/dev/null | grep -q "is UP"; then
    SLURM_CONF=$dir/slurm.conf timeout 5 scancel --quiet --partition=local >/dev/null 2>&1
    local deadline=$((SECONDS + 10))
    while [ -n "$(SLURM_CONF=$dir/slurm.conf timeout 5 squeue -h -o %A 2>/dev/null)" ] &&
      [ "$SECONDS" -lt "$deadline" ]; do
      sleep 0.2
    done
  fi
  local pids
  pids=$(owned_pids)
  [ -z "$pids" ] && return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null
  local deadline=$((SECONDS + 10))
  while [ -n "$(owned_pids)" ] && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.2
  done
  pids=$(owned_pids)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
  return 0
}

cluster_up() {
  mkdir -p "$dir" || return 1
  dir=$(cd "$dir" && pwd) || return 1
  [ -z "$(ls -A "$dir")" ] || { fail "$dir is not empty"; return 1; }
  local tool
  for tool in munged munge unmunge slurmctld slurmd scontrol sinfo python3; do
    command -v "$tool" >/dev/null || { fail "$tool is not installed (scripts/setup.sh installs it)"; return 1; }
  done
  mkdir -p "$dir/munge" "$dir/state" "$dir/log" "$dir/spool" || return 1
  chmod 700 "$dir/munge"
  # munged wants a key that only its user can read.
  (umask 077 && head -c 1024 /dev/urandom >"$dir/munge/key") || return 1
  start munged munged --foreground --force --socket="$dir/munge/socket" --key-file="$dir/munge/key" \
    --pid-file="$dir/munge/pid" --log-file="$dir/log/munged.log" --seed-file="$dir/munge/seed"
  wait_for "munged" munge_works || return 1
  write_config || return 1
  start slurmctld slurmctld -D -i -f "$dir/slurm.conf"
  wait_for "slurmctld" controller_up || return 1
  local n
  for ((n = 1; n <= nodes; n++)); do
    start "slurmd-n$n" slurmd -D -N "n$n" -f "$dir/slurm.conf"
  done
  wait_for "$nodes idle nodes" all_nodes_idle || return 1
}

command=${1:-}
[ -n "$command" ] || usage
shift
case $command in
up)
  [ $# -eq 1 ] || usage
  dir=$1
  trap 'cluster_down; exit 1' INT TERM
  if ! cluster_up; then
    echo "local-cluster: logs are in $dir/log" >&2
    cluster_down
    exit 1
  fi
  print_env
  ;;
env)
  [ $# -eq 1 ] || usage
  dir=$(cd "$1" && pwd) || exit 1
  [ -f "$dir/slurm.conf" ] || { fail "no cluster in $dir"; exit 1; }
  print_env
  ;;
down)
  [ $# -eq 1 ] || usage
  dir=$(cd "$1" && pwd) || exit 1
  cluster_down
  ;;
run)
  [ $# -ge 1 ] || usage
  dir=$(mktemp -d "${TMPDIR:-/tmp}/local-cluster.XXXXXX") || exit 1
  keep=${LOCAL_CLUSTER_KEEP:-}
  trap 'cluster_down; [ -n "$keep" ] || rm -rf "$dir"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if ! cluster_up; then
    echo "local-cluster: logs are in $dir/log" >&2
    keep=1
    exit 1
  fi
  # In the background, so that a signal reaches the traps at once (bash runs them only between
  # commands); standard input stays the caller's.
  SLURM_CONF=$dir/slurm.conf LOCAL_CLUSTER_DIR=$dir "$@" <&0 &
  child=$!
  trap 'end_tree "$child"; exit 130' INT
  trap 'end_tree "$child"; exit 143' TERM
  wait "$child"
  exit $?
  ;;
wait)
  [ $# -ge 1 ] || usage
  [ -n "${SLURM_CONF:-}" ] || { fail "SLURM_CONF is not set"; exit 2; }
  jobs=$(IFS=,; echo "$*")
  deadline=$((SECONDS + job_wait_seconds))
  while [ -n "$(squeue -h -j "$jobs" -o %i 2>/dev/null)" ]; do
    [ "$SECONDS" -lt "$deadline" ] || { fail "jobs $jobs still queued after ${job_wait_seconds}s"; exit 1; }
    sleep 0.2
  done
  # One line per job or array task: JOB[_TASK] STATE EXITCODE.
  states=$(for job in "$@"; do scontrol -o show job "$job"; done | awk '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    id = ("ArrayTaskId" in f) ? f["ArrayJobId"] "_" f["ArrayTaskId"] : f["JobId"]
    print id, f["JobState"], f["ExitCode"]
    delete f
  }' | sort -V)
  echo "$states"
  [ -n "$states" ] && ! echo "$states" | grep -qv ' COMPLETED '
  ;;
*)
  usage
  ;;
esac
