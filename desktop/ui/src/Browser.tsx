import { ArrowLeft, CircleAlert, File, Folder, LoaderCircle, RotateCcw, X } from "lucide-react";
import { formatBytes, formatTime, lastPathComponent } from "./format";
import { DialogMessages } from "./Messages";
import type { PageModel, PageState } from "./model";

export function RecoveryBrowser({ model, s }: { model: PageModel; s: PageState }) {
  const point = s.browsing;
  if (!point) return null;
  // A listing that failed with no entries to keep shows its sentence where
  // the entries would be; the banner above would only repeat it.
  const listFailure = !s.browserBusy && s.entries === null ? s.browseFailure : null;
  return (
    <div className="modal-backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) model.closeBrowser(); }}>
      <section className="browser-modal" role="dialog" aria-modal="true" aria-label="Browse recovery point">
        <header className="modal-header">
          <div>
            <span className="eyebrow">RECOVERY POINT</span>
            <h2>{lastPathComponent(point.sourcePath)}</h2>
            <p className="muted">{formatTime(point.endTime)}</p>
          </div>
          <button className="icon-button" aria-label="Close recovery browser" onClick={() => model.closeBrowser()}><X size={18} /></button>
        </header>
        <DialogMessages model={model} s={s} withoutError={listFailure !== null && listFailure === s.error} />
        <div className="path-bar">
          {s.browsePath === "" ? <span>Snapshot root</span> : (
            <button className="text-button" onClick={() => void model.browseBack()}><ArrowLeft size={15} />Back</button>
          )}
          <code title={`/${s.browsePath}`}>/{s.browsePath}</code>
        </div>
        <div className="entry-list">
          {s.browserBusy ? (
            <div className="entry-busy"><LoaderCircle className="spin" size={18} /><span>Reading recovery point…</span></div>
          ) : listFailure !== null ? (
            <p className="entry-failure" role="alert"><CircleAlert size={17} /><span>{listFailure}</span></p>
          ) : (s.entries ?? []).length === 0 ? (
            <p className="empty-note">This folder is empty.</p>
          ) : (s.entries ?? []).map((entry) => (
            <div className="entry-row" key={entry.relativePath}>
              <span className={`entry-icon ${entry.kind}`}>
                {entry.kind === "directory" ? <Folder size={17} fill="currentColor" /> : <File size={17} />}
              </span>
              <div className="entry-text">
                <button className="entry-name" title={entry.name} onClick={() => { if (entry.kind === "directory") void model.browse(point, entry.relativePath); }}>
                  {entry.name}
                </button>
                <small>{entry.kind === "directory" ? "Folder" : formatBytes(entry.size)} · {entry.modifiedAt}</small>
              </div>
              <button className="secondary-button compact" onClick={() => void model.restoreEntry(entry)}><RotateCcw size={15} />Restore</button>
            </div>
          ))}
        </div>
      </section>
    </div>
  );
}
