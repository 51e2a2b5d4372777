// The page's state and every operation the views call. It is plain
// TypeScript (no DOM) so it runs under test with a fake invoke and clock;
// useModel binds it to React.
import { useSyncExternalStore } from "react";
import { createApi, type Api } from "./commands";
import type { FirstReads } from "./firstReads";
import { newChannel, type Invoke } from "./ipc";
import { formatBytes, formatCount } from "./format";
import { classifyUpdateError, releaseNotesMessage } from "./updateErrors";
import { parentPath, parseExclusions, passphraseReady, updatesAllowed, type CloudForm, type VersionState } from "./derive";
import { TEXT, UPDATE_HOST } from "./platformText";
import { updatesFromStatus, watchingUpdates, type AgentFilter, type AgentUpdates } from "./agentRules";
import type {
  Dashboard, RemoteDirectoryEntry, RemoteSnapshotEntry, RemoteSnapshotSummary, RemoteTargetStatus, SnapshotEntry,
  SnapshotRecord, UpdateObject,
} from "./types";

export type BusyKey =
  | "loading" | "repository" | "backup" | "verify" | "restore" | "schedule"
  | "policy" | "secondary" | "cloud" | "business" | "profile" | "remote";

export interface UpdateNotice {
  kind: "current" | "available" | "installing" | "error";
  title: string;
  message: string;
}

export const DEFAULT_S3_ENDPOINT = "s3.amazonaws.com";

// The folders of one Agent the page has listed, and the selection it holds
// until "Apply folders to Agent" sends it.
export interface FolderBrowse {
  browsePath: string;
  directories: RemoteDirectoryEntry[];
  selectedSources: string[];
}

export interface PageState {
  dashboard: Dashboard | null;
  busyKey: BusyKey | null;
  error: string | null;
  success: string | null;
  loadingText: string;
  appVersion: string;
  versionState: VersionState;
  availableUpdate: UpdateObject | null;
  updateNotice: UpdateNotice | null;
  updateBusy: boolean;
  autoCheckStarted: boolean;
  remoteStatus: RemoteTargetStatus | null;
  remoteSnapshots: RemoteSnapshotSummary[];
  settingsOpen: boolean;
  fleetOpen: boolean;
  // Derived: some Agent update is in progress; fleet commands awaiting answers.
  agentWatch: boolean;
  fleetPending: number;
  invitationCopied: boolean;
  // remote target and fleet (maps are keyed by the raw deviceId)
  invitation: string;
  targetLocation: string;
  agentInvitation: string;
  remotePoint: RemoteSnapshotSummary | null;
  remotePath: string;
  remoteEntries: RemoteSnapshotEntry[] | null;
  replicaDestination: string;
  selectedAgentId: string;
  agentQuery: string;
  agentFilter: AgentFilter;
  fleetActions: ReadonlyMap<string, string>;
  folderBrowse: ReadonlyMap<string, FolderBrowse>;
  agentUpdates: AgentUpdates;
  // forms
  destination: string;
  passphrase: string;
  intervalMinutes: number;
  verifyAfterBackup: boolean;
  preset: string;
  exclusionsText: string;
  organizationName: string;
  cloud: CloudForm;
  // recovery-point browser and comparison
  browsing: SnapshotRecord | null;
  browsePath: string;
  entries: SnapshotEntry[] | null;
  // The sentence of the last failed listing of the browser, shown in place
  // of the entries when there are none to keep.
  browseFailure: string | null;
  browserBusy: boolean;
  comparison: string | null;
}

export interface Clock {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
  setTimeout(fn: () => void, ms: number): unknown;
}

export interface ModelOptions {
  invoke: Invoke;
  clock?: Clock;
  locale?: string;
  confirm?: (question: string) => boolean;
  updateHost?: string;
  // The page's clock, the only time source of the Agent rules.
  now?: () => number;
}

export const GENERIC_FAILURE = "Vyr could not complete that operation.";

export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure !== null && typeof failure === "object") {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === "string" && message !== "") return message;
  }
  return GENERIC_FAILURE;
}

export function initialState(): PageState {
  return {
    dashboard: null,
    busyKey: "loading",
    error: null,
    success: null,
    loadingText: "Starting Vyr…",
    appVersion: "Checking…",
    versionState: "checking",
    availableUpdate: null,
    updateNotice: null,
    updateBusy: false,
    autoCheckStarted: false,
    remoteStatus: null,
    remoteSnapshots: [],
    settingsOpen: false,
    fleetOpen: false,
    agentWatch: false,
    fleetPending: 0,
    invitationCopied: false,
    invitation: "",
    targetLocation: "",
    agentInvitation: "",
    remotePoint: null,
    remotePath: "",
    remoteEntries: null,
    replicaDestination: "",
    selectedAgentId: "",
    agentQuery: "",
    agentFilter: "all",
    fleetActions: new Map(),
    folderBrowse: new Map(),
    agentUpdates: new Map(),
    destination: "",
    passphrase: "",
    intervalMinutes: 60,
    verifyAfterBackup: true,
    preset: "balanced",
    exclusionsText: "",
    organizationName: "",
    cloud: { endpoint: DEFAULT_S3_ENDPOINT, region: "", bucket: "", prefix: "vyr/", accessKey: "", secretAccessKey: "" },
    browsing: null,
    browsePath: "",
    entries: null,
    browseFailure: null,
    browserBusy: false,
    comparison: null,
  };
}

interface RepeatingTimer {
  signature: string | null;
  id: unknown;
}

export const DASHBOARD_POLL_MS = 15_000;
export const REMOTE_POLL_MS = 10_000;
export const AGENT_WATCH_MS = 5_000;
export const COPY_FLAG_MS = 3_000;

export class PageModel {
  readonly api: Api;
  private state: PageState = initialState();
  private listeners = new Set<() => void>();
  readonly clock: Clock;
  readonly now: () => number;
  readonly locale?: string;
  private readonly confirmFn: (question: string) => boolean;
  private readonly updateHost: string;
  private pendingRemote: Promise<RemoteTargetStatus> | null = null;
  private pollInFlight = false;
  private timers: Record<"dashboard" | "remote" | "agent", RepeatingTimer> = {
    dashboard: { signature: null, id: null },
    remote: { signature: null, id: null },
    agent: { signature: null, id: null },
  };
  // The fleet view's deadline test runs on the Agent-update watch.
  onAgentWatchTick: (() => void) | null = null;

  constructor(options: ModelOptions) {
    this.api = createApi(options.invoke);
    this.invoke = options.invoke;
    this.clock = options.clock ?? {
      setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
      clearInterval: (id) => globalThis.clearInterval(id as ReturnType<typeof setInterval>),
      setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    };
    this.locale = options.locale;
    this.now = options.now ?? (() => Date.now());
    this.confirmFn = options.confirm ?? ((q) => globalThis.confirm(q));
    this.updateHost = options.updateHost ?? UPDATE_HOST;
  }

  private readonly invoke: Invoke;

  // ---- store -------------------------------------------------------------

  getState = (): PageState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  set(patch: Partial<PageState>): void {
    const next = { ...this.state, ...patch };
    next.fleetPending = next.fleetActions.size;
    next.agentWatch = watchingUpdates(next.agentUpdates);
    this.state = next;
    this.syncTimers();
    for (const listener of this.listeners) listener();
  }

  setCloud(patch: Partial<CloudForm>): void {
    this.set({ cloud: { ...this.state.cloud, ...patch } });
  }

  // ---- start and dashboard -----------------------------------------------

  // `first` holds the start's two reads when they were already sent.
  start(first?: FirstReads): void {
    void this.showDashboard(first ? () => first.dashboard : () => this.api.dashboard());
    (first?.version ?? this.invoke("plugin:app|version")).then(
      (version) => this.set({ appVersion: typeof version === "string" ? version : String(version) }),
      () => this.set({ appVersion: "Unknown" }),
    );
    this.syncTimers();
  }

  stop(): void {
    for (const timer of Object.values(this.timers)) {
      if (timer.id !== null) this.clock.clearInterval(timer.id);
      timer.id = null;
      timer.signature = null;
    }
  }

  refreshDashboard(): Promise<void> {
    return this.showDashboard(() => this.api.dashboard());
  }

  private async showDashboard(read: () => Promise<unknown>): Promise<void> {
    this.set({ error: null, loadingText: "Reading local recovery evidence…" });
    try {
      this.applyDashboard((await read()) as Dashboard);
    } catch (failure) {
      this.set({ error: errorText(failure) });
    } finally {
      this.set({ busyKey: null });
    }
  }

  // Forms follow the stored values only when those change, so a user's
  // unsaved edits survive polls that bring the same values.
  private applyDashboard(next: Dashboard): void {
    const prev = this.state.dashboard;
    const patch: Partial<PageState> = { dashboard: next };
    if (!prev || prev.schedule.intervalMinutes !== next.schedule.intervalMinutes ||
        prev.schedule.verifyAfterBackup !== next.schedule.verifyAfterBackup) {
      patch.intervalMinutes = next.schedule.intervalMinutes;
      patch.verifyAfterBackup = next.schedule.verifyAfterBackup;
    }
    if (!prev || prev.retention.preset !== next.retention.preset ||
        JSON.stringify(prev.exclusions) !== JSON.stringify(next.exclusions) ||
        prev.business.organizationName !== next.business.organizationName) {
      patch.preset = next.retention.preset;
      patch.exclusionsText = next.exclusions.join(", ");
      patch.organizationName = next.business.organizationName ?? "";
    }
    this.set(patch);
    if (!this.state.autoCheckStarted && updatesAllowed(next)) {
      this.set({ autoCheckStarted: true });
      void this.checkForUpdates(false);
    }
  }

  // ---- timers ------------------------------------------------------------

  private syncTimer(name: "dashboard" | "remote" | "agent", signature: string, active: boolean,
                    ms: number, tick: () => void): void {
    const timer = this.timers[name];
    if (timer.signature === signature) return;
    if (timer.id !== null) this.clock.clearInterval(timer.id);
    timer.id = active ? this.clock.setInterval(tick, ms) : null;
    timer.signature = signature;
  }

  private syncTimers(): void {
    const s = this.state;
    this.syncTimer("dashboard", String(s.busyKey), s.busyKey === null, DASHBOARD_POLL_MS, () => this.pollDashboard());
    const watching = s.settingsOpen || s.fleetOpen || s.agentWatch;
    const remoteActive = watching && s.busyKey === null && s.fleetPending === 0;
    this.syncTimer("remote", JSON.stringify([s.settingsOpen, s.fleetOpen, s.agentWatch, s.busyKey, s.fleetPending > 0]),
      remoteActive, REMOTE_POLL_MS, () => void this.readRemoteStatus(false).catch(() => undefined));
    this.syncTimer("agent", String(s.agentWatch), s.agentWatch, AGENT_WATCH_MS, () => this.onAgentWatchTick?.());
  }

  // A poll tick never shows an error and never touches the loading text.
  private pollDashboard(): void {
    if (this.pollInFlight) return;
    this.pollInFlight = true;
    this.api.dashboard().then(
      (d) => { this.pollInFlight = false; this.applyDashboard(d as Dashboard); },
      () => { this.pollInFlight = false; },
    );
  }

  private copyGeneration = 0;

  // A later copy (or a new invitation) is not cut short by an earlier timer.
  markInvitationCopied(copied: boolean): void {
    this.copyGeneration += 1;
    const generation = this.copyGeneration;
    this.set({ invitationCopied: copied });
    if (!copied) return;
    this.clock.setTimeout(() => {
      if (generation === this.copyGeneration) this.set({ invitationCopied: false });
    }, COPY_FLAG_MS);
  }

  // Every status the desktop sends moves the Agent-update records on.
  receiveRemoteStatus(status: RemoteTargetStatus): void {
    const agents = Array.isArray(status?.agents) ? status.agents : [];
    this.set({ remoteStatus: status, agentUpdates: updatesFromStatus(this.state.agentUpdates, agents, this.now()) });
  }

  // ---- shared remote-status read -------------------------------------------

  async readRemoteStatus(withRecoveryPoints: boolean): Promise<RemoteTargetStatus> {
    if (this.pendingRemote === null) {
      const request = this.api.remoteTargetStatus().then((status: RemoteTargetStatus) => {
        this.receiveRemoteStatus(status);
        return status;
      });
      this.pendingRemote = request;
      const forget = () => { if (this.pendingRemote === request) this.pendingRemote = null; };
      request.then(forget, forget);
    }
    const status = await this.pendingRemote;
    if (withRecoveryPoints && status.enrolled === true && (status.committedRecoveryPoints ?? 0) > 0) {
      this.set({ remoteSnapshots: (await this.api.listRemoteSnapshots()) as RemoteSnapshotSummary[] });
    }
    return status;
  }

  // ---- shell services ------------------------------------------------------

  async chooseFolder(title: string): Promise<string | null> {
    const chosen = await this.invoke("plugin:dialog|open", { options: { directory: true, multiple: false, title } });
    return typeof chosen === "string" ? chosen : null;
  }

  // ---- action patterns -----------------------------------------------------

  private async keyedWithReread(key: BusyKey, clearSuccess: boolean, call: () => Promise<unknown>,
                                sentence: (answer: unknown) => string, before?: () => void): Promise<void> {
    this.set(clearSuccess ? { busyKey: key, error: null, success: null } : { busyKey: key, error: null });
    try {
      const answer = await call();
      before?.();
      this.set({ success: sentence(answer) });
      await this.refreshDashboard();
    } catch (failure) {
      this.set({ error: errorText(failure), busyKey: null });
    }
  }

  private async unkeyed(clearError: boolean, call: () => Promise<unknown>,
                        sentence: ((answer: unknown) => string | null) | null, reread: boolean): Promise<void> {
    if (clearError) this.set({ error: null });
    try {
      const answer = await call();
      const text = sentence ? sentence(answer) : null;
      if (text !== null) this.set({ success: text });
      if (reread) await this.refreshDashboard();
    } catch (failure) {
      this.set({ error: errorText(failure) });
    }
  }

  // Asks for a folder first; no choice ends the action without a message.
  async withFolder(prompt: string, then: (folder: string) => Promise<void>): Promise<void> {
    let folder: string | null;
    try {
      folder = await this.chooseFolder(prompt);
    } catch (failure) {
      this.set({ error: errorText(failure) });
      return;
    }
    if (folder !== null) await then(folder);
  }

  count(n: number): string {
    return formatCount(n, this.locale);
  }

  // ---- main window actions ----------------------------------------------------

  addFolder(): Promise<void> {
    return this.withFolder("Choose a folder to protect",
      (folder) => this.unkeyed(true, () => this.api.addSource(folder), null, true));
  }

  removeFolder(source: string): Promise<void> {
    return this.unkeyed(true, () => this.api.removeSource(source), null, true);
  }

  addSuggestion(path: string): Promise<void> {
    return this.unkeyed(true, () => this.api.addSource(path), () => "Folder added to the protection policy.", true);
  }

  chooseDestination(): Promise<void> {
    return this.withFolder("Choose a backup destination", async (folder) => this.set({ destination: folder }));
  }

  async createRepository(): Promise<void> {
    const { destination, passphrase } = this.state;
    if (!passphraseReady(destination, passphrase)) return;
    await this.keyedWithReread("repository", true, () => this.api.configureRepository(destination, passphrase),
      () => TEXT.repositoryCreated, () => this.set({ passphrase: "", destination: "" }));
  }

  runBackup(): Promise<void> {
    return this.keyedWithReread("backup", true, () => this.api.runBackup(),
      () => "Snapshot complete. Run content verification to prove this recovery point.");
  }

  cancelActiveJob(): Promise<void> {
    return this.unkeyed(true, () => this.api.cancelActiveJob(),
      () => "Cancellation requested. Vyr will mark the job cancelled after the backup engine stops safely.", false);
  }

  verifyLatest(): Promise<void> {
    return this.keyedWithReread("verify", true, () => this.api.verifyLatest(), (answer) => {
      const record = answer as { filesChecked: number; bytesChecked: number };
      return `Recovery point verified: ${this.count(record.filesChecked)} files and ${formatBytes(record.bytesChecked)} re-read with no errors.`;
    });
  }

  restoreAll(snapshot: SnapshotRecord): Promise<void> {
    return this.withFolder("Choose where Vyr should restore the files", async (folder) => {
      this.set({ busyKey: "restore", error: null, success: null });
      try {
        const path = await this.api.restoreSnapshot(snapshot.id, folder);
        this.set({ success: `Restore complete. Vyr created ${path}.` });
      } catch (failure) {
        this.set({ error: errorText(failure) });
      } finally {
        this.set({ busyKey: null });
      }
    });
  }

  async browse(snapshot: SnapshotRecord, path: string): Promise<void> {
    this.set({ browsing: snapshot, browsePath: path, browserBusy: true, error: null, browseFailure: null });
    try {
      this.set({ entries: (await this.api.listSnapshotEntries(snapshot.id, path)) as SnapshotEntry[] });
    } catch (failure) {
      const sentence = errorText(failure);
      this.set({ error: sentence, browseFailure: sentence });
    } finally {
      this.set({ browserBusy: false });
    }
  }

  browseBack(): Promise<void> {
    const { browsing, browsePath } = this.state;
    return browsing ? this.browse(browsing, parentPath(browsePath)) : Promise.resolve();
  }

  closeBrowser(): void {
    this.set({ browsing: null, browsePath: "", entries: null, browseFailure: null, browserBusy: false });
  }

  restoreEntry(entry: SnapshotEntry): Promise<void> {
    const snapshot = this.state.browsing;
    if (!snapshot) return Promise.resolve();
    return this.withFolder("Choose where Vyr should restore this item", async (folder) => {
      this.set({ browserBusy: true });
      try {
        const path = await this.api.restoreSnapshotEntry(snapshot.id, entry.relativePath, folder);
        this.set({ success: `Selective restore complete. Vyr created ${path}.` });
      } catch (failure) {
        this.set({ error: errorText(failure) });
      } finally {
        this.set({ browserBusy: false });
      }
    });
  }

  async compare(): Promise<void> {
    const snapshots = this.state.dashboard?.snapshots ?? [];
    if (snapshots.length < 2) return;
    await this.unkeyed(true, () => this.api.compareSnapshots(snapshots[1].id, snapshots[0].id), (answer) => {
      this.set({ comparison: (answer as { summary: string }).summary });
      return null;
    }, false);
  }

  private exportTo(prompt: string, call: (folder: string) => Promise<unknown>, sentence: (path: string) => string): Promise<void> {
    return this.withFolder(prompt, (folder) => this.unkeyed(false, () => call(folder), (path) => sentence(String(path)), false));
  }

  exportReport(): Promise<void> {
    return this.exportTo("Choose where to save the recovery report", (f) => this.api.exportRecoveryReport(f),
      (path) => `Recovery evidence exported to ${path}.`);
  }

  applyPolicy(): Promise<void> {
    const { preset, exclusionsText } = this.state;
    return this.keyedWithReread("policy", false, () => this.api.setPolicy(preset, parseExclusions(exclusionsText)),
      () => "Retention and exclusions are now applied to every protected folder.");
  }

  addSecondary(): Promise<void> {
    return this.withFolder("Choose a destination for the second repository copy", (folder) =>
      this.keyedWithReread("secondary", false, () => this.api.configureSecondaryRepository(folder),
        () => "Second repository copy created and synchronized."));
  }

  syncSecondary(): Promise<void> {
    return this.keyedWithReread("secondary", false, () => this.api.syncSecondaryRepository(),
      () => "Second repository copy synchronized.");
  }

  disconnectSecondary(): Promise<void> {
    return this.unkeyed(true, () => this.api.disconnectSecondaryRepository(),
      () => "Second-copy automation disconnected. Existing repository data was not deleted.", true);
  }

  setSchedule(enabled: boolean): Promise<void> {
    // The desktop takes the interval as a number only.
    const interval = Number(this.state.intervalMinutes);
    return this.keyedWithReread("schedule", true, () => this.api.setSchedule(enabled, interval, this.state.verifyAfterBackup),
      () => enabled
        ? "Automatic protection enabled. Vyr will stay available from the menu bar when its window is closed."
        : "Automatic protection paused. Manual backups remain available.");
  }

  // ---- dialogs ---------------------------------------------------------------

  openSettings(): void {
    this.set({ settingsOpen: true, fleetOpen: false });
    this.readRemoteStatus(true).catch(() => undefined);
  }

  openFleet(): void {
    this.set({ fleetOpen: true, settingsOpen: false });
    this.readRemoteStatus(true).catch(() => undefined);
  }

  closeDialogs(): void {
    this.set({ settingsOpen: false, fleetOpen: false });
  }

  // ---- settings actions --------------------------------------------------------

  async startProduction(): Promise<void> {
    const question = "Archive the current QA profile and start clean production protection? Existing repositories and recovery evidence will not be deleted.";
    if (!this.confirmFn(question)) return;
    await this.keyedWithReread("profile", false, () => this.api.startProductionProfile(),
      (answer) => String(answer), () => this.set({ settingsOpen: false }));
  }

  connectCloud(): Promise<void> {
    const form = this.state.cloud;
    return this.keyedWithReread("cloud", false, () => this.api.configureCloudReplica(form),
      () => "Cloud replica connected, synchronized, and counted as offsite evidence.",
      () => this.setCloud({ accessKey: "", secretAccessKey: "" }));
  }

  syncCloud(): Promise<void> {
    return this.keyedWithReread("cloud", false, () => this.api.syncCloudReplica(), () => "Cloud repository copy synchronized.");
  }

  disconnectCloud(): Promise<void> {
    return this.unkeyed(true, () => this.api.disconnectCloudReplica(), () => TEXT.cloudDisconnected, true);
  }

  saveIdentity(): Promise<void> {
    const name = this.state.organizationName;
    return this.keyedWithReread("business", false, () => this.api.setBusinessProfile(name), () => "Business profile saved locally.");
  }

  exportManifest(): Promise<void> {
    return this.exportTo("Choose where to save the device manifest", (f) => this.api.exportDeviceManifest(f),
      (path) => `Device manifest exported to ${path}.`);
  }

  exportDiagnostics(): Promise<void> {
    return this.exportTo("Choose where to save privacy-bounded diagnostics", (f) => this.api.exportDiagnostics(f),
      (path) => `Diagnostics exported to ${path}.`);
  }

  exportRecoveryKit(): Promise<void> {
    return this.exportTo("Choose where to save the recovery kit", (f) => this.api.exportRecoveryKit(f),
      (path) => `Recovery kit exported to ${path}. Store the repository passphrase separately.`);
  }

  // ---- updates -------------------------------------------------------------------

  async checkForUpdates(userRequested: boolean): Promise<void> {
    if (!updatesAllowed(this.state.dashboard)) {
      this.set({ versionState: "disabled", error: "The signed update channel is not enabled for this private release." });
      return;
    }
    this.set(userRequested ? { updateBusy: true, versionState: "checking", updateNotice: null }
                           : { updateBusy: true, versionState: "checking" });
    try {
      const update = (await this.invoke("plugin:updater|check", { timeout: 15000 })) as UpdateObject | null;
      if (update === null || update === undefined) {
        this.set({ availableUpdate: null, versionState: "current" });
        if (userRequested) {
          this.set({ updateNotice: { kind: "current", title: "VYR is up to date", message: "No newer signed Apple Silicon release is available." } });
        }
      } else {
        this.set({
          availableUpdate: update,
          versionState: "available",
          updateNotice: { kind: "available", title: `VYR ${update.version} is available`, message: releaseNotesMessage(update.body) },
        });
      }
    } catch (failure) {
      this.set({
        availableUpdate: null,
        versionState: "unavailable",
        updateNotice: {
          kind: "error",
          title: "VYR could not check for updates",
          message: `${classifyUpdateError(failure, this.updateHost)} You can continue using VYR normally and retry later.`,
        },
      });
    } finally {
      this.set({ updateBusy: false });
    }
  }

  async installUpdate(): Promise<void> {
    const update = this.state.availableUpdate;
    if (!update) return;
    const version = update.version;
    this.set({
      updateBusy: true,
      updateNotice: { kind: "installing", title: `Installing VYR ${version}`, message: "VYR is downloading and verifying the signed update. Keep the app open until it restarts." },
    });
    try {
      await this.invoke("plugin:updater|download_and_install", { onEvent: newChannel(), rid: update.rid });
      this.set({
        availableUpdate: null,
        versionState: "current",
        updateNotice: { kind: "installing", title: `VYR ${version} installed`, message: "Restarting into the new version now…" },
      });
      await this.api.restartAfterUpdate(version);
    } catch (failure) {
      this.set({
        updateNotice: {
          kind: "error",
          title: "VYR could not install the update",
          message: `${classifyUpdateError(failure, this.updateHost)} Your current VYR installation is unchanged and can continue running.`,
        },
      });
    } finally {
      this.set({ updateBusy: false });
    }
  }
}

export function useModel(model: PageModel): PageState {
  return useSyncExternalStore(model.subscribe, model.getState);
}
