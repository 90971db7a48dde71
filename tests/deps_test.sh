#!/usr/bin/env bash
# scripts/deps against a list of its own, with stand-ins for apt-get,
# dpkg-query, id and sudo first on PATH that record how they were called:
# what it installs, what it says, and how it fails.
# Usage: deps_test.sh SOURCE_DIR
set -u
source_dir=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tcp9001-deps-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/scripts" "$scratch/bin"
cp "$source_dir/scripts/deps" "$scratch/scripts/deps"
cat >"$scratch/scripts/packages.txt" <<'EOF'
# a list like the real one
alpha  liba  cmake:A   # why a
alpha  libb            # why b
beta   libb            # b again, for another purpose
beta   libc  pkg:c
#gamma libd            # commented out: no group gamma
EOF

calls=$scratch/calls
cat >"$scratch/bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}" >>"$CALLS"
case "$FAIL" in *"$3"*) echo "E: stand-in apt-get fails at $3" >&2; exit 100 ;; esac
exit 0
EOF
cat >"$scratch/bin/dpkg-query" <<'EOF'
#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE
for p in $INSTALLED; do [ "$p" = "$3" ] && { printf installed; exit 0; }; done
echo "dpkg-query: no packages found matching $3" >&2
exit 1
EOF
cat >"$scratch/bin/id" <<'EOF'
#!/bin/sh
echo "$UID_IS"
EOF
cat >"$scratch/bin/sudo" <<'EOF'
#!/bin/sh
echo "sudo $*" >>"$CALLS"
exec "$@"
EOF
chmod +x "$scratch/bin/"*

status=0
# check NAME EXPECTED_STATUS EXPECTED_STDOUT EXPECTED_STDERR EXPECTED_CALLS -- GROUP...
# Environment: INSTALLED (names), UID_IS, FAIL (apt-get steps that fail).
check() {
  local name=$1 want_status=$2 want_out=$3 want_err=$4 want_calls=$5
  shift 6
  : >"$calls"
  local got_status=0
  CALLS=$calls PATH="$scratch/bin:$PATH" bash "$scratch/scripts/deps" "$@" \
    >"$scratch/out" 2>"$scratch/err" || got_status=$?
  local got_out got_err got_calls
  got_out=$(cat "$scratch/out")
  got_err=$(grep -v '^E: stand-in' "$scratch/err")
  got_calls=$(cat "$calls")
  if [ "$got_status" != "$want_status" ] || [ "$got_out" != "$want_out" ] ||
      [ "$got_err" != "$want_err" ] || [ "$got_calls" != "$want_calls" ]; then
    echo "FAIL: $name"
    echo "  status $got_status (want $want_status)"
    echo "  stdout: $got_out"; echo "  want:   $want_out"
    echo "  stderr: $got_err"; echo "  want:   $want_err"
    echo "  calls:  $got_calls"; echo "  want:   $want_calls"
    status=1
  else
    echo "ok: $name"
  fi
}

lock="-o DPkg::Lock::Timeout=600"
INSTALLED="liba libb libc" UID_IS=0 FAIL="" \
  check "nothing missing: apt-get is not called" 0 "" "" "" -- alpha beta

INSTALLED="liba" UID_IS=0 FAIL="" \
  check "the missing packages of the groups, each once" 0 \
  "scripts/deps: installing libb libc" "" \
  "apt-get $lock update -qq DEBIAN_FRONTEND=noninteractive
apt-get $lock install -y -qq libb libc DEBIAN_FRONTEND=noninteractive" -- alpha beta

INSTALLED="liba" UID_IS=1000 FAIL="" \
  check "not root: says so, then sudo" 0 \
  "scripts/deps: not root: installing libb with sudo" "" \
  "sudo env DEBIAN_FRONTEND=noninteractive apt-get $lock update -qq
apt-get $lock update -qq DEBIAN_FRONTEND=noninteractive
sudo env DEBIAN_FRONTEND=noninteractive apt-get $lock install -y -qq libb
apt-get $lock install -y -qq libb DEBIAN_FRONTEND=noninteractive" -- alpha

INSTALLED="" UID_IS=0 FAIL="install" \
  check "install fails: one line naming the packages and the command" 1 \
  "scripts/deps: installing libb libc" \
  "scripts/deps: cannot install libb libc: apt-get install -y libb libc failed" \
  "apt-get $lock update -qq DEBIAN_FRONTEND=noninteractive
apt-get $lock install -y -qq libb libc DEBIAN_FRONTEND=noninteractive" -- beta

INSTALLED="" UID_IS=1000 FAIL="update install" \
  check "no mirror: the update's failure said too, and sudo named" 1 \
  "scripts/deps: not root: installing libb libc with sudo" \
  "scripts/deps: cannot install libb libc: sudo apt-get install -y libb libc failed (apt-get update had failed before it)" \
  "sudo env DEBIAN_FRONTEND=noninteractive apt-get $lock update -qq
apt-get $lock update -qq DEBIAN_FRONTEND=noninteractive
sudo env DEBIAN_FRONTEND=noninteractive apt-get $lock install -y -qq libb libc
apt-get $lock install -y -qq libb libc DEBIAN_FRONTEND=noninteractive" -- beta

INSTALLED="" UID_IS=0 FAIL="" \
  check "a group the list lacks is an error, nothing installed" 2 "" \
  "scripts/deps: no group 'gamma' in scripts/packages.txt" "" -- alpha gamma

INSTALLED="" UID_IS=0 FAIL="" \
  check "no group at all is an error" 2 "" \
  "usage: bash scripts/deps GROUP... (groups of scripts/packages.txt)" "" --

exit $status
