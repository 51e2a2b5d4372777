// The fleet dialog: the enrolled Agents, searched and filtered, and the
// selected Agent's health, proof, progress, update and controls. Every text
// an Agent supplies is rendered as text.
import { useEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import {
  Activity, ArrowLeft, Check, CircleAlert, CircleCheck, Clock, Download, Folder, FolderPlus, HardDrive, LoaderCircle,
  Pause, Play, RefreshCw, Search, Shield, X,
} from "lucide-react";
import {
  agentProgress, agentStatusLabel, filterAgents, installButton, isVerifiedRecoveryPoint, lastBackupTime,
  lastResultMessage, needsAttention, passesFilter, scheduleFreshness, selectedAgentId, updateInProgress,
  versionStatusText, type AgentFilter, type AgentProgress,
} from "./agentRules";
import { Dialog } from "./Dialog";
import { DialogMessages } from "./Messages";
import { agentLabel, formatBytes, formatCount, formatTime } from "./format";
import { useModel, type PageModel, type PageState } from "./model";
import { agentsOf, fleetOptionId, folderParent, PENDING_TEXT, selectableFolder, type FleetAction, type RemoteModel } from "./remote";
import type { TargetAgentStatus } from "./types";

const FILTERS: [AgentFilter, string][] = [
  ["all", "All"], ["online", "Online"], ["offline", "Offline"], ["attention", "Attention"], ["updates", "Updates"],
];

function versionText(agent: TargetAgentStatus): string {
  return typeof agent.productVersion === "string" && agent.productVersion !== "" ? agent.productVersion : "Version not reported";
}

function Empty({ icon, title, line, children }: { icon: ReactNode; title: string; line: string; children?: ReactNode }) {
  return (
    <div className="fleet-empty">
      {icon}<strong>{title}</strong><p className="muted">{line}</p>{children}
    </div>
  );
}

// ---- picker ------------------------------------------------------------------------------

interface PickerProps {
  remote: RemoteModel;
  s: PageState;
  agents: TargetAgentStatus[];
  shown: TargetAgentStatus[];
  selected: string;
  now: number;
}

function Picker({ remote, s, agents, shown, selected, now }: PickerProps) {
  const options = useRef(new Map<string, HTMLDivElement>());
  // The option takes focus once it is drawn as selected.
  const focusAgent = (deviceId: string) => {
    remote.selectAgent(deviceId);
    requestAnimationFrame(() => options.current.get(deviceId)?.focus());
  };
  const onOptionKey = (event: KeyboardEvent, index: number) => {
    const last = shown.length - 1;
    const moves = new Map([["ArrowDown", Math.min(index + 1, last)], ["ArrowUp", Math.max(index - 1, 0)], ["Home", 0], ["End", last]]);
    const target = moves.get(event.key);
    if (target === undefined) return;
    event.preventDefault();
    focusAgent(shown[target].deviceId);
  };
  return (
    <section className="fleet-picker" aria-label="Choose a remote Agent">
      <label className="field">Find an Agent
        <span className="search-field">
          <Search size={15} />
          <input type="search" value={s.agentQuery} placeholder="Search ID, version, or status"
            onChange={(e) => remote.setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown" && shown.length > 0) {
                e.preventDefault();
                focusAgent(shown[0].deviceId);
              }
            }} />
        </span>
      </label>
      <div className="fleet-filters" role="group" aria-label="Filter Agents">
        {FILTERS.map(([filter, label]) => (
          <button key={filter} className={`filter-button${s.agentFilter === filter ? " chosen" : ""}`} aria-pressed={s.agentFilter === filter}
            onClick={() => remote.setFilter(filter)}>
            {label}<span className="filter-count">{agents.filter((a) => passesFilter(a, filter, now)).length}</span>
          </button>
        ))}
      </div>
      <small className="fleet-shown">{`Showing ${shown.length} of ${agents.length} Agents`}</small>
      {shown.length === 0 ? (
        <Empty icon={<Search size={20} />} title="No Agents match these filters." line="Try another ID, version, or status.">
          <button className="secondary-button compact" onClick={() => remote.clearFilters()}>Clear search and filters</button>
        </Empty>
      ) : (
        <div className="fleet-picker-list" role="listbox" aria-label="Remote Agents">
          {shown.map((agent, index) => {
            const isSelected = agent.deviceId === selected;
            const progress = agentProgress(agent, now);
            const active = agent.online && progress.active;
            const pending = s.fleetActions.has(agent.deviceId);
            const updating = updateInProgress(s.agentUpdates.get(agent.deviceId));
            const attention = needsAttention(agent, now);
            const chip = pending ? <><LoaderCircle className="spin" size={12} />Working</>
              : updating ? <><LoaderCircle className="spin" size={12} />Updating</>
              : active ? <><Activity size={12} />{progress.view?.pickerLabel ?? "Backing up"}</>
              : agentStatusLabel(agent, now);
            return (
              <div key={agent.deviceId} id={fleetOptionId(agent.deviceId)} role="option" aria-selected={isSelected}
                tabIndex={isSelected ? 0 : -1} className={`fleet-picker-option${isSelected ? " selected" : ""}`}
                ref={(el) => { if (el) options.current.set(agent.deviceId, el); else options.current.delete(agent.deviceId); }}
                onClick={() => remote.selectAgent(agent.deviceId)} onKeyDown={(e) => onOptionKey(e, index)}>
                <span className={`status-dot${agent.online ? " success" : ""}`} />
                <span className="option-text" title={agent.deviceId}>
                  <strong>{agentLabel(agent)}</strong>
                  <small>{versionText(agent)}{agent.lastContactAt ? ` · ${formatTime(agent.lastContactAt)}` : ""}</small>
                </span>
                <span className={`fleet-status-chip${attention ? " attention" : ""}${active ? " backup-active" : ""}`}>{chip}</span>
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}

// ---- detail ------------------------------------------------------------------------------

function EvidenceBox({ agent, now }: { agent: TargetAgentStatus; now: number }) {
  const verified = isVerifiedRecoveryPoint(agent);
  const freshness = scheduleFreshness(agent, now);
  const e = agent.verificationEvidence;
  const empty = e?.protectionStatus === "empty";
  const tone = !verified ? "attention" : freshness.state === "current" ? "protected" : "stale";
  return (
    <div className={`fleet-protection-proof ${tone}`} role="group" aria-label="Remote recovery evidence">
      {verified ? <Shield size={18} /> : <CircleAlert size={18} />}
      <div>
        <strong>{verified ? "Verified recovery point" : empty ? "Latest acknowledged backup contained no files" : "No verified non-empty remote backup yet"}</strong>
        <p>{e
          ? `Verified ${formatTime(e.verifiedAt)} · ${formatCount(e.filesVerified)} file${e.filesVerified === 1 ? "" : "s"} · ${formatCount(e.chunksVerified)} chunk${e.chunksVerified === 1 ? "" : "s"} · ${formatBytes(e.plaintextBytesVerified)}`
          : "Run a backup and wait for the target to decrypt, verify, and acknowledge a non-empty recovery point."}</p>
        {verified && <p className={`freshness ${freshness.state}`}><strong>{freshness.label}</strong> {freshness.detail}</p>}
      </div>
    </div>
  );
}

function ProgressBox({ agent, progress }: { agent: TargetAgentStatus; progress: AgentProgress }) {
  const view = progress.view!;
  const offlineActive = !agent.online && view.active;
  const classes = ["fleet-backup-progress", view.tone];
  if (offlineActive || view.stalled) classes.push("stale");
  const icon = view.active ? <Activity size={18} /> : view.tone === "success" ? <CircleCheck size={18} />
    : view.tone === "danger" ? <CircleAlert size={18} /> : <Clock size={18} />;
  const badge = view.percentage !== null ? `${view.percentage}%` : view.active ? "Measuring…" : view.pickerLabel;
  return (
    <section className={classes.join(" ")} aria-labelledby="fleet-backup-progress-heading">
      <div className="progress-head">
        {icon}
        <div><span className="caption">Backup progress</span><h4 id="fleet-backup-progress-heading">{view.stage}</h4></div>
        <span className="progress-badge">{badge}</span>
      </div>
      {(view.active || view.percentage !== null) && (
        <>
          <div className={`progress-bar${view.percentage === null ? " indeterminate" : ""}`} role="progressbar"
            aria-valuemin={0} aria-valuemax={100} aria-valuenow={view.percentage ?? undefined}
            aria-label={`${view.stage}. ${view.progressLabel}`}>
            <span style={view.percentage !== null ? { width: `${view.percentage}%` } : undefined} />
          </div>
          <p className="progress-label">{view.progressLabel}</p>
        </>
      )}
      {view.metrics.length > 0 && (
        <dl className="progress-metrics">
          {view.metrics.map((m) => <div key={m.label}><dt>{m.label}</dt><dd>{m.value}</dd></div>)}
        </dl>
      )}
      <footer className="progress-footer">
        <span>{`Last progress ${view.lastProgressAt ? formatTime(view.lastProgressAt) : "not yet reported"}`}</span>
        {view.resumedPreparation && <span>Resumed verified preparation</span>}
        {offlineActive && <span>Agent offline · showing last reported progress</span>}
        {view.stalled && agent.online && <span>No progress update for more than two minutes · use Validate before retrying</span>}
      </footer>
    </section>
  );
}

function FolderPicker({ remote, s, agent }: { remote: RemoteModel; s: PageState; agent: TargetAgentStatus }) {
  const record = s.folderBrowse.get(agent.deviceId)!;
  const pending = s.fleetActions.has(agent.deviceId);
  const list = (path: string) => void remote.fleetCommand(agent, "list-directories", path);
  return (
    <div className="fleet-folder-picker">
      <strong>{`Choose folders on ${agentLabel(agent)}`}</strong>
      <small>Only directory names are returned. File names and contents remain private.</small>
      <div className="folder-bar">
        <button className="text-button" disabled={pending} onClick={() => list(folderParent(record.browsePath))}><ArrowLeft size={15} />Up</button>
        <code>{record.browsePath !== "" ? record.browsePath : "Remote Mac"}</code>
      </div>
      <div className="folder-rows">
        {record.directories.map((dir, i) => {
          const chosen = record.selectedSources.includes(dir.path);
          return (
            <div className="folder-row" key={`${i}:${dir.path}`}>
              <button className="folder-open" disabled={!dir.readable || pending} onClick={() => list(dir.path)}>
                <Folder size={16} /><span title={dir.path}>{dir.name}</span><small>{dir.readable ? "Browse" : "Permission required"}</small>
              </button>
              {selectableFolder(dir.path) && (
                <button className={`${chosen ? "primary-button" : "secondary-button"} compact`}
                  onClick={() => remote.toggleSource(agent.deviceId, dir.path)}>
                  {chosen ? <><Check size={15} />Selected</> : <><FolderPlus size={15} />Protect</>}
                </button>
              )}
            </div>
          );
        })}
      </div>
      <div className="folder-selection">
        <span className="caption">{`Folders to protect (${record.selectedSources.length})`}</span>
        <ul>{record.selectedSources.map((path, i) => <li key={`${i}:${path}`}>{path}</li>)}</ul>
      </div>
      <button className="primary-button compact" disabled={pending || record.selectedSources.length === 0}
        onClick={() => void remote.fleetCommand(agent, "set-sources", null, record.selectedSources)}>
        <Check size={16} />Apply folders to Agent
      </button>
    </div>
  );
}

function Detail({ remote, s, agent, now }: { remote: RemoteModel; s: PageState; agent: TargetAgentStatus; now: number }) {
  const entry = s.agentUpdates.get(agent.deviceId) ?? null;
  const pendingAction = s.fleetActions.get(agent.deviceId) as FleetAction | undefined;
  const pending = pendingAction !== undefined;
  const updating = updateInProgress(entry);
  const progress = agentProgress(agent, now);
  const backupActive = agent.online && progress.active;
  const freshness = scheduleFreshness(agent, now);
  const lastBackup = lastBackupTime(agent, now);
  const result = agent.lastFleetResult;
  const attention = needsAttention(agent, now);
  const message = entry === null ? lastResultMessage(agent) : "";
  const install = installButton(agent, entry);
  const blocked = pending || updating || !agent.online || !agent.supportsFleetControl;
  const run = (action: FleetAction, path: string | null = null) => void remote.fleetCommand(agent, action, path);
  const health: [string, string][] = [
    ["Repository key", agent.awaitingRepositoryKey ? "Waiting" : "Ready"],
    ["Last contact", agent.lastContactAt ? formatTime(agent.lastContactAt) : "Not yet"],
    ["Folder access", result ? (result.permissionReady ? "Ready" : "Needs attention") : "Validate to check"],
    ["Last backup", lastBackup ? formatTime(lastBackup) : "Not reported"],
    ["Version status", versionStatusText(agent, entry)],
    ["Recovery point", isVerifiedRecoveryPoint(agent) ? "Verified" : agent.verificationEvidence?.protectionStatus === "empty" ? "Empty backup" : "Not proven"],
    ["Schedule freshness", freshness.label !== "" ? freshness.label : "Unavailable"],
  ];
  return (
    <section className="fleet-detail" aria-labelledby="fleet-selected-agent-heading">
      <header className="fleet-detail-header">
        <span className={`status-dot${agent.online ? " success" : ""}`} />
        <div title={agent.deviceId}>
          <h3 id="fleet-selected-agent-heading">{agentLabel(agent)}</h3>
          <small>{`${agent.online ? "Online" : "Offline"} · ${versionText(agent)}`}</small>
        </div>
        <span className={`fleet-status-chip ${attention ? "fleet-upgrade" : "fleet-ready"}`}>{agentStatusLabel(agent, now)}</span>
      </header>
      <dl className="health-list">
        {health.map(([caption, value]) => <div key={caption}><dt>{caption}</dt><dd>{value}</dd></div>)}
      </dl>
      <EvidenceBox agent={agent} now={now} />
      {progress.view && <ProgressBox agent={agent} progress={progress} />}
      {message !== "" && <p className="fleet-result-message">{message}</p>}
      {pending && (
        <div className="fleet-pending" role="status" aria-live="polite">
          <LoaderCircle className="spin" size={16} /><span>{PENDING_TEXT[pendingAction] ?? ""}</span>
        </div>
      )}
      {entry && !pending && (
        <div className={`fleet-update-progress ${entry.phase}`} role={entry.phase === "failed" ? "alert" : "status"}
          aria-live={entry.phase === "failed" ? "assertive" : "polite"}>
          {updating ? <LoaderCircle className="spin" size={16} /> : entry.phase === "completed" ? <CircleCheck size={16} /> : <CircleAlert size={16} />}
          <div>
            <strong>{updating ? "Update in progress" : entry.phase === "completed" ? "Update complete" : "Update did not complete"}</strong>
            <span>{entry.message}</span>
          </div>
        </div>
      )}
      <div className="button-row fleet-agent-actions">
        <button className="secondary-button compact" disabled={blocked} onClick={() => run("validate-agent")}><Shield size={15} />Validate</button>
        <button className="secondary-button compact" disabled={blocked || backupActive} onClick={() => run("start-backup")}><Play size={15} />Start backup</button>
        <button className="secondary-button compact" disabled={blocked || !backupActive} onClick={() => run("stop-backup")}><Pause size={15} />Stop</button>
        <button className="secondary-button compact" disabled={blocked} onClick={() => run("list-directories", "")}><FolderPlus size={15} />Choose folders</button>
        <button className="secondary-button compact" disabled={blocked} onClick={() => run("check-update")}><RefreshCw size={15} />Check update</button>
        {install.shown && (
          <button className="primary-button compact" disabled={pending || updating || !agent.online} onClick={() => run("install-update")}>
            {updating ? <LoaderCircle className="spin" size={15} /> : <Download size={15} />}{install.label}
          </button>
        )}
      </div>
      {s.folderBrowse.has(agent.deviceId) && <FolderPicker remote={remote} s={s} agent={agent} />}
    </section>
  );
}

// ---- dialog ------------------------------------------------------------------------------

export function FleetDialog({ model, remote }: { model: PageModel; remote: RemoteModel }) {
  const s = useModel(model);
  const now = model.now();
  const status = s.remoteStatus;
  const agents = agentsOf(status);
  const shown = filterAgents(agents, s.agentQuery, s.agentFilter, now);
  const selected = selectedAgentId(shown, s.selectedAgentId);
  useEffect(() => {
    if (s.fleetOpen && selected !== s.selectedAgentId) remote.selectAgent(selected);
  }, [s.fleetOpen, selected, s.selectedAgentId, remote]);
  const agent = shown.find((a) => a.deviceId === selected) ?? null;
  const tiles: [number, string][] = [
    [agents.length, "Enrolled Agents"],
    [agents.filter((a) => a.online).length, "Online now"],
    [agents.filter((a) => a.supportsFleetControl).length, "Fleet control ready"],
    [status?.protectedAgents ?? 0, "Agents with verified points"],
  ];
  let body: ReactNode;
  if (status?.enrolled !== true) {
    body = (
      <Empty icon={<CircleAlert size={20} />} title="This Mac is not an VYR target yet." line="Open Settings and enroll the remote backup target first.">
        <button className="primary-button compact" onClick={() => model.openSettings()}>Open Settings</button>
      </Empty>
    );
  } else if (agents.length === 0) {
    body = <Empty icon={<CircleAlert size={20} />} title="No Agents are visible to this target."
      line="Refresh after confirming that each Agent used an invitation created by this target." />;
  } else {
    body = (
      <div className="fleet-workspace">
        <Picker remote={remote} s={s} agents={agents} shown={shown} selected={selected} now={now} />
        {agent ? <Detail remote={remote} s={s} agent={agent} now={now} /> : (
          <section className="fleet-detail">
            <Empty icon={<HardDrive size={20} />} title="Select an Agent to manage it." line="Health, backup controls, folders, and updates appear here." />
          </section>
        )}
      </div>
    );
  }
  return (
    <Dialog open={s.fleetOpen} label="VYR fleet management" className="settings-modal fleet-modal" onClose={() => model.closeDialogs()}>
      <header className="modal-header">
        <div>
          <span className="eyebrow">FLEET MANAGEMENT</span>
          <h2>Remote Agents</h2>
          <p className="muted">Validate, protect, update, and troubleshoot enrolled Macs.</p>
        </div>
        <div className="modal-header-actions">
          <button className="secondary-button compact" disabled={s.busyKey !== null} onClick={() => void remote.refreshFleet()}>
            <RefreshCw size={16} className={s.busyKey === "remote" ? "spin" : undefined} />Refresh fleet
          </button>
          <button className="icon-button" aria-label="Close fleet management" data-dialog-initial-focus onClick={() => model.closeDialogs()}><X size={18} /></button>
        </div>
      </header>
      <div className="settings-content fleet-content">
        <DialogMessages model={model} s={s} />
        <div className="fleet-summary">
          {tiles.map(([value, caption]) => <div className="fleet-tile" key={caption}><strong>{value}</strong><span>{caption}</span></div>)}
        </div>
        {status?.enrolled === true && (
          <div className={`fleet-receiver ${status.receiverReady ? "ready" : "attention"}`} role="group" aria-label="Target receiver status">
            {status.receiverReady ? <Shield size={18} /> : <CircleAlert size={18} />}
            <div>
              <strong>{status.receiverReady ? "Target receiver ready" : "Target receiver needs attention"}</strong>
              <p>{`${status.message}${status.targetVersion ? ` Target ${status.targetVersion}.` : ""}`}</p>
            </div>
          </div>
        )}
        {body}
      </div>
    </Dialog>
  );
}
