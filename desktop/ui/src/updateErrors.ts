// Update failures become one reason sentence; the first rule that matches wins.

const UNKNOWN = "The update service returned an unknown error.";
const DEFAULT_NOTES = "A newer signed and verified VYR release is ready to download.";

function collapse(text: string): string {
  return text.replace(/\s+/g, " ");
}

function cut(text: string, limit: number): string {
  const points = [...text];
  return points.length > limit ? points.slice(0, limit).join("") : text;
}

export function updateErrorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  if (failure !== null && typeof failure === "object" && typeof (failure as { message?: unknown }).message === "string") {
    return (failure as { message: string }).message;
  }
  return UNKNOWN;
}

export function classifyUpdateError(failure: unknown, updateHost: string): string {
  const text = updateErrorText(failure);
  const lower = text.toLowerCase();
  const has = (...needles: string[]) => needles.some((needle) => lower.includes(needle));
  if (has("timed out", "timeout")) {
    return "The update server did not respond within 15 seconds. Your Internet connection or the server may be slow.";
  }
  if (has("dns", "resolve", "name or service not known")) {
    return `The address ${updateHost} could not be resolved. Check DNS and Internet connectivity.`;
  }
  if (has("certificate", "tls", "ssl")) {
    return "VYR could not establish a trusted HTTPS connection to the update server. Check the Mac date, network inspection software, and certificate status.";
  }
  if (has("offline", "network", "connect")) {
    return "The update server could not be reached over the network. Check the Internet connection, firewall, VPN, or proxy.";
  }
  if (has("404")) {
    return "The update server is reachable, but no compatible Apple Silicon release feed was found.";
  }
  if (/\b5\d\d\b/.test(lower)) {
    return "The update server is temporarily unavailable and returned a server error.";
  }
  return `The signed update check failed: ${cut(collapse(text), 180)}`;
}

export function releaseNotesMessage(body: unknown): string {
  if (typeof body !== "string" || body === "") return DEFAULT_NOTES;
  return cut(collapse(body), 500);
}
