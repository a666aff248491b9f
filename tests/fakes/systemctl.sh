#!/bin/sh
# Stands in for "systemctl --user" when a test runs the real executable:
# records each call in $FAKE_SYSTEMCTL_DIR/calls and answers from files there.
#   no-manager   present: fail like systemctl without a user manager
#   is-enabled   the word "is-enabled" prints (default: disabled)
dir="${FAKE_SYSTEMCTL_DIR:?}"
shift  # --user
printf '%s\n' "$*" >> "$dir/calls"
if [ -e "$dir/no-manager" ]; then
  echo "Failed to connect to bus: No medium found" >&2
  exit 1
fi
case "$1" in
  is-enabled)
    state="$(cat "$dir/is-enabled" 2>/dev/null || echo disabled)"
    echo "$state"
    [ "$state" = enabled ] ;;
  show) printf 'MainPID=0\nActiveState=inactive\n' ;;
  *) exit 0 ;;
esac
