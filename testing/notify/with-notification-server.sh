#!/bin/sh
# Runs a program inside a private D-Bus session where a small notification
# service owns org.freedesktop.Notifications and dbus-monitor records the
# bus's traffic to the file named by VYR_NOTIFY_MONITOR_LOG:
#   with-notification-server.sh PROGRAM [ARGUMENTS...]
set -eu
work=$(mktemp -d "${TMPDIR:-/tmp}/vyr-notify-XXXXXX")
trap 'rm -rf "$work"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan-libnotify.supp"
VYR_NOTIFY_MONITOR_LOG="$work/monitor.log" WORK="$work" HERE="$here" \
  /usr/bin/dbus-run-session -- /bin/sh -c '
    set -eu
    /usr/bin/python3 "$HERE/fake_notification_server.py" "$WORK/ready" &
    server=$!
    /usr/bin/dbus-monitor --session "interface=org.freedesktop.Notifications" >"$VYR_NOTIFY_MONITOR_LOG" 2>&1 &
    monitor=$!
    # Both report themselves ready: the server by its file, the monitor by
    # the first line it writes (its own name on the bus).
    tries=0
    until [ -e "$WORK/ready" ] && [ -s "$VYR_NOTIFY_MONITOR_LOG" ]; do
      tries=$((tries + 1))
      if [ "$tries" -gt 200 ]; then echo "notification service did not start" >&2; exit 1; fi
      sleep 0.05
    done
    status=0
    "$@" || status=$?
    kill "$server" "$monitor" 2>/dev/null || true
    exit "$status"' with-notification-server "$@"
