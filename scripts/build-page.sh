#!/usr/bin/env bash
# Builds the page into desktop/ui/dist from its lock file, unless dist was
# already built from exactly these inputs. Both C++ trees (and the page's own
# test stage) call this, so one CI run installs and builds the page once.
# VYR_UPDATE_HOST, when set, is the updater's host the page names (the C++
# build passes its own); unset, the host of the last build stays, so the page
# tests never rebuild dist with another host than the desktop embeds.
set -euo pipefail
cd "$(dirname "$0")/../desktop/ui"

# One builder at a time: vite empties dist before it writes it.
exec 9>"${TMPDIR:-/tmp}/vyr-page-build.$(id -u).lock"
flock 9

# The stamps live in node_modules, which `npm ci` replaces whole: a fresh
# install never inherits an old build's stamp.
stamp=node_modules/.vyr-dist-inputs
{ read -r built_sum built_host <"$stamp"; } 2>/dev/null || true
host=${VYR_UPDATE_HOST:-${built_host:-updates.vyr.example}}
inputs_sum=$(find index.html package.json package-lock.json tsconfig.json vite.config.ts src public -type f -print0 |
  LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)

if [ -f dist/index.html ] && [ "${built_sum:-}" = "$inputs_sum" ] && [ "${built_host:-}" = "$host" ]; then
  echo "page: dist is up to date"
  exit 0
fi
if [ "$(cat node_modules/.vyr-lock 2>/dev/null)" != "$lock_sum" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" >node_modules/.vyr-lock
fi
VYR_UPDATE_HOST=$host npm run build
echo "$inputs_sum $host" >"$stamp"
