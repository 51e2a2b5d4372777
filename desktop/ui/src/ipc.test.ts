import { describe, expect, it } from "vitest";
import { createInvoke, ipcBase, type FetchLike } from "./ipc";
import { createApi } from "./commands";

function recorder(answer: (url: string) => Promise<{ status: number; text(): Promise<string> }>) {
  const calls: { url: string; body: string; type: string }[] = [];
  const fetchFn: FetchLike = (url, init) => {
    calls.push({ url, body: init.body, type: init.headers["Content-Type"] });
    return answer(url);
  };
  return { calls, fetchFn };
}
const reply = (status: number, body: unknown) => Promise.resolve({ status, text: () => Promise.resolve(JSON.stringify(body)) });

describe("invoke", () => {
  it("chooses the transport by the page's origin", () => {
    expect(ipcBase("vyr:")).toBe("ipc://localhost/");
    expect(ipcBase("http:")).toBe("http://ipc.localhost/");
  });

  it("posts text/plain JSON, encodes plug-in names, resolves 200 and rejects with the sentence", async () => {
    const { calls, fetchFn } = recorder((url) => url.endsWith("get_dashboard") ? reply(200, { ok: 1 }) : reply(400, "Command x not found"));
    const invoke = createInvoke(fetchFn, () => "http://ipc.localhost/");
    await expect(invoke("get_dashboard")).resolves.toEqual({ ok: 1 });
    await expect(invoke("plugin:dialog|open", { a: 1 })).rejects.toBe("Command x not found");
    expect(calls).toEqual([
      { url: "http://ipc.localhost/get_dashboard", body: "{}", type: "text/plain" },
      { url: "http://ipc.localhost/plugin%3Adialog%7Copen", body: '{"a":1}', type: "text/plain" },
    ]);
  });

  it("treats a network failure as a failure and never re-sends on the other transport", async () => {
    let bases = 0;
    const { calls, fetchFn } = recorder(() => Promise.reject(new TypeError("Failed to fetch")));
    const invoke = createInvoke(fetchFn, () => { bases += 1; return "ipc://localhost/"; });
    await expect(invoke("configure_repository", { password: "secret" })).rejects.toThrow("Failed to fetch");
    await expect(invoke("get_dashboard")).rejects.toThrow("Failed to fetch");
    expect(calls.map((c) => c.url)).toEqual(["ipc://localhost/configure_repository", "ipc://localhost/get_dashboard"]);
    expect(bases).toBe(1);
  });

  it("sends the wrappers' arguments under their keys, with the stated fallbacks", async () => {
    const sent: [string, unknown][] = [];
    const api = createApi(async (cmd, args) => { sent.push([cmd, args]); return null; });
    await api.setSchedule(true, 60, false);
    await api.restoreRemoteSnapshot("/d");
    await api.executeAgentFleetCommand("dev", "backup");
    await api.configureCloudReplica({ endpoint: "e", region: "", bucket: "b", prefix: "p", accessKey: "k", secretAccessKey: "s" });
    expect(sent).toEqual([
      ["set_schedule", { enabled: true, intervalMinutes: 60, verifyAfterBackup: false }],
      ["restore_remote_snapshot", { destination: "/d", commitId: null }],
      ["execute_agent_fleet_command", { agentDeviceId: "dev", action: "backup", path: null, sources: [] }],
      ["configure_cloud_replica", { endpoint: "e", region: "", bucket: "b", prefix: "p", accessKey: "k", secretAccessKey: "s" }],
    ]);
  });
});
