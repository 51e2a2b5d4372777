// The dialogs' code is fetched and run only once the overview is on screen:
// compiling it beforehand held up the first frame, and every dialog is
// closed then. A dialog opened before it arrives is drawn when it does.
import { useEffect, useSyncExternalStore, type ReactNode } from "react";

type Dialogs = typeof import("./dialogs");

let dialogs: Dialogs | null = null;
let loading: Promise<void> | null = null;
const waiting = new Set<() => void>();

export function loadDialogs(): Promise<void> {
  loading ??= import("./dialogs").then((module) => {
    dialogs = module;
    for (const notify of waiting) notify();
  });
  return loading;
}

function subscribe(notify: () => void): () => void {
  waiting.add(notify);
  return () => waiting.delete(notify);
}

// Draws its children once the dialogs' code is in; asks for it one frame
// after it is first drawn.
export function Later({ children }: { children: (d: Dialogs) => ReactNode }) {
  const loaded = useSyncExternalStore(subscribe, () => dialogs);
  useEffect(() => {
    if (loaded) return;
    const frame = requestAnimationFrame(() => void loadDialogs());
    return () => cancelAnimationFrame(frame);
  }, [loaded]);
  return loaded ? <>{children(loaded)}</> : null;
}
