// The settings dialog's remote backup target section: enrolment, the
// target's status and counts, the remote recovery browser and the actions.
import {
  Check, ChevronRight, Cloud, Copy, File, Folder, HardDrive, Lock, RefreshCw, RotateCcw, Shield, SlidersHorizontal,
  TriangleAlert,
} from "lucide-react";
import { needsAttention, newestVerifiedEvidence } from "./agentRules";
import { plural } from "./derive";
import { formatBytes, formatTime } from "./format";
import { useModel, type PageModel, type PageState } from "./model";
import { TEXT } from "./platformText";
import { agentsOf, enrolmentReady, type RemoteModel } from "./remote";
import { Section, Spin } from "./Settings";

const s_ = (n: number) => (n === 1 ? "" : "s");

function RemoteBrowser({ remote, s }: { remote: RemoteModel; s: PageState }) {
  const busy = s.busyKey !== null;
  const points = s.remoteSnapshots;
  const point = s.remotePoint;
  return (
    <div className="remote-browser">
      <label className="field">Remote recovery points
        <select value={point?.commitId ?? ""} disabled={busy} onChange={(e) => {
          const chosen = points.find((p) => p.commitId === e.target.value);
          if (chosen) void remote.openRemotePoint(chosen);
        }}>
          <option value="">Choose a recovery point…</option>
          {points.map((p, i) => (
            <option key={`${i}:${p.commitId}`} value={p.commitId}>
              {`${formatTime(p.createdAt)} · ${p.files} files · ${formatBytes(p.plaintextBytes)}`}
            </option>
          ))}
        </select>
      </label>
      {point && (
        <>
          <div className="remote-breadcrumb">
            <button className="text-button" disabled={busy} onClick={() => void remote.browseRemote("")}>Recovery point</button>
            {s.remotePath !== "" && <span>{` / ${s.remotePath}`}</span>}
          </div>
          <div className="remote-entries">
            {s.remotePath !== "" && (
              <div className="entry-row">
                <span className="entry-icon directory"><Folder size={17} fill="currentColor" /></span>
                <div className="entry-text">
                  <button className="entry-name" disabled={busy} onClick={() => void remote.browseRemoteUp()}>..</button>
                </div>
              </div>
            )}
            {(s.remoteEntries ?? []).map((entry, i) => {
              const folder = entry.kind === "directory";
              return (
                <div className="entry-row" key={`${i}:${entry.relativePath}`}>
                  <span className={`entry-icon ${folder ? "directory" : "file"}`}>
                    {folder ? <Folder size={17} fill="currentColor" /> : <File size={17} />}
                  </span>
                  <div className="entry-text">
                    <button className="entry-name remote-entry-name" title={entry.name} disabled={busy}
                      onClick={() => void (folder ? remote.browseRemote(entry.relativePath) : remote.restoreRemoteEntry(entry))}>
                      {entry.name}
                    </button>
                    <small>{entry.kind === "file" ? formatBytes(entry.plaintextBytes) : "Folder"}</small>
                  </div>
                  <button className="secondary-button compact" disabled={busy} onClick={() => void remote.restoreRemoteEntry(entry)}>
                    <RotateCcw size={15} />Restore
                  </button>
                </div>
              );
            })}
          </div>
        </>
      )}
    </div>
  );
}

function EnrolledTarget({ model, remote, s }: { model: PageModel; remote: RemoteModel; s: PageState }) {
  const status = s.remoteStatus!;
  const agents = agentsOf(status);
  const n = agents.length;
  const now = model.now();
  const busy = s.busyKey !== null;
  const evidence = newestVerifiedEvidence(agents);
  const committed = status.committedRecoveryPoints ?? 0;
  const title = status.receiverReady ? "Connected target · Receiver ready"
    : status.online ? "Connected target · Receiver needs attention" : "Enrolled target";
  const counts: [number, string][] = [
    [n, "Enrolled"],
    [agents.filter((a) => a.online).length, "Online"],
    [agents.filter((a) => needsAttention(a, now)).length, "Need attention"],
    [agents.filter((a) => a.updateAvailable).length, "Updates"],
    [status.protectedAgents ?? 0, "Verified points"],
  ];
  return (
    <div className="connected-cloud settings-remote-target">
      <div className="remote-target-head">
        <strong>{title}</strong>
        <span className="count-chip">{n} enrolled Agent{s_(n)}</span>
      </div>
      <p>{`${status.protectedAgents ?? 0} of ${n} Agent${s_(n)} have an acknowledged non-empty recovery point; Fleet Management shows schedule freshness separately`}</p>
      <p className="muted">{status.message}</p>
      <p className="muted">{`Target ${status.targetVersion ?? "version unavailable"} · ${plural(committed, "stored recovery point")}; empty points are not counted as protection`}</p>
      {status.repositoryPath && <code className="remote-target-path">{status.repositoryPath}</code>}
      <p className="muted">{`${formatBytes(status.storageBytes)} encrypted storage · ${plural(n, "enrolled agent")}`}</p>
      <div className="settings-fleet-counts" role="group" aria-label="Fleet status">
        {counts.map(([value, caption]) => (
          <div className="fleet-count" key={caption}><strong>{value}</strong><span>{caption}</span></div>
        ))}
      </div>
      <div className="fleet-link-row">
        <p>Search and manage Agents individually in Fleet Management.</p>
        <button className="secondary-button compact" onClick={() => model.openFleet()}>Manage remote Agents<ChevronRight size={16} /></button>
      </div>
      {s.remoteSnapshots.length > 0 && <RemoteBrowser remote={remote} s={s} />}
      <div className="button-row remote-action-row">
        <button className="secondary-button compact" disabled={busy} onClick={() => void remote.receive()}>
          <Spin on={s.busyKey === "remote"} icon={<RefreshCw size={16} />} />Receive now
        </button>
        <button className="secondary-button compact" disabled={busy || committed === 0} onClick={() => void remote.verifyLatest()}>
          <Shield size={16} />Verify latest
        </button>
        <button className="secondary-button compact" disabled={busy || evidence === null}
          onClick={() => { if (evidence) void remote.testRestore(evidence.commitId); }}>
          <RotateCcw size={16} />Test restore
        </button>
        <button className="secondary-button compact" disabled={busy || n === 0} onClick={() => void remote.sendSafePolicy()}>
          <SlidersHorizontal size={16} />Apply safe policy
        </button>
        <button className="secondary-button compact" disabled={busy}
          onClick={() => void (s.replicaDestination !== "" ? remote.syncReplica() : remote.setUpReplica())}>
          <Cloud size={16} />{s.replicaDestination !== "" ? "Sync offsite copy" : "Set offsite copy"}
        </button>
        <button className="secondary-button compact" disabled={busy} onClick={() => void remote.createInvitation()}>
          <Lock size={16} />Enroll an agent
        </button>
      </div>
    </div>
  );
}

function EnrolmentForm({ remote, s, model }: { model: PageModel; remote: RemoteModel; s: PageState }) {
  const busy = s.busyKey !== null;
  return (
    <div className="settings-form">
      <label className="wide">One-time target invitation
        <input type="password" autoComplete="off" placeholder="Provided by the VYR beta administrator" value={s.invitation}
          onChange={(e) => model.set({ invitation: e.target.value })} />
      </label>
      <div className="wide location-field">
        <label>Encrypted target location
          <input readOnly value={s.targetLocation} placeholder="Choose the Samsung drive or another destination" />
        </label>
        <button className="secondary-button compact" onClick={() => void remote.chooseTargetLocation()}>Choose</button>
      </div>
      <p className="note wide"><Lock size={14} />{TEXT.remoteKeysNote}</p>
      <div className="button-row">
        <button className="primary-button compact" disabled={busy || !enrolmentReady(s.invitation, s.targetLocation)}
          onClick={() => void remote.enroll()}>
          <Spin on={s.busyKey === "remote"} icon={<Shield size={16} />} />Enroll target
        </button>
      </div>
    </div>
  );
}

export function RemoteSection({ model, remote }: { model: PageModel; remote: RemoteModel }) {
  const s = useModel(model);
  return (
    <Section icon={<HardDrive size={17} />} title="Remote backup target — Beta"
      line="Receive client-encrypted backups from enrolled Apple Silicon Macs through the VYR ciphertext relay.">
      <div className="warning-box"><TriangleAlert size={16} />
        <span>Beta software may fail or lose recovery points. Keep a separate verified backup and test a restore before relying on remote protection.</span>
      </div>
      {s.remoteStatus?.enrolled === true
        ? <EnrolledTarget model={model} remote={remote} s={s} />
        : <EnrolmentForm model={model} remote={remote} s={s} />}
      {s.agentInvitation !== "" && (
        <div className="settings-box invitation-box">
          <strong>One-time remote-agent invitation</strong>
          <span className="muted">Expires in one hour and works once.</span>
          <code className="fleet-invitation">{s.agentInvitation}</code>
          <button className="secondary-button compact" onClick={() => void remote.copyInvitation()}>
            {s.invitationCopied ? <><Check size={16} />Copied</> : <><Copy size={16} />Copy</>}
          </button>
        </div>
      )}
    </Section>
  );
}
