// What the fleet view says about each Agent: proof and freshness of its
// remote backups, what needs attention, how far a running backup has come
// and how an update is going. Pure functions of the target's status, the
// page's own update records and `now` (milliseconds since 1970), so every
// rule is exact under test.
import { agentLabel, clampCount, formatBytes, formatCount, formatDuration } from "./format";
import type { AgentBackupProgress, AgentVerificationEvidence, FleetResult, TargetAgentStatus } from "./types";

export const GRACE_MIN_MINUTES = 60;
export const GRACE_SHARE = 0.25;
export const MIN_INTERVAL_MINUTES = 15;
export const MAX_INTERVAL_MINUTES = 10080;
export const FUTURE_TOLERANCE_MS = 300_000;
export const STALL_MS = 120_000;
export const UPDATE_WATCH_MS = 480_000;
export const UPDATE_DEADLINE_CHECK_MS = 5_000;
export const MAX_STAMP_CHARS = 64;

// ---- time stamps -------------------------------------------------------------

// A stamp counts only when it is a text of at most 64 characters that parses.
export function stampTime(text: unknown): number | null {
  if (typeof text !== "string" || text === "" || [...text].length > MAX_STAMP_CHARS) return null;
  const millis = Date.parse(text);
  return Number.isNaN(millis) ? null : millis;
}

// A reported time may run ahead of this Mac's clock by the tolerance, no more.
function acceptableTime(text: unknown, now: number): number | null {
  const t = stampTime(text);
  return t !== null && t <= now + FUTURE_TOLERANCE_MS ? t : null;
}

function text(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

// ---- recovery evidence and freshness ------------------------------------------

export function isVerifiedRecoveryPoint(agent: TargetAgentStatus): boolean {
  const e = agent.verificationEvidence;
  return !!e && e.agentDeviceId === agent.deviceId && e.ackStatus === "acknowledged" &&
    e.protectionStatus === "protected" && e.filesVerified > 0 && e.errors === 0;
}

export function lastBackupTime(agent: TargetAgentStatus, now: number): string | null {
  if (!Number.isFinite(now)) return null;
  const candidates: unknown[] = [];
  if (agent.backupProgress?.phase === "completed") candidates.push(agent.backupProgress.lastProgressAt);
  candidates.push(agent.lastFleetResult?.lastBackupAt);
  let best: { text: string; time: number } | null = null;
  for (const candidate of candidates) {
    const time = acceptableTime(candidate, now);
    if (time !== null && (best === null || time > best.time)) best = { text: candidate as string, time };
  }
  return best?.text ?? null;
}

export type FreshnessState = "missing" | "unknown" | "stale" | "current";

export interface Freshness {
  state: FreshnessState;
  label: string;
  detail: string;
}

export function scheduleFreshness(agent: TargetAgentStatus, now: number): Freshness {
  if (!isVerifiedRecoveryPoint(agent)) {
    return { state: "missing", label: "No verified recovery point",
      detail: "Schedule freshness starts after the first acknowledged non-empty backup." };
  }
  const interval = agent.scheduleIntervalMinutes;
  if (typeof interval !== "number" || !Number.isFinite(interval) ||
      interval < MIN_INTERVAL_MINUTES || interval > MAX_INTERVAL_MINUTES) {
    return { state: "unknown", label: "Freshness unavailable",
      detail: "The recovery point is verified, but this Agent has not reported its backup schedule." };
  }
  const last = stampTime(lastBackupTime(agent, now));
  if (last === null) {
    return { state: "unknown", label: "Freshness unavailable",
      detail: "The target has a verified point, but the Agent has not reported a completed configured-folder run or scheduled backup." };
  }
  const grace = Math.max(GRACE_MIN_MINUTES, Math.ceil(interval * GRACE_SHARE));
  const limit = (interval + grace) * 60_000;
  const period = interval % 60 === 0 ? `${interval / 60}-hour` : `${interval}-minute`;
  if (now - last > limit) {
    return { state: "stale", label: "Backup overdue",
      detail: `The Agent's last completed configured-folder run is older than the reported ${period} schedule plus ${grace} minutes of grace.` };
  }
  return { state: "current", label: "Schedule current",
    detail: `The Agent completed its configured-folder run within the reported ${period} schedule.` };
}

export function newestVerifiedEvidence(agents: readonly TargetAgentStatus[]): AgentVerificationEvidence | null {
  let pick: AgentVerificationEvidence | null = null;
  for (const agent of agents) {
    if (!isVerifiedRecoveryPoint(agent)) continue;
    const evidence = agent.verificationEvidence!;
    if (pick === null) {
      pick = evidence;
      continue;
    }
    const time = stampTime(evidence.verifiedAt);
    const current = stampTime(pick.verifiedAt);
    if (time !== null && current !== null && time > current) pick = evidence;
  }
  return pick;
}

// ---- attention, labels, filter and selection ------------------------------------

export function needsAttention(agent: TargetAgentStatus, now: number): boolean {
  const result = agent.lastFleetResult;
  return !agent.online || agent.awaitingRepositoryKey || !agent.supportsFleetControl || agent.updateAvailable ||
    result?.status === "failed" || (!!result && result.permissionReady === false) ||
    scheduleFreshness(agent, now).state !== "current";
}

export function agentStatusLabel(agent: TargetAgentStatus, now: number): string {
  const result = agent.lastFleetResult;
  const evidence = agent.verificationEvidence;
  if (!agent.online) return "Offline";
  if (agent.awaitingRepositoryKey) return "Authorization pending";
  if (!agent.supportsFleetControl) return "Upgrade required";
  if (agent.updateAvailable) return "Update available";
  if (result?.status === "failed") return "Command failed";
  if (result && result.permissionReady === false) return "Folder access needed";
  if (evidence && evidence.ackStatus === "acknowledged" && evidence.protectionStatus === "empty") return "Empty backup";
  if (!isVerifiedRecoveryPoint(agent)) return "Backup not proven";
  const state = scheduleFreshness(agent, now).state;
  if (state === "stale") return "Backup overdue";
  if (state !== "current") return "Freshness unknown";
  return "Backup run current";
}

export type AgentFilter = "all" | "online" | "offline" | "attention" | "updates";

export function passesFilter(agent: TargetAgentStatus, filter: AgentFilter, now: number): boolean {
  switch (filter) {
    case "online": return agent.online;
    case "offline": return !agent.online;
    case "attention": return needsAttention(agent, now);
    case "updates": return agent.updateAvailable;
    default: return true;
  }
}

function searchText(agent: TargetAgentStatus, now: number): string {
  const id = typeof agent.deviceId === "string" ? agent.deviceId : "";
  return [id, id.slice(-8), agentLabel({ deviceId: id }), agent.productVersion, agent.latestVersion,
    agent.online ? "online" : "offline", agentStatusLabel(agent, now)]
    .filter((value): value is string => typeof value === "string" && value !== "")
    .join(" ")
    .toLowerCase();
}

export function filterAgents(agents: readonly TargetAgentStatus[], query: string, filter: AgentFilter,
                             now: number): TargetAgentStatus[] {
  const wanted = query.trim().toLowerCase();
  return agents.filter((agent) => passesFilter(agent, filter, now) &&
    (wanted === "" || searchText(agent, now).includes(wanted)));
}

// The selection stays while its Agent is listed; otherwise the first listed.
export function selectedAgentId(filtered: readonly TargetAgentStatus[], selected: string): string {
  if (filtered.some((agent) => agent.deviceId === selected)) return selected;
  return filtered.length > 0 ? filtered[0].deviceId : "";
}

// ---- backup progress --------------------------------------------------------------

export type Tone = "idle" | "active" | "success" | "warning" | "danger";

interface PhaseRow {
  stage: string;
  pickerLabel: string;
  tone: Tone;
}

const PHASES: Record<string, PhaseRow> = {
  idle: { stage: "Ready for backup", pickerLabel: "Ready", tone: "idle" },
  preflight: { stage: "Checking storage and access", pickerLabel: "Checking", tone: "active" },
  resuming: { stage: "Resuming prepared backup", pickerLabel: "Resuming", tone: "active" },
  scanning: { stage: "Scanning protected files", pickerLabel: "Scanning", tone: "active" },
  chunking: { stage: "Preparing encrypted data", pickerLabel: "Preparing", tone: "active" },
  finalizing: { stage: "Finalizing snapshot", pickerLabel: "Finalizing", tone: "active" },
  querying: { stage: "Checking reusable data", pickerLabel: "Checking data", tone: "active" },
  uploading: { stage: "Uploading encrypted data", pickerLabel: "Uploading", tone: "active" },
  "waiting-for-receipts": { stage: "Confirming transferred data", pickerLabel: "Confirming", tone: "active" },
  committing: { stage: "Saving recovery point", pickerLabel: "Saving", tone: "active" },
  verifying: { stage: "Verifying recovery point", pickerLabel: "Verifying", tone: "active" },
  completed: { stage: "Backup completed", pickerLabel: "Complete", tone: "success" },
  cancelled: { stage: "Backup cancelled", pickerLabel: "Cancelled", tone: "warning" },
  failed: { stage: "Backup failed", pickerLabel: "Failed", tone: "danger" },
};
const UNKNOWN_PHASE: PhaseRow = { stage: "Backup in progress", pickerLabel: "Backing up", tone: "active" };
const RESTING = new Set(["idle", "completed", "cancelled", "failed"]);

function phaseRow(phase: string): PhaseRow {
  return Object.prototype.hasOwnProperty.call(PHASES, phase) ? PHASES[phase] : UNKNOWN_PHASE;
}

export function isActivePhase(phase: string): boolean {
  return !RESTING.has(phase);
}

export function emptyProgress(): AgentBackupProgress {
  return {
    phase: "idle", sourceIndex: 0, sourceCount: 0, filesScanned: 0, totalFiles: 0, bytesScanned: 0, totalBytes: 0,
    objectsPrepared: 0, totalObjects: 0, objectsUploaded: 0, objectsReused: 0, bytesUploaded: 0,
    resumedPreparation: false, lastProgressAt: null,
  };
}

export interface Percentage {
  value: number;
  label: string;
}

interface Pair {
  current: number;
  total: number;
}

function pair(current: number, total: number): Pair {
  const t = clampCount(total);
  const c = clampCount(current);
  return { current: t > 0 ? Math.min(c, t) : c, total: t };
}

// current / total × 100 to the nearest whole number, halves upward, exact
// for every count (a float product can land just below a half).
function percentOf(p: Pair): number {
  const c = BigInt(p.current);
  const t = BigInt(p.total);
  return Number((c * 200n + t) / (t * 2n));
}

function countPercentage(p: Pair, suffix: string): Percentage | null {
  if (p.total === 0) return null;
  return { value: percentOf(p), label: `${formatCount(p.current)} of ${formatCount(p.total)}${suffix}` };
}

function bytesPercentage(p: Pair, verb: string): Percentage | null {
  if (p.total === 0) return null;
  return { value: percentOf(p), label: `${formatBytes(p.current)} of ${formatBytes(p.total)} ${verb}` };
}

function scanningRule(g: AgentBackupProgress): Percentage | null {
  return countPercentage(pair(g.filesScanned, g.totalFiles), " files scanned") ??
    bytesPercentage(pair(g.bytesScanned, g.totalBytes), "scanned");
}

function chunkingRule(g: AgentBackupProgress): Percentage | null {
  return countPercentage(pair(g.objectsPrepared, g.totalObjects), " objects prepared") ??
    bytesPercentage(pair(g.bytesScanned, g.totalBytes), "prepared");
}

function uploadingRule(g: AgentBackupProgress): Percentage | null {
  const moved = clampCount(clampCount(g.objectsUploaded) + clampCount(g.objectsReused));
  return countPercentage(pair(moved, g.totalObjects), " objects transferred or reused");
}

export function progressPercentage(g: AgentBackupProgress): Percentage | null {
  switch (g.phase) {
    case "completed": return { value: 100, label: "Recovery point ready" };
    case "scanning": return scanningRule(g);
    case "chunking": return chunkingRule(g);
    case "uploading": case "waiting-for-receipts": case "committing": case "verifying": return uploadingRule(g);
    case "cancelled": case "failed": return uploadingRule(g) ?? chunkingRule(g) ?? scanningRule(g);
    default: return null;
  }
}

export interface Metric {
  label: string;
  value: string;
}

function elapsedLabel(phase: string): string {
  if (phase === "completed") return "Total backup time";
  if (phase === "failed") return "Time before failure";
  if (phase === "cancelled") return "Time before cancellation";
  return "Elapsed time";
}

export function progressMetrics(g: AgentBackupProgress): Metric[] {
  const metrics: Metric[] = [];
  const elapsed = g.elapsedSeconds;
  if (g.phase !== "idle" && typeof elapsed === "number" && Number.isFinite(elapsed) && elapsed >= 0) {
    metrics.push({ label: elapsedLabel(g.phase), value: formatDuration(elapsed) });
  }
  const source = pair(g.sourceIndex, g.sourceCount);
  if (source.total > 0 && source.current > 0) {
    metrics.push({ label: "Protected source", value: `${source.current} of ${source.total}` });
  }
  const counted = (label: string, current: number, total: number) => {
    if (!(clampCount(current) > 0 || clampCount(total) > 0)) return;
    const p = pair(current, total);
    metrics.push({ label, value: p.total === 0 ? formatCount(p.current) : `${formatCount(p.current)} of ${formatCount(p.total)}` });
  };
  counted("Files scanned", g.filesScanned, g.totalFiles);
  if (clampCount(g.bytesScanned) > 0 || clampCount(g.totalBytes) > 0) {
    const p = pair(g.bytesScanned, g.totalBytes);
    metrics.push({ label: "Data scanned", value: p.total === 0 ? formatBytes(p.current) : `${formatBytes(p.current)} of ${formatBytes(p.total)}` });
  }
  counted("Encrypted objects prepared", g.objectsPrepared, g.totalObjects);
  if (clampCount(g.objectsUploaded) > 0 || clampCount(g.objectsReused) > 0) {
    metrics.push({ label: "Transfer", value: `${formatCount(g.objectsUploaded)} uploaded · ${formatCount(g.objectsReused)} reused` });
  }
  if (clampCount(g.bytesUploaded) > 0) metrics.push({ label: "Encrypted data uploaded", value: formatBytes(g.bytesUploaded) });
  return metrics;
}

export interface ProgressView {
  stage: string;
  pickerLabel: string;
  tone: Tone;
  active: boolean;
  stalled: boolean;
  percentage: number | null;
  progressLabel: string;
  metrics: Metric[];
  resumedPreparation: boolean;
  lastProgressAt: string | null;
}

function fallbackText(phase: string, stage: string): string {
  if (phase === "idle") return "No backup is running";
  if (phase === "cancelled") return "The backup stopped before a recovery point was saved";
  if (phase === "failed") return "The backup did not reach a committed recovery point";
  return `${stage}; progress is being measured`;
}

export function progressView(g: AgentBackupProgress | null | undefined, now: number): ProgressView | null {
  if (!g) return null;
  const phase = typeof g.phase === "string" ? g.phase : "";
  const row = phaseRow(phase);
  const active = isActivePhase(phase);
  const last = stampTime(g.lastProgressAt);
  const stalled = active && last !== null && last <= now && now - last > STALL_MS;
  const percentage = progressPercentage(g);
  const label = percentage?.label ?? fallbackText(phase, row.stage);
  return {
    stage: row.stage,
    pickerLabel: stalled ? "Stalled" : row.pickerLabel,
    tone: stalled ? "warning" : row.tone,
    active,
    stalled,
    percentage: percentage?.value ?? null,
    progressLabel: stalled ? `${label}. No new progress has been reported for more than two minutes` : label,
    metrics: progressMetrics(g),
    resumedPreparation: g.resumedPreparation === true,
    lastProgressAt: typeof g.lastProgressAt === "string" ? g.lastProgressAt : null,
  };
}

export interface AgentProgress {
  progress: AgentBackupProgress | null;
  view: ProgressView | null;
  active: boolean;
}

// A result from the Agent's own backup command outranks the progress it
// reported, while that result is newer than what the Agent said since.
export function agentProgress(agent: TargetAgentStatus | null | undefined, now: number): AgentProgress {
  if (!agent) return { progress: null, view: null, active: false };
  const reported = agent.backupProgress ?? null;
  const result = agent.lastFleetResult ?? null;
  const progressTime = acceptableTime(reported?.lastProgressAt, now);
  const resultTime = acceptableTime(result?.completedAt, now);
  const received = stampTime(agent.lastFleetResultReceivedAt) ?? stampTime(result?.serverObservedAt);
  let current: boolean;
  if (received !== null) {
    const contact = stampTime(agent.lastContactAt);
    current = contact === null || contact <= received;
  } else {
    current = resultTime !== null && (progressTime === null || resultTime > progressTime);
  }
  const ownBackup = !!result && result.agentDeviceId === agent.deviceId &&
    (result.action === "start-backup" || result.action === "stop-backup");
  let outcome: "failed" | "cancelled" | "completed" | null = null;
  if (ownBackup) {
    if (result!.status === "failed") outcome = "failed";
    else if (result!.activeBackup === true || result!.status !== "completed") outcome = null;
    else outcome = result!.action === "stop-backup" ? "cancelled" : "completed";
  }
  const stamp = new Date(received ?? resultTime ?? now).toISOString();
  const acceptedStart = !!result && result.agentDeviceId === agent.deviceId && result.action === "start-backup" &&
    result.status === "accepted" && result.activeBackup === true && current;
  let progress: AgentBackupProgress | null;
  if (outcome !== null && current) {
    progress = { ...(reported ?? emptyProgress()), phase: outcome, lastProgressAt: stamp };
    delete progress.elapsedSeconds;
  } else if (acceptedStart) {
    progress = { ...emptyProgress(), phase: "preflight", lastProgressAt: stamp };
  } else {
    progress = reported;
  }
  const view = progressView(progress, now);
  return { progress, view, active: (view?.active ?? false) || acceptedStart };
}

// ---- version order ------------------------------------------------------------------

const IDENTIFIERS = "[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*";
const VERSION = new RegExp(`^([0-9]+)\\.([0-9]+)\\.([0-9]+)(?:-(${IDENTIFIERS}))?(?:\\+${IDENTIFIERS})?$`);
const NUMERIC = /^[0-9]+$/;

interface Version {
  core: [string, string, string];
  pre: string[] | null;
}

function parseVersion(v: string): Version | null {
  const m = VERSION.exec(v);
  if (!m) return null;
  return { core: [m[1], m[2], m[3]], pre: m[4] === undefined ? null : m[4].split(".") };
}

// Decimal texts by value, however long: leading zeros go, the longer is higher.
function compareNumbers(a: string, b: string): number {
  const x = a.replace(/^0+(?=.)/, "");
  const y = b.replace(/^0+(?=.)/, "");
  if (x.length !== y.length) return x.length < y.length ? -1 : 1;
  return x < y ? -1 : x > y ? 1 : 0;
}

function compareIdentifiers(a: string, b: string): number {
  const an = NUMERIC.test(a);
  const bn = NUMERIC.test(b);
  if (an && bn) return compareNumbers(a, b);
  if (an !== bn) return an ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

function comparePre(a: string[] | null, b: string[] | null): number {
  if (a === null || b === null) return a === b ? 0 : a === null ? 1 : -1;
  for (let i = 0; i < Math.min(a.length, b.length); i += 1) {
    const c = compareIdentifiers(a[i], b[i]);
    if (c !== 0) return c;
  }
  return a.length === b.length ? 0 : a.length < b.length ? -1 : 1;
}

export function isAtLeastVersion(a: string | null | undefined, b: string | null | undefined): boolean {
  if (typeof a !== "string" || typeof b !== "string" || a === "" || b === "") return false;
  if (a === b) return true;
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (x === null || y === null) return false;
  for (let i = 0; i < 3; i += 1) {
    const c = compareNumbers(x.core[i], y.core[i]);
    if (c !== 0) return c > 0;
  }
  return comparePre(x.pre, y.pre) >= 0;
}

// ---- Agent updates --------------------------------------------------------------------

export type UpdatePhase = "requesting" | "awaiting-restart" | "completed" | "failed";

export interface AgentUpdate {
  commandId: string | null;
  startingVersion: string | null;
  expectedVersion: string | null;
  startedAt: number;
  deadlineAt: number;
  phase: UpdatePhase;
  message: string;
}

// Keyed by the raw deviceId: a Map, so no id can reach an object's prototype.
export type AgentUpdates = ReadonlyMap<string, AgentUpdate>;

export const ACCEPTED_UPDATE = "Installer accepted the update. Waiting for the Agent to restart and report its new version…";

export function updateInProgress(entry: AgentUpdate | null | undefined): boolean {
  return !!entry && (entry.phase === "requesting" || entry.phase === "awaiting-restart");
}

export function watchingUpdates(updates: AgentUpdates): boolean {
  for (const entry of updates.values()) if (updateInProgress(entry)) return true;
  return false;
}

export function updatedText(version: string | null | undefined): string {
  const v = text(version);
  return v !== null ? `Agent updated to ${v}.` : "Agent update completed and the restarted Agent checked in.";
}

function spaced(version: string | null): string {
  return version !== null ? ` ${version}` : "";
}

export function updateTarget(agent: TargetAgentStatus): string | null {
  return text(agent.latestVersion) ?? text(agent.lastFleetResult?.latestVersion);
}

// 1: the install command is being sent.
export function updateRequested(agent: TargetAgentStatus, now: number): AgentUpdate {
  const target = updateTarget(agent);
  return {
    commandId: null,
    startingVersion: text(agent.productVersion),
    expectedVersion: target,
    startedAt: now,
    deadlineAt: now + UPDATE_WATCH_MS,
    phase: "requesting",
    message: `Sending the verified update${spaced(target)} to the Agent…`,
  };
}

// 2: the Agent answered the install command.
export function updateAnswered(requested: AgentUpdate, answer: FleetResult): AgentUpdate {
  const phase: UpdatePhase = answer.status === "failed" ? "failed" : answer.status === "completed" ? "completed" : "awaiting-restart";
  const message = phase === "failed"
    ? text(answer.lastError) ?? (typeof answer.message === "string" ? answer.message : "")
    : phase === "completed" ? updatedText(answer.currentVersion) : ACCEPTED_UPDATE;
  return {
    ...requested,
    commandId: text(answer.commandId),
    expectedVersion: text(answer.latestVersion) ?? requested.expectedVersion,
    phase,
    message,
  };
}

// The desktop's short wait for the Agent's answer ran out; the install may
// still be under way, so it is watched rather than failed.
export function isShortWaitEnded(sentence: string): boolean {
  return sentence.includes("within 15 seconds") || sentence.toLowerCase().includes("fleet-command evidence");
}

// 3: the install command failed with `sentence`.
export function updateCommandFailed(requested: AgentUpdate, sentence: string): AgentUpdate {
  if (isShortWaitEnded(sentence)) {
    return { ...requested, phase: "awaiting-restart",
      message: `The short command wait ended. VYR will keep watching for Agent${spaced(requested.expectedVersion)} to restart; do not send another update.` };
  }
  return { ...requested, phase: "failed", message: sentence };
}

function reached(entry: AgentUpdate, agent: TargetAgentStatus): boolean {
  if (entry.expectedVersion !== null) return isAtLeastVersion(agent.productVersion, entry.expectedVersion);
  const version = text(agent.productVersion);
  return version !== null && version !== entry.startingVersion;
}

// 4: a new remote status arrived. Entries of Agents it does not list stay.
export function updatesFromStatus(updates: AgentUpdates, agents: readonly TargetAgentStatus[], now: number): Map<string, AgentUpdate> {
  const next = new Map(updates);
  for (const agent of agents) {
    const entry = next.get(agent.deviceId);
    const result = agent.lastFleetResult ?? null;
    if (entry) {
      const latest = text(agent.latestVersion);
      if (entry.phase === "completed" && agent.updateAvailable && latest !== null && latest !== entry.expectedVersion) {
        next.delete(agent.deviceId);
        continue;
      }
      if (reached(entry, agent)) {
        next.set(agent.deviceId, { ...entry, phase: "completed", message: updatedText(agent.productVersion) });
        continue;
      }
      if (entry.commandId !== null && result && result.commandId === entry.commandId &&
          result.action === "install-update" && result.status === "failed") {
        next.set(agent.deviceId, { ...entry, phase: "failed",
          message: text(result.lastError) ?? text(result.message) ?? "The Agent update did not complete." });
      }
      continue;
    }
    if (result && result.action === "install-update" && result.status === "accepted") {
      const expected = text(result.latestVersion) ?? text(agent.latestVersion);
      if (isAtLeastVersion(agent.productVersion, expected)) continue;
      const completed = stampTime(result.completedAt);
      const startedAt = completed === null ? now : Math.min(now, Math.max(now - UPDATE_WATCH_MS, completed));
      next.set(agent.deviceId, {
        commandId: text(result.commandId),
        startingVersion: text(result.currentVersion),
        expectedVersion: expected,
        startedAt,
        deadlineAt: startedAt + UPDATE_WATCH_MS,
        phase: "awaiting-restart",
        message: ACCEPTED_UPDATE,
      });
    }
  }
  return next;
}

// 5: watched updates whose time is up have failed.
export function updatesAfterDeadline(updates: AgentUpdates, now: number): Map<string, AgentUpdate> {
  const next = new Map(updates);
  for (const [id, entry] of updates) {
    if (updateInProgress(entry) && entry.deadlineAt <= now) {
      next.set(id, { ...entry, phase: "failed",
        message: `Agent did not reconnect on version${spaced(entry.expectedVersion)} within 8 minutes. The update may have stalled; open VYR Agent on that Mac, confirm it is running, then retry.` });
    }
  }
  return next;
}

// ---- texts from the update record ----------------------------------------------------------

export function versionStatusText(agent: TargetAgentStatus, entry: AgentUpdate | null | undefined): string {
  if (entry?.phase === "completed") return "Current";
  if (agent.updateAvailable) return text(agent.latestVersion) !== null ? `Update ${agent.latestVersion}` : "Update available";
  if (agent.online && text(agent.productVersion) !== null) return "Current";
  return "Validate to check";
}

export function installButton(agent: TargetAgentStatus, entry: AgentUpdate | null | undefined): { shown: boolean; label: string } {
  const shown = agent.updateAvailable && entry?.phase !== "completed";
  const label = updateInProgress(entry) ? "Awaiting restart" : entry?.phase === "failed" ? "Retry update" : "Install update";
  return { shown, label };
}

// Shown only while the Agent has no update record.
export function lastResultMessage(agent: TargetAgentStatus): string {
  if (agent.updateAvailable) {
    return `Agent ${text(agent.productVersion) ?? "version unknown"} is online. Signed update ${text(agent.latestVersion) ?? "available"} can be installed now.`;
  }
  const result = agent.lastFleetResult;
  if (!result) return "";
  if (result.action === "install-update") {
    const expected = text(result.latestVersion) ?? text(agent.latestVersion);
    const version = text(agent.productVersion) ?? text(result.currentVersion);
    if (result.status === "completed") return updatedText(version);
    if (result.status === "accepted") return isAtLeastVersion(agent.productVersion, expected) ? updatedText(version) : "";
  }
  return typeof result.message === "string" ? result.message : "";
}
