#!/usr/bin/env bash
# The Debian package made by scripts/package from an agent binary that is already built.
#
#   package_test.sh contents  AGENT DEVSERVER VERSION
#       control fields, conffiles, maintainer scripts, file list with modes and owners; the
#       package unpacked into a scratch root: the binary's version, the unit through
#       systemd-analyze verify, the default configuration as the agent reads it, and a short run
#       of the unpacked binary against the development server on loopback
#   package_test.sh lifecycle AGENT DEVSERVER VERSION
#       dpkg install, upgrade with an edited conffile, remove and purge, in a private mount
#       namespace whose /usr, /etc and /var are overlays over the machine's own (root only)
#   package_test.sh rpm       AGENT DEVSERVER VERSION
#       the .rpm of a fully static AGENT: its header and file list (rpm -qip, -qlp), the same
#       files as the .deb, then install, reinstall over an edited configuration, and erase with
#       rpm --root in a throwaway root whose /usr is an overlay over the machine's (for sh and
#       systemctl, which the scriptlets run), in a private mount namespace (root only)
#
# ARCH in the environment (amd64 or arm64, default the machine's) packages for that
# architecture; the parts that run the binary need the machine's own.
# Exit status 0 when every check holds, 1 at the first that does not, 77 when the part cannot
# run on this machine (printed). Everything started is stopped and the scratch folder removed.
set -euo pipefail

part=$1
agent=$(realpath "$2")
devserver=$(realpath "$3")
version=$4
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
arch=${ARCH:-$(dpkg --print-architecture)}
unit=zelqora-vm-agent.service

# shellcheck source=tests/package/lib.sh
source "$here/lib.sh"

# ---------------------------------------------------------------------------------------------
# Inside the private mount namespace (called by the lifecycle part through unshare).
if [ "$part" = lifecycle-inside ]; then
  scratch=$5
  deb=$6
  for dir in usr etc var; do
    mkdir -p "$scratch/overlay/$dir/upper" "$scratch/overlay/$dir/work"
    mount -t overlay "overlay-$dir" \
      -o "lowerdir=/$dir,upperdir=$scratch/overlay/$dir/upper,workdir=$scratch/overlay/$dir/work" "/$dir"
  done
  # The maintainer scripts talk to a running systemd only where /run/systemd/system exists;
  # hidden here, so that the machine's own service manager is never asked to do anything.
  if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi

  helper=0
  if command -v deb-systemd-helper >/dev/null; then helper=1; else note "no deb-systemd-helper: enablement not checked"; fi
  wants=/etc/systemd/system/multi-user.target.wants/$unit
  mask=/etc/systemd/system/$unit
  installed() { dpkg-query -W -f '${Status}' zelqora-agent 2>/dev/null; }

  # Install.
  dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i"; }
  [ "$(installed)" = "install ok installed" ] || fail "status after install: $(installed)"
  [ "$(/usr/bin/zelqora-agent --version)" = "zelqora-agent version $version" ] ||
    fail "installed binary --version"
  [ -f /lib/systemd/system/$unit ] || fail "unit not installed"
  [ "$(stat -c '%a %U' /var/lib/zelqora)" = "700 root" ] ||
    fail "/var/lib/zelqora after install: $(stat -c '%a %U' /var/lib/zelqora 2>&1)"
  dpkg-query -W -f '${Conffiles}\n' zelqora-agent | grep -q '^ /etc/zelqora/vm-agent.yaml [0-9a-f]\{32\}$' ||
    fail "conffile not registered: $(dpkg-query -W -f '${Conffiles}' zelqora-agent)"
  if [ "$helper" = 1 ]; then
    [ "$(readlink "$wants")" = "/lib/systemd/system/$unit" ] || fail "unit not enabled: $(ls -l "$wants" 2>&1)"
  fi

  # The admin configures the agent; it registers. An upgrade keeps both.
  echo "cmp_api_url: https://cmp.invalid" >>/etc/zelqora/vm-agent.yaml
  edited=$(md5sum </etc/zelqora/vm-agent.yaml)
  echo '{"agent_id":"agent-0001"}' >/var/lib/zelqora/state.json
  dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i (upgrade)"; }
  [ "$(md5sum </etc/zelqora/vm-agent.yaml)" = "$edited" ] || fail "upgrade replaced the edited conffile"
  [ ! -e /etc/zelqora/vm-agent.yaml.dpkg-new ] || fail "upgrade left vm-agent.yaml.dpkg-new"
  [ -f /var/lib/zelqora/state.json ] || fail "upgrade lost the state"

  # Remove: program and unit go; configuration and state stay; the unit stays off.
  dpkg -r zelqora-agent >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -r"; }
  [ "$(installed)" = "deinstall ok config-files" ] || fail "status after remove: $(installed)"
  [ ! -e /usr/bin/zelqora-agent ] || fail "binary left after remove"
  [ ! -e /lib/systemd/system/$unit ] || fail "unit left after remove"
  [ "$(md5sum </etc/zelqora/vm-agent.yaml)" = "$edited" ] || fail "remove touched the conffile"
  [ -f /var/lib/zelqora/state.json ] || fail "remove deleted the state"
  if [ "$helper" = 1 ]; then
    [ "$(readlink "$mask")" = /dev/null ] || fail "unit not masked after remove: $(ls -l "$mask" 2>&1)"
  fi

  # Purge: configuration, state and the enablement records go.
  dpkg -P zelqora-agent >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -P"; }
  [ -z "$(installed)" ] || [ "$(installed)" = "unknown ok not-installed" ] ||
    fail "status after purge: $(installed)"
  for gone in /etc/zelqora /var/lib/zelqora "$wants" "$mask"; do
    [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "$gone left after purge"
  done
  echo "lifecycle: install, upgrade, remove, purge as expected"
  exit 0
fi

# ---------------------------------------------------------------------------------------------
# The .rpm's lifecycle inside the private mount namespace (called by the rpm part).
if [ "$part" = rpm-inside ]; then
  scratch=$5
  rpm_file=$6
  r=$scratch/rpmroot
  mkdir -p "$r/usr" "$r/etc" "$r/var" "$r/tmp" "$r/dev" "$scratch/rpm-usr/upper" "$scratch/rpm-usr/work"
  mount -t overlay rpm-usr -o "lowerdir=/usr,upperdir=$scratch/rpm-usr/upper,workdir=$scratch/rpm-usr/work" "$r/usr"
  for link in bin sbin lib lib64; do [ ! -e "/$link" ] || ln -s "usr/$link" "$r/$link"; done
  touch "$r/dev/null" && mount --bind /dev/null "$r/dev/null"
  rpmq() { rpm --root "$r" --dbpath /var/lib/rpm "$@"; }
  # The root's database knows no systemd and no /bin/sh; the architecture may be foreign.
  wants=$r/etc/systemd/system/multi-user.target.wants/$unit
  enable_checked=0
  if command -v systemctl >/dev/null; then enable_checked=1; else note "no systemctl: enablement not checked"; fi

  rpmq -i --nodeps --ignorearch "$rpm_file" >"$scratch/rpm.log" 2>&1 || { cat "$scratch/rpm.log"; fail "rpm -i"; }
  rpmq -q zelqora-agent >/dev/null || fail "not installed after rpm -i"
  [ -x "$r/usr/bin/zelqora-agent" ] && [ -f "$r/usr/lib/systemd/system/$unit" ] || fail "files missing after rpm -i"
  [ "$(stat -c '%a %U' "$r/var/lib/zelqora")" = "700 root" ] ||
    fail "/var/lib/zelqora after install: $(stat -c '%a %U' "$r/var/lib/zelqora" 2>&1)"
  [ "$(rpmq -qc zelqora-agent)" = /etc/zelqora/vm-agent.yaml ] || fail "config files: $(rpmq -qc zelqora-agent)"
  if [ "$enable_checked" = 1 ]; then
    [ -L "$wants" ] || fail "unit not enabled after install: $(ls -l "$wants" 2>&1)"
  fi

  # Configured and registered; a reinstallation keeps both, and the unit stays enabled.
  echo "cmp_api_url: https://cmp.invalid" >>"$r/etc/zelqora/vm-agent.yaml"
  edited=$(md5sum <"$r/etc/zelqora/vm-agent.yaml")
  echo '{"agent_id":"agent-0001"}' >"$r/var/lib/zelqora/state.json"
  rpmq -U --replacepkgs --nodeps --ignorearch "$rpm_file" >"$scratch/rpm.log" 2>&1 ||
    { cat "$scratch/rpm.log"; fail "rpm -U"; }
  [ "$(md5sum <"$r/etc/zelqora/vm-agent.yaml")" = "$edited" ] || fail "reinstallation replaced the edited configuration"
  [ -f "$r/var/lib/zelqora/state.json" ] || fail "reinstallation lost the state"
  if [ "$enable_checked" = 1 ]; then [ -L "$wants" ] || fail "unit not enabled after reinstallation"; fi

  # Erase: program and unit go, the edited configuration is kept aside, the state stays.
  rpmq -e --nodeps zelqora-agent >"$scratch/rpm.log" 2>&1 || { cat "$scratch/rpm.log"; fail "rpm -e"; }
  ! rpmq -q zelqora-agent >/dev/null 2>&1 || fail "still installed after rpm -e"
  [ ! -e "$r/usr/bin/zelqora-agent" ] && [ ! -e "$r/usr/lib/systemd/system/$unit" ] || fail "files left after rpm -e"
  [ "$(md5sum <"$r/etc/zelqora/vm-agent.yaml.rpmsave")" = "$edited" ] || fail "edited configuration not kept as .rpmsave"
  [ -f "$r/var/lib/zelqora/state.json" ] || fail "rpm -e deleted the state"
  if [ "$enable_checked" = 1 ]; then [ ! -L "$wants" ] || fail "unit still enabled after rpm -e"; fi
  echo "rpm: install, reinstall, erase as expected"
  exit 0
fi

# ---------------------------------------------------------------------------------------------
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelqora-package-test.XXXXXX")
pids=()
trap cleanup EXIT

bash "$top/scripts/package" --arch "$arch" --binary "$agent" --out "$scratch/dist" >"$scratch/package.log" 2>&1 ||
  { cat "$scratch/package.log"; fail "scripts/package"; }
deb=$scratch/dist/zelqora-agent_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb; made: $(ls "$scratch/dist")"
# Fully static: no interpreter and no shared object.
static=0
if ! readelf -l "$agent" | grep -q INTERP && ! readelf -d "$agent" | grep -q NEEDED; then static=1; fi

if [ "$part" = rpm ]; then
  [ "$static" = 1 ] || { note "rpm skipped: $agent is not fully static, so no .rpm is made"; exit 77; }
  case "$arch" in amd64) rpm_arch=x86_64 ;; arm64) rpm_arch=aarch64 ;; esac
  rpm_file=$scratch/dist/zelqora-agent-$version-1.$rpm_arch.rpm
  [ -f "$rpm_file" ] || fail "no $rpm_file; made: $(ls "$scratch/dist")"
  q() { rpm -qp --qf "$1" "$rpm_file" 2>/dev/null; }
  while IFS='|' read -r tag want; do
    [ "$(q "%{$tag}")" = "$want" ] || fail "rpm $tag: '$(q "%{$tag}")', want '$want'"
  done <<FIELDS
NAME|zelqora-agent
VERSION|$version
RELEASE|1
ARCH|$rpm_arch
FIELDS
  requires=$(rpm -qpR "$rpm_file" 2>/dev/null | grep -v '^rpmlib(' | sort -u | tr '\n' ' ')
  [ "$requires" = "/bin/sh systemd " ] || fail "rpm requires: $requires"
  rpm -qip "$rpm_file" 2>/dev/null | grep -q '^Description' || fail "rpm -qip: no description"
  listing=$(rpm -qlpv "$rpm_file" 2>/dev/null | awk '{print $1, $3, $4, $NF}' | sort)
  want=$(sort <<FILES
-rw-r--r-- root root /etc/zelqora/vm-agent.yaml
-rw-r--r-- root root /usr/lib/systemd/system/$unit
-rwxr-xr-x root root /usr/bin/zelqora-agent
drwxr-xr-x root root /etc/zelqora
FILES
)
  [ "$listing" = "$want" ] || fail "rpm files:"$'\n'"$listing"$'\n'"want:"$'\n'"$want"
  rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm_file" 2>/dev/null |
    grep -qx 'cn /etc/zelqora/vm-agent.yaml' || fail "vm-agent.yaml is not %config(noreplace)"
  for s in postinstall preuninstall postuninstall; do
    rpm -qp --scripts "$rpm_file" 2>/dev/null | grep -q "^$s scriptlet" || fail "rpm has no $s scriptlet"
  done
  # The same bytes as the .deb's.
  mkdir -p "$scratch/deb" "$scratch/rpmx"
  dpkg-deb -x "$deb" "$scratch/deb"
  rpm2archive - <"$rpm_file" | tar -xz -C "$scratch/rpmx"
  for pair in usr/bin/zelqora-agent:usr/bin/zelqora-agent etc/zelqora/vm-agent.yaml:etc/zelqora/vm-agent.yaml \
    "lib/systemd/system/$unit:usr/lib/systemd/system/$unit"; do
    cmp -s "$scratch/deb/${pair%%:*}" "$scratch/rpmx/${pair#*:}" || fail "the .rpm's /${pair#*:} differs from the .deb's"
  done
  if [ "$(id -u)" != 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    note "rpm lifecycle skipped: needs root and a private mount namespace"
    exit 0
  fi
  unshare --mount --propagation private bash "$0" rpm-inside "$agent" "$devserver" "$version" "$scratch" "$rpm_file"
  exit $?
fi

if [ "$part" = lifecycle ]; then
  if [ "$(id -u)" != 0 ]; then
    note "lifecycle skipped: installing with dpkg needs root"
    exit 77
  fi
  if ! unshare --mount --propagation private true 2>/dev/null; then
    note "lifecycle skipped: no private mount namespace here"
    exit 77
  fi
  unshare --mount --propagation private bash "$0" lifecycle-inside "$agent" "$devserver" "$version" "$scratch" "$deb"
  exit $?
fi
[ "$part" = contents ] || fail "unknown part $part"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
while read -r name want; do
  [ "$(field "$name")" = "$want" ] || fail "control $name: '$(field "$name")', want '$want'"
done <<EOF
Package zelqora-agent
Version $version
Architecture $arch
Section admin
Priority optional
EOF
# A fully static binary needs what the unit needs; one that is not, its shared libraries too.
if [ "$static" = 1 ]; then
  [ "$(field Depends)" = systemd ] || fail "Depends of a static binary: '$(field Depends)', want 'systemd'"
else
  [[ "$(field Depends)" == *"libc6 (>= "* ]] || fail "Depends without libc6: $(field Depends)"
fi
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "Maintainer or Description empty"

# Control members: conffiles names exactly the configuration; the scripts are executable.
ctrl=$scratch/control
mkdir -p "$ctrl"
dpkg-deb -e "$deb" "$ctrl"
[ "$(cat "$ctrl/conffiles")" = /etc/zelqora/vm-agent.yaml ] || fail "conffiles: $(cat "$ctrl/conffiles")"
for script in postinst prerm postrm; do
  [ "$(stat -c %a "$ctrl/$script")" = 755 ] || fail "$script missing or not 0755"
  sh -n "$ctrl/$script" || fail "$script: shell syntax"
done

# Files: exactly these, root-owned, with these modes; directories 0755; no state folder (the
# postinst makes it with 0700, and dpkg must not own it or purge would not see it empty).
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$listing" | sort)
want=$(sort <<EOF
-rw-r--r-- root/root ./etc/zelqora/vm-agent.yaml
-rw-r--r-- root/root ./lib/systemd/system/$unit
-rwxr-xr-x root/root ./usr/bin/zelqora-agent
EOF
)
[ "$files" = "$want" ] || fail "package files:"$'\n'"$files"$'\n'"want:"$'\n'"$want"
bad_dirs=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print}' <<<"$listing")
[ -z "$bad_dirs" ] || fail "directories not root 0755: $bad_dirs"
! grep -q '\./var' <<<"$listing" || fail "package carries /var"

# Unpacked: the binary is the one given, stripped, and prints the version.
root=$scratch/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin/zelqora-agent
[ "$("$bin" --version)" = "zelqora-agent version $version" ] || fail "--version: $("$bin" --version 2>&1)"
! readelf -S "$bin" | grep -q '\.debug_info' || fail "packaged binary carries debug information"
size=$(field Installed-Size)
[[ "$size" =~ ^[0-9]+$ ]] && [ "$size" -ge $(($(stat -c %s "$bin") / 1024)) ] ||
  fail "Installed-Size '$size' below the binary's $(stat -c %s "$bin") bytes"

# The unit runs the packaged binary on the packaged configuration.
unit_file=$root/lib/systemd/system/$unit
exec_start=$(sed -n 's/^ExecStart=//p' "$unit_file")
[ "$exec_start" = "/usr/bin/zelqora-agent -config /etc/zelqora/vm-agent.yaml" ] || fail "ExecStart=$exec_start"
for setting in Restart=on-failure RestartSec=10s StartLimitIntervalSec=60 StartLimitBurst=3 \
  StateDirectory=zelqora StateDirectoryMode=0700 ProtectSystem=strict \
  ReadWritePaths=/var/lib/zelqora NoNewPrivileges=yes; do
  grep -qx "$setting" "$unit_file" || fail "unit lacks $setting"
done
# After a run that ended with status 0 (RESTART among them) the unit's start count is reset, so
# that requested restarts never reach the start limit; after a failure it is not. The command
# runs here as the service manager would run it, with a systemctl that only records its call.
stop_post=$(sed -n 's/^ExecStopPost=-+//p' "$unit_file")
[ -n "$stop_post" ] || fail "unit lacks ExecStopPost=-+..."
stop_post=${stop_post//'$$'/'$'}
stop_post=${stop_post//'%n'/$unit}
fake_bin=$(mktemp -d)
printf '#!/bin/sh\necho "$*" >>"%s/calls"\n' "$fake_bin" >"$fake_bin/systemctl"
chmod +x "$fake_bin/systemctl"
while read -r code status want; do
  rm -f "$fake_bin/calls"
  (export EXIT_CODE=$code EXIT_STATUS=$status PATH=$fake_bin:$PATH; eval "$stop_post") ||
    fail "ExecStopPost failed after $code/$status"
  got=$(cat "$fake_bin/calls" 2>/dev/null || true)
  [ "$got" = "${want//_/ }" ] || fail "after $code/$status: systemctl called with '$got', want '${want//_/ }'"
done <<EOF_CASES
exited 0 reset-failed_$unit
exited 1
exited 2
killed KILL
dumped SEGV
EOF_CASES
rm -rf "$fake_bin"

if command -v systemd-analyze >/dev/null; then
  # Inside the unpacked root, with the machine's own targets beside the unit so that its
  # dependencies resolve. Unknown keys and bad values are only printed, so any output fails.
  cp -n /lib/systemd/system/*.target "$root/lib/systemd/system/" 2>/dev/null || true
  out=$(systemd-analyze verify --root="$root" "/lib/systemd/system/$unit" 2>&1) && [ -z "$out" ] ||
    fail "systemd-analyze verify: $out"
else
  note "systemd-analyze not found: the unit is not verified"
fi

# The default configuration: the agent reads it (only cmp_api_url is missing, which is fatal),
export ProgramData=$scratch/pd
data=$ProgramData/Zelqora
mkdir -p "$data"
conf=$root/etc/zelqora/vm-agent.yaml
status=0
timeout 30 "$bin" -config "$conf" >"$scratch/default.log" 2>&1 || status=$?
[ "$status" = 1 ] && grep -q "cmp_api_url is required" "$scratch/default.log" ||
  fail "agent on the default configuration: status $status, $(cat "$scratch/default.log")"

# documents every key of the README's configuration table,
keys_doc=$(awk '/^## Configuration/ {on = 1; next} /^## / {on = 0} on && /^\| `/' "$top/README.md" |
  cut -d'|' -f2 | tr ',' '\n' | sed -nE 's/^ *`([a-z_.]+)` *$/\1/p' |
  awk -F. '$1 != "" {section = (NF > 1 ? $1 : "")} $1 == "" {print section "." $2; next} {print}' | sort -u)
keys_conf=$(awk '/^#[a-z_]+: *$/ {section = substr($1, 2, length($1) - 2); next}
  /^#[a-z_]+:/ {section = ""; sub(/^#/, "", $1); sub(/:$/, "", $1); print $1; next}
  /^#  [a-z_]+:/ && section != "" {k = $2; sub(/:$/, "", k); print section "." k}' "$conf" | sort -u)
[ "$(wc -l <<<"$keys_doc")" -ge 20 ] || fail "README configuration table not understood: $keys_doc"
missing=$(comm -23 <(echo "$keys_doc") <(echo "$keys_conf"))
[ -z "$missing" ] || fail "keys of the README missing from vm-agent.yaml: $missing"

# and with every key uncommented at the value shown (only the control plane, the plaintext stream
# and the log folder changed for the test), it runs: registers with the development server on
# loopback and delivers a batch.
grpc_port=$(free_port)
http_port=$(free_port)
admin_port=$(free_port)
run_conf=$scratch/vm-agent.yaml
sed -E -e 's/^#([a-z_]+:)/\1/' -e 's/^#(  [a-z_]+:)/\1/' "$conf" |
  sed -E -e "s|^cmp_api_url:.*|cmp_api_url: http://127.0.0.1:$http_port|" \
    -e 's/^insecure_dev:.*/insecure_dev: true/' \
    -e "s|^  dir: .*|  dir: $data/wal|" >"$run_conf"
grep -q '^collectors:' "$run_conf" && grep -q '^  max_size_mb: 100' "$run_conf" ||
  fail "uncommenting the configuration failed: $(cat "$run_conf")"
token=package-test-token
"$devserver" --grpc-listen "127.0.0.1:$grpc_port" --http-listen "127.0.0.1:$http_port" \
  --admin-listen "127.0.0.1:$admin_port" --token "$token" --jsonl "$scratch/batches.jsonl" \
  >"$scratch/server.log" 2>&1 &
pids+=("$!")
printf '%s\n' "$token" >"$data/token"
"$bin" -config "$run_conf" >"$scratch/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
for _ in $(seq 600); do
  [ -s "$scratch/batches.jsonl" ] && break
  alive "$agent_pid" || break
  sleep 0.1
done
[ -s "$scratch/batches.jsonl" ] || fail "no batch within 60 s; agent log:"$'\n'"$(cat "$scratch/agent.log")"$'\n'"server log:"$'\n'"$(cat "$scratch/server.log")"
head -n1 "$scratch/batches.jsonl" | grep -Eq "\"version\": ?\"$version\"" ||
  fail "batch without version $version: $(head -c 400 "$scratch/batches.jsonl")"
[ -f "$data/state.json" ] && [ ! -e "$data/token" ] || fail "registration left no state or kept the token"
# SIGTERM, not SIGINT: a job started with & by a non-interactive shell has SIGINT ignored.
kill -TERM "$agent_pid"
deadline=$((SECONDS + 20))
while alive "$agent_pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
! alive "$agent_pid" || fail "agent still running 20 s after SIGTERM; its log:"$'\n'"$(tail -n 30 "$scratch/agent.log")"
status=0
wait "$agent_pid" || status=$?
[ "$status" = 0 ] || fail "agent ended with status $status after SIGTERM"
echo "contents: package checked; the unpacked agent delivered batches"
