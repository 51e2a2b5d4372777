// The error and success banners. The main window shows them above its
// panels; an open dialog shows them at the top of its own content instead,
// where they are not hidden behind its backdrop.
import { CircleAlert, CircleCheck, X } from "lucide-react";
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

export function SuccessBanner({ model, s }: { model: PageModel; s: PageState }) {
  if (s.success === null) return null;
  return (
    <div className="success-banner">
      <CircleCheck size={18} /><span>{s.success}</span>
      <button className="icon-button small" aria-label="Dismiss message" onClick={() => model.set({ success: null })}><X size={15} /></button>
    </div>
  );
}

export function DialogMessages({ model, s }: { model: PageModel; s: PageState }) {
  if (s.error === null && s.success === null) return null;
  return (
    <div className="dialog-messages">
      <ErrorBanner model={model} s={s} />
      <SuccessBanner model={model} s={s} />
    </div>
  );
}
