// The page's remote side: the actions of the remote backup target section,
// the fleet dialog's picker and folder records, and the fleet command with
// its Agent-update record. State lives in the page model's one store.
import {
  updateAnswered, updateCommandFailed, updateRequested, updatesAfterDeadline, type AgentFilter, type AgentUpdate,
} from "./agentRules";
import { codePoints, parentPath, plural } from "./derive";
import { formatBytes } from "./format";
import { errorText, GENERIC_FAILURE, type FolderBrowse, type PageModel } from "./model";
import { TEXT } from "./platformText";
import type {
  FleetResult, RemoteReplicaSettings, RemoteSnapshotEntry, RemoteSnapshotSummary, RemoteTargetStatus, TargetAgentStatus,
} from "./types";

export type FleetAction =
  | "validate-agent" | "start-backup" | "stop-backup" | "list-directories" | "set-sources" | "check-update" | "install-update";

export const PENDING_TEXT: Record<FleetAction, string> = {
  "validate-agent": "Validating the Agent…",
  "start-backup": "Waiting for the Agent to accept the backup…",
  "stop-backup": "Sending the stop request…",
  "list-directories": "Reading available folders…",
  "set-sources": "Saving protected folders…",
  "check-update": "Checking the signed Agent release…",
  "install-update": "Installing the verified Agent update…",
};

export const INVITATION_MIN_CHARS = 40;
export const COPY_FAILED = "VYR could not copy the invitation to the clipboard.";

export interface ClipboardLike {
  writeText(text: string): Promise<void>;
}

// The folder an Agent lists above `path`; its top level is the empty path,
// and the two roots of user and volume folders lead straight back to it.
export function folderParent(path: string): string {
  if (path === "" || path === "/Users" || path === "/Volumes") return "";
  const cut = path.lastIndexOf("/");
  return cut <= 0 ? "" : path.slice(0, cut);
}

// Folders that hold other people's or other drives' folders are browsed, never protected whole.
export function selectableFolder(path: string): boolean {
  return path !== "/Users" && path !== "/Volumes";
}

export function fleetOptionId(deviceId: string): string {
  return "fleet-option-" + deviceId.replace(/[^A-Za-z0-9_-]/gu, "-");
}

export function enrolmentReady(invitation: string, location: string): boolean {
  return codePoints(invitation) >= INVITATION_MIN_CHARS && location !== "";
}

function nonEmpty(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

export function agentsOf(status: RemoteTargetStatus | null): TargetAgentStatus[] {
  return status && Array.isArray(status.agents) ? status.agents : [];
}

export class RemoteModel {
  constructor(private readonly m: PageModel, private readonly clipboard: () => ClipboardLike | undefined) {
    m.onAgentWatchTick = () => this.deadlineTick();
  }

  private get s() {
    return this.m.getState();
  }

  // ---- keyed remote actions -------------------------------------------------------

  // Each holds the "remote" key and leaves the dashboard alone.
  private async keyed(clearError: boolean, work: () => Promise<void>): Promise<void> {
    this.m.set(clearError ? { busyKey: "remote", error: null } : { busyKey: "remote" });
    try {
      await work();
    } catch (failure) {
      this.m.set({ error: errorText(failure) });
    } finally {
      this.m.set({ busyKey: null });
    }
  }

  chooseTargetLocation(): Promise<void> {
    return this.m.withFolder("Choose where this Mac should store remote VYR backups",
      async (folder) => this.m.set({ targetLocation: folder }));
  }

  async enroll(): Promise<void> {
    const { invitation, targetLocation } = this.s;
    if (!enrolmentReady(invitation, targetLocation)) return;
    await this.keyed(true, async () => {
      const status = (await this.m.api.enrollRemoteTarget(invitation, targetLocation)) as RemoteTargetStatus;
      this.m.set({ invitation: "", targetLocation: "" });
      this.m.receiveRemoteStatus(status);
      this.m.set({ success: TEXT.remoteEnrolled });
    });
  }

  createInvitation(): Promise<void> {
    return this.keyed(true, async () => {
      const invitation = await this.m.api.createRemoteAgentInvitation();
      this.m.set({ agentInvitation: String(invitation) });
      this.m.markInvitationCopied(false);
      this.m.set({ success: "One-time agent invitation created. It expires in one hour." });
    });
  }

  // Reported only once the write is done: a refused clipboard is not a copy.
  async copyInvitation(): Promise<void> {
    const invitation = this.s.agentInvitation;
    try {
      await this.clipboard()!.writeText(invitation);
    } catch {
      this.m.set({ error: COPY_FAILED });
      return;
    }
    this.m.markInvitationCopied(true);
    this.m.set({ success: "Agent invitation copied." });
  }

  receive(): Promise<void> {
    return this.keyed(true, async () => {
      this.m.receiveRemoteStatus((await this.m.api.syncRemoteTarget()) as RemoteTargetStatus);
      this.m.set({ remoteSnapshots: (await this.m.api.listRemoteSnapshots()) as RemoteSnapshotSummary[] });
      this.m.set({ success: "Remote target checked encrypted transfers and committed recovery points." });
    });
  }

  openRemotePoint(point: RemoteSnapshotSummary): Promise<void> {
    return this.keyed(true, async () => {
      const entries = (await this.m.api.listRemoteSnapshotEntries(point.commitId, "")) as RemoteSnapshotEntry[];
      this.m.set({ remotePoint: point, remotePath: "", remoteEntries: entries });
    });
  }

  browseRemote(path: string): Promise<void> {
    const point = this.s.remotePoint;
    if (!point) return Promise.resolve();
    return this.keyed(false, async () => {
      this.m.set({ remotePath: path });
      this.m.set({ remoteEntries: (await this.m.api.listRemoteSnapshotEntries(point.commitId, path)) as RemoteSnapshotEntry[] });
    });
  }

  browseRemoteUp(): Promise<void> {
    return this.browseRemote(parentPath(this.s.remotePath));
  }

  restoreRemoteEntry(entry: RemoteSnapshotEntry): Promise<void> {
    const point = this.s.remotePoint;
    if (!point) return Promise.resolve();
    return this.m.withFolder(`Choose where VYR should restore ${entry.name}`, (folder) => this.keyed(true, async () => {
      const path = await this.m.api.restoreRemoteSnapshotEntry(point.commitId, entry.relativePath, folder);
      this.m.set({ success: `Selected item restored in ${String(path)}.` });
    }));
  }

  setUpReplica(): Promise<void> {
    return this.m.withFolder("Choose a separate drive or mounted offsite destination", (folder) => this.keyed(false, async () => {
      const settings = (await this.m.api.configureRemoteReplica(folder)) as RemoteReplicaSettings;
      this.m.set({ replicaDestination: settings.destination, success: "Encrypted remote-target replication configured." });
    }));
  }

  syncReplica(): Promise<void> {
    return this.keyed(false, async () => {
      const settings = (await this.m.api.syncRemoteReplica()) as RemoteReplicaSettings;
      const count = settings.lastReplication?.recoveryPoints ?? 0;
      this.m.set({ replicaDestination: settings.destination, success: `Encrypted replica synchronized: ${count} recovery points.` });
    });
  }

  sendSafePolicy(): Promise<void> {
    return this.keyed(false, async () => {
      const count = Number(await this.m.api.sendSafeAgentPolicy());
      this.m.set({ success: `Safe 4-hour policy sent to ${plural(count, "Agent")}. Existing folder selections were not changed.` });
    });
  }

  verifyLatest(): Promise<void> {
    const commitId = this.s.remoteStatus?.latestCommitId ?? null;
    return this.keyed(true, async () => {
      const record = (await this.m.api.verifyRemoteSnapshot(commitId)) as { filesChecked: number; bytesChecked: number };
      this.m.set({ success: `Remote recovery point verified: ${this.m.count(record.filesChecked)} files and ${formatBytes(record.bytesChecked)} with zero errors.` });
      this.m.receiveRemoteStatus((await this.m.api.remoteTargetStatus()) as RemoteTargetStatus);
    });
  }

  testRestore(commitId: string): Promise<void> {
    return this.m.withFolder("Choose where VYR should restore the remote recovery point", (folder) => this.keyed(true, async () => {
      const path = await this.m.api.restoreRemoteSnapshot(folder, commitId);
      this.m.set({ success: `Remote restore completed in ${String(path)}.` });
    }));
  }

  refreshFleet(): Promise<void> {
    return this.keyed(false, async () => {
      await this.m.readRemoteStatus(false);
    });
  }

  // ---- picker -------------------------------------------------------------------------

  selectAgent(deviceId: string): void {
    this.m.set({ selectedAgentId: deviceId });
  }

  setQuery(query: string): void {
    this.m.set({ agentQuery: query });
  }

  setFilter(filter: AgentFilter): void {
    this.m.set({ agentFilter: filter });
  }

  clearFilters(): void {
    this.m.set({ agentQuery: "", agentFilter: "all" });
  }

  // Only "Apply folders to Agent" sends the selection.
  toggleSource(deviceId: string, path: string): void {
    const record = this.s.folderBrowse.get(deviceId);
    if (!record || !selectableFolder(path)) return;
    const selected = record.selectedSources.includes(path)
      ? record.selectedSources.filter((p) => p !== path)
      : [...record.selectedSources, path];
    this.setBrowse(deviceId, { ...record, selectedSources: selected });
  }

  private setBrowse(deviceId: string, record: FolderBrowse): void {
    this.m.set({ folderBrowse: new Map(this.s.folderBrowse).set(deviceId, record) });
  }

  private setUpdate(deviceId: string, entry: AgentUpdate): void {
    this.m.set({ agentUpdates: new Map(this.s.agentUpdates).set(deviceId, entry) });
  }

  private deadlineTick(): void {
    this.m.set({ agentUpdates: updatesAfterDeadline(this.s.agentUpdates, this.m.now()) });
  }

  // ---- fleet command ------------------------------------------------------------------------

  async fleetCommand(agent: TargetAgentStatus, action: FleetAction, path: string | null = null, sources: string[] = []): Promise<void> {
    const id = agent.deviceId;
    let requested: AgentUpdate | null = null;
    if (action === "install-update") {
      requested = updateRequested(agent, this.m.now());
      this.setUpdate(id, requested);
    }
    if (action === "list-directories" && !this.s.folderBrowse.has(id)) {
      this.setBrowse(id, { browsePath: "", directories: [], selectedSources: [] });
    }
    this.m.set({ fleetActions: new Map(this.s.fleetActions).set(id, action), error: null });
    try {
      const answer = (await this.m.api.executeAgentFleetCommand(id, action, path, sources)) as FleetResult;
      this.applyAnswer(id, action, path, answer, requested);
    } catch (failure) {
      const sentence = errorText(failure);
      if (requested !== null) {
        const entry = updateCommandFailed(requested, sentence);
        this.setUpdate(id, entry);
        if (entry.phase === "failed") this.m.set({ error: sentence });
      } else {
        this.m.set({ error: sentence });
      }
    } finally {
      const pending = new Map(this.s.fleetActions);
      pending.delete(id);
      this.m.set({ fleetActions: pending });
    }
  }

  private applyAnswer(id: string, action: FleetAction, path: string | null, answer: FleetResult, requested: AgentUpdate | null): void {
    const configured = Array.isArray(answer.configuredSources) ? answer.configuredSources : [];
    if (action === "list-directories") {
      this.setBrowse(id, { browsePath: path ?? "", directories: Array.isArray(answer.directories) ? answer.directories : [], selectedSources: configured });
    } else if (action === "set-sources") {
      const record = this.s.folderBrowse.get(id) ?? { browsePath: "", directories: [], selectedSources: [] };
      this.setBrowse(id, { ...record, selectedSources: configured });
    } else if (requested !== null) {
      this.setUpdate(id, updateAnswered(requested, answer));
    }
    const message = nonEmpty(answer.message);
    if (answer.status === "failed") {
      this.m.set({ success: null, error: nonEmpty(answer.lastError) ?? message ?? GENERIC_FAILURE });
    } else if (action === "install-update" && answer.status === "accepted") {
      this.m.set({ success: null });
    } else if (message !== null) {
      this.m.set({ success: message });
    }
    // The Agent the answer names takes its versions; the commanded Agent
    // takes the result itself. They are the same unless the desktop erred.
    const status = this.s.remoteStatus;
    if (!status) return;
    const received = nonEmpty(answer.serverObservedAt) ?? new Date(this.m.now()).toISOString();
    const agents = agentsOf(status).map((agent) => {
      let next = agent;
      if (agent.deviceId === answer.agentDeviceId) {
        next = { ...next, productVersion: answer.currentVersion, latestVersion: answer.latestVersion, updateAvailable: answer.updateAvailable === true };
      }
      if (agent.deviceId === id) next = { ...next, lastFleetResult: answer, lastFleetResultReceivedAt: received };
      return next;
    });
    this.m.set({ remoteStatus: { ...status, agents } });
  }
}
