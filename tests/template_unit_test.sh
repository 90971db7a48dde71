#!/bin/sh
# The template unit tcp9001-lab@.service, without a running systemd:
#   template_unit_test.sh verify SOURCE_DIR
#     systemd-analyze verify on an instance, in a scratch root holding the
#     machine's own units, the template and its instance script; any word
#     from it (an unknown key is only a warning there) fails. Exit 77 (skip)
#     where systemd-analyze is missing.
#   template_unit_test.sh instance SOURCE_DIR LAB IFCCTL
#     the unit's ExecStart, its specifiers filled in as systemd would, run by
#     hand with LAB: a good instance serves on ADDRESS:9001 with the seed of
#     its address and its folder under the state directory; instances that
#     are not IPv4 addresses end with status 2 and one line. Needs port 9001
#     on 127.0.1.7 (run it through own-network.sh).
set -eu
mode=$1
source_dir=$2
unit="$source_dir/packaging/tcp9001-lab@.service"
instance_script="$source_dir/packaging/tcp9001-lab-instance"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tcp9001-template-unit-XXXXXX")
lab_pid=""
cleanup() {
  if [ -n "$lab_pid" ]; then
    kill "$lab_pid" 2>/dev/null || true
    wait "$lab_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

if [ "$mode" = verify ]; then
  PATH="$PATH:/usr/bin:/bin"
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "skipped: no systemd-analyze (Debian package systemd)"
    exit 77
  fi
  units="$scratch/usr/lib/systemd/system"
  mkdir -p "$units" "$scratch/usr/libexec/tcp9001"
  # The targets the unit is ordered after and wanted by come from the machine.
  cp -R /usr/lib/systemd/system/. "$units/"
  cp "$unit" "$units/"
  cp "$instance_script" "$scratch/usr/libexec/tcp9001/"
  if ! systemd-analyze verify --root="$scratch" tcp9001-lab@127.0.1.7.service \
      >"$scratch/verify.log" 2>&1 || [ -s "$scratch/verify.log" ]; then
    cat "$scratch/verify.log"
    fail "systemd-analyze verify"
  fi
  [ $status -eq 0 ] && echo "tcp9001-lab@127.0.1.7.service: systemd-analyze verify passes"
  exit $status
fi

lab=$3
ifcctl=$4
state="$scratch/state"

# ExecStart of the instance, as words: %i the instance, %S the state
# directory's root, the instance script from the source tree. A specifier
# or variable the test does not know fails it rather than running wrong.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
case $exec_start in
  /usr/libexec/tcp9001/tcp9001-lab-instance\ *) ;;
  *) fail "ExecStart runs something else: $exec_start"; exit 1 ;;
esac
exec_start=${exec_start#/usr/libexec/tcp9001/tcp9001-lab-instance}
case $(printf '%s' "$exec_start" | sed -e 's/%[iS]//g') in
  *%* | *\$* | *\"* | *\'* | *\\*) fail "ExecStart has more than %i and %S: $exec_start"; exit 1 ;;
esac
# Replaces the (sub)shell with the instance's command line, LAB standing in
# for tcp9001-lab: run_instance ADDRESS LAB
run_instance() {
  words=$(printf '%s' "$exec_start" | sed -e "s|%i|$1|g" -e "s|%S|$state|g")
  TCP9001_LAB=$2
  export TCP9001_LAB
  set -f
  IFS=' '
  # shellcheck disable=SC2086
  set -- $words
  exec sh "$instance_script" "$@"
}

# The options each instance gets: the seed is the address as a 32-bit number.
for case in "127.0.1.7 2130706695" "10.0.0.1 167772161" "1.0.0.0 16777216" \
    "223.255.255.255 3758096383" "192.168.100.200 3232261320"; do
  address=${case% *}
  seed=${case#* }
  got=$(run_instance "$address" /bin/echo 2>&1) ||
    fail "$address: status $?"
  expected="--listen $address:9001 --seed $seed --dir $state/tcp9001-lab/$address --journal - --quiet"
  [ "$got" = "$expected" ] || fail "$address: tcp9001-lab would get \"$got\", not \"$expected\""
done

# Instances that are not IPv4 addresses: status 2 (no restart), one line,
# tcp9001-lab not started.
for address in foo 127.0.1 127.0.1.7.1 127.0.1.256 127.0.01.7 127..1.7 -1.0.0.1 \
    1.2.3.4x 127.0.1.7:9001; do
  rc=0
  (run_instance "$address" /bin/echo) >"$scratch/out" 2>"$scratch/err" || rc=$?
  [ $rc -eq 2 ] || fail "$address: status $rc, not 2"
  [ -s "$scratch/out" ] && fail "$address: tcp9001-lab was started: $(cat "$scratch/out")"
  expected="tcp9001-lab@$address: the instance must be an IPv4 address such as 127.0.1.7, not \"$address\""
  [ "$(cat "$scratch/err")" = "$expected" ] ||
    fail "$address: said \"$(cat "$scratch/err")\", not \"$expected\""
done

# Addresses that are no single host's: status 2, one line, not started.
for address in 0.0.0.0 0.1.2.3 224.0.0.1 239.255.255.255 240.0.0.1 255.255.255.255; do
  rc=0
  (run_instance "$address" /bin/echo) >"$scratch/out" 2>"$scratch/err" || rc=$?
  [ $rc -eq 2 ] || fail "$address: status $rc, not 2"
  [ -s "$scratch/out" ] && fail "$address: tcp9001-lab was started: $(cat "$scratch/out")"
  expected="tcp9001-lab@$address: the instance must be the address of one host, not \"$address\" (this network, multicast, reserved or broadcast)"
  [ "$(cat "$scratch/err")" = "$expected" ] ||
    fail "$address: said \"$(cat "$scratch/err")\", not \"$expected\""
done

# The real lab as the unit starts it: serves on the address, keeps its
# settings in its own folder, writes the journal to standard output.
(run_instance 127.0.1.7 "$lab") >"$scratch/journal" 2>"$scratch/console" &
lab_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$scratch/console" && break
  kill -0 "$lab_pid" 2>/dev/null || break
  sleep 0.1
done
[ "$(cat "$scratch/console")" = "tcp9001-lab: listening on 127.0.1.7:9001" ] ||
  fail "console: $(cat "$scratch/console")"
expected="$lab --listen 127.0.1.7:9001 --seed 2130706695 --dir $state/tcp9001-lab/127.0.1.7 --journal - --quiet"
got=$(tr '\0' ' ' <"/proc/$lab_pid/cmdline")
[ "$got" = "$expected " ] || fail "running \"$got\", not \"$expected\""
"$ifcctl" --host 127.0.1.7 put IFC_set_to_tw_1 'to:7 tw:8' >/dev/null || fail "PUT"
got=$("$ifcctl" --host 127.0.1.7 get IFC_get_Tot_Twt_1) || fail "GET"
[ "$got" = "to:7 tw:8 " ] || fail "GET answered \"$got\""
kill -TERM "$lab_pid"
rc=0
wait "$lab_pid" || rc=$?
lab_pid=""
[ $rc -eq 0 ] || fail "tcp9001-lab ended with status $rc on SIGTERM"
[ "$(ls "$state/tcp9001-lab/127.0.1.7")" = "ifc_set.set" ] ||
  fail "the state folder holds: $(ls "$state/tcp9001-lab/127.0.1.7")"
grep -q '"verb":"PUT","name":"IFC_set_to_tw_1","payload":"to:7 tw:8","reply":null,"outcome":"ok"' \
  "$scratch/journal" || fail "no journal line for the PUT: $(cat "$scratch/journal")"

[ $status -eq 0 ] && echo "tcp9001-lab@ADDRESS: options, refusals and a served PUT as expected"
exit $status
