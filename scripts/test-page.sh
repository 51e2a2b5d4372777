#!/usr/bin/env bash
# Builds the page from its lock file and runs its unit and browser tests.
# Paths, names, release notes and failure sentences reach the page as text,
# so no source file may set markup from a string.
set -euo pipefail
cd "$(dirname "$0")/../desktop/ui"
if grep -rnE 'dangerouslySetInnerHTML|innerHTML' src index.html; then
  echo "the page must render text as text, never as markup" >&2
  exit 1
fi
npm ci --no-audit --no-fund --loglevel=error
npm run build
npx vitest run
# The built page in the system Chromium under the desktop's security policy;
# its screenshots stay in desktop/ui/test-results for a person to look at.
npm run e2e
