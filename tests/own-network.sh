#!/bin/sh
# Runs a test program in a network namespace of its own, with only the
# loopback interface up, so that the tests of the real executable own port
# 9001 even while a server runs on the machine.
#
# Usage: own-network.sh PROGRAM [ARGS...]   (CTest puts it before each test
# of the real executable, and before the listing of those tests.)
#
# As root: `unshare -n`. As another user, where unprivileged user namespaces
# are allowed: a user namespace that maps the user to itself (so the tests see
# their real user id), with capabilities kept only to bring the loopback up
# and dropped before the program starts. Where neither works, the program runs
# on the machine's own network, with a note: port 9001 must then be free.
# TCP9001_NETNS=off forces that fallback.

# Replaces this shell with "$@" in a fresh network namespace, loopback up.
exec_in_namespace() {
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    exec unshare -c -n --keep-caps sh -c \
      'ip link set lo up && exec setpriv --inh-caps=-all --ambient-caps=-all -- "$@"' sh "$@"
  fi
}

# ip lives in /usr/sbin, which a user's PATH may lack.
PATH="$PATH:/usr/sbin:/sbin"

if [ "${TCP9001_NETNS:-}" != off ] && command -v unshare >/dev/null 2>&1 &&
    command -v ip >/dev/null 2>&1 && (exec_in_namespace true) 2>/dev/null; then
  exec_in_namespace "$@"
fi

if [ "${TCP9001_NETNS:-}" = off ]; then
  why="TCP9001_NETNS=off"
else
  why="none could be made here (needs root or unprivileged user namespaces,"
  why="$why and the commands unshare and ip)"
fi
case " $* " in
  *" --gtest_list_tests "*) ;;  # the listing needs no network: no note
  *) echo "own-network.sh: no network namespace of its own: $why; running on the" \
          "machine's network, where port 9001 must be free" >&2 ;;
esac
exec "$@"
