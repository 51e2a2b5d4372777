// Everything that is only ever drawn inside a dialog. The first screen has no
// use for it, so it is a chunk of its own (see later.tsx).
export { RecoveryBrowser } from "./Browser";
export { FleetDialog } from "./Fleet";
export { RemoteSection } from "./RemoteSection";
export { SettingsDialog } from "./Settings";
