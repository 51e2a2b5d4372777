// The error, update and success banners. The main window shows them above
// its panels; an open dialog (settings, fleet, the recovery-point browser)
// shows them at the top of its own content instead, where they are not
// hidden behind its backdrop. They are the page's one set of messages: a
// sentence shown in a dialog is still on the page when the dialog closes.
import { CircleAlert, CircleCheck, Download, LoaderCircle, X } from "lucide-react";
import type { PageModel, PageState } from "./model";

export function ErrorBanner({ model, s }: { model: PageModel; s: PageState }) {
  if (s.error === null) return null;
  return (
    <div className="error-banner" role="alert">
      <CircleAlert size={18} /><span>{s.error}</span>
      <button className="icon-button small" aria-label="Dismiss error" onClick={() => model.set({ error: null })}><X size={15} /></button>
    </div>
  );
}

export function UpdateBanner({ model, s }: { model: PageModel; s: PageState }) {
  const notice = s.updateNotice;
  if (notice === null) return null;
  const icon = {
    error: <CircleAlert size={18} />, installing: <LoaderCircle className="spin" size={18} />,
    current: <CircleCheck size={18} />, available: <Download size={18} />,
  }[notice.kind];
  return (
    <div className={`update-alert ${notice.kind}`} role="status">
      {icon}
      <div><strong>{notice.title}</strong><span>{notice.message}</span></div>
      {notice.kind === "available" && (
        <button className="primary-button compact" disabled={s.updateBusy} onClick={() => void model.installUpdate()}>Download and update</button>
      )}
      {notice.kind !== "installing" && (
        <button className="icon-button small" aria-label="Dismiss update message" onClick={() => model.set({ updateNotice: null })}><X size={15} /></button>
      )}
    </div>
  );
}

export function SuccessBanner({ model, s }: { model: PageModel; s: PageState }) {
  if (s.success === null) return null;
  return (
    <div className="success-banner">
      <CircleCheck size={18} /><span>{s.success}</span>
      <button className="icon-button small" aria-label="Dismiss message" onClick={() => model.set({ success: null })}><X size={15} /></button>
    </div>
  );
}

export function dialogOpen(s: PageState): boolean {
  return s.settingsOpen || s.fleetOpen || s.browsing !== null;
}

// `withoutError` leaves out an error the dialog already shows in its body.
export function DialogMessages({ model, s, withoutError = false }: { model: PageModel; s: PageState; withoutError?: boolean }) {
  const error = s.error !== null && !withoutError;
  if (!error && s.updateNotice === null && s.success === null) return null;
  return (
    <div className="dialog-messages">
      {error && <ErrorBanner model={model} s={s} />}
      <UpdateBanner model={model} s={s} />
      <SuccessBanner model={model} s={s} />
    </div>
  );
}
