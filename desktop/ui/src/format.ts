// Formatting shared by every view. Locale (and, for times, the time zone)
// are parameters so the same code is exact under test.

const MAX_WHOLE = Number.MAX_SAFE_INTEGER;
const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || !(n > 0)) return "0 B";
  const index = Math.min(Math.floor(Math.log(n) / Math.log(1024)), UNITS.length - 1);
  const value = n / Math.pow(1024, index);
  const text = value >= 10 || index === 0 ? value.toFixed(0) : value.toFixed(1);
  return `${text} ${UNITS[index]}`;
}

export function formatTime(text: string | null | undefined, locale?: string, timeZone?: string): string {
  const millis = typeof text === "string" ? Date.parse(text) : NaN;
  if (Number.isNaN(millis)) return "Unknown time";
  return new Intl.DateTimeFormat(locale, {
    month: "short",
    day: "numeric",
    hour: "numeric",
    minute: "2-digit",
    timeZone,
  }).format(new Date(millis));
}

export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "Not reported";
  let rest = Math.min(Math.floor(seconds), MAX_WHOLE);
  const days = Math.floor(rest / 86400);
  rest -= days * 86400;
  const hours = Math.floor(rest / 3600);
  rest -= hours * 3600;
  const minutes = Math.floor(rest / 60);
  const secs = rest - minutes * 60;
  const parts: string[] = [];
  if (days > 0) parts.push(`${days} ${days === 1 ? "day" : "days"}`);
  if (hours > 0 || days > 0) parts.push(`${hours} hr`);
  if (minutes > 0 || hours > 0 || days > 0) parts.push(`${minutes} min`);
  parts.push(`${secs} sec`);
  return parts.join(" ");
}

export function clampCount(n: number): number {
  if (!Number.isFinite(n) || !(n > 0)) return 0;
  return Math.min(Math.floor(n), MAX_WHOLE);
}

export function formatCount(n: number, locale?: string): string {
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(clampCount(n));
}

export function lastPathComponent(path: string): string {
  const parts = path.split("/").filter((part) => part !== "");
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

export function agentLabel(agent: { deviceId: string }): string {
  return `Agent ${agent.deviceId.slice(-8)}`;
}
