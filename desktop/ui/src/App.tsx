import { useEffect, useState, type CSSProperties, type ReactNode } from "react";
import {
  Activity, Archive, ArrowLeftRight, Bell, Building2, CalendarClock, Check, ChevronRight, CircleAlert,
  Clock, Cloud, Copy, Database, Download, FileCheck, Folder, FolderPlus, HardDrive, History, LoaderCircle, Lock,
  Pause, Play, RefreshCw, RotateCcw, Settings, ShieldCheck, SlidersHorizontal, X,
} from "lucide-react";
import { RecoveryBrowser } from "./Browser";
import { dialogOpen, ErrorBanner, SuccessBanner, UpdateBanner } from "./Messages";
import { SettingsDialog } from "./Settings";
import {
  activityTitle, contentProofComplete, intervalChoices, newestSnapshot, passphraseReady, plural, readinessAngle, retentionSummary,
  verifiedSnapshotIds, versionStateText,
} from "./derive";
import { formatBytes, formatCount, formatTime, lastPathComponent } from "./format";
import { useModel, type PageModel, type PageState } from "./model";
import { TEXT } from "./platformText";

function Spin({ on, icon }: { on: boolean; icon: ReactNode }) {
  return on ? <LoaderCircle className="spin" size={16} /> : <>{icon}</>;
}

function PanelHeading({ eyebrow, title, children }: { eyebrow: string; title: string; children?: ReactNode }) {
  return (
    <div className="panel-heading">
      <div><span className="eyebrow">{eyebrow}</span><h2>{title}</h2></div>
      <div className="panel-actions">{children}</div>
    </div>
  );
}

function Sidebar({ model, s }: { model: PageModel; s: PageState }) {
  const d = s.dashboard;
  const agents = Array.isArray(s.remoteStatus?.agents) ? s.remoteStatus!.agents.length : 0;
  const scrollTo = (id: string) => document.getElementById(id)?.scrollIntoView({ behavior: "smooth" });
  const ready = d?.engine.available === true;
  return (
    <aside className="sidebar">
      <div className="brand">
        <span className="brand-mark"><ShieldCheck size={22} /></span>
        <div><strong>Vyr</strong><span>Recovery assurance</span><small>Version {s.appVersion}</small></div>
      </div>
      <nav aria-label="Main navigation">
        <button className="nav-item active"><Activity size={17} />Overview</button>
        <button className="nav-item" onClick={() => scrollTo("recovery-points")}><History size={17} />Recovery points</button>
        <button className="nav-item" onClick={() => scrollTo("protection")}><HardDrive size={17} />Protection</button>
        <button className="nav-item" onClick={() => model.openFleet()}>
          <Building2 size={17} />Fleet management{agents > 0 && <span className="count-badge">{agents}</span>}
        </button>
      </nav>
      <div className="sidebar-spacer" />
      <div className={`engine-status ${ready ? "ready" : "failed"}`}>
        <span className="status-dot" />
        <div><strong>{ready ? "Engine ready" : "Engine unavailable"}</strong><small>{d?.engine.version ?? "Check installation"}</small></div>
      </div>
      <button className="nav-item settings-button" onClick={() => model.openSettings()}><Settings size={17} />Settings</button>
    </aside>
  );
}

function Banners({ model, s }: { model: PageModel; s: PageState }) {
  const job = s.dashboard?.activeJob;
  // An open dialog shows the messages itself, above its own content.
  const inDialog = dialogOpen(s);
  return (
    <>
      {!inDialog && <ErrorBanner model={model} s={s} />}
      {!inDialog && <UpdateBanner model={model} s={s} />}
      {!inDialog && <SuccessBanner model={model} s={s} />}
      {job && (
        <div className="job-banner">
          <LoaderCircle className="spin" size={18} />
          <div><strong>Protection is running</strong><span>{job.message}</span></div>
          <button className="secondary-button compact" onClick={() => void model.cancelActiveJob()}>Cancel safely</button>
        </div>
      )}
    </>
  );
}

function ReadinessCard({ model, s }: { model: PageModel; s: PageState }) {
  const d = s.dashboard;
  const score = d?.readinessScore ?? 0;
  const verified = score === 100;
  const backingUp = s.busyKey === "backup";
  const primaryDisabled = !d?.repositoryPath || d.sources.length === 0 || (s.busyKey !== null && !backingUp);
  return (
    <section className="readiness-card">
      <div className="readiness-copy">
        <span className={`state-pill ${verified ? "verified" : "attention"}`}>
          {verified ? <Check size={14} /> : <Clock size={14} />}{d?.readinessLabel ?? ""}
        </span>
        <h1>{verified ? "Every protected folder has a verified recovery point." : "Complete the next step to strengthen recovery."}</h1>
        <p>{verified
          ? "Vyr completed 100% content verification for the latest recovery point of every protected folder."
          : "The score only increases when Vyr has concrete backup and verification evidence."}</p>
        <div className="button-row">
          <button className="primary-button" disabled={primaryDisabled}
            onClick={() => void (backingUp ? model.cancelActiveJob() : model.runBackup())}>
            {backingUp ? <><X size={17} />Cancel safely</> : <><Play size={17} fill="currentColor" />Back up now</>}
          </button>
          <button className="secondary-button" disabled={!newestSnapshot(d) || s.busyKey !== null} onClick={() => void model.verifyLatest()}>
            {s.busyKey === "verify" ? <><LoaderCircle className="spin" size={17} />Verifying content…</> : <><FileCheck size={17} />Verify all folders</>}
          </button>
        </div>
      </div>
      <div className="readiness-ring" style={{ "--readiness-angle": readinessAngle(score) } as CSSProperties}
        aria-label={`${score} percent recovery ready`}>
        <div className="ring-inner"><strong>{score}</strong><span>/100</span></div>
      </div>
    </section>
  );
}

function EvidenceCards({ s }: { s: PageState }) {
  const d = s.dashboard;
  const newest = newestSnapshot(d);
  const complete = contentProofComplete(d);
  const sources = d?.sources.length ?? 0;
  const card = (tint: string, icon: ReactNode, label: string, value: string, note: string) => (
    <div className="evidence-card">
      <span className={`card-icon ${tint}`}>{icon}</span>
      <div><span className="label">{label}</span><strong>{value}</strong><small>{note}</small></div>
    </div>
  );
  return (
    <section className="evidence-grid" aria-label="Recovery evidence">
      {card("blue", <Clock size={17} />, "Latest snapshot", newest ? formatTime(newest.endTime) : "Not created",
        newest ? `${formatCount(newest.fileCount)} files · ${formatBytes(newest.totalSize)}` : "Run your first backup")}
      {card("green", <FileCheck size={17} />, "Content proof", complete ? "Verified" : "Needed",
        complete && d?.lastVerification ? `${formatCount(d.lastVerification.filesChecked)} files checked` : "One or more folders need verification")}
      {card("violet", <Database size={17} />, "Protected data", formatBytes(newest?.totalSize ?? 0), plural(sources, "protected folder"))}
    </section>
  );
}

function ProtectionPanel({ model, s }: { model: PageModel; s: PageState }) {
  const d = s.dashboard;
  const busy = s.busyKey !== null;
  const sources = d?.sources ?? [];
  const suggestions = (d?.sourceSuggestions ?? []).filter((x) => x.available && !x.selected);
  return (
    <section className="panel" id="protection">
      <PanelHeading eyebrow="PROTECTION" title="Folders and destination">
        <button className="text-button" onClick={() => void model.addFolder()}><FolderPlus size={15} />Add folder</button>
      </PanelHeading>
      <div className="panel-body">
        {sources.length === 0 ? (
          <button className="wide-button dashed" onClick={() => void model.addFolder()}>
            <FolderPlus size={19} />
            <span><strong>Choose a folder to protect</strong><small>Documents, projects, or another important folder</small></span>
            <ChevronRight size={17} />
          </button>
        ) : sources.map((source) => (
          <div className="list-row" key={source}>
            <Folder size={18} fill="currentColor" className="folder-icon" />
            <div className="row-text" title={source}><strong>{lastPathComponent(source)}</strong><small>{source}</small></div>
            <button className="icon-button small" aria-label={`Stop protecting ${lastPathComponent(source)}`} disabled={busy}
              onClick={() => void model.removeFolder(source)}><X size={15} /></button>
          </div>
        ))}
        {suggestions.length > 0 && (
          <div className="suggestions">
            <span className="caption">Suggested on this Mac</span>
            <div className="suggestion-list">
              {suggestions.map((x) => (
                <button key={x.path} className="suggestion" disabled={busy} onClick={() => void model.addSuggestion(x.path)}>
                  <FolderPlus size={14} />{x.label}
                </button>
              ))}
            </div>
          </div>
        )}
        {d?.repositoryPath ? (
          <>
            <div className="list-row repository-row">
              <HardDrive size={18} />
              <div className="row-text"><strong>Encrypted repository</strong><small title={d.repositoryPath}>{d.repositoryPath}</small></div>
              {d.repositoryAvailable
                ? <span className="repo-chip connected"><Check size={13} />Connected</span>
                : <span className="repo-chip disconnected"><CircleAlert size={13} />Drive missing</span>}
            </div>
            {d.secondaryRepositoryPath ? (
              <div className="list-row">
                <Copy size={18} />
                <div className="row-text">
                  <strong>Second repository copy</strong>
                  <small title={d.secondaryRepositoryPath}>{d.secondaryRepositoryPath}</small>
                  <small>{d.lastReplication
                    ? `${d.lastReplication.status === "completed" ? "Synchronized" : "Needs attention"} ${formatTime(d.lastReplication.replicatedAt)}`
                    : "Not synchronized yet"}</small>
                </div>
                <button className="text-button" disabled={busy} onClick={() => void model.syncSecondary()}>
                  <Spin on={s.busyKey === "secondary"} icon={<RefreshCw size={15} />} />Sync
                </button>
                <button className="icon-button small" aria-label="Disconnect second copy" disabled={busy}
                  onClick={() => void model.disconnectSecondary()}><X size={15} /></button>
              </div>
            ) : (
              <button className="wide-button" disabled={busy} onClick={() => void model.addSecondary()}>
                <Copy size={19} />
                <span><strong>Add a second repository copy</strong><small>Use another drive or mounted NAS for stronger recovery.</small></span>
                <ChevronRight size={17} />
              </button>
            )}
          </>
        ) : (
          <div className="setup-box">
            <div className="setup-heading">
              <span className="card-icon amber"><Lock size={17} /></span>
              <div><strong>Create an encrypted destination</strong><small>Vyr will create “Vyr Repository” inside the folder you choose.</small></div>
            </div>
            <button className="wide-button" onClick={() => void model.chooseDestination()}>
              <HardDrive size={19} />
              <span><strong title={s.destination !== "" ? s.destination : undefined}>{s.destination !== "" ? s.destination : "Choose external drive, local folder, or mounted NAS"}</strong></span>
              <ChevronRight size={17} />
            </button>
            <label className="field">Repository passphrase
              <input type="password" value={s.passphrase} placeholder="At least 12 characters" autoComplete="new-password"
                onChange={(e) => model.set({ passphrase: e.target.value })} />
            </label>
            <p className="note">{TEXT.passphraseNote}</p>
            <button className="primary-button" disabled={!passphraseReady(s.destination, s.passphrase) || busy}
              onClick={() => void model.createRepository()}>
              {s.busyKey === "repository" ? <><LoaderCircle className="spin" size={17} />Creating…</> : "Create repository"}
            </button>
          </div>
        )}
      </div>
    </section>
  );
}

function RecoveryPointsPanel({ model, s }: { model: PageModel; s: PageState }) {
  const d = s.dashboard;
  const busy = s.busyKey !== null;
  const snapshots = d?.snapshots ?? [];
  const verified = verifiedSnapshotIds(d);
  return (
    <section className="panel" id="recovery-points">
      <PanelHeading eyebrow="RECOVERY" title="Recovery points">
        {snapshots.length >= 2 && <button className="text-button" onClick={() => void model.compare()}><ArrowLeftRight size={15} />Compare</button>}
        <button className="text-button" disabled={snapshots.length === 0} onClick={() => void model.exportReport()}><Download size={15} />Report</button>
        <span className="count-badge">{snapshots.length}</span>
      </PanelHeading>
      <div className="panel-body">
        {snapshots.length === 0 ? (
          <div className="empty-state"><Archive size={22} /><strong>No recovery points yet</strong><small>Your first completed snapshot will appear here.</small></div>
        ) : snapshots.slice(0, 6).map((point, index) => {
          const pointLine = `${formatTime(point.endTime)} · ${formatCount(point.fileCount)} files · ${formatBytes(point.totalSize)}`;
          return (
          <div className="list-row snapshot-row" key={point.id}>
            <span className={`timeline-dot${index === 0 ? " latest" : ""}`} />
            <div className="row-text" title={point.sourcePath}>
              <strong>{lastPathComponent(point.sourcePath)}</strong>
              <small title={pointLine}>{pointLine}</small>
            </div>
            {verified.includes(point.id) && <span className="verified-mark" title="Content verified"><ShieldCheck size={16} /></span>}
            <button className="secondary-button compact" disabled={busy} onClick={() => void model.browse(point, "")}><Folder size={15} />Browse</button>
            <button className="secondary-button compact" disabled={busy} onClick={() => void model.restoreAll(point)}><RotateCcw size={15} />All</button>
          </div>
          );
        })}
        {s.comparison !== null && (
          <div className="comparison-box">
            <ArrowLeftRight size={16} />
            <p className="comparison-summary">{s.comparison}</p>
            <button className="icon-button small" aria-label="Clear comparison" onClick={() => model.set({ comparison: null })}><X size={15} /></button>
          </div>
        )}
      </div>
    </section>
  );
}

function PolicyPanel({ model, s }: { model: PageModel; s: PageState }) {
  const busy = s.busyKey !== null;
  return (
    <section className="panel">
      <PanelHeading eyebrow="POLICY" title="Retention and exclusions"><SlidersHorizontal size={18} className="muted" /></PanelHeading>
      <div className="panel-body form-stack">
        <label className="field">Recovery history
          <select value={s.preset} disabled={busy} onChange={(e) => model.set({ preset: e.target.value })}>
            <option value="space-saver">Space saver</option>
            <option value="balanced">Balanced</option>
            <option value="archive">Long archive</option>
          </select>
          <small>{retentionSummary(s.preset)}</small>
        </label>
        <label className="field">Skip patterns
          <input value={s.exclusionsText} placeholder="Comma-separated names or patterns" disabled={busy}
            onChange={(e) => model.set({ exclusionsText: e.target.value })} />
          <small>macOS metadata and cache markers are skipped by default. Vyr never hides this list.</small>
        </label>
        <button className="primary-button compact" disabled={busy} onClick={() => void model.applyPolicy()}>
          <Spin on={s.busyKey === "policy"} icon={<Check size={16} />} />Apply policy
        </button>
      </div>
    </section>
  );
}

function ResiliencePanel({ s }: { s: PageState }) {
  const d = s.dashboard;
  const r = d?.recoveryReadiness ?? null;
  const score = r?.score ?? 0;
  const rule = (value: number | undefined, target: number, caption: string, targetText: string) => (
    <div className={`rule-cell${(value ?? 0) >= target ? " met" : ""}`}>
      <strong>{value ?? 0}</strong><span>{caption}</span><small>{targetText}</small>
    </div>
  );
  const cloud = d?.cloudReplica ?? null;
  const cloudDone = cloud?.lastReplication?.status === "completed";
  const cloudLine = cloud
    ? `${cloud.bucket}/${cloud.prefix} · ${cloudDone ? `synchronized ${formatTime(cloud.lastReplication!.replicatedAt)}` : "needs synchronization"}`
    : "";
  return (
    <section className="panel">
      <PanelHeading eyebrow="RESILIENCE" title="3-2-1 readiness">
        <span className={`score-badge ${score === 100 ? "complete" : "partial"}`}>{score}%</span>
      </PanelHeading>
      <div className="panel-body">
        <strong className="readiness-label">{r?.label ?? ""}</strong>
        <div className="rule-grid">
          {rule(r?.copies, 3, "copies", "target 3")}
          {rule(r?.distinctMedia, 2, "media", "target 2")}
          {rule(r?.offsiteCopies, 1, "offsite", "target 1")}
        </div>
        {(d?.destinationHealth ?? []).map((h) => {
          const line = `${formatBytes(h.availableBytes)} free of ${formatBytes(h.totalBytes)}${h.sameVolumeAsSource ? " · same storage device as source" : " · separate storage device"}`;
          return (
            <div className="list-row" key={h.role}>
              <HardDrive size={18} />
              <div className="row-text">
                <strong title={h.role}>{h.role}</strong>
                <small title={line}>{line}</small>
              </div>
              <span className={`health-chip ${h.lowSpace ? "warning" : "healthy"}`}>{h.lowSpace ? "Low space" : "Healthy"}</span>
            </div>
          );
        })}
        {cloud && (
          <div className="list-row">
            <Cloud size={18} />
            <div className="row-text">
              <strong>S3 offsite replica</strong>
              <small title={cloudLine}>{cloudLine}</small>
            </div>
            <span className={`health-chip ${cloudDone ? "healthy" : "warning"}`}>{cloudDone ? "Offsite" : "Pending"}</span>
          </div>
        )}
        <p className="note">Offsite remains unearned until a verified cloud or genuinely offsite destination is connected.</p>
      </div>
    </section>
  );
}

function SchedulePanel({ model, s }: { model: PageModel; s: PageState }) {
  const d = s.dashboard;
  const busy = s.busyKey !== null;
  const enabled = d?.schedule.enabled === true;
  return (
    <section className="panel">
      <PanelHeading eyebrow="AUTOMATION" title="Protection schedule">
        <span className={`schedule-chip ${enabled ? "on" : "off"}`}>{enabled ? "Active" : "Paused"}</span>
      </PanelHeading>
      <div className="panel-body form-stack">
        <div className="setup-heading">
          <span className="card-icon green"><CalendarClock size={17} /></span>
          <div><strong>Back up while Vyr is in the menu bar</strong>
            <small>Closing the window keeps scheduled protection available. Quit from the menu-bar icon to stop Vyr completely.</small></div>
        </div>
        <label className="field">Run every
          <select value={s.intervalMinutes} disabled={busy} onChange={(e) => model.set({ intervalMinutes: Number(e.target.value) })}>
            {intervalChoices(s.intervalMinutes, d?.schedule.intervalMinutes ?? NaN).map(([minutes, label]) => <option key={minutes} value={minutes}>{label}</option>)}
          </select>
        </label>
        <label className="check-field">
          <input type="checkbox" checked={s.verifyAfterBackup} disabled={busy} onChange={(e) => model.set({ verifyAfterBackup: e.target.checked })} />
          <span><strong>Verify after backup</strong><small>Re-read all snapshot content after every scheduled run.</small></span>
        </label>
        <div className="panel-footer">
          <small>{enabled && d?.schedule.nextRunAt ? `Next run ${formatTime(d.schedule.nextRunAt)}` : "Enable when your repository and protected folders are ready."}</small>
          <div className="button-row">
            {enabled ? (
              <>
                <button className="secondary-button compact" disabled={busy} onClick={() => void model.setSchedule(false)}><Pause size={16} />Pause</button>
                <button className="primary-button compact" disabled={busy} onClick={() => void model.setSchedule(true)}>
                  <Spin on={s.busyKey === "schedule"} icon={null} />Save
                </button>
              </>
            ) : (
              <button className="primary-button compact" disabled={!d?.repositoryPath || (d?.sources.length ?? 0) === 0 || busy}
                onClick={() => void model.setSchedule(true)}>
                <Spin on={s.busyKey === "schedule"} icon={<Bell size={16} />} />Enable schedule
              </button>
            )}
          </div>
        </div>
      </div>
    </section>
  );
}

function ActivityPanel({ s }: { s: PageState }) {
  const activity = s.dashboard?.activity ?? [];
  return (
    <section className="panel">
      <PanelHeading eyebrow="EVIDENCE" title="Protection activity"><span className="count-badge">{activity.length}</span></PanelHeading>
      <div className="panel-body">
        {activity.length === 0 ? (
          <div className="empty-state"><CalendarClock size={22} /><small>Completed, cancelled, and failed protection jobs will appear here.</small></div>
        ) : activity.slice(0, 6).map((job) => (
          <div className="list-row activity-row" key={job.id}>
            <span className={`activity-mark ${job.status}`}>
              {job.status === "running" ? <LoaderCircle className="spin" size={15} /> : job.status === "completed" ? <Check size={15} /> : <CircleAlert size={15} />}
            </span>
            <div className="row-text">
              <strong>{activityTitle(job.trigger)}</strong>
              <small title={`${formatTime(job.startedAt)} · ${job.message}`}>{formatTime(job.startedAt)} · {job.message}</small>
            </div>
          </div>
        ))}
      </div>
    </section>
  );
}

// The panels below the first screen are mounted a frame after the overview
// is drawn: the first frame then styles and lays out only what is in sight,
// and the rest is in place long before anyone can scroll to it.
function NextFrame({ children }: { children: ReactNode }) {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const frame = requestAnimationFrame(() => setShown(true));
    return () => cancelAnimationFrame(frame);
  }, []);
  return shown ? <>{children}</> : null;
}

export interface AppProps {
  model: PageModel;
  // Filled by the fleet view: its dialog and its section of the settings.
  fleetDialog?: ReactNode;
  remoteSection?: ReactNode;
}

export function App({ model, fleetDialog, remoteSection }: AppProps) {
  const s = useModel(model);
  if (s.dashboard === null && s.busyKey === "loading") {
    return (
      <div className="loading-screen">
        <span className="brand-mark"><ShieldCheck size={24} /></span>
        <LoaderCircle className="spin" size={24} />
        <span>{s.loadingText}</span>
      </div>
    );
  }
  const availableVersion = s.availableUpdate?.version ?? null;
  return (
    <div className="app-shell">
      <Sidebar model={model} s={s} />
      <main className="workspace">
        <header className="topbar">
          <div><span className="eyebrow">THIS MAC</span><h1>Recovery overview</h1></div>
          <div className="topbar-actions">
            <div className={`version-status ${s.versionState}`} aria-live="polite">
              <strong>VYR {s.appVersion}</strong><span>{versionStateText(s.versionState, availableVersion)}</span>
            </div>
            <button className="icon-button" aria-label="Refresh dashboard" disabled={s.busyKey !== null}
              onClick={() => void model.refreshDashboard()}><RefreshCw size={17} /></button>
          </div>
        </header>
        <Banners model={model} s={s} />
        <ReadinessCard model={model} s={s} />
        <EvidenceCards s={s} />
        <div className="content-grid">
          <ProtectionPanel model={model} s={s} />
          <RecoveryPointsPanel model={model} s={s} />
        </div>
        <NextFrame>
          <div className="policy-grid">
            <PolicyPanel model={model} s={s} />
            <ResiliencePanel s={s} />
          </div>
          <div className="automation-grid">
            <SchedulePanel model={model} s={s} />
            <ActivityPanel s={s} />
          </div>
        </NextFrame>
        <RecoveryBrowser model={model} s={s} />
        {fleetDialog}
        <SettingsDialog model={model} s={s} remoteSection={remoteSection} />
      </main>
    </div>
  );
}
