#!/bin/sh
# Builds the Debian package of a build folder with cpack, in a scratch
# folder, and then
#   contents: checks what it holds: the executables in /usr/bin with their
#     manual pages, the protocol guide, Debian's copyright file and a
#     changelog of the package's version, the systemd unit running tcp9001
#     as its own user in /var/lib/tcp9001 and not enabled (nothing in /etc),
#     the template unit of tcp9001-lab with the script its instances start,
#     the maintainer scripts that make that user, the Python module with its
#     metadata (importable from the package's files, its pytest plugin found
#     through the entry point) and its wheel, the Wireshark dissector in
#     Wireshark's global Lua plugin folder (loaded by tshark where it is
#     installed), and no file elsewhere. Then an install under another
#     prefix: the programs, their pages, the guide, the licence, the wheel
#     and the dissector in PREFIX/lib/wireshark/plugins, and no unit (they
#     name /usr paths), saying so.
#   lintian: Debian's package checker finds no error and no warning (its
#     notes are shown). Exit 77 (skip) where lintian is not installed.
# Usage: package_test.sh contents|lintian CPACK BUILD_DIR CMAKE
set -eu
mode=$1
cpack=$2
build=$3
cmake=$4
if [ "$mode" = lintian ] && ! command -v lintian >/dev/null 2>&1; then
  echo "skipped: no lintian (Debian package lintian)"
  exit 77
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tcp9001-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/log" 2>&1; then
  cat "$scratch/log"
  exit 1
fi
deb=$(ls "$scratch"/*.deb)
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

if [ "$mode" = lintian ]; then
  # --fail-on: status 2 for an error or a warning; every tag is shown.
  if lintian --fail-on error,warning --display-info "$deb" >"$scratch/lintian" 2>&1; then
    cat "$scratch/lintian"
    echo "lintian $(basename "$deb"): no error, no warning"
    exit 0
  fi
  cat "$scratch/lintian"
  echo "FAIL: lintian found errors or warnings (above)"
  exit 1
fi

# Files (not folders), as "mode path".
dpkg-deb -c "$deb" | awk '$6 !~ /\/$/ {print $1, $6}' | sort >"$scratch/files"
for expected in "-rwxr-xr-x ./usr/bin/ifcctl" "-rwxr-xr-x ./usr/bin/tcp9001" \
    "-rwxr-xr-x ./usr/bin/tcp9001-lab" \
    "-rw-r--r-- ./usr/lib/systemd/system/tcp9001.service" \
    "-rw-r--r-- ./usr/lib/systemd/system/tcp9001-lab@.service" \
    "-rw-r--r-- ./usr/lib/systemd/system/tcp9001-hall.service" \
    "-rwxr-xr-x ./usr/libexec/tcp9001/tcp9001-lab-instance" \
    "-rw-r--r-- ./usr/share/doc/tcp9001/protocol.md" \
    "-rw-r--r-- ./usr/share/doc/tcp9001/LICENSE" \
    "-rw-r--r-- ./usr/share/doc/tcp9001/copyright" \
    "-rw-r--r-- ./usr/share/doc/tcp9001/changelog.gz" \
    "-rw-r--r-- ./usr/share/man/man1/tcp9001.1.gz" \
    "-rw-r--r-- ./usr/share/man/man1/tcp9001-lab.1.gz" \
    "-rw-r--r-- ./usr/share/man/man1/ifcctl.1.gz" \
    "-rw-r--r-- ./usr/lib/python3/dist-packages/tcp9001/__init__.py" \
    "-rw-r--r-- ./usr/lib/python3/dist-packages/tcp9001/plugin.py" \
    "-rw-r--r-- ./usr/lib/python3/dist-packages/tcp9001-1.0.0.dist-info/entry_points.txt" \
    "-rw-r--r-- ./usr/share/tcp9001/python/tcp9001-1.0.0-py3-none-any.whl" \
    "-rw-r--r-- ./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)/wireshark/plugins/tcp9001.lua"; do
  grep -qxF -- "$expected" "$scratch/files" || fail "missing: $expected"
done
if grep -v -e ' ./usr/bin/[^/]*$' -e ' ./usr/share/doc/tcp9001/' -e ' ./usr/share/man/man1/[a-z0-9-]*\.1\.gz$' \
    -e ' ./usr/lib/systemd/system/tcp9001.service$' \
    -e ' ./usr/lib/systemd/system/tcp9001-lab@.service$' \
    -e ' ./usr/lib/systemd/system/tcp9001-hall.service$' \
    -e ' ./usr/libexec/tcp9001/tcp9001-lab-instance$' \
    -e ' ./usr/lib/python3/dist-packages/tcp9001/[a-z_]*\.py$' \
    -e ' ./usr/lib/[a-z0-9_-]*/wireshark/plugins/tcp9001\.lua$' \
    -e ' ./usr/lib/python3/dist-packages/tcp9001-1\.0\.0\.dist-info/[A-Za-z_]*\(\.txt\)\{0,1\}$' \
    -e ' ./usr/share/tcp9001/python/tcp9001-1\.0\.0-py3-none-any\.whl$' \
    "$scratch/files"; then
  fail "files outside bin/, the manual pages, the guide's folder, the units, the instance script, the Python module, its wheel and the dissector (listed above)"
fi

[ "$(dpkg-deb -f "$deb" Package)" = tcp9001 ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 1.0.0 ] || fail "version: $(dpkg-deb -f "$deb" Version)"

mkdir "$scratch/control" "$scratch/data"
dpkg-deb -e "$deb" "$scratch/control"
dpkg-deb -x "$deb" "$scratch/data"
doc="$scratch/data/usr/share/doc/tcp9001"
# The changelog's newest entry is this version; the copyright is Debian's
# format with the licence's own text.
gzip -dc "$doc/changelog.gz" >"$scratch/changelog"
changelog_version=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version 2>&1) || true
[ "$changelog_version" = "$(dpkg-deb -f "$deb" Version)" ] ||
  fail "the changelog's newest version is \"$changelog_version\", the package's $(dpkg-deb -f "$deb" Version)"
head -1 "$doc/copyright" |
  grep -qxF "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
  fail "copyright: not Debian's machine-readable format: $(head -1 "$doc/copyright")"
grep -qxF "License: Expat" "$doc/copyright" || fail "copyright: no License: Expat"
grep -qxF " THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR" "$doc/copyright" ||
  fail "copyright: the licence's text is not there, indented"
[ -n "$(dpkg-deb -f "$deb" Description | sed 1d)" ] || fail "no extended description"
unit="$scratch/data/usr/lib/systemd/system/tcp9001.service"
for line in "User=tcp9001" "WorkingDirectory=/var/lib/tcp9001" "ExecStart=/usr/bin/tcp9001" \
    "WantedBy=multi-user.target"; do
  grep -qxF "$line" "$unit" || fail "unit lacks $line"
done
lab_unit="$scratch/data/usr/lib/systemd/system/tcp9001-lab@.service"
for line in "User=tcp9001" "StateDirectory=tcp9001-lab/%i" \
    "ExecStart=/usr/libexec/tcp9001/tcp9001-lab-instance %i --dir %S/tcp9001-lab/%i --journal - --quiet"; do
  grep -qxF "$line" "$lab_unit" || fail "template unit lacks $line"
done
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "no executable $script"
done
grep -q "useradd --system" "$scratch/control/postinst" || fail "postinst makes no system user"
if grep -Eq "systemctl (enable|start)|deb-systemd" "$scratch/control/postinst"; then
  fail "postinst enables or starts the service"
fi

# The module as python3 finds it under /usr/lib/python3/dist-packages: its
# version from the metadata, and the entry point that enables the plugin.
if [ -x /usr/bin/python3 ]; then
  found=$(PYTHONPATH="$scratch/data/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -c 'import importlib.metadata as m, tcp9001
print(m.version("tcp9001"), [e.value for e in m.entry_points(group="pytest11") if e.name == "tcp9001"])' 2>&1)
  [ "$found" = "1.0.0 ['tcp9001.plugin']" ] || fail "the Python module from the package: $found"
fi

# The packaged dissector as tshark loads it.
if command -v tshark >/dev/null 2>&1; then
  plugin=$(ls "$scratch"/data/usr/lib/*/wireshark/plugins/tcp9001.lua)
  # An empty capture (its 24-byte header alone), filtered on one of its fields.
  printf '\324\303\262\241\002\000\004\000\000\000\000\000\000\000\000\000\377\377\000\000\001\000\000\000' \
    >"$scratch/empty.pcap"
  tshark -X "lua_script:$plugin" -r "$scratch/empty.pcap" -Y tcp9001.item.key >"$scratch/tshark.err" 2>&1 ||
    fail "tshark does not load the packaged dissector: $(cat "$scratch/tshark.err")"
fi

local="$scratch/local"
"$cmake" --install "$build" --prefix "$local" >"$scratch/install.log" 2>&1 ||
  fail "install under $local: $(cat "$scratch/install.log")"
# (The Python module, which goes where that prefix's Python looks, aside:
# python/tests/test_install.py follows it.)
(cd "$local" && find . -type f ! -path './lib/python3*' | LC_ALL=C sort) >"$scratch/local-files"
printf '%s\n' ./bin/ifcctl ./bin/tcp9001 ./bin/tcp9001-lab ./lib/wireshark/plugins/tcp9001.lua \
  ./share/doc/tcp9001/LICENSE ./share/doc/tcp9001/protocol.md \
  ./share/man/man1/ifcctl.1.gz ./share/man/man1/tcp9001-lab.1.gz ./share/man/man1/tcp9001.1.gz \
  ./share/tcp9001/python/tcp9001-1.0.0-py3-none-any.whl | LC_ALL=C sort >"$scratch/local-expected"
cmp -s "$scratch/local-files" "$scratch/local-expected" ||
  fail "installed under another prefix: $(tr '\n' ' ' <"$scratch/local-files")"
grep -qF -- "-- Not installed: the systemd units, which run /usr/bin/tcp9001 and /usr/libexec/tcp9001 (prefix $local; the Debian package installs them)" \
  "$scratch/install.log" || fail "the install does not say the units are left out: $(cat "$scratch/install.log")"

[ $status -eq 0 ] && echo "package $(basename "$deb"): contents as expected"
exit $status
