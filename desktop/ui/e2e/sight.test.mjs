// What the user is looking at: every answer of a dialog is drawn inside
// that dialog, in front of its backdrop, and long unbroken texts stay
// inside their cards. Playwright counts an element under a backdrop as
// visible, so "in sight" is asked of the browser itself: the element at the
// centre of the answer's box must be the answer or inside it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { dashboard, launch, openPage, serveDist } from "./harness.mjs";
import { agent, fleetResult, status } from "./fleet-fixtures.mjs";

const shots = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "test-results");
let server;
let browser;
before(async () => {
  server = await serveDist();
  browser = await launch();
  fs.mkdirSync(shots, { recursive: true });
});
after(async () => {
  await browser?.close();
  server?.close();
});

async function clean(session) {
  assert.deepEqual(session.problems, []);
  assert.deepEqual(await session.violations(), []);
  await session.context.close();
}

// The element drawn at the centre of the box, tested from inside the page.
async function assertInSight(locator, what) {
  await locator.waitFor();
  const seen = await locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return hit !== null && (hit === el || el.contains(hit));
  });
  assert.equal(seen, true, `${what}: the answer is covered or out of the window`);
}

// The banner (or the list's own failure line) that holds exactly this text.
const answer = (scope, text) =>
  scope.locator(".error-banner, .success-banner, .update-alert, .entry-failure").filter({ hasText: text });

const point = { id: "k1", sourcePath: "/home/ada/Documents", endTime: "2026-12-16T11:02:00Z", fileCount: 2, totalSize: 4211 };
const protectedHome = {
  repositoryPath: "/media/backup", repositoryAvailable: true, sources: ["/home/ada/Documents"], snapshots: [point],
};
const entries = [
  { name: "Taxes", relativePath: "Taxes", kind: "directory", size: 0, modifiedAt: "2026-12-16 10:00" },
  { name: "notes.txt", relativePath: "notes.txt", kind: "file", size: 4211, modifiedAt: "2026-12-15 09:12" },
];

test("browser: restores, their failures and a failed listing are answered inside the dialog", async () => {
  let fail = false;
  let listing = 0;
  const session = await openPage(browser, {
    get_dashboard: dashboard(protectedHome),
    // The first listing of the session fails; later ones answer.
    list_snapshot_entries: () => { listing += 1; if (listing === 1) throw "Backup engine: ERROR the index is unreadable"; return entries; },
    "plugin:dialog|open": "/home/ada/Restored",
    restore_snapshot_entry: () => { if (fail) throw "The restore folder is not writable."; return "/home/ada/Restored/notes.txt"; },
  }, { server });
  const { page } = session;
  const dialog = page.getByRole("dialog", { name: "Browse recovery point" });

  await page.getByRole("button", { name: "Browse" }).click();
  const failure = answer(dialog, "Backup engine: ERROR the index is unreadable");
  await assertInSight(failure, "a failed first listing");
  assert.equal(await dialog.getByText("This folder is empty.").count(), 0);
  assert.equal(await failure.count(), 1); // said once, in the list's place
  // The page's own error message holds the sentence too: it is there once the browser closes.
  await page.getByLabel("Close recovery browser").click();
  await assertInSight(page.locator(".error-banner").filter({ hasText: "the index is unreadable" }), "the page's banner after closing");

  await page.getByRole("button", { name: "Browse" }).click();
  await dialog.getByText("notes.txt").waitFor();
  const restore = dialog.locator(".entry-row").filter({ hasText: "notes.txt" }).getByRole("button", { name: "Restore" });
  for (const [failing, text] of [
    [false, "Selective restore complete. Vyr created /home/ada/Restored/notes.txt."],
    [true, "The restore folder is not writable."],
  ]) {
    fail = failing;
    await restore.click();
    await assertInSight(answer(dialog, text), text);
  }
  await page.screenshot({ path: path.join(shots, "browser-answer-1180.png") });
  await clean(session);
});

// Each settings action with the answers it can give. A case names the
// button, whether it should fail, and the sentence the dialog must show.
const SETTINGS_CASES = [
  ["Test and connect", false, "Cloud replica connected, synchronized, and counted as offsite evidence."],
  ["Test and connect", true, "The bucket could not be reached with these credentials."],
  ["Save identity", false, "Business profile saved locally."],
  ["Save identity", true, "Vyr could not save the business profile."],
  ["Export device manifest", false, "Device manifest exported to /home/ada/Exports/vyr-device.json."],
  ["Export device manifest", true, "The export folder is not writable."],
  ["Export diagnostics", false, "Diagnostics exported to /home/ada/Exports/vyr-device.json."],
  ["Export diagnostics", true, "The export folder is not writable."],
  ["Export recovery kit", false, "Recovery kit exported to /home/ada/Exports/vyr-device.json. Store the repository passphrase separately."],
  ["Export recovery kit", true, "The export folder is not writable."],
  ["Check updates", false, "VYR is up to date"],
  ["Check updates", "available", "VYR 0.5.0 is available"],
  ["Check updates", true, "VYR could not check for updates"],
  ["Start production protection", true, "The repository connection could not be archived."],
  ["Sync now", false, "Cloud repository copy synchronized."],
  ["Sync now", true, "Cloud sync failed: the endpoint refused the request."],
  ["Disconnect", false, /^Cloud automation and its .+ were disconnected\. Remote data was not deleted\.$/],
  ["Disconnect", true, "Vyr could not remove the cloud credential."],
];

const FAILURES = Object.fromEntries(SETTINGS_CASES.filter(([, f]) => f === true).map(([b, , t]) => [b, t]));

test("settings: every action's answer, success and failure, is drawn inside the dialog", async () => {
  const signed = { signedBuild: true, notarizedBuild: true, updaterEnabled: true };
  const replica = { bucket: "company-backups", prefix: "vyr/", endpoint: "s3.amazonaws.com", region: "", lastReplication: null };
  let mode = false;
  const may = (button, value) => () => { if (mode === true) throw FAILURES[button]; return value; };
  const answers = (withReplica) => ({
    get_dashboard: dashboard({ ...protectedHome, cloudReplica: withReplica ? replica : null,
      security: { ...dashboard().security, ...signed } }),
    get_remote_target_status: { enrolled: false, agents: [] },
    "plugin:app|version": "0.4.12",
    "plugin:dialog|open": "/home/ada/Exports",
    "plugin:updater|check": () => {
      if (mode === true) throw "operation timed out after 15000 ms";
      return mode === "available" ? { rid: 1, version: "0.5.0", currentVersion: "0.4.12", body: "Faster verification." } : null;
    },
    configure_cloud_replica: may("Test and connect", null),
    set_business_profile: may("Save identity", null),
    export_device_manifest: may("Export device manifest", "/home/ada/Exports/vyr-device.json"),
    export_diagnostics: may("Export diagnostics", "/home/ada/Exports/vyr-device.json"),
    export_recovery_kit: may("Export recovery kit", "/home/ada/Exports/vyr-device.json"),
    start_production_profile: may("Start production protection", "Production protection started."),
    sync_cloud_replica: may("Sync now", null),
    disconnect_cloud_replica: may("Disconnect", null),
  });
  for (const withReplica of [false, true]) {
    const session = await openPage(browser, answers(withReplica), { server });
    const { page } = session;
    page.on("dialog", (d) => d.accept());
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Vyr settings" });
    await dialog.waitFor();
    for (const [button, failing, text] of SETTINGS_CASES) {
      const control = dialog.getByRole("button", { name: button, exact: true });
      if (await control.count() === 0) continue; // the other form of the cloud section
      mode = failing;
      if (button === "Test and connect") {
        await dialog.getByLabel("Bucket").fill("company-backups");
        await dialog.getByLabel("Access key").fill("AKIA");
        await dialog.getByLabel("Secret key").fill("12345678");
      }
      await control.click();
      await assertInSight(answer(dialog, text), `${button} (${failing === true ? "failure" : "success"})`);
    }
    if (!withReplica) await page.screenshot({ path: path.join(shots, "settings-answer-1180.png") });
    await clean(session);
  }
});

// Texts with no place to break: paths, identifiers and the engine's
// version line as the engine prints it.
const HEX = "3f1c9a7be2d5408f6a1b2c3d4e5f60718293a4b5";
const DEEP = `/home/ada/${"ProjectArchiveWithoutBreaks".repeat(4)}`;
const ID = `k${HEX}${HEX}`;
const AGENT = `workstation-${HEX}`;
const longDashboard = dashboard({
  engine: { available: true, version: `0.23.1 build: ${HEX} from: kopia/kopia` },
  repositoryPath: `/media/${"ExternalDriveNamedAtLength".repeat(4)}/Vyr Repository`, repositoryAvailable: true,
  secondaryRepositoryPath: `/mnt/${"NetworkShareWithALongName".repeat(4)}`,
  lastReplication: { status: "completed", replicatedAt: "2026-12-16T11:00:00Z" },
  sources: [DEEP, "/home/ada/Documents"],
  sourceSuggestions: [{ path: `${DEEP}Suggested`, label: `${"SuggestedFolder".repeat(6)}`, available: true, selected: false }],
  exclusions: [`${"node_modules".repeat(12)}`],
  snapshots: [
    { id: ID, sourcePath: DEEP, endTime: "2026-12-16T11:02:00Z", fileCount: 123456789, totalSize: 8.1e12 },
    { id: `${ID}2`, sourcePath: "/home/ada/Documents", endTime: "2026-12-15T11:02:00Z", fileCount: 12, totalSize: 4e3 },
  ],
  lastVerification: { snapshotId: ID, snapshotIds: [ID], filesChecked: 123456789, errorCount: 0 },
  destinationHealth: [{ role: `Primary-${"Destination".repeat(8)}`, availableBytes: 4e11, totalBytes: 1e12, sameVolumeAsSource: false, lowSpace: true }],
  cloudReplica: { bucket: `bucket-${"b".repeat(50)}`, prefix: `${"prefix".repeat(12)}/`, endpoint: `s3.${"region".repeat(12)}.example.com`,
    region: `region-${"r".repeat(40)}`, lastReplication: { status: "completed", replicatedAt: "2026-12-16T11:00:00Z" } },
  business: { deviceId: `device-${HEX}${HEX}`, organizationName: "Ada", policyRevision: 1 },
  activeJob: { id: "j", trigger: "scheduled", status: "running", startedAt: "2026-12-16T11:00:00Z", message: `Backing up ${DEEP}` },
  activity: [{ id: "a1", trigger: "manual", status: "failed", startedAt: "2026-12-16T10:00:00Z", message: `Backup engine: ERROR cannot open ${DEEP}/x` }],
  schedule: { enabled: true, intervalMinutes: 90, verifyAfterBackup: true, nextRunAt: "2026-12-16T12:30:00Z" },
  readinessScore: 80, readinessLabel: "Verification needed",
});
const longStatus = status([
  agent(AGENT, {
    lastFleetResult: fleetResult({ agentDeviceId: AGENT, message: `Validated ${DEEP}`, lastError: `Cannot read ${DEEP}`,
      inaccessibleSources: [DEEP], configuredSources: [DEEP] }),
  }),
], { repositoryPath: `/media/remote/${"RemoteTargetFolder".repeat(5)}`, repositoryId: `repo-${HEX}`, latestCommitId: `commit-${HEX}`,
  message: `The receiver stored ${ID} in ${DEEP}.` });

// Every text node whose box runs out of a box drawn around it (an ancestor
// with a background or a border), out of the window, or out of an ancestor
// that clips it; clipping is allowed only behind an ellipsis with the full
// text on hover (a title). Horizontal only: long texts overflow sideways.
function textSpills() {
  const drawn = (cs) => (cs.backgroundColor !== "rgba(0, 0, 0, 0)" && cs.backgroundColor !== "transparent") ||
    cs.backgroundImage !== "none" || parseFloat(cs.borderLeftWidth) > 0 || parseFloat(cs.borderRightWidth) > 0;
  const name = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : ""}`;
  const width = document.documentElement.clientWidth;
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    const el = node.parentElement;
    if (text === "" || !el || el.closest("select, script, style") || !el.checkVisibility({ visibilityProperty: true })) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const r = range.getBoundingClientRect();
    if (r.width === 0) continue;
    let left = r.left;
    let right = r.right;
    let problem = null;
    for (let a = el; a && a !== document.documentElement && problem === null; a = a.parentElement) {
      const box = a.getBoundingClientRect();
      if (left >= box.left - 1 && right <= box.right + 1) continue;
      const cs = getComputedStyle(a);
      if (cs.overflowX !== "visible") {
        const hover = el.closest("[title]")?.getAttribute("title") ?? "";
        if (cs.textOverflow === "ellipsis" && hover.includes(text)) {
          left = Math.max(left, box.left);
          right = Math.min(right, box.right);
        } else {
          problem = `is cut by ${name(a)} without its full text on hover`;
        }
      } else if (drawn(cs)) {
        problem = `runs out of ${name(a)}`;
      }
    }
    if (problem === null && (left < -1 || right > width + 1)) problem = "runs out of the window";
    if (problem !== null) found.push(`${JSON.stringify(text.slice(0, 50))} ${problem}`);
  }
  return found;
}

test("long paths, identifiers and the engine line stay inside their cards at 980 and 1180 wide", async () => {
  const answers = {
    get_dashboard: longDashboard, "plugin:app|version": "0.4.12", get_remote_target_status: longStatus,
    list_remote_snapshots: [], "plugin:dialog|open": `${DEEP}/Restored`,
    compare_snapshots: { summary: `Added ${DEEP}/a\nRemoved ${ID}` },
    list_snapshot_entries: [
      { name: `${"VeryLongFileName".repeat(8)}.txt`, relativePath: "a", kind: "file", size: 1, modifiedAt: "2026-12-16 10:00" },
      { name: `${"FolderName".repeat(10)}`, relativePath: "b", kind: "directory", size: 0, modifiedAt: "2026-12-16 10:00" },
    ],
    restore_snapshot_entry: `${DEEP}/Restored/${"VeryLongFileName".repeat(8)}.txt`,
  };
  for (const [width, height] of [[980, 680], [1180, 780]]) {
    const session = await openPage(browser, answers, { server, viewport: { width, height } });
    const { page } = session;
    const views = [];
    const look = async (view) => {
      views.push([view, await page.evaluate(textSpills)]);
      await page.screenshot({ path: path.join(shots, `long-${view}-${width}.png`), fullPage: view === "overview" });
    };
    await page.getByText("Protection is running").waitFor();
    await page.getByRole("button", { name: "Compare" }).click();
    await page.locator(".comparison-summary").waitFor();
    await page.locator(".activity-row").waitFor();
    await look("overview");

    await page.getByRole("button", { name: "Browse" }).first().click();
    const browserDialog = page.getByRole("dialog", { name: "Browse recovery point" });
    await browserDialog.locator(".entry-row").first().waitFor();
    await browserDialog.getByRole("button", { name: "Restore" }).first().click();
    await browserDialog.locator(".success-banner").waitFor();
    await look("browser");
    await page.getByLabel("Close recovery browser").click();

    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("dialog", { name: "Vyr settings" }).getByText(longStatus.message).waitFor();
    await look("settings");
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: /^Fleet management/ }).click();
    await page.getByRole("listbox", { name: "Remote Agents" }).getByRole("option").first().click();
    await page.getByRole("dialog", { name: "VYR fleet management" }).locator(".fleet-detail-header").waitFor();
    await look("fleet");

    assert.deepEqual(views.filter(([, found]) => found.length > 0), [], `at ${width} wide`);
    await clean(session);
  }
});
