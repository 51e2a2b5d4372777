#!/usr/bin/python3
"""Expected JSON text of the fleet and policy records, written by Python's own
serialiser from the same field values as the C++ tests use.

  golden_records.py fleet-command | fleet-result | fleet-result-indented
                    | directory-entry | safe-policy REPOSITORY_ID UNIX_SECONDS | policy
"""
import datetime
import json
import sys


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def indented(value):
    return json.dumps(value, indent=2, separators=(",", ": "), ensure_ascii=False)


def fleet_commands():
    base = {
        "schema": "vyr.fleet-command.v1",
        "commandId": "cmd_Zm9vYmFyYmF6cXV4cXV1eA",
        "repositoryId": "repo_4f2a",
        "issuedAt": "2026-03-01T12:00:00+00:00",
        "expiresAt": "2026-03-01T12:05:00.250+00:00",
        "action": "list-directories",
        "path": None,
        "sources": [],
    }
    present = dict(base, action="set-sources", path="/Users/åsa",
                   sources=["/Users/åsa/Documents", '/Volumes/Data "Archive"'])
    return [base, present]


def fleet_result():
    return {
        "schema": "vyr.fleet-result.v1",
        "commandId": "cmd_Zm9vYmFyYmF6cXV4cXV1eA",
        "repositoryId": "repo_4f2a",
        "agentDeviceId": "dev_agent_0002",
        "targetDeviceId": "dev_target_0001",
        "completedAt": "2026-03-01T12:00:04.5+02:00",
        "action": "list-directories",
        "status": "completed",
        "message": "Listed <b>3</b> folders\u2014done & \"quoted\"\n\u0001",
        "activeBackup": False,
        "currentVersion": "0.4.12-beta.1",
        "latestVersion": None,
        "updateAvailable": False,
        "autonomousUpdateReady": True,
        "permissionReady": True,
        "inaccessibleSources": [],
        "configuredSources": ["/Users/ann/Documents", "/Applications/Zoë"],
        "directories": [
            {"path": "/Users/ann", "name": "ann", "readable": True},
            {"path": "/Users/ann/<script>", "name": "<script>", "readable": False},
        ],
        "lastContactAt": "2026-03-01T10:00:00Z",
        "lastBackupAt": None,
        "lastError": "",
    }


def policy():
    return {
        "schema": "vyr.agent-managed-policy.v1",
        "repositoryId": "repo_4f2a",
        "revision": "rev ✓ 7",
        "issuedAt": "2026-03-01T12:00:00.125+00:00",
        "automaticBackupsEnabled": False,
        "intervalMinutes": 10080,
        "exclusions": ["*.tmp", "Caches"],
        "bandwidthLimitKibPerSecond": 0,
        "allowMeteredNetwork": True,
    }


def safe_policy(repository_id, seconds):
    issued = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).isoformat()
    return {
        "schema": "vyr.agent-managed-policy.v1",
        "repositoryId": repository_id,
        "revision": "policy-%d" % seconds,
        "issuedAt": issued,
        "automaticBackupsEnabled": True,
        "intervalMinutes": 240,
        "exclusions": [".DS_Store", ".Spotlight-V100", ".Trashes", ".fseventsd"],
        "bandwidthLimitKibPerSecond": None,
        "allowMeteredNetwork": False,
    }


def main(argv):
    kind = argv[1]
    if kind == "fleet-command":
        out = "\n".join(compact(c) for c in fleet_commands())
    elif kind == "fleet-result":
        out = compact(fleet_result())
    elif kind == "fleet-result-indented":
        out = indented(fleet_result())
    elif kind == "directory-entry":
        entry = fleet_result()["directories"][1]
        out = compact(entry) + "\n" + indented(entry)
    elif kind == "safe-policy":
        out = compact(safe_policy(argv[2], int(argv[3])))
    elif kind == "policy":
        out = compact(policy())
    else:
        return 2
    sys.stdout.buffer.write(out.encode("utf-8") + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
