#!/usr/bin/env bash
# Every find_package and pkg_check_modules in the project's CMake files names
# something a line of scripts/packages.txt provides (cmake:NAME,
# pkg:MODULE); a REQUIRED one is provided by the group that the scripts
# building that folder install: tests/ test, bench/ bench, fuzz/ fuzz,
# anything else run (which every script installs, so run always counts).
# Usage: packages_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
list=scripts/packages.txt

# "GROUP PROVIDED" for every provided name of the list.
provided=$(awk '{ sub(/#.*/, "") } NF > 2 { for (i = 3; i <= NF; i++) print $1, $i }' "$list")

# The CMake files of the source tree, build folders (those with a
# CMakeCache.txt) and .git left out.
mapfile -t files < <(find . \( -name .git -o -type d -exec test -e '{}/CMakeCache.txt' \; \) -prune \
  -o -type f \( -name CMakeLists.txt -o -name '*.cmake' \) -print | sort)

# "FILE KIND NAME REQUIRED|OPTIONAL" for every call, comments dropped and calls
# joined onto one line.
calls() {
  local file=$1
  sed 's/#.*//' "$file" | tr '\n' ' ' |
    grep -oE '(find_package|pkg_check_modules)[[:space:]]*\([^)]*\)' |
    while read -r call; do
      args=$(echo "$call" | sed -E 's/^[a-z_]+[[:space:]]*\(//; s/\)$//')
      required=OPTIONAL
      case " $args " in *" REQUIRED "*) required=REQUIRED ;; esac
      case $call in
        find_package*)
          echo "$file cmake:$(echo "$args" | awk '{ print $1 }') $required" ;;
        pkg_check_modules*)
          # PREFIX [options] MODULE[<op>VERSION]...
          for word in $(echo "$args" | cut -d' ' -f2-); do
            case $word in
              REQUIRED | QUIET | IMPORTED_TARGET | GLOBAL | NO_CMAKE_PATH | \
                NO_CMAKE_ENVIRONMENT_PATH) ;;
              *) echo "$file pkg:$(echo "$word" | sed -E 's/[<>=].*//') $required" ;;
            esac
          done ;;
      esac
    done
}

status=0
checked=0
for file in "${files[@]}"; do
  case $file in
    ./tests/*) group=test ;;
    ./bench/*) group=bench ;;
    ./fuzz/*) group=fuzz ;;
    *) group=run ;;
  esac
  while read -r where name required; do
    [ -n "$where" ] || continue
    checked=$((checked + 1))
    groups=$(echo "$provided" | awk -v name="$name" '$2 == name { print $1 }' | sort -u | xargs)
    if [ -z "$groups" ]; then
      echo "FAIL: $where looks for $name, which no line of $list provides"
      status=1
    elif [ "$required" = REQUIRED ] && ! echo " $groups " | grep -qE " ($group|run) "; then
      wanted="'$group'"
      [ "$group" = run ] || wanted="'$group' or 'run'"
      echo "FAIL: $where requires $name, provided only by group(s) '$groups' of $list," \
           "not by $wanted, which the scripts building it install"
      status=1
    else
      echo "ok: $where $name ($required) from group(s) $groups"
    fi
  done < <(calls "$file")
done
if [ $checked -eq 0 ]; then
  echo "FAIL: no find_package or pkg_check_modules found: the search is broken"
  status=1
fi
exit $status
