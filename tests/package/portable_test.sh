#!/usr/bin/env bash
# The fully static release binary where nothing of the build machine is: it registers with the
# development server over TLS, streams, buffers through an outage and replays, and stops cleanly.
#
#   portable_test.sh empty-root AGENT DEVSERVER VERSION
#       a root holding only the binary, /etc/hosts, /etc/resolv.conf, a CA bundle where RHEL keeps
#       it (/etc/pki/tls/certs/ca-bundle.crt), /etc/localtime, four /dev nodes and /proc
#   portable_test.sh debian11 AGENT DEVSERVER VERSION
#       a Debian 11 root (glibc 2.31) from scripts/build-debian11-root, under an overlay so the
#       cached root stays as it is; the CA bundle where Debian keeps it
#   portable_test.sh qemu-arm64 AGENT DEVSERVER VERSION
#       the arm64 binary in the empty root, run by qemu-aarch64-static (copied into the root)
#
# The collector and the control plane are reached by a name that only the root's /etc/hosts
# knows, with a certificate that only the root's CA bundle trusts; the log lines must show the
# root's time zone (Asia/Kolkata, +05:30). Each run is in a private mount namespace and a chroot.
# Exit status 0 when every check holds, 1 at the first that does not, 77 (with a note) when this
# machine cannot run it: not root, no mount namespaces, no Debian 11 root and no network to make
# one, no qemu-aarch64-static.
set -euo pipefail

mode=$1
agent=$(realpath "$2")
devserver=$(realpath "$3")
version=$4
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=tests/package/lib.sh
source "$here/lib.sh"

skip() {
  echo "note: $mode skipped: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "chroot and mounts need root"
unshare --mount --propagation private true 2>/dev/null || skip "no private mount namespace here"
for tool in openssl curl chroot; do command -v "$tool" >/dev/null || skip "$tool is missing"; done
chroot=$(command -v chroot)
zone=/usr/share/zoneinfo/Asia/Kolkata
[ -f "$zone" ] || skip "no $zone (tzdata)"

lower=""
runner=()
case "$mode" in
  empty-root) bundle=etc/pki/tls/certs/ca-bundle.crt ;;
  debian11)
    bundle=etc/ssl/certs/ca-certificates.crt
    lower=$(bash "$top/scripts/build-debian11-root" --print-prefix) ||
      lower=$(bash "$top/scripts/build-debian11-root") ||
      skip "no Debian 11 root in the cache and none could be made (no network?)"
    ;;
  qemu-arm64)
    bundle=etc/pki/tls/certs/ca-bundle.crt
    qemu=$(command -v qemu-aarch64-static) || skip "no qemu-aarch64-static (qemu-user-static)"
    runner=(/usr/bin/qemu-aarch64-static)
    ;;
  *) fail "unknown mode $mode" ;;
esac

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelqora-portable.XXXXXX")
pids=()
trap cleanup EXIT

# The files of the root (for debian11 the overlay's upper layer, where the agent's writes land).
files=$scratch/files
name=collector.zelqora.test
grpc_port=$(free_port)
http_port=$(free_port)
admin_port=$(free_port)
token=portable-test-token
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$name" \
  -addext "subjectAltName=DNS:$name" -keyout "$scratch/key.pem" -out "$scratch/cert.pem" \
  >/dev/null 2>&1 || fail "openssl req"
install -d -m 0755 "$files/usr/bin" "$files/etc/zelqora" "$files/dev" "$files/proc" \
  "$files/$(dirname "$bundle")"
install -d -m 0700 "$files/var/lib/zelqora"
install -d -m 1777 "$files/tmp"
install -m 0755 "$agent" "$files/usr/bin/zelqora-agent"
[ ${#runner[@]} -eq 0 ] || install -m 0755 "$qemu" "$files/usr/bin/qemu-aarch64-static"
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$name" >"$files/etc/hosts"
# A resolver that answers nothing: every name the agent uses must come from /etc/hosts.
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$files/etc/resolv.conf"
install -m 0644 "$scratch/cert.pem" "$files/$bundle"
cp "$zone" "$files/etc/localtime"
for node in "null 1 3" "zero 1 5" "random 1 8" "urandom 1 9"; do
  set -- $node
  mknod -m 0666 "$files/dev/$1" c "$2" "$3"
done
cat >"$files/etc/zelqora/vm-agent.yaml" <<CONF
cmp_api_url: https://$name:$http_port
collect_interval: 1s
collectors:
  gpu: "false"
CONF
printf '%s\n' "$token" >"$files/var/lib/zelqora/token"
chmod 0600 "$files/var/lib/zelqora/token"

"$devserver" --grpc-listen "127.0.0.1:$grpc_port" --http-listen "127.0.0.1:$http_port" \
  --admin-listen "127.0.0.1:$admin_port" --tls-cert "$scratch/cert.pem" --tls-key "$scratch/key.pem" \
  --collector-endpoint "$name:$grpc_port" --token "$token" --jsonl "$scratch/batches.jsonl" \
  --old-after 3s >"$scratch/server.log" 2>&1 &
pids+=("$!")
admin() { curl -sf --max-time 5 -XPOST -H "Content-Type: application/json" "http://127.0.0.1:$admin_port/admin/$1" -d "$2" >/dev/null; }

# In a mount namespace of its own: the root (an overlay for debian11) and its /proc, then the
# agent chrooted into it with an empty environment. The shell execs, so $! is the agent.
root=$files
if [ -n "$lower" ]; then
  root=$scratch/root
  mkdir -p "$root" "$scratch/work"
fi
started=$(date +%s)
env -i PATH=/usr/bin:/bin unshare --mount --propagation private bash -c '
  set -e
  lower=$1 files=$2 work=$3 root=$4 chroot=$5
  shift 5
  if [ -n "$lower" ]; then
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$files,workdir=$work" "$root"
  fi
  mount -t proc proc "$root/proc"
  exec "$chroot" "$root" "$@"' _ "$lower" "$files" "$scratch/work" "$root" "$chroot" \
  "${runner[@]}" /usr/bin/zelqora-agent -config /etc/zelqora/vm-agent.yaml >"$scratch/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
logs() { echo "agent log:"; tail -n 30 "$scratch/agent.log"; echo "server log:"; tail -n 15 "$scratch/server.log"; }

# Registers (over TLS, by the name in /etc/hosts) and streams.
wait_for 90 '[ -s "$scratch/batches.jsonl" ] || ! alive "$agent_pid"'
[ -s "$scratch/batches.jsonl" ] || fail "no batch within 90 s"$'\n'"$(logs)"
[ -f "$files/var/lib/zelqora/state.json" ] && [ ! -e "$files/var/lib/zelqora/token" ] ||
  fail "registration left no state or kept the token"
head -n1 "$scratch/batches.jsonl" | grep -Eq "\"version\": ?\"$version\"" ||
  fail "batch without version $version: $(head -c 300 "$scratch/batches.jsonl")"

# An outage: batches go to the write-ahead log, and are replayed once the collector is back.
admin mode '{"collector":"down"}' || fail "admin: collector down"
wal=$files/var/lib/zelqora/wal/metrics.wal
wait_for 60 '[ -s "$wal" ] || ! alive "$agent_pid"'
[ -s "$wal" ] || fail "nothing buffered in the write-ahead log during the outage"$'\n'"$(logs)"
sleep 4  # a few more cycles in the log
admin mode '{"collector":"up"}' || fail "admin: collector up"
wait_for 90 'grep -q replayed "$scratch/server.log" || ! alive "$agent_pid"'
grep -q replayed "$scratch/server.log" ||
  fail "no replayed batch within 90 s of the collector's return"$'\n'"$(logs)"

# The log lines carry the root's local time: +05:30 from /etc/localtime, not UTC.
stamp=$(grep -m1 -oE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}' "$scratch/agent.log") ||
  fail "no time stamp in the agent's log"$'\n'"$(logs)"
logged=$(date -u -d "${stamp//\//-} +0530" +%s)
[ $((logged - started)) -ge -5 ] && [ $((logged - started)) -le 120 ] ||
  fail "log time $stamp is not Asia/Kolkata time (start $(TZ=Asia/Kolkata date -d "@$started" '+%F %T'))"

stop_agent "$agent_pid" || fail "agent did not stop cleanly"$'\n'"$(logs)"
pids=("${pids[@]:0:1}")
echo "$mode: registered over TLS by a name from /etc/hosts, streamed, replayed an outage and stopped ($(grep -c '' "$scratch/batches.jsonl") batches)"
