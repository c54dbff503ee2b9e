# Helpers shared by the package test scripts (sourced).

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
note() { echo "note: $*"; }

# A child that has ended stays a zombie until waited for, so kill -0 would still find it; and
# bash may reap it at any moment, so the state is read once: a file gone between two reads is
# an ended process, not a running one.
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# A loopback TCP port nobody listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
}

# wait_for SECONDS CONDITION: polls the shell condition every 0.1 s; false when time runs out.
wait_for() {
  local deadline=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$deadline" ]; do
    eval "$2" && return 0
    sleep 0.1
  done
  eval "$2"
}

# stop_agent PID: SIGTERM (a job started with & by a non-interactive shell has SIGINT ignored),
# then the agent must end within 20 s with status 0.
stop_agent() {
  local agent_to_stop=$1 status=0
  kill -TERM "$agent_to_stop"
  wait_for 20 '! alive "$agent_to_stop"' || { echo "still running 20 s after SIGTERM" >&2; return 1; }
  wait "$agent_to_stop" || status=$?
  [ "$status" = 0 ] || { echo "ended with status $status after SIGTERM" >&2; return 1; }
}

# At exit: the processes in the array pids are stopped (SIGTERM: SIGINT is ignored by jobs that a
# non-interactive shell starts) and waited for, and the folder $scratch removed.
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
