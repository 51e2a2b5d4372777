// Values the views compute from the dashboard and the forms.
import type { Dashboard, SnapshotRecord } from "./types";

export function newestSnapshot(d: Dashboard | null): SnapshotRecord | null {
  return d && d.snapshots.length > 0 ? d.snapshots[0] : null;
}

// With one protected folder a verification names its recovery point in
// snapshotId alone; with more, only the explicit list counts.
export function verifiedSnapshotIds(d: Dashboard | null): string[] {
  const v = d?.lastVerification;
  if (!d || !v) return [];
  if (v.snapshotIds.length > 0) return v.snapshotIds;
  return d.sources.length === 1 ? [v.snapshotId] : [];
}

export function contentProofComplete(d: Dashboard | null): boolean {
  const v = d?.lastVerification;
  if (!d || !v || v.errorCount > 0 || d.sources.length === 0) return false;
  const verified = verifiedSnapshotIds(d);
  return d.sources.every((source) => {
    const latest = d.snapshots.find((s) => s.sourcePath === source);
    return latest !== undefined && verified.includes(latest.id);
  });
}

export function readinessAngle(score: number): string {
  return `${score * 3.6}deg`;
}

export function parseExclusions(text: string): string[] {
  return text
    .split(",")
    .map((part) => part.trim())
    .filter((part) => part !== "");
}

export function retentionSummary(preset: string): string {
  if (preset === "space-saver") return "3 latest · 7 daily · 4 weekly · 3 monthly";
  if (preset === "archive") return "20 latest · 48 hourly · 30 daily · 24 monthly · 7 annual";
  return "10 latest · 24 hourly · 14 daily · 12 monthly · 3 annual";
}

export function parentPath(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? "" : path.slice(0, cut);
}

// Lengths are counted in code points, as the desktop counts them.
export function codePoints(text: string): number {
  return [...text].length;
}

export function passphraseReady(destination: string, passphrase: string): boolean {
  return destination !== "" && codePoints(passphrase) >= 12;
}

export interface CloudForm {
  endpoint: string;
  region: string;
  bucket: string;
  prefix: string;
  accessKey: string;
  secretAccessKey: string;
}

// The page does not trim: the desktop refuses a bad bucket in its own words.
export function cloudFormReady(form: CloudForm): boolean {
  return form.bucket !== "" && form.accessKey !== "" && codePoints(form.secretAccessKey) >= 8;
}

export const INTERVALS: readonly [number, string][] = [
  [15, "15 minutes"], [60, "Hour"], [240, "4 hours"], [360, "6 hours"], [720, "12 hours"], [1440, "Day"], [10080, "Week"],
];

// A stored interval that is none of the choices (written by another version,
// or by hand) is offered as what it is, so the form neither misstates it nor
// changes it on the next save.
export function intervalLabel(minutes: number): string {
  const known = INTERVALS.find(([m]) => m === minutes);
  if (known) return known[1];
  if (minutes > 0 && minutes % 1440 === 0) return plural(minutes / 1440, "day");
  if (minutes > 0 && minutes % 60 === 0) return plural(minutes / 60, "hour");
  return plural(minutes, "minute");
}

export function intervalChoices(...values: number[]): [number, string][] {
  const minutes = new Set<number>(INTERVALS.map(([m]) => m));
  for (const value of values) if (Number.isFinite(value)) minutes.add(value);
  return [...minutes].sort((a, b) => a - b).map((m) => [m, intervalLabel(m)]);
}

export function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

export function activityTitle(trigger: string): string {
  if (trigger === "scheduled") return "Scheduled protection";
  if (trigger === "manual-verification") return "Manual verification";
  return "Manual backup";
}

export type VersionState = "checking" | "current" | "available" | "unavailable" | "disabled";

export function versionStateText(state: VersionState, availableVersion: string | null): string {
  switch (state) {
    case "current":
      return "Latest version";
    case "available":
      return `Update available: ${availableVersion ?? "new release"}`;
    case "unavailable":
      return "Could not verify latest";
    case "disabled":
      return "Update channel unavailable";
    default:
      return "Checking latest…";
  }
}

export function updatesAllowed(d: Dashboard | null): boolean {
  const s = d?.security;
  return !!s && s.signedBuild && s.notarizedBuild && s.updaterEnabled;
}
