// The only module that talks to the desktop. Every command is one POST of its
// JSON arguments; the answer is the command's JSON or one English sentence.

export type FetchLike = (
  url: string,
  init: { method: string; headers: Record<string, string>; body: string },
) => Promise<{ status: number; text(): Promise<string> }>;

export type Invoke = (cmd: string, args?: object) => Promise<unknown>;

// The shell serves its IPC under one of two origins, chosen by how the page
// itself is served. The choice is made once: a failed call is never sent
// again on the other transport, since the command may already have run, and
// the other origin may belong to nobody (a passphrase must not go there).
export function ipcBase(protocol: string): string {
  return protocol === "vyr:" ? "ipc://localhost/" : "http://ipc.localhost/";
}

export function commandUrl(base: string, cmd: string): string {
  // Plug-in names carry ":" and "|"; every name is sent encoded, as is.
  return base + encodeURIComponent(cmd);
}

function parseBody(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function createInvoke(fetchFn: FetchLike, base: () => string): Invoke {
  let chosen: string | null = null;
  return async (cmd, args = {}) => {
    if (chosen === null) chosen = base();
    const response = await fetchFn(commandUrl(chosen, cmd), {
      method: "POST",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify(args),
    });
    const body = parseBody(await response.text());
    if (response.status === 200) return body;
    throw body;
  };
}

let channelCounter = 0;
// A fresh event channel for a shell call that reports progress; the page
// registers no listener on it.
export function newChannel(): { channelId: number } {
  channelCounter += 1;
  return { channelId: channelCounter };
}

export const invoke: Invoke = createInvoke(
  (url, init) => fetch(url, init),
  () => ipcBase(window.location.protocol),
);
