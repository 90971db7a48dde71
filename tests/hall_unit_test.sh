#!/bin/sh
# The hall's unit tcp9001-hall.service, without a running systemd:
#   hall_unit_test.sh verify SOURCE_DIR
#     systemd-analyze verify in a scratch root holding the machine's own
#     units and this one; any word from it fails. Exit 77 (skip) where
#     systemd-analyze is missing.
#   hall_unit_test.sh run SOURCE_DIR LAB
#     the unit's ExecStart with its environment (the unit's defaults, then
#     an environment file of 3 controllers from 127.1.0.1:9001, seed 40) and
#     %S filled in as systemd would, run by hand with LAB: the hall says so,
#     its three controllers listen, with no folder made before a command
#     touches a controller's files. Needs
#     127.1.0.1-3:9001 (run it through own-network.sh).
set -eu
mode=$1
source_dir=$2
unit="$source_dir/packaging/tcp9001-hall.service"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tcp9001-hall-unit-XXXXXX")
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
  mkdir -p "$units" "$scratch/usr/bin"
  cp -R /usr/lib/systemd/system/. "$units/"
  cp "$unit" "$units/"
  printf '#!/bin/sh\n' >"$scratch/usr/bin/tcp9001-lab"
  chmod +x "$scratch/usr/bin/tcp9001-lab"
  if ! systemd-analyze verify --root="$scratch" tcp9001-hall.service >"$scratch/verify.log" 2>&1 ||
      [ -s "$scratch/verify.log" ]; then
    cat "$scratch/verify.log"
    fail "systemd-analyze verify"
  fi
  [ $status -eq 0 ] && echo "tcp9001-hall.service: systemd-analyze verify passes"
  exit $status
fi

lab=$3
state="$scratch/state"
mkdir -p "$state/tcp9001-hall"

# The environment as systemd builds it: Environment=, then the file.
environment=$(sed -n 's/^Environment=//p' "$unit")
cat >"$scratch/tcp9001-hall" <<'END'
HALL_CONTROLLERS=3
HALL_LISTEN=127.1.0.1:9001
HALL_SEED=40
END
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
case $exec_start in
  /usr/bin/tcp9001-lab\ *) ;;
  *) fail "ExecStart does not run /usr/bin/tcp9001-lab: $exec_start"; exit 1 ;;
esac
# ${NAME} is one word, $NAME (empty here) splits into words: the shell does
# the same for these values.
words=$(
  for assignment in $environment; do export "$assignment"; done
  set -a; . "$scratch/tcp9001-hall"; set +a
  eval "printf '%s\n' $(printf '%s' "${exec_start#/usr/bin/tcp9001-lab}" | sed "s|%S|$state|g")"
)
# shellcheck disable=SC2086
"$lab" $words 2>"$scratch/err" &
lab_pid=$!
tries=0
until grep -q "listening on" "$scratch/err" 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -gt 100 ] && { fail "the hall did not start: $(cat "$scratch/err")"; exit 1; }
  sleep 0.05
done
expected="tcp9001-lab: a hall of 3 controllers, 127.1.0.1:9001 to 127.1.0.3:9001, on 2 threads"
head -1 "$scratch/err" | sed 's/on [0-9]* threads$/on 2 threads/' | grep -qxF "$expected" ||
  fail "announced: $(head -1 "$scratch/err")"
# A controller's folder is made on its first save, none at start.
[ -z "$(ls -A "$state/tcp9001-hall" 2>/dev/null)" ] ||
  fail "folders before any command: $(ls "$state/tcp9001-hall")"
# The third controller answers with the seed 40 + 2.
reply=$(python3 - <<'END'
import socket
s = socket.create_connection(("127.1.0.3", 9001), timeout=5)
s.sendall(b"GET" + b"IFC_get_histo_ave_3".ljust(20))
n = int(s.recv(13)[3:])
s.sendall(b"NEXT")
data = b""
while len(data) < n:
    data += s.recv(n - len(data))
print(data.decode())
END
)
[ "$reply" = "to:92 tb1:0 tb2:0 tb3:0 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:343 tw:242 " ] ||
  fail "controller 2 answered \"$reply\""
[ $status -eq 0 ] && echo "tcp9001-hall: the environment file's size, first address and seed as expected"
exit $status
