#!/usr/bin/env bash
# Holds the README's own build to what ships:
#     bash scripts/check-release-tree.sh cmake -S . -B <tree> <options>...
# The arguments are the configure command the tree was made with (as
# scripts/test-all.sh runs it for build/release). The README's own-build
# configure command must be the very same words, and that tree must carry
# no setting that only tests use and no development fallback for the trust
# pin: no object of it was compiled with either definition (its compile
# commands), and neither program names VYR_TARGET_CA_FILE, so neither can
# read it.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'EOF'
import json, os, shlex, sys

command = sys.argv[1:]
root = os.getcwd()
failed = False

def fail(message):
    global failed
    print("check-release-tree: " + message, file=sys.stderr)
    failed = True

# The README's configure command: the first "cmake -S" line of its own-build
# commands, with its continuation lines, split into words as a shell would.
text = open("README.md", encoding="utf-8").read()
_, marker, rest = text.partition("An optimised build of its own")
lines = rest.splitlines()
start = next((i for i, line in enumerate(lines) if line.strip().startswith("cmake -S ")), None)
readme = []
if not marker or start is None:
    fail("the README has no own-build configure command")
else:
    joined = ""
    for line in lines[start:]:
        joined += line.strip()
        if not joined.endswith("\\"):
            break
        joined = joined[:-1] + " "
    readme = shlex.split(joined)
    if readme != command:
        fail("the README's own build is not configured as this tree:\n  README: " + shlex.join(readme) +
             "\n  tree:   " + shlex.join(command))

# The tree the command made: how each object was compiled, then the programs.
tree = command[command.index("-B") + 1] if "-B" in command[:-1] else None
if tree is None:
    fail("no -B <tree> in the command")
    sys.exit(1)
definitions = {
    "-DVYR_TARGET_TEST_CA_FILE": "a test setting (the receiver's VYR_TARGET_CA_FILE)",
    "-DVYR_TRUST_DEVELOPMENT_FOLDER": "the development trust fallback",
}
try:
    compiled = json.load(open(os.path.join(tree, "compile_commands.json"), encoding="utf-8"))
except (OSError, ValueError) as error:
    compiled = []
    fail("cannot read the tree's compile commands: " + str(error))
for entry in compiled:
    words = entry.get("command", " ".join(entry.get("arguments", [])))
    for definition, what in definitions.items():
        if definition in words:
            fail(os.path.relpath(entry["file"], root) + " is compiled with " + what)
for program in ("vyr-target", "vyr-desktop"):
    path = os.path.join(tree, "bin", program)
    if not os.path.isfile(path):
        fail(path + " was not built")
    elif b"VYR_TARGET_CA_FILE\0" in open(path, "rb").read():
        fail(program + " carries a test setting: it reads VYR_TARGET_CA_FILE")
if failed:
    sys.exit(1)
print("-- " + tree + ": configured as the README's own build; no test setting, no development trust fallback")
EOF
