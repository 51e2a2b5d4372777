import { describe, expect, it } from "vitest";
import semver from "semver";
import {
  ACCEPTED_UPDATE, agentProgress, agentStatusLabel, emptyProgress, filterAgents, installButton, isAtLeastVersion,
  lastBackupTime, lastResultMessage, needsAttention, newestVerifiedEvidence, progressMetrics, progressPercentage,
  progressView, scheduleFreshness, selectedAgentId, stampTime, updateAnswered, updateCommandFailed, updateRequested,
  updatesAfterDeadline, updatesFromStatus, versionStatusText, type AgentUpdate,
} from "./agentRules";
import type { AgentBackupProgress, FleetResult, TargetAgentStatus } from "./types";

const NOW = Date.parse("2026-12-16T12:00:00.000Z");
const at = (offsetMs: number) => new Date(NOW + offsetMs).toISOString();
const MIN = 60_000;
const HOUR = 60 * MIN;

function agent(patch: Partial<TargetAgentStatus> = {}): TargetAgentStatus {
  const deviceId = patch.deviceId ?? "device-aaaa1111";
  return {
    deviceId, online: true, lastContactAt: at(-MIN), productVersion: "1.4.0", latestVersion: "1.4.0",
    updateAvailable: false, awaitingRepositoryKey: false, supportsFleetControl: true, scheduleIntervalMinutes: 240,
    verificationEvidence: {
      agentDeviceId: deviceId, commitId: "c1", verifiedAt: at(-10 * MIN), filesVerified: 12, chunksVerified: 30,
      plaintextBytesVerified: 4096, errors: 0, protectionStatus: "protected", ackStatus: "acknowledged",
    },
    lastFleetResult: { agentDeviceId: deviceId, action: "validate-agent", status: "completed", permissionReady: true, lastBackupAt: at(-10 * MIN) },
    ...patch,
  };
}

function progress(patch: Partial<AgentBackupProgress>): AgentBackupProgress {
  return { ...emptyProgress(), ...patch };
}

// An Agent whose only backup evidence is a completed run `ageMs` ago.
function ranAgo(interval: number, ageMs: number): TargetAgentStatus {
  return agent({ scheduleIntervalMinutes: interval, lastFleetResult: null,
    backupProgress: progress({ phase: "completed", lastProgressAt: at(-ageMs) }) });
}

describe("schedule freshness", () => {
  it.each([
    // interval, grace in minutes, period text
    [15, 60, "15-minute"],
    [90, 60, "90-minute"],
    [240, 60, "4-hour"],
    [1440, 360, "24-hour"],
    [10080, 2520, "168-hour"],
  ])("interval %i: current up to the limit, stale 1 ms after", (interval, grace, period) => {
    const limit = (interval + grace) * MIN;
    expect(scheduleFreshness(ranAgo(interval, limit), NOW)).toEqual({
      state: "current", label: "Schedule current",
      detail: `The Agent completed its configured-folder run within the reported ${period} schedule.`,
    });
    expect(scheduleFreshness(ranAgo(interval, limit + 1), NOW)).toEqual({
      state: "stale", label: "Backup overdue",
      detail: `The Agent's last completed configured-folder run is older than the reported ${period} schedule plus ${grace} minutes of grace.`,
    });
  });

  it.each([
    ["interval 14", { scheduleIntervalMinutes: 14 }, "unknown", "this Agent has not reported its backup schedule"],
    ["interval 10081", { scheduleIntervalMinutes: 10081 }, "unknown", "this Agent has not reported its backup schedule"],
    ["no interval", { scheduleIntervalMinutes: null }, "unknown", "this Agent has not reported its backup schedule"],
    ["no run reported", { lastFleetResult: null }, "unknown", "has not reported a completed configured-folder run"],
    ["evidence of another Agent", { verificationEvidence: { ...agent().verificationEvidence!, agentDeviceId: "other" } }, "missing", "first acknowledged non-empty backup"],
    ["errors in the evidence", { verificationEvidence: { ...agent().verificationEvidence!, errors: 1 } }, "missing", "first acknowledged non-empty backup"],
  ])("%s", (_name, patch, state, detail) => {
    const f = scheduleFreshness(agent(patch as Partial<TargetAgentStatus>), NOW);
    expect(f.state).toBe(state);
    expect(f.detail).toContain(detail);
  });
});

describe("time stamps", () => {
  it("a 65-character stamp is absent though it parses; 64 counts", () => {
    const base = "2026-12-16T11:50:00.000Z";
    const sixtyFour = "2026-12-16T11:50:00." + "0".repeat(64 - 21) + "Z";
    const sixtyFive = "2026-12-16T11:50:00." + "0".repeat(65 - 21) + "Z";
    expect([sixtyFour.length, sixtyFive.length]).toEqual([64, 65]);
    expect(Number.isNaN(Date.parse(sixtyFive))).toBe(false);
    expect(stampTime(sixtyFour)).toBe(Date.parse(base));
    expect(stampTime(sixtyFive)).toBeNull();
    const a = agent({ lastFleetResult: { agentDeviceId: "device-aaaa1111", lastBackupAt: sixtyFive } });
    expect(lastBackupTime(a, NOW)).toBeNull();
  });

  it("a run 4 minutes ahead is the last backup, 6 minutes ahead is not; the later candidate wins", () => {
    const ahead = (ms: number) => agent({
      backupProgress: progress({ phase: "completed", lastProgressAt: at(ms) }),
      lastFleetResult: { agentDeviceId: "device-aaaa1111", lastBackupAt: at(-30 * MIN) },
    });
    expect(lastBackupTime(ahead(4 * MIN), NOW)).toBe(at(4 * MIN));
    expect(lastBackupTime(ahead(6 * MIN), NOW)).toBe(at(-30 * MIN));
    expect(lastBackupTime(ahead(-31 * MIN), NOW)).toBe(at(-30 * MIN));
    // Only a completed run counts from the progress record.
    expect(lastBackupTime(agent({ lastFleetResult: null, backupProgress: progress({ phase: "uploading", lastProgressAt: at(0) }) }), NOW)).toBeNull();
    expect(lastBackupTime(ahead(0), NaN)).toBeNull();
  });

  it("progress reported in the future is never stalled; 120,001 ms old is", () => {
    const view = (ms: number) => progressView(progress({ phase: "uploading", lastProgressAt: at(ms) }), NOW)!;
    expect(view(-120_000).stalled).toBe(false);
    expect(view(3 * MIN).stalled).toBe(false);
    const stalled = view(-120_001);
    expect(stalled).toMatchObject({ stalled: true, pickerLabel: "Stalled", tone: "warning",
      progressLabel: "Uploading encrypted data; progress is being measured. No new progress has been reported for more than two minutes" });
    // Resting phases never stall.
    expect(progressView(progress({ phase: "completed", lastProgressAt: at(-HOUR) }), NOW)!.stalled).toBe(false);
  });
});

describe("attention, status label, evidence", () => {
  it.each([
    [{ online: false }, "Offline"],
    [{ awaitingRepositoryKey: true, updateAvailable: true }, "Authorization pending"],
    [{ supportsFleetControl: false }, "Upgrade required"],
    [{ updateAvailable: true }, "Update available"],
    [{ lastFleetResult: { agentDeviceId: "device-aaaa1111", status: "failed", permissionReady: false } }, "Command failed"],
    [{ lastFleetResult: { agentDeviceId: "device-aaaa1111", status: "completed", permissionReady: false } }, "Folder access needed"],
    [{ verificationEvidence: { ...agent().verificationEvidence!, protectionStatus: "empty" } }, "Empty backup"],
    [{ verificationEvidence: null }, "Backup not proven"],
    [{ lastFleetResult: { agentDeviceId: "device-aaaa1111", lastBackupAt: at(-6 * HOUR) } }, "Backup overdue"],
    [{ scheduleIntervalMinutes: null }, "Freshness unknown"],
    [{}, "Backup run current"],
  ])("%o reads %s", (patch, label) => {
    const a = agent(patch as Partial<TargetAgentStatus>);
    expect(agentStatusLabel(a, NOW)).toBe(label);
    expect(needsAttention(a, NOW)).toBe(label !== "Backup run current");
  });

  it("the newest verified evidence is picked only by a strictly later parsable time", () => {
    const verified = (id: string, verifiedAt: string) => agent({ deviceId: id,
      verificationEvidence: { ...agent().verificationEvidence!, agentDeviceId: id, commitId: id, verifiedAt } });
    const pick = (...agents: TargetAgentStatus[]) => newestVerifiedEvidence(agents)?.commitId ?? null;
    expect(pick(verified("a", at(-2 * HOUR)), verified("b", at(-HOUR)), verified("c", at(-HOUR)))).toBe("b");
    expect(pick(verified("a", "not a time"), verified("b", at(-HOUR)))).toBe("a");
    expect(pick(verified("a", at(-HOUR)), verified("b", "not a time"))).toBe("a");
    const foreign = agent({ deviceId: "x", verificationEvidence: { ...agent().verificationEvidence!, agentDeviceId: "b", verifiedAt: at(0) } });
    expect(pick(foreign, verified("b", at(-HOUR)))).toBe("b");
    expect(pick()).toBeNull();
  });

  it("filter, search and the selection rule", () => {
    const agents = [
      agent({ deviceId: "mac-studio-0001", productVersion: "1.3.0", updateAvailable: true, latestVersion: "1.4.0" }),
      agent({ deviceId: "mac-mini-00002" }),
      agent({ deviceId: "ab:cd/ef", online: false }),
    ];
    const ids = (query: string, filter: Parameters<typeof filterAgents>[2]) =>
      filterAgents(agents, query, filter, NOW).map((a) => a.deviceId);
    expect(ids("", "all")).toEqual(["mac-studio-0001", "mac-mini-00002", "ab:cd/ef"]);
    expect(ids("", "offline")).toEqual(["ab:cd/ef"]);
    expect(ids("", "attention")).toEqual(["mac-studio-0001", "ab:cd/ef"]);
    expect(ids("", "updates")).toEqual(["mac-studio-0001"]);
    expect(ids("  UPDATE AVAILABLE ", "all")).toEqual(["mac-studio-0001"]);
    expect(ids("agent dio-0001", "all")).toEqual(["mac-studio-0001"]); // the Agent label
    expect(ids("1.3", "online")).toEqual(["mac-studio-0001"]);
    expect(ids("offline", "online")).toEqual([]);
    const list = filterAgents(agents, "", "all", NOW);
    expect(selectedAgentId(list, "mac-mini-00002")).toBe("mac-mini-00002");
    expect(selectedAgentId(list, "gone")).toBe("mac-studio-0001");
    expect(selectedAgentId([], "mac-mini-00002")).toBe("");
  });
});

describe("backup progress of an Agent", () => {
  const stopped: FleetResult = { agentDeviceId: "device-aaaa1111", action: "stop-backup", status: "completed", activeBackup: false, completedAt: at(-30_000) };
  const running = progress({ phase: "uploading", lastProgressAt: at(-60_000), elapsedSeconds: 90, totalObjects: 10, objectsUploaded: 4 });

  it("a current stop result shows the backup cancelled at the received time", () => {
    const a = agent({ backupProgress: running, lastFleetResult: stopped, lastFleetResultReceivedAt: at(-20_000), lastContactAt: at(-25_000) });
    const p = agentProgress(a, NOW);
    expect(p.progress).toMatchObject({ phase: "cancelled", lastProgressAt: at(-20_000), objectsUploaded: 4 });
    expect(p.progress).not.toHaveProperty("elapsedSeconds");
    expect(p.view).toMatchObject({ stage: "Backup cancelled", tone: "warning", active: false, percentage: 40 });
    expect(p.active).toBe(false);
    // Contact after the result was received: the Agent has said more since.
    const later = agentProgress({ ...a, lastContactAt: at(-10_000) }, NOW);
    expect(later.progress).toBe(running);
    expect(later.active).toBe(true);
  });

  it("without a received time, the result must be newer than the progress", () => {
    const newer = agentProgress(agent({ backupProgress: running, lastFleetResult: stopped, lastContactAt: null }), NOW);
    expect(newer.view?.stage).toBe("Backup cancelled");
    expect(newer.progress?.lastProgressAt).toBe(at(-30_000));
    const older = agentProgress(agent({ backupProgress: running, lastFleetResult: { ...stopped, completedAt: at(-90_000) } }), NOW);
    expect(older.view?.stage).toBe("Uploading encrypted data");
    // A result naming another Agent is not this Agent's outcome.
    const foreign = agentProgress(agent({ backupProgress: running, lastFleetResult: { ...stopped, agentDeviceId: "other" } }), NOW);
    expect(foreign.view?.stage).toBe("Uploading encrypted data");
  });

  it("an accepted start shows preflight and stalls 120,001 ms after the received time", () => {
    const accepted: FleetResult = { agentDeviceId: "device-aaaa1111", action: "start-backup", status: "accepted", activeBackup: true, serverObservedAt: at(0) };
    const a = agent({ backupProgress: null, lastFleetResult: accepted, lastContactAt: at(-1000) });
    const first = agentProgress(a, NOW);
    expect(first.progress).toEqual({ ...emptyProgress(), phase: "preflight", lastProgressAt: at(0) });
    expect(first).toMatchObject({ active: true, view: { stage: "Checking storage and access", stalled: false } });
    expect(agentProgress(a, NOW + 120_000).view?.stalled).toBe(false);
    expect(agentProgress(a, NOW + 120_001).view).toMatchObject({ stalled: true, pickerLabel: "Stalled" });
    // Not current once the Agent reported after it: its own (absent) progress shows.
    expect(agentProgress({ ...a, lastContactAt: at(1000) }, NOW)).toEqual({ progress: null, view: null, active: false });
    expect(agentProgress(null, NOW)).toEqual({ progress: null, view: null, active: false });
  });

  it("a failed start is shown failed even while its Agent reports it active", () => {
    const failed: FleetResult = { agentDeviceId: "device-aaaa1111", action: "start-backup", status: "failed", activeBackup: true, completedAt: at(0) };
    expect(agentProgress(agent({ lastFleetResult: failed, lastContactAt: null }), NOW).view).toMatchObject({ stage: "Backup failed", tone: "danger" });
  });
});

describe("progress percentage and metrics", () => {
  it.each([
    ["scanning files", { phase: "scanning", filesScanned: 1, totalFiles: 8 }, 13, "1 of 8 files scanned"],
    ["scanning, halves upward exactly", { phase: "scanning", filesScanned: 29, totalFiles: 200 }, 15, "29 of 200 files scanned"],
    ["scanning clamped to the total", { phase: "scanning", filesScanned: 12, totalFiles: 8 }, 100, "8 of 8 files scanned"],
    ["scanning bytes", { phase: "scanning", bytesScanned: 512, totalBytes: 2048 }, 25, "512 B of 2.0 KB scanned"],
    ["scanning, total 0", { phase: "scanning", filesScanned: 5 }, null, null],
    ["chunking objects", { phase: "chunking", objectsPrepared: 3, totalObjects: 4 }, 75, "3 of 4 objects prepared"],
    ["chunking bytes", { phase: "chunking", bytesScanned: 1024, totalBytes: 4096 }, 25, "1.0 KB of 4.0 KB prepared"],
    ["uploaded + reused", { phase: "uploading", objectsUploaded: 2, objectsReused: 3, totalObjects: 10 }, 50, "5 of 10 objects transferred or reused"],
    ["negative and fractional counts", { phase: "committing", objectsUploaded: -4, objectsReused: 2.9, totalObjects: 4 }, 50, "2 of 4 objects transferred or reused"],
    ["cancelled counts transfers first", { phase: "cancelled", objectsPrepared: 2, objectsUploaded: 1, totalObjects: 2 }, 50, "1 of 2 objects transferred or reused"],
    ["failed falls back to bytes prepared", { phase: "failed", bytesScanned: 1, totalBytes: 4 }, 25, "1 B of 4 B prepared"],
    ["failed falls back to files scanned", { phase: "failed", filesScanned: 1, totalFiles: 3 }, 33, "1 of 3 files scanned"],
    ["completed", { phase: "completed" }, 100, "Recovery point ready"],
    ["querying has none", { phase: "querying", totalObjects: 4, objectsUploaded: 1 }, null, null],
  ])("%s", (_name, patch, value, label) => {
    const p = progressPercentage(progress(patch as Partial<AgentBackupProgress>));
    expect(p === null ? null : p.value).toBe(value);
    expect(p === null ? null : p.label).toBe(label);
  });

  it("labels fall back by phase; an unknown phase counts as active", () => {
    const label = (phase: string) => progressView(progress({ phase }), NOW)!.progressLabel;
    expect(label("idle")).toBe("No backup is running");
    expect(label("cancelled")).toBe("The backup stopped before a recovery point was saved");
    expect(label("failed")).toBe("The backup did not reach a committed recovery point");
    expect(progressView(progress({ phase: "teleporting" }), NOW)).toMatchObject({
      stage: "Backup in progress", pickerLabel: "Backing up", active: true, progressLabel: "Backup in progress; progress is being measured" });
    expect(progressView(progress({ phase: "__proto__" }), NOW)?.stage).toBe("Backup in progress");
    expect(progressView(null, NOW)).toBeNull();
  });

  it("metrics in order, each under its condition", () => {
    expect(progressMetrics(progress({
      phase: "failed", elapsedSeconds: 75, sourceIndex: 2, sourceCount: 3, filesScanned: 1200, totalFiles: 0,
      bytesScanned: 2048, totalBytes: 4096, objectsPrepared: 0, totalObjects: 9, objectsUploaded: 1500, objectsReused: 2, bytesUploaded: 1536,
    }))).toEqual([
      { label: "Time before failure", value: "1 min 15 sec" },
      { label: "Protected source", value: "2 of 3" },
      { label: "Files scanned", value: "1,200" },
      { label: "Data scanned", value: "2.0 KB of 4.0 KB" },
      { label: "Encrypted objects prepared", value: "0 of 9" },
      { label: "Transfer", value: "1,500 uploaded · 2 reused" },
      { label: "Encrypted data uploaded", value: "1.5 KB" },
    ]);
    expect(progressMetrics(progress({ phase: "idle", elapsedSeconds: 5, sourceIndex: 0, sourceCount: 2 }))).toEqual([]);
    expect(progressMetrics(progress({ phase: "completed", elapsedSeconds: 0 }))).toEqual([{ label: "Total backup time", value: "0 sec" }]);
  });
});

describe("version order", () => {
  it("follows the SemVer precedence list pairwise, and the four stated cases", () => {
    const ordered = ["1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"];
    for (const [i, a] of ordered.entries()) {
      for (const [j, b] of ordered.entries()) expect(isAtLeastVersion(a, b), `${a} >= ${b}`).toBe(i >= j);
    }
    expect(isAtLeastVersion("1.4.0", "1.4.0-beta.2")).toBe(true);
    expect(isAtLeastVersion("1.4.0-beta.10", "1.4.0-beta.9")).toBe(true);
    expect(isAtLeastVersion("1.4.0-beta", "1.4.0-beta.1")).toBe(false);
    expect(isAtLeastVersion("1.4.0-1", "1.4.0-alpha")).toBe(false);
  });

  it.each([
    ["1.4.0+build.7", "1.4.0+other", true],
    ["1.10.0", "1.9.9", true],
    ["01.2.3", "1.2.3", true],
    ["1.4.0-007", "1.4.0-7", true],
    ["99999999999999999999.0.0", "99999999999999999998.0.0", true],
    ["1.4", "1.3.0", false],
    ["v1.4.0", "1.3.0", false],
    ["1.4.0-", "1.3.0", false],
    ["1.4.0-a..b", "1.3.0", false],
    ["junk", "junk", true],
    ["", "", false],
    [null, "1.0.0", false],
    ["1.0.0", undefined, false],
  ])("%s at least %s: %s", (a, b, expected) => {
    expect(isAtLeastVersion(a as string, b as string)).toBe(expected);
  });

  it("agrees with npm semver's gte over generated versions", () => {
    let seed = 0x5eed;
    const next = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const words = ["alpha", "beta", "rc", "a-b", "Z", "x1", "1x"];
    const id = () => (next(2) === 0 ? String(next(12)) : words[next(words.length)]);
    const version = () => {
      const core = [next(3), next(3), next(3)].join(".");
      const pre = next(3) === 0 ? "" : "-" + Array.from({ length: 1 + next(3) }, id).join(".");
      return core + pre + (next(5) === 0 ? `+b${next(9)}` : "");
    };
    for (let i = 0; i < 3000; i += 1) {
      const a = version();
      const b = version();
      expect(isAtLeastVersion(a, b), `${a} >= ${b}`).toBe(semver.gte(a, b));
    }
  });
});

describe("Agent update record", () => {
  const outdated = agent({ productVersion: "1.3.0", latestVersion: "1.4.0", updateAvailable: true });
  const requested = updateRequested(outdated, NOW);

  it("1–3: requested, answered and failed", () => {
    expect(requested).toEqual({ commandId: null, startingVersion: "1.3.0", expectedVersion: "1.4.0", startedAt: NOW,
      deadlineAt: NOW + 480_000, phase: "requesting", message: "Sending the verified update 1.4.0 to the Agent…" });
    expect(updateRequested(agent({ latestVersion: null, lastFleetResult: null }), NOW).message).toBe("Sending the verified update to the Agent…");
    expect(updateRequested(agent({ latestVersion: null, lastFleetResult: { latestVersion: "1.5.0" } }), NOW).expectedVersion).toBe("1.5.0");

    expect(updateAnswered(requested, { commandId: "k1", status: "accepted", latestVersion: "1.4.1" })).toEqual({
      ...requested, commandId: "k1", expectedVersion: "1.4.1", phase: "awaiting-restart", message: ACCEPTED_UPDATE });
    expect(updateAnswered(requested, { commandId: "k1", status: "failed", lastError: "Signature refused", message: "no" }))
      .toMatchObject({ phase: "failed", message: "Signature refused" });
    expect(updateAnswered(requested, { commandId: "k1", status: "completed", currentVersion: "1.4.0" }))
      .toMatchObject({ phase: "completed", message: "Agent updated to 1.4.0." });

    const waited = updateCommandFailed(requested, "The Agent did not return fleet-command evidence within 15 seconds. The controls are available again; confirm the Agent is online and retry.");
    expect(waited).toEqual({ ...requested, phase: "awaiting-restart",
      message: "The short command wait ended. VYR will keep watching for Agent 1.4.0 to restart; do not send another update." });
    expect(updateCommandFailed(requested, "No FLEET-COMMAND EVIDENCE yet").phase).toBe("awaiting-restart");
    expect(updateCommandFailed(requested, "The relay refused the command.")).toMatchObject({ phase: "failed", message: "The relay refused the command." });
  });

  it("4: a version reported before the commandId arrives completes the update", () => {
    const pending = new Map([[outdated.deviceId, requested]]);
    const next = updatesFromStatus(pending, [{ ...outdated, productVersion: "1.4.0", updateAvailable: false }], NOW + MIN);
    expect(next.get(outdated.deviceId)).toMatchObject({ phase: "completed", message: "Agent updated to 1.4.0." });
    // Still the old version: nothing changes, and an unlisted Agent's entry stays.
    const other = new Map([["gone", requested], [outdated.deviceId, requested]]);
    expect(updatesFromStatus(other, [outdated], NOW)).toEqual(other);
  });

  it("4.1: a completed entry goes when a newer release is offered", () => {
    const done: AgentUpdate = { ...requested, phase: "completed", message: "Agent updated to 1.4.0." };
    const offered = { ...outdated, productVersion: "1.4.0", latestVersion: "1.5.0" };
    expect(updatesFromStatus(new Map([[outdated.deviceId, done]]), [offered], NOW).has(outdated.deviceId)).toBe(false);
    expect(updatesFromStatus(new Map([[outdated.deviceId, done]]), [{ ...offered, latestVersion: "1.4.0" }], NOW).get(outdated.deviceId)?.phase).toBe("completed");
  });

  it("4.3: the Agent's failed result of the same command fails the entry; a completed one waits for the version", () => {
    const sent: AgentUpdate = { ...requested, commandId: "k1", phase: "awaiting-restart" };
    const withResult = (r: FleetResult) => updatesFromStatus(new Map([[outdated.deviceId, sent]]), [{ ...outdated, lastFleetResult: r }], NOW).get(outdated.deviceId);
    expect(withResult({ commandId: "k1", action: "install-update", status: "failed" })).toMatchObject({ phase: "failed", message: "The Agent update did not complete." });
    expect(withResult({ commandId: "k1", action: "install-update", status: "failed", message: "Disk full" })?.message).toBe("Disk full");
    expect(withResult({ commandId: "k2", action: "install-update", status: "failed" })).toEqual(sent);
    expect(withResult({ commandId: "k1", action: "install-update", status: "completed" })).toEqual(sent);
  });

  it("4.4: an accepted install is watched again after a restart, its start clamped to the last 8 minutes", () => {
    const accepted = (completedAt: string, productVersion = "1.3.0") => updatesFromStatus(new Map(), [{ ...outdated, productVersion,
      lastFleetResult: { commandId: "k9", action: "install-update", status: "accepted", currentVersion: "1.3.0", latestVersion: "1.4.0", completedAt } }], NOW).get(outdated.deviceId);
    expect(accepted(at(-2 * MIN))).toEqual({ commandId: "k9", startingVersion: "1.3.0", expectedVersion: "1.4.0",
      startedAt: NOW - 2 * MIN, deadlineAt: NOW - 2 * MIN + 480_000, phase: "awaiting-restart", message: ACCEPTED_UPDATE });
    expect(accepted(at(-HOUR))?.startedAt).toBe(NOW - 480_000);
    expect(accepted(at(HOUR))?.startedAt).toBe(NOW);
    expect(accepted("yesterday")?.startedAt).toBe(NOW);
    expect(accepted(at(-MIN), "1.4.0")).toBeUndefined();
  });

  it("5: the deadline fails watched entries only", () => {
    const updates = new Map<string, AgentUpdate>([
      ["a", requested], ["b", { ...requested, expectedVersion: null, phase: "awaiting-restart" }],
      ["c", { ...requested, phase: "completed" }],
    ]);
    expect(updatesAfterDeadline(updates, NOW + 479_999)).toEqual(updates);
    const after = updatesAfterDeadline(updates, NOW + 480_000);
    expect(after.get("a")?.message).toBe("Agent did not reconnect on version 1.4.0 within 8 minutes. The update may have stalled; open VYR Agent on that Mac, confirm it is running, then retry.");
    expect(after.get("b")?.message).toMatch(/^Agent did not reconnect on version within 8 minutes\./);
    expect(after.get("c")).toEqual(updates.get("c"));
  });

  it("texts and the install button follow the record", () => {
    expect(versionStatusText(outdated, null)).toBe("Update 1.4.0");
    expect(versionStatusText({ ...outdated, latestVersion: null }, null)).toBe("Update available");
    expect(versionStatusText(outdated, { ...requested, phase: "completed" })).toBe("Current");
    expect(versionStatusText(agent(), null)).toBe("Current");
    expect(versionStatusText(agent({ online: false }), null)).toBe("Validate to check");
    expect(installButton(outdated, null)).toEqual({ shown: true, label: "Install update" });
    expect(installButton(outdated, requested)).toEqual({ shown: true, label: "Awaiting restart" });
    expect(installButton(outdated, { ...requested, phase: "failed" })).toEqual({ shown: true, label: "Retry update" });
    expect(installButton(outdated, { ...requested, phase: "completed" }).shown).toBe(false);
    expect(installButton(agent(), null).shown).toBe(false);

    expect(lastResultMessage({ ...outdated, productVersion: null, latestVersion: null }))
      .toBe("Agent version unknown is online. Signed update available can be installed now.");
    const install = (status: string, productVersion: string) => lastResultMessage(agent({ productVersion,
      lastFleetResult: { action: "install-update", status, currentVersion: "1.3.0", latestVersion: "1.4.0", message: "Installer says hi" } }));
    expect(install("completed", "1.4.0")).toBe("Agent updated to 1.4.0.");
    expect(install("accepted", "1.4.0")).toBe("Agent updated to 1.4.0.");
    expect(install("accepted", "1.3.0")).toBe("");
    expect(install("failed", "1.3.0")).toBe("Installer says hi");
    expect(lastResultMessage(agent({ lastFleetResult: { action: "validate-agent", message: "Agent validated." } }))).toBe("Agent validated.");
    expect(lastResultMessage(agent({ lastFleetResult: null }))).toBe("");
  });
});
