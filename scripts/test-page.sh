#!/usr/bin/env bash
# The page's unit and browser tests. The page itself is built by the C++
# build (scripts/build-page.sh, skipped when dist is current), and the
# browser tests that run against the real dispatch need the test host and
# the engine stand-in from build/release (VYR_TESTHOST_BIN_DIR to change it).
# Paths, names, release notes and failure sentences reach the page as text,
# so no source file may set markup from a string.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/desktop/ui"
if grep -rnE 'dangerouslySetInnerHTML|innerHTML' src index.html; then
  echo "the page must render text as text, never as markup" >&2
  exit 1
fi
bash "$root/scripts/build-page.sh"
npx vitest run
# The built page in the system Chromium under the desktop's security policy;
# its screenshots stay in desktop/ui/test-results for a person to look at.
bin=${VYR_TESTHOST_BIN_DIR:-$root/build/release/bin}
VYR_TESTHOST_BIN_DIR=$bin npm run e2e
# The remote side once more against the desktop's own remote bodies, the
# fake relay service and the real receiver, inside a private D-Bus session
# with its own keyring. The receiver must trust the fake relay's test
# authority, which only a tree built with the test settings allows: the
# sanitizer tree when there is one (VYR_RECEIVER_BIN_DIR to change it).
receiver=${VYR_RECEIVER_BIN_DIR:-$root/build/sanitize/bin}
[ -x "$receiver/vyr-target" ] || receiver=$bin
VYR_TESTHOST_BIN_DIR=$bin VYR_RECEIVER_BIN_DIR=$receiver sh "$root/testing/keyring/with-keyring.sh" npm run e2e:relay
