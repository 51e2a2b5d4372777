import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeInvoke, type Handler } from "./fakeInvoke";
import { PageModel } from "./model";
import { COPY_FAILED, fleetOptionId, folderParent, RemoteModel, type ClipboardLike } from "./remote";
import type { FleetResult, RemoteTargetStatus, TargetAgentStatus } from "./types";

const NOW = Date.parse("2026-12-16T12:00:00.000Z");

function agent(deviceId: string, patch: Partial<TargetAgentStatus> = {}): TargetAgentStatus {
  return { deviceId, online: true, productVersion: "1.3.0", latestVersion: "1.4.0", updateAvailable: true,
    awaitingRepositoryKey: false, supportsFleetControl: true, ...patch };
}

function status(agents: TargetAgentStatus[], patch: Partial<RemoteTargetStatus> = {}): RemoteTargetStatus {
  return { enrolled: true, online: true, receiverReady: true, committedRecoveryPoints: 2, protectedAgents: 0,
    storageBytes: 0, message: "", agents, latestCommitId: "c-latest", ...patch };
}

function harness(handlers: Record<string, Handler>, clipboard?: ClipboardLike) {
  const { invoke, args } = fakeInvoke(handlers);
  const model = new PageModel({ invoke, locale: "en-US", now: () => NOW });
  return { model, remote: new RemoteModel(model, () => clipboard), args };
}

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

describe("pure helpers", () => {
  it.each([
    ["", ""], ["/Users", ""], ["/Volumes", ""], ["/Users/ada", "/Users"], ["/Applications", ""],
    ["/Volumes/Backup/Photos", "/Volumes/Backup"], ["relative/name", "relative"], ["plain", ""],
  ])("the parent of %j is %j", (path, parent) => expect(folderParent(path)).toBe(parent));

  it("option ids replace every other character, one dash per character", () => {
    expect(fleetOptionId("ab:cd/ef")).toBe("fleet-option-ab-cd-ef");
    expect(fleetOptionId("Mac_01-x")).toBe("fleet-option-Mac_01-x");
    expect(fleetOptionId("é😀 <b>")).toBe("fleet-option-----b-");
  });
});

describe("the invitation's Copy", () => {
  it("reports a copy only after the write, and a refused write as a failure", async () => {
    const written: string[] = [];
    let refuse = false;
    const clipboard = { writeText: async (t: string) => { if (refuse) throw new Error("denied"); written.push(t); } };
    const { model, remote } = harness({ create_remote_agent_invitation: () => "vyr-invite-0123456789" }, clipboard);
    await remote.createInvitation();
    expect(model.getState().success).toBe("One-time agent invitation created. It expires in one hour.");
    await remote.copyInvitation();
    expect(written).toEqual(["vyr-invite-0123456789"]);
    expect([model.getState().invitationCopied, model.getState().success]).toEqual([true, "Agent invitation copied."]);
    await vi.advanceTimersByTimeAsync(2_999);
    expect(model.getState().invitationCopied).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(model.getState().invitationCopied).toBe(false);

    refuse = true;
    model.set({ success: null });
    await remote.copyInvitation();
    expect([model.getState().invitationCopied, model.getState().success, model.getState().error]).toEqual([false, null, COPY_FAILED]);
    // No clipboard at all (a page outside a secure context) is the same failure.
    const bare = harness({});
    bare.model.set({ agentInvitation: "x" });
    await bare.remote.copyInvitation();
    expect(bare.model.getState().error).toBe(COPY_FAILED);
  });
});

describe("remote actions", () => {
  it("enrolment waits for 40 characters and a location, then takes the answer as the status", async () => {
    const { model, remote, args } = harness({ enroll_remote_target: () => status([]) });
    model.set({ invitation: "x".repeat(39), targetLocation: "/media/drive" });
    await remote.enroll();
    expect(args("enroll_remote_target")).toEqual([]);
    model.set({ invitation: "x".repeat(40) });
    await remote.enroll();
    expect(args("enroll_remote_target")).toEqual([{ invitation: "x".repeat(40), destination: "/media/drive" }]);
    const s = model.getState();
    expect([s.invitation, s.targetLocation, s.remoteStatus?.enrolled, s.busyKey]).toEqual(["", "", true, null]);
    expect(s.success).toMatch(/^Remote target enrolled\. Its repository key is protected by (macOS Keychain|the system keyring)\.$/);
  });

  it("verify sends the latest commit (null when absent), shows its sentence and reads the status again", async () => {
    const { model, remote, args } = harness({
      verify_remote_snapshot: () => ({ filesChecked: 12345, bytesChecked: 2048 }),
      get_remote_target_status: () => status([], { committedRecoveryPoints: 9 }),
    });
    model.set({ remoteStatus: status([]) });
    await remote.verifyLatest();
    expect(model.getState().success).toBe("Remote recovery point verified: 12,345 files and 2.0 KB with zero errors.");
    expect(model.getState().remoteStatus?.committedRecoveryPoints).toBe(9);
    model.set({ remoteStatus: status([], { latestCommitId: null }) });
    await remote.verifyLatest();
    expect(args("verify_remote_snapshot")).toEqual([{ commitId: "c-latest" }, { commitId: null }]);
  });

  it.each([
    ["sendSafePolicy", "send_safe_agent_policy", 1, "Safe 4-hour policy sent to 1 Agent. Existing folder selections were not changed."],
    ["sendSafePolicy", "send_safe_agent_policy", 3, "Safe 4-hour policy sent to 3 Agents. Existing folder selections were not changed."],
    ["syncReplica", "sync_remote_replica", { destination: "/media/off", lastReplication: { recoveryPoints: 4 } }, "Encrypted replica synchronized: 4 recovery points."],
    ["syncReplica", "sync_remote_replica", { destination: "/media/off" }, "Encrypted replica synchronized: 0 recovery points."],
  ] as const)("%s answering %j", async (method, cmd, answer, sentence) => {
    const { model, remote } = harness({ [cmd]: () => answer });
    model.set({ error: "earlier" });
    await (remote[method] as () => Promise<void>).call(remote);
    expect([model.getState().success, model.getState().busyKey, model.getState().error]).toEqual([sentence, null, "earlier"]);
  });

  it("a failed action shows its sentence and keeps what was shown", async () => {
    const { model, remote } = harness({ sync_remote_target: () => { throw "The relay service could not be reached."; } });
    const before = status([agent("a")]);
    model.set({ remoteStatus: before });
    await remote.receive();
    expect([model.getState().error, model.getState().remoteStatus, model.getState().busyKey]).toEqual(["The relay service could not be reached.", before, null]);
  });
});

describe("fleet command", () => {
  it("keeps the answer's Agent and the commanded Agent apart when updating the status in place", async () => {
    const answer: FleetResult = { agentDeviceId: "b", action: "check-update", status: "completed", message: "Checked.",
      currentVersion: "2.0.0", latestVersion: "2.1.0", updateAvailable: true, commandId: "k" };
    const { model, remote } = harness({ execute_agent_fleet_command: () => answer });
    model.set({ remoteStatus: status([agent("a"), agent("b", { productVersion: "1.0.0", updateAvailable: false })]) });
    await remote.fleetCommand(agent("a"), "check-update");
    const [a, b] = model.getState().remoteStatus!.agents;
    expect([a.productVersion, a.lastFleetResult, a.lastFleetResultReceivedAt]).toEqual(["1.3.0", answer, new Date(NOW).toISOString()]);
    expect([b.productVersion, b.latestVersion, b.updateAvailable, b.lastFleetResult]).toEqual(["2.0.0", "2.1.0", true, undefined]);
    expect(model.getState().success).toBe("Checked.");
  });

  it("pauses the remote poll while pending and always clears the mark", async () => {
    let release: (v: unknown) => void = () => undefined;
    const { model, remote, args } = harness({
      execute_agent_fleet_command: () => new Promise((resolve) => { release = resolve; }),
      get_remote_target_status: () => status([agent("a")]),
    });
    model.set({ remoteStatus: status([agent("a")]), busyKey: null });
    model.openFleet();
    await vi.advanceTimersByTimeAsync(0);
    const pending = remote.fleetCommand(agent("a"), "start-backup");
    expect([model.getState().fleetPending, model.getState().fleetActions.get("a")]).toEqual([1, "start-backup"]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(args("get_remote_target_status")).toHaveLength(1);
    release({ agentDeviceId: "a", action: "start-backup", status: "failed", lastError: "Disk full", message: "no" });
    await pending;
    expect([model.getState().fleetPending, model.getState().error, model.getState().success]).toEqual([0, "Disk full", null]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(args("get_remote_target_status")).toHaveLength(2);
    model.stop();
  });

  it("an install whose short wait ended stays watched without an error; another failure is shown", async () => {
    let failure = "The Agent did not return fleet-command evidence within 15 seconds. The controls are available again; confirm the Agent is online and retry.";
    const { model, remote } = harness({ execute_agent_fleet_command: () => { throw failure; } });
    await remote.fleetCommand(agent("a"), "install-update");
    expect([model.getState().error, model.getState().agentUpdates.get("a")?.phase, model.getState().agentWatch]).toEqual([null, "awaiting-restart", true]);
    failure = "The relay refused the command.";
    await remote.fleetCommand(agent("a"), "install-update");
    expect([model.getState().error, model.getState().agentUpdates.get("a")?.phase, model.getState().agentWatch]).toEqual([failure, "failed", false]);
  });
});
