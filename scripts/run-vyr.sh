#!/usr/bin/env bash
# Starts Vyr from its package folder, building it first when needed:
#     bash scripts/run-vyr.sh
# The package folder is build/run/Vyr/Contents (a copy of the one the
# release build assembles), with the engine beside the desktop in MacOS/:
#   - a kopia already put there by hand, when it is not the stand-in;
#   - else a kopia 0.23.1 found on the search path;
#   - else the engine stand-in from testing/, with a notice on standard
#     error: it does not encrypt and keeps its passphrase in a plain file,
#     so it is for trying Vyr only.
# Without a display it runs under xvfb-run -a dbus-run-session, with a
# throw-away keyring in that private session.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/release
run_dir=$root/build/run
package=$run_dir/Vyr/Contents

if [ -z "${VYR_RUN_INSIDE:-}" ]; then
  bash scripts/install-deps.sh
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  fi
  cmake --build "$build" --target vyr_bundle kopia

  mkdir -p "$package/MacOS"
  cp "$build/Vyr/Contents/Info.plist" "$package/Info.plist"
  cp "$build/Vyr/Contents/MacOS/vyr-desktop" "$package/MacOS/vyr-desktop"
  # The receiver, its user unit (naming this package's paths) and the trust
  # pin, when the build carries one.
  cp "$build/Vyr/Contents/MacOS/vyr-target" "$package/MacOS/vyr-target"
  # The icons the window, the menu-bar item and the autostart entry name.
  rm -rf "$package/MacOS/icons"
  cp -R "$build/Vyr/Contents/MacOS/icons" "$package/MacOS/icons"
  for unit in "$build"/Vyr/Contents/MacOS/*.service; do
    sed "s|$build/Vyr/Contents|$package|g" "$unit" >"$package/MacOS/$(basename "$unit")"
  done
  if [ -d "$build/Vyr/Contents/Resources" ]; then
    rm -rf "$package/Resources"
    cp -R "$build/Vyr/Contents/Resources" "$package/Resources"
  fi
  stand_in=$build/bin/kopia
  engine=$package/MacOS/kopia
  # The stand-in's digest when it was put there: anything else is an engine
  # put there by hand.
  marker=$run_dir/engine-stand-in.sha256
  if [ -x "$engine" ] && [ "$(sha256sum <"$engine")" != "$(cat "$marker" 2>/dev/null)" ]; then
    echo "Vyr: using the engine beside the app: $engine" >&2
  elif found=$(command -v kopia) && [ "$(kopia --version 2>/dev/null | cut -d' ' -f1)" = 0.23.1 ] &&
       ! cmp -s "$found" "$stand_in"; then
    cp "$found" "$engine"
    rm -f "$marker"
    echo "Vyr: using Kopia 0.23.1 from $found" >&2
  else
    cp "$stand_in" "$engine"
    sha256sum <"$engine" >"$marker"
    export VYR_FAKE_KOPIA_KEYRING=$run_dir/engine-stand-in-keyring.json
    echo "Vyr: no Kopia 0.23.1 was found on the search path or beside the app, so Vyr runs with" >&2
    echo "Vyr: the engine stand-in from testing/. The stand-in does not encrypt and keeps the" >&2
    echo "Vyr: repository passphrase in a plain file ($VYR_FAKE_KOPIA_KEYRING): use it for trying Vyr only." >&2
  fi

  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "Vyr: no display: starting under xvfb-run -a dbus-run-session with a throw-away keyring" >&2
    exec env VYR_RUN_INSIDE=private xvfb-run -a dbus-run-session -- bash "$0" "$@"
  fi
  export VYR_RUN_INSIDE=session
fi

if [ "$VYR_RUN_INSIDE" = private ]; then
  # The private session has no keyring: one unlocked keyring whose files lie
  # in a temporary folder, gone when Vyr ends. One empty line is its
  # password: with no input at all it makes no collection to store into.
  keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/vyr-keyring-XXXXXX")
  trap 'rm -rf "$keyring_home"' EXIT
  printf '\n' | XDG_DATA_HOME=$keyring_home gnome-keyring-daemon --unlock --components=secrets >/dev/null
fi
status=0
"$package/MacOS/vyr-desktop" "$@" || status=$?
exit "$status"
