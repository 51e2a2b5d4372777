import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { errorText, PageModel } from "./model";
import { fakeInvoke, type Handler } from "./fakeInvoke";
import type { Dashboard } from "./types";


function baseDashboard(patch: Partial<Dashboard> = {}): Dashboard {
  return {
    profileKind: "qa", archivedProfileCount: 0, engine: { available: true, version: "0.23.1" },
    repositoryPath: null, repositoryAvailable: false, sources: [], sourceSuggestions: [], exclusions: [],
    retention: { preset: "balanced" }, secondaryRepositoryPath: null, destinationHealth: [], lastReplication: null,
    recoveryReadiness: null, cloudReplica: null, business: { deviceId: "d", organizationName: null, policyRevision: 1 },
    security: { localStatePrivate: true, repositoryConfigPrivate: true, signedBuild: false, notarizedBuild: false,
      updaterEnabled: false, fullDiskAccess: "", runtimeArchitecture: "x86_64", releaseChannel: "dev" },
    snapshots: [], lastVerification: null, readinessScore: 0, readinessLabel: "Set up protection",
    schedule: { enabled: false, intervalMinutes: 60, verifyAfterBackup: true, nextRunAt: null },
    activeJob: null, activity: [], ...patch,
  };
}

const signed = () => baseDashboard({ security: { ...baseDashboard().security!, signedBuild: true, notarizedBuild: true, updaterEnabled: true } });

function harness(handlers: Record<string, Handler>, confirm = () => true) {
  const { invoke, calls, count } = fakeInvoke(handlers);
  const model = new PageModel({ invoke, locale: "en-US", confirm, updateHost: "updates.example.test" });
  return { model, calls, count };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

describe("errorText", () => {
  it.each([
    ["Backup engine: disk full", "Backup engine: disk full"],
    [new Error("boom"), "boom"],
    [new Error(""), "Vyr could not complete that operation."],
    [{ code: 3 }, "Vyr could not complete that operation."],
    [null, "Vyr could not complete that operation."],
    [undefined, "Vyr could not complete that operation."],
  ])("%j", (failure, text) => expect(errorText(failure)).toBe(text));
});

describe("start and polling", () => {
  it("ends loading after a failed first read, shows the sentence, and the version falls back", async () => {
    const { model } = harness({ get_dashboard: () => { throw "Backup engine: listing failed"; } });
    model.start();
    await settle();
    const s = model.getState();
    expect([s.busyKey, s.dashboard, s.error, s.appVersion]).toEqual([null, null, "Backup engine: listing failed", "Unknown"]);
    expect(s.loadingText).toBe("Reading local recovery evidence…");
  });

  it.each([
    ["answered", () => Promise.resolve(baseDashboard({ readinessScore: 20 })), null],
    ["failed", () => Promise.reject("Backup engine: listing failed"), "Backup engine: listing failed"],
  ])("takes first reads already sent (%s) and asks for neither again", async (_case, read, error) => {
    const { model, calls } = harness({});
    model.start({ dashboard: read(), version: Promise.resolve("0.4.12") });
    await settle();
    const s = model.getState();
    expect(calls).toEqual([]);
    expect([s.busyKey, s.dashboard?.readinessScore ?? null, s.error, s.appVersion]).toEqual([null, error ? null : 20, error, "0.4.12"]);
  });

  it("polls every 15 s only while idle, restarts the period when an action ends, and a failed tick keeps the error", async () => {
    let fail = false;
    let releaseBackup: () => void = () => undefined;
    const { model, count } = harness({
      get_dashboard: () => { if (fail) throw "poll failure"; return baseDashboard({ repositoryPath: "/r", sources: ["/a"] }); },
      "plugin:app|version": () => "0.4.12",
      run_backup: () => new Promise<void>((resolve) => { releaseBackup = resolve; }),
      set_policy: () => { throw "Exclusion patterns must be 160 bytes or fewer."; },
    });
    model.start();
    await settle();
    expect(count("get_dashboard")).toBe(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(count("get_dashboard")).toBe(2);

    const backup = model.runBackup();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(count("get_dashboard")).toBe(2); // never polled while the page's own backup runs
    releaseBackup();
    await backup;
    expect(count("get_dashboard")).toBe(3); // the re-read
    expect(model.getState().success).toBe("Snapshot complete. Run content verification to prove this recovery point.");
    await vi.advanceTimersByTimeAsync(14_999);
    expect(count("get_dashboard")).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(count("get_dashboard")).toBe(4);

    await model.applyPolicy();
    fail = true;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(model.getState().error).toBe("Exclusion patterns must be 160 bytes or fewer.");
    model.stop();
  });

  it("fills forms only when the stored values change", async () => {
    let d = baseDashboard({ exclusions: ["node_modules"], schedule: { enabled: true, intervalMinutes: 240, verifyAfterBackup: false, nextRunAt: null } });
    const { model } = harness({ get_dashboard: () => d });
    await model.refreshDashboard();
    expect([model.getState().intervalMinutes, model.getState().exclusionsText]).toEqual([240, "node_modules"]);
    model.set({ exclusionsText: "edited", intervalMinutes: 15 });
    await model.refreshDashboard();
    expect([model.getState().intervalMinutes, model.getState().exclusionsText]).toEqual([15, "edited"]);
    d = { ...d, exclusions: ["a", "b"] };
    await model.refreshDashboard();
    expect([model.getState().intervalMinutes, model.getState().exclusionsText]).toEqual([15, "a, b"]);
  });
});

describe("actions", () => {
  it("sends the interval as a number and the trimmed exclusion list", async () => {
    const { model, calls } = harness({ get_dashboard: () => baseDashboard(), set_schedule: () => null, set_policy: () => null });
    model.set({ intervalMinutes: "1440" as unknown as number, exclusionsText: " a, ,b ,, c " });
    await model.setSchedule(true);
    model.set({ exclusionsText: " a, ,b ,, c " }); // the re-read above filled the form from the stored list
    await model.applyPolicy();
    expect(calls.find(([c]) => c === "set_schedule")![1]).toEqual({ enabled: true, intervalMinutes: 1440, verifyAfterBackup: true });
    expect(calls.find(([c]) => c === "set_policy")![1]).toEqual({ preset: "balanced", exclusions: ["a", "b", "c"] });
  });

  it("creates the repository only with 12 characters, then forgets the passphrase", async () => {
    const { model, count } = harness({
      get_dashboard: () => baseDashboard(), configure_repository: () => null,
      "plugin:dialog|open": () => "/Volumes/Backup",
    });
    await model.chooseDestination();
    model.set({ passphrase: "12345678901" });
    await model.createRepository();
    expect(count("configure_repository")).toBe(0);
    model.set({ passphrase: "123456789012" });
    await model.createRepository();
    const s = model.getState();
    expect([count("configure_repository"), s.passphrase, s.destination]).toEqual([1, "", ""]);
    expect(s.success).toMatch(/^Encrypted repository created\. Your passphrase is stored in (macOS Keychain|the system keyring)\.$/);
  });

  it("ends a folder action without a message when the dialog is cancelled", async () => {
    const { model, count } = harness({ "plugin:dialog|open": () => null, add_source: () => null });
    model.set({ error: "old" });
    await model.addFolder();
    expect([count("add_source"), model.getState().error]).toEqual([0, "old"]);
  });

  it("keeps the browser's entries after a failed listing and goes back one level", async () => {
    let fail = false;
    const { model, calls } = harness({
      list_snapshot_entries: (a) => { if (fail) throw "Recovery point path not found."; return [{ name: "x", relativePath: `${a.relativePath}/x`, kind: "directory", size: 0, modifiedAt: "" }]; },
    });
    const point = { id: "s1", sourcePath: "/a", endTime: "", fileCount: 1, totalSize: 1 };
    await model.browse(point, "docs/deep");
    fail = true;
    await model.browseBack();
    const s = model.getState();
    expect([s.browsePath, s.entries?.length, s.error, s.browserBusy]).toEqual(["docs", 1, "Recovery point path not found.", false]);
    expect(calls.map(([, a]) => a.relativePath)).toEqual(["docs/deep", "docs"]);
  });

  it("holds a failed listing's sentence for the browser until a listing answers or the browser closes", async () => {
    let fail = true;
    const { model } = harness({ list_snapshot_entries: () => { if (fail) throw "Backup engine: index unreadable"; return []; } });
    const point = { id: "s1", sourcePath: "/a", endTime: "", fileCount: 1, totalSize: 1 };
    const seen = () => { const s = model.getState(); return [s.entries, s.browseFailure, s.error]; };
    await model.browse(point, "");
    expect(seen()).toEqual([null, "Backup engine: index unreadable", "Backup engine: index unreadable"]);
    fail = false;
    await model.browse(point, "");
    expect(seen()).toEqual([[], null, null]);
    fail = true;
    await model.browse(point, "");
    model.closeBrowser();
    // The page keeps its error message; only the browser's copy goes.
    expect(seen()).toEqual([null, null, "Backup engine: index unreadable"]);
  });

  it("sends nothing when production is refused, and closes settings before the answer when accepted", async () => {
    let answer = false;
    const { model, count } = harness({ get_dashboard: () => baseDashboard(), start_production_profile: () => "Production protection started.",
      get_remote_target_status: () => ({ enrolled: false }) }, () => answer);
    model.openSettings();
    await model.startProduction();
    expect(count("start_production_profile")).toBe(0);
    answer = true;
    await model.startProduction();
    const s = model.getState();
    expect([s.settingsOpen, s.success, count("get_dashboard")]).toEqual([false, "Production protection started.", 1]);
  });

  it("empties only the keys after a cloud connection", async () => {
    const { model } = harness({ get_dashboard: () => baseDashboard(), configure_cloud_replica: () => null });
    model.setCloud({ bucket: "b", accessKey: "AK", secretAccessKey: "12345678" });
    await model.connectCloud();
    expect(model.getState().cloud).toEqual({ endpoint: "s3.amazonaws.com", region: "", bucket: "b", prefix: "vyr/", accessKey: "", secretAccessKey: "" });
  });
});

describe("shared remote-status read", () => {
  it("makes one call for two reads, fetches points when enrolled, and a failure rejects both keeping the status", async () => {
    let answer: () => unknown = () => ({ enrolled: true, committedRecoveryPoints: 2 });
    const { model, count } = harness({ get_remote_target_status: () => answer(), list_remote_snapshots: () => [{ commitId: "c" }] });
    const [a, b] = await Promise.all([model.readRemoteStatus(true), model.readRemoteStatus(false)]);
    expect(a).toBe(b);
    expect([count("get_remote_target_status"), count("list_remote_snapshots")]).toEqual([1, 1]);
    const kept = model.getState().remoteStatus;
    answer = () => { throw "Relay unreachable."; };
    const both = await Promise.allSettled([model.readRemoteStatus(false), model.readRemoteStatus(false)]);
    expect(both.map((r) => r.status)).toEqual(["rejected", "rejected"]);
    expect(count("get_remote_target_status")).toBe(2);
    expect(model.getState().remoteStatus).toBe(kept);
  });

  it("re-reads every 10 s while settings is open and idle", async () => {
    const { model, count } = harness({ get_remote_target_status: () => ({ enrolled: false }), get_dashboard: () => baseDashboard() });
    await model.refreshDashboard();
    model.openSettings();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(count("get_remote_target_status")).toBe(2);
    model.closeDialogs();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(count("get_remote_target_status")).toBe(2);
    model.stop();
  });
});

describe("updates", () => {
  it("refuses an unsigned build without calling the updater", async () => {
    const { model, count } = harness({ get_dashboard: () => baseDashboard() });
    await model.refreshDashboard();
    await model.checkForUpdates(true);
    expect([model.getState().versionState, model.getState().error, count("plugin:updater|check")])
      .toEqual(["disabled", "The signed update channel is not enabled for this private release.", 0]);
  });

  it("checks once automatically, shows notes, and a refused restart gives the install-error notice", async () => {
    const { model, count, calls } = harness({
      get_dashboard: () => signed(),
      "plugin:updater|check": () => ({ rid: 7, version: "0.5.0", body: "Faster\n\n verification" }),
      "plugin:updater|download_and_install": () => null,
      restart_after_update: () => { throw "Updated version mismatch: expected 0.5.0, found 0.4.12 (HTTP 502 from the package)."; },
    });
    await model.refreshDashboard();
    await settle();
    await model.refreshDashboard();
    await settle();
    expect(count("plugin:updater|check")).toBe(1);
    expect(model.getState().updateNotice).toEqual({ kind: "available", title: "VYR 0.5.0 is available", message: "Faster verification" });
    await model.installUpdate();
    const s = model.getState();
    expect(calls.find(([c]) => c === "plugin:updater|download_and_install")![1]).toMatchObject({ rid: 7 });
    expect(calls.find(([c]) => c === "restart_after_update")![1]).toEqual({ expectedVersion: "0.5.0" });
    // A refusal goes through the check rules, so the 502 in it reads as a server error.
    expect(s.updateNotice).toEqual({ kind: "error", title: "VYR could not install the update",
      message: "The update server is temporarily unavailable and returned a server error. Your current VYR installation is unchanged and can continue running." });
    expect([s.updateBusy, s.versionState]).toEqual([false, "current"]);
  });

  it("reports a time-out and an up-to-date answer only when the user asked", async () => {
    let check: () => unknown = () => { throw new Error("operation timed out"); };
    const { model } = harness({ get_dashboard: () => signed(), "plugin:updater|check": () => check() });
    await model.refreshDashboard();
    await settle();
    expect(model.getState().updateNotice?.message).toBe("The update server did not respond within 15 seconds. Your Internet connection or the server may be slow. You can continue using VYR normally and retry later.");
    expect(model.getState().versionState).toBe("unavailable");
    check = () => null;
    model.set({ updateNotice: null });
    await model.checkForUpdates(false);
    expect([model.getState().updateNotice, model.getState().versionState]).toEqual([null, "current"]);
    await model.checkForUpdates(true);
    expect(model.getState().updateNotice?.title).toBe("VYR is up to date");
  });
});
