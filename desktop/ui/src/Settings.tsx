import type { ReactNode } from "react";
import { Archive, Building2, Cloud, Download, HardDrive, LoaderCircle, Lock, RefreshCw, Shield, Wrench, X } from "lucide-react";
import { Dialog } from "./Dialog";
import { DialogMessages } from "./Messages";
import { cloudFormReady, updatesAllowed } from "./derive";
import { formatTime } from "./format";
import type { PageModel, PageState } from "./model";
import { TEXT } from "./platformText";
import { DEFAULT_S3_ENDPOINT } from "./model";

export function Section({ icon, title, line, children }: { icon: ReactNode; title: string; line: string; children: ReactNode }) {
  return (
    <section className="settings-section">
      <div className="settings-section-heading">
        <span className="card-icon green">{icon}</span>
        <div><h3>{title}</h3><p>{line}</p></div>
      </div>
      {children}
    </section>
  );
}

export function Spin({ on, icon }: { on: boolean; icon: ReactNode }) {
  return on ? <LoaderCircle className="spin" size={16} /> : <>{icon}</>;
}

function Check({ passed, icon, title, text }: { passed: boolean; icon: ReactNode; title: string; text: string }) {
  return (
    <div className={`security-cell ${passed ? "passed" : "attention"}`}>
      {icon}
      <div><strong>{title}</strong><span>{text}</span></div>
    </div>
  );
}

export interface SettingsProps {
  model: PageModel;
  s: PageState;
  // The remote backup target section belongs to the fleet view.
  remoteSection?: ReactNode;
}

export function SettingsDialog({ model, s, remoteSection }: SettingsProps) {
  const d = s.dashboard;
  const busy = s.busyKey !== null;
  const production = d?.profileKind === "production";
  const archived = d?.archivedProfileCount ?? 0;
  const replica = d?.cloudReplica ?? null;
  const security = d?.security ?? null;
  const privacy = (ok: boolean) => (ok ? "Owner-only file permissions" : "Permissions need repair");
  const cloud = s.cloud;

  return (
    <Dialog open={s.settingsOpen} label="Vyr settings" className="settings-modal" onClose={() => model.closeDialogs()}>
      <header className="modal-header">
        <div>
          <span className="eyebrow">SETTINGS</span>
          <h2>Protection and recovery</h2>
          <p className="muted">Profile transitions preserve evidence and credentials remain explicit security gates.</p>
        </div>
        <button className="icon-button" aria-label="Close settings" data-dialog-initial-focus onClick={() => model.closeDialogs()}><X size={18} /></button>
      </header>
      <div className="settings-content">
        <DialogMessages model={model} s={s} />
        <Section icon={<Archive size={17} />} title="Protection profile"
          line={production ? "Production protection is active." : "Move from isolated QA evidence to real workstation protection."}>
          <div className="settings-box">
            <strong>{production ? "Production profile" : "QA profile"}</strong>
            <span>{archived} preserved profile{archived === 1 ? "" : "s"}</span>
            <p className="note">Transitioning archives local state and the repository connection. Repository data is never deleted.</p>
            {!production && (
              <button className="primary-button compact" disabled={busy} onClick={() => void model.startProduction()}>
                <Spin on={s.busyKey === "profile"} icon={<Archive size={16} />} />Start production protection
              </button>
            )}
          </div>
        </Section>

        {remoteSection}

        <Section icon={<Cloud size={17} />} title="S3-compatible offsite replica"
          line="Amazon S3, Cloudflare R2, MinIO, Wasabi, and compatible TLS endpoints.">
          {replica ? (
            <div className="settings-box">
              <strong>{replica.bucket}/{replica.prefix}</strong>
              <span>{replica.endpoint}{replica.region !== "" ? ` · ${replica.region}` : ""}</span>
              <p className="note">
                {replica.lastReplication
                  ? `${replica.lastReplication.status === "completed" ? "Last synchronized" : "Last attempt failed"} ${formatTime(replica.lastReplication.replicatedAt)}`
                  : "Initial synchronization pending"}
              </p>
              <div className="button-row">
                <button className="secondary-button compact" disabled={busy} onClick={() => void model.syncCloud()}>
                  <Spin on={s.busyKey === "cloud"} icon={<RefreshCw size={16} />} />Sync now
                </button>
                <button className="text-button danger" disabled={busy} onClick={() => void model.disconnectCloud()}>Disconnect</button>
              </div>
            </div>
          ) : (
            <div className="settings-form">
              <label>TLS endpoint<input value={cloud.endpoint} placeholder={DEFAULT_S3_ENDPOINT} onChange={(e) => model.setCloud({ endpoint: e.target.value })} /></label>
              <label>Region<input value={cloud.region} placeholder="Optional" onChange={(e) => model.setCloud({ region: e.target.value })} /></label>
              <label>Bucket<input value={cloud.bucket} placeholder="company-backups" onChange={(e) => model.setCloud({ bucket: e.target.value })} /></label>
              <label>Dedicated prefix<input value={cloud.prefix} placeholder="vyr/this-mac/" onChange={(e) => model.setCloud({ prefix: e.target.value })} /></label>
              <label>Access key<input value={cloud.accessKey} autoComplete="off" onChange={(e) => model.setCloud({ accessKey: e.target.value })} /></label>
              <label>Secret key<input type="password" value={cloud.secretAccessKey} autoComplete="new-password" onChange={(e) => model.setCloud({ secretAccessKey: e.target.value })} /></label>
              <p className="note wide"><Lock size={14} />{TEXT.cloudCredentialsNote}</p>
              <button className="primary-button compact" disabled={!cloudFormReady(cloud) || busy} onClick={() => void model.connectCloud()}>
                <Spin on={s.busyKey === "cloud"} icon={<Cloud size={16} />} />Test and connect
              </button>
            </div>
          )}
        </Section>

        <Section icon={<Building2 size={17} />} title="Business identity" line="A privacy-bounded device manifest for a future control plane.">
          <div className="settings-form">
            <label>Organization
              <input value={s.organizationName} maxLength={80} placeholder="Optional organization name"
                onChange={(e) => model.set({ organizationName: e.target.value })} />
            </label>
            <div className="identity">
              <span>Device ID</span>
              <code>{d?.business.deviceId ?? ""}</code>
              <small>Policy revision {d?.business.policyRevision ?? ""}</small>
            </div>
            <div className="button-row">
              <button className="primary-button compact" disabled={busy} onClick={() => void model.saveIdentity()}>
                <Spin on={s.busyKey === "business"} icon={null} />Save identity
              </button>
              <button className="secondary-button compact" disabled={busy} onClick={() => void model.exportManifest()}>
                <Download size={16} />Export device manifest
              </button>
            </div>
          </div>
        </Section>

        <Section icon={<Wrench size={17} />} title="Security and recovery readiness"
          line="Local privacy checks, Full Disk Access guidance, and portable evidence.">
          <div className="security-grid">
            <Check passed={!!security?.localStatePrivate} icon={<Shield size={17} />} title="Private local state" text={privacy(!!security?.localStatePrivate)} />
            <Check passed={!!security?.repositoryConfigPrivate} icon={<Lock size={17} />} title="Repository configuration" text={privacy(!!security?.repositoryConfigPrivate)} />
            <Check passed={!!security?.signedBuild} icon={<Shield size={17} />} title="Release trust"
              text={security?.signedBuild && security.notarizedBuild ? "Signed and notarized" : "Development build — signing gate remains"} />
            <Check passed={false} icon={<HardDrive size={17} />} title="Full Disk Access" text={security?.fullDiskAccess ?? ""} />
          </div>
          <div className="settings-footer">
            <span>{security?.runtimeArchitecture ?? ""} · {security?.releaseChannel ?? ""} channel</span>
            <div className="button-row">
              <button className="secondary-button compact" disabled={s.updateBusy || !updatesAllowed(d)} onClick={() => void model.checkForUpdates(true)}>
                <RefreshCw size={16} />Check updates
              </button>
              <button className="secondary-button compact" disabled={busy} onClick={() => void model.exportDiagnostics()}>
                <Wrench size={16} />Export diagnostics
              </button>
              <button className="secondary-button compact" disabled={busy} onClick={() => void model.exportRecoveryKit()}>
                <Download size={16} />Export recovery kit
              </button>
            </div>
          </div>
        </Section>
      </div>
    </Dialog>
  );
}
