# SPDX-License-Identifier: MIT
# Sourced by the set-up and demo scripts: run a step with its output kept in a log file,
# print one line for it, and show the log's tail only when the step fails.
#   QUIET_LOG   the log file (the caller sets it; it is appended to)

quiet_step() {  # quiet_step "what it does" COMMAND [ARGS...]
  local what=$1
  shift
  printf '%s… ' "$what"
  mkdir -p "$(dirname "$QUIET_LOG")"
  printf '\n==== %s (%s)\n' "$what" "$(date '+%F %T')" >>"$QUIET_LOG"
  local status=0
  "$@" >>"$QUIET_LOG" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo done
  else
    echo "failed (exit $status); the end of $QUIET_LOG:"
    tail -n 40 "$QUIET_LOG" | sed 's/^/    /'
  fi
  return "$status"
}
