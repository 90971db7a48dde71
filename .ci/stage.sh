# stage NAME COMMAND...: runs one stage of CI and prints its time, failed or
# not; a failure ends CI with the stage's status. (Sourced by .ci/run and
# .ci/bare-root.)
stage() {
  local name=$1
  shift
  local start=$SECONDS
  local status=0
  "$@" || status=$?
  if [ $status -eq 0 ]; then
    echo "ci: $name: $((SECONDS - start)) s"
  else
    echo "ci: $name: FAILED after $((SECONDS - start)) s"
    exit $status
  fi
}
