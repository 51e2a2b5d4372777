#!/bin/sh
# Runs a program inside a private D-Bus session that holds an unlocked
# Secret Service (gnome-keyring) in a temporary home, so tests that use the
# system keyring touch nothing of the user's:
#   with-keyring.sh PROGRAM [ARGUMENTS...]
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/vyr-keyring-XXXXXX")
runtime="$home/run"
mkdir -m 0700 "$runtime"
trap 'rm -rf "$home"' EXIT
# Under the sanitizers: full stacks for leaks, so that libsecret's own small
# leak (and only it) can be told apart and suppressed.
here=$(cd "$(dirname "$0")" && pwd)
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan-libsecret.supp"
HOME="$home" XDG_RUNTIME_DIR="$runtime" XDG_DATA_HOME="$home/.local/share" \
  /usr/bin/dbus-run-session -- /bin/sh -c '
    # One empty line is the login password: with no input at all the daemon
    # makes no login collection and every store fails.
    printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    "$@"' with-keyring "$@"
