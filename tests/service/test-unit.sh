#!/usr/bin/env bash
# The rig's packaged unit under a real systemd: booted by ../shared/tools/systemd-sandbox (beside
# the clone; BRANNOC_SYSTEMD_SANDBOX names another), never any other way. With a drop-in that lets
# it open the test's pseudo-terminals, brannoc-rig@INSTANCE runs a rig file of three lines, and:
#   - `systemctl start` returns once the rig reported ready, and `systemctl status` shows its status;
#   - every message sent arrives, a held line and lines opened at every tick alike;
#   - the status server of `listen` answers;
#   - `journalctl BRANNOC_LINE=NAME` selects that line's ticks only, and nothing went wrong
#     (`-p warning` shows none of them);
#   - `systemctl reload` applies a changed line; with a broken file it fails, saying why, and the
#     old lines go on (and a SIGHUP that bypasses the check is refused by the rig itself);
#   - a rig stopped with SIGSTOP is restarted by the watchdog;
#   - `systemctl stop` leaves no lock file;
#   - the manual's real-time drop-in runs the rig at SCHED_FIFO;
#   - a refused rig file fails the start, saying why;
#   - `systemd-analyze security` rates the unit at most 2.5 (printed).
# Usage: test-unit.sh [PROGRAM]. Without PROGRAM, the installed unit and /usr/bin/brannoc-cli (the
# packaging stage, after installing the package); with it, packaging/systemd's unit pointed at
# PROGRAM. Needs root; skips (status 0, saying why) without root or the sandbox. Writes
# /etc/brannoc/INSTANCE.toml (/etc is the machine's own) and makes the user brannoc when missing,
# removing both again.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
sandbox=${BRANNOC_SYSTEMD_SANDBOX:-$root/../shared/tools/systemd-sandbox}
program=${1:-}
max_exposure=2.5
started=$SECONDS

if [ ! -x "$sandbox" ]; then
  echo "test-unit: no systemd sandbox at $sandbox: the unit's test under systemd is skipped"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "test-unit: not root: the unit's test under systemd is skipped"
  exit 0
fi
if [ -z "$program" ] && [ ! -f /lib/systemd/system/brannoc-rig@.service ]; then
  echo "test-unit: the unit is not installed and no program was given" >&2
  exit 2
fi

export SYSTEMD_SANDBOX_PID
SYSTEMD_SANDBOX_PID=$(mktemp -u /tmp/brannoc-systemd-sandbox.XXXXXX.pid)
work=$(mktemp -d)
chmod 755 "$work"
instance=suite$$
unit=brannoc-rig@$instance.service
rig=/etc/brannoc/$instance.toml
made_etc=no
made_user=no
far_ends=

in_sandbox() { "$sandbox" run "$@"; }
sctl() { in_sandbox systemctl "$@"; }

finish() {
  local status=$?
  [ $status -eq 0 ] || {
    echo "== the unit's journal"
    in_sandbox journalctl -u "$unit" --no-pager -n 40 -o short-monotonic 2>/dev/null || true
  }
  "$sandbox" stop || true
  [ -z "$far_ends" ] || kill "$far_ends" 2>/dev/null || true
  rm -f "$rig" "/etc/brannoc/${instance}x.toml"
  [ $made_etc = no ] || rmdir /etc/brannoc 2>/dev/null || true
  [ $made_user = no ] || userdel brannoc 2>/dev/null || true
  rm -rf "$work"
  echo "The unit under systemd: $((SECONDS - started)) s ($([ $status -eq 0 ] && echo passed || echo FAILED))"
  exit $status
}
trap finish EXIT

fail() {
  echo "test-unit: $*" >&2
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
within() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

received() { stat -c %s "$work/$1.received"; }
# Whether far end $1 has received more than $2 bytes.
grown() { [ "$(received "$1")" -gt "$2" ]; }

# The user the unit runs as, as the package's postinst makes it.
if ! id brannoc >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
    --groups dialout brannoc
  made_user=yes
fi
[ -d /etc/brannoc ] || { mkdir -m 755 /etc/brannoc; made_etc=yes; }

echo "== the far ends and the rig file"
python3 tests/service/pty_far_ends.py brannoc "$work" scale-1 scale-2 gps &
far_ends=$!
within 10 test -f "$work/ptys" || fail "the pseudo-terminals were not made"
port() { awk -v n="$1" '$1 == n { print $2 }' "$work/ptys"; }
listen=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# $1: scale-1's message. scale-2 holds its port for the run; the others open it at every tick.
write_rig() {
  cat >"$rig.new" <<EOT
listen = "$listen"

[[line]]
name = "scale-1"
port = "$(port scale-1)"
message = "$1"
every = "200"

[[line]]
name = "scale-2"
port = "$(port scale-2)"
message = "vesk"
every = "250"
hold = true

[[line]]
name = "gps"
port = "$(port gps)"
message = "zobrin"
every = "300"
EOT
  chmod 644 "$rig.new"
  mv "$rig.new" "$rig"
}
write_rig dravel

echo "== the unit in the sandbox"
"$sandbox" start >/dev/null
if [ -n "$program" ]; then
  in_sandbox sh -c "sed 's|/usr/bin/brannoc-cli|$(realpath "$program")|' >/run/systemd/system/brannoc-rig@.service" \
    <packaging/systemd/brannoc-rig@.service
fi
# The test's pseudo-terminals, and a watchdog quick enough for a test.
in_sandbox mkdir -p /run/systemd/system/brannoc-rig@.service.d
in_sandbox sh -c 'cat >/run/systemd/system/brannoc-rig@.service.d/test.conf' <<'EOT'
[Service]
DeviceAllow=/dev/ptmx rw
DeviceAllow=char-pts rw
WatchdogSec=3s
EOT
sctl daemon-reload

sctl start "$unit" || fail "systemctl start failed"
[ "$(sctl show -p ActiveState --value "$unit")" = active ] || fail "not active after start"
echo "started and ready"
within 5 sh -c "$sandbox run systemctl status --no-pager $unit | grep -q 'Status: \"3 lines'" ||
  fail "systemctl status shows no status line: $(sctl status --no-pager "$unit" | head -8)"
sctl status --no-pager "$unit" | grep 'Status:'

echo "== the first messages and the status server"
for name in scale-1 scale-2 gps; do
  within 10 grown "$name" 200 || fail "$name: nothing arrived"
done
python3 - "http://127.0.0.1:$listen/status.json" <<'EOT' || fail "the status server did not answer"
import json, sys, urllib.request
lines = json.load(urllib.request.urlopen(sys.argv[1], timeout=5))
print("the status server answers:", json.dumps(lines)[:120])
EOT

echo "== every message arrives, and a stop leaves no lock file"
# What each far end received is what the rig's journal says it sent, byte for byte.
sctl stop "$unit"
locks=$(in_sandbox sh -c 'ls /run/lock/ | grep "^LCK\.\." || true')
[ -z "$locks" ] || fail "lock files left after stop: $locks"
# The bytes line $1's ticks sent, by the journal.
sent_by() {
  in_sandbox journalctl -u "$unit" --no-pager -o cat BRANNOC_LINE="$1" BRANNOC_OUTCOME=sent |
    sed -n 's/.* sent \([0-9]*\) bytes .*/\1/p' | awk '{ n += $1 } END { print n + 0 }'
}
for name in scale-1 scale-2 gps; do
  sent=$(sent_by "$name")
  within 5 sh -c "[ $sent -gt 0 ] && [ \"\$(stat -c %s $work/$name.received)\" = $sent ]" ||
    fail "$name: the journal says $sent bytes were sent, $(received "$name") arrived"
  echo "$name: $sent bytes sent, all arrived"
done
sctl start "$unit" || fail "systemctl start failed the second time"

echo "== journal fields"
in_sandbox journalctl -u "$unit" --no-pager -o cat BRANNOC_LINE=gps -n 3
others=$(in_sandbox journalctl -u "$unit" --no-pager -o export BRANNOC_LINE=gps |
  grep -a '^BRANNOC_LINE=' | sort -u)
[ "$others" = "BRANNOC_LINE=gps" ] || fail "BRANNOC_LINE=gps selected: $others"
warned=$(in_sandbox journalctl -u "$unit" --no-pager -o cat -p warning BRANNOC_LINE=gps)
[ -z "$warned" ] || fail "-p warning shows ticks that went well: $warned"

echo "== reloads"
write_rig vesk
sctl reload "$unit" || fail "the reload of a good file failed"
within 10 sh -c "$sandbox run journalctl -u $unit -o cat | grep -q '2 kept, 1 stopped, 1 started'" ||
  fail "the rig did not say it read its file again"
vesk_at=$(($(received scale-1) + 1))
within 10 grown scale-1 $((vesk_at + 300)) || fail "scale-1 stopped sending after the reload"
# Vesk's message has a date where Dravel's has none.
tail -c +"$vesk_at" "$work/scale-1.received" | grep -aq '13/04/01' ||
  fail "scale-1 does not send its changed message"
echo "a changed line applied"

printf '[[line]]\nname = \n' >"$rig"
if sctl reload "$unit" 2>"$work/reload.err"; then fail "the reload of a broken file succeeded"; fi
in_sandbox journalctl -u "$unit" -o cat -n 20 | grep -F "$rig:" | tail -1 ||
  fail "the broken file's reason is not in the journal"
[ "$(sctl show -p ActiveState --value "$unit")" = active ] || fail "not active after a failed reload"
# The rig itself refuses the file when a SIGHUP bypasses the check.
sctl kill -s HUP "$unit"
within 10 sh -c "$sandbox run journalctl -u $unit -o cat | grep -q 'The lines running go on'" ||
  fail "the rig did not refuse a broken file on SIGHUP"
for name in scale-1 scale-2 gps; do
  size=$(received "$name")
  within 10 grown "$name" "$size" || fail "$name stopped after a broken reload"
done
echo "a broken file: the reload failed and the old lines go on"
write_rig vesk

echo "== the watchdog"
pid=$(sctl show -p MainPID --value "$unit")
restarts=$(sctl show -p NRestarts --value "$unit")
in_sandbox kill -STOP "$pid"
within 30 sh -c "[ \"\$($sandbox run systemctl show -p NRestarts --value $unit)\" -gt $restarts ]" ||
  fail "the stopped rig was not restarted"
within 15 sh -c "[ \"\$($sandbox run systemctl show -p ActiveState --value $unit)\" = active ]" ||
  fail "not active again after the watchdog's restart"
[ "$(sctl show -p MainPID --value "$unit")" != "$pid" ] || fail "the same process runs on"
sctl show -p Result -p NRestarts "$unit" | tr '\n' ' '
echo
# The killed rig left its held pseudo-terminal in exclusive mode (TIOCEXCL): a real device leaves
# it at its last close, a pseudo-terminal only once its master closes too. Root clears it.
python3 -c 'import fcntl, os, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
fcntl.ioctl(fd, termios.TIOCNXCL)
os.close(fd)' "$(port scale-2)"
for name in scale-1 scale-2 gps; do
  size=$(received "$name")
  within 10 grown "$name" "$size" || fail "$name does not send after the restart"
done
echo "restarted by the watchdog, sending again"

echo "== stop"
sctl stop "$unit"
locks=$(in_sandbox sh -c 'ls /run/lock/ | grep "^LCK\.\." || true')
[ -z "$locks" ] || fail "lock files left after stop: $locks"
echo "stopped, no lock file left"

echo "== the real-time drop-in of the manual"
in_sandbox mkdir -p "/run/systemd/system/$unit.d"
in_sandbox sh -c "cat >/run/systemd/system/$unit.d/realtime.conf" <<'EOT'
[Service]
RestrictRealtime=no
CPUSchedulingPolicy=fifo
CPUSchedulingPriority=10
EOT
sctl daemon-reload
sctl start "$unit" || fail "the rig did not start with the real-time drop-in"
in_sandbox chrt -p "$(sctl show -p MainPID --value "$unit")" | grep -q SCHED_FIFO ||
  fail "the rig does not run at SCHED_FIFO"
size=$(received scale-1)
within 10 grown scale-1 "$size" || fail "scale-1 does not send at SCHED_FIFO"
sctl stop "$unit"
in_sandbox rm -r "/run/systemd/system/$unit.d"
echo "at SCHED_FIFO and sending"

echo "== a rig file refused at the start"
broken=brannoc-rig@${instance}x.service
printf '[[line]]\nname = "a"\n' >"/etc/brannoc/${instance}x.toml"
if sctl start "$broken" 2>/dev/null; then fail "a refused rig file started"; fi
rm -f "/etc/brannoc/${instance}x.toml"
sctl stop "$broken" 2>/dev/null || true
in_sandbox journalctl -u "$broken" -o cat | grep -m1 -F "${instance}x.toml:" ||
  fail "the start failed without saying why"

echo "== systemd-analyze security"
in_sandbox rm -r /run/systemd/system/brannoc-rig@.service.d
sctl daemon-reload
in_sandbox systemd-analyze security --no-pager "$unit" | grep -v '✓' | tail -16
exposure=$(in_sandbox systemd-analyze security --no-pager "$unit" |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' ||
  fail "exposure $exposure is above $max_exposure"
echo "exposure $exposure (at most $max_exposure)"
