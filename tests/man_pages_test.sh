#!/bin/sh
# The manual pages as the build made them (gzipped roff) against the
# programs' own help: every option of `tcp9001-lab --help` is in
# tcp9001-lab(1) and every option the page names is in the help; the same
# for ifcctl(1) with `ifcctl --help` and each command's help, and each
# command of `ifcctl --help` has its entry. Each page has its sections,
# an example among them.
# Usage: man_pages_test.sh PAGES_DIR LAB IFCCTL
set -eu
pages=$1
lab=$2
ifcctl=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tcp9001-man-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# A page's text with roff's font changes and escaped hyphens undone.
page_text() {
  gzip -dc "$pages/$1.1.gz" | sed -e 's/\\-/-/g' -e 's/\\f\[[A-Z]*\]//g' -e 's/\\f[BIRP]//g'
}
options() {
  grep -o -- '--[a-z][a-z0-9-]*' | sort -u
}
# Every option of HELP_FILE in PAGE_FILE and the other way round, the page's
# from its synopsis to its options (its examples run other programs too):
# NAME HELP PAGE
same_options() {
  options <"$2" >"$scratch/help-options"
  sed -n '/^\.SH SYNOPSIS$/,/^\.SH EXIT STATUS$/p' "$3" | options >"$scratch/page-options"
  missing=$(comm -23 "$scratch/help-options" "$scratch/page-options" | tr '\n' ' ')
  [ -z "$missing" ] || fail "$1(1) lacks options of its --help: $missing"
  extra=$(comm -13 "$scratch/help-options" "$scratch/page-options" | tr '\n' ' ')
  [ -z "$extra" ] || fail "$1(1) names options its --help does not: $extra"
}

for program in tcp9001 tcp9001-lab ifcctl; do
  if [ ! -s "$pages/$program.1.gz" ]; then
    fail "no page $pages/$program.1.gz"
    continue
  fi
  page_text "$program" >"$scratch/$program"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx ".SH $section" "$scratch/$program" || fail "$program(1) has no section $section"
  done
  grep -q "^\\.TH \"$(echo "$program" | tr a-z A-Z)\" \"1\"" "$scratch/$program" ||
    fail "$program(1): title line $(grep '^\.TH' "$scratch/$program")"
done
[ $status -eq 0 ] || exit $status

"$lab" --help >"$scratch/lab-help"
same_options tcp9001-lab "$scratch/lab-help" "$scratch/tcp9001-lab"

# ifcctl: the tool's help and each command's, the commands from the list
# under "commands:" in the tool's help.
"$ifcctl" --help >"$scratch/ifcctl-help"
commands=$(sed -n '/^commands:$/,/^$/s/^  \([a-z]*\) .*/\1/p' "$scratch/ifcctl-help")
[ -n "$commands" ] || fail "no commands in ifcctl --help"
cp "$scratch/ifcctl-help" "$scratch/ifcctl-all-help"
for command in $commands; do
  "$ifcctl" help "$command" >>"$scratch/ifcctl-all-help" || fail "ifcctl help $command"
  grep -q "^$command\( \|$\)" "$scratch/ifcctl" || fail "ifcctl(1) has no entry for the command $command"
done
same_options ifcctl "$scratch/ifcctl-all-help" "$scratch/ifcctl"

[ $status -eq 0 ] && echo "tcp9001(1), tcp9001-lab(1), ifcctl(1): every option of --help, both ways"
exit $status
