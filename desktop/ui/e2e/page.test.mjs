// The built page in Chromium under the desktop's security policy, with the
// bridge answered from tables: policy, dial, layout, motion and dialogs.
// Then what the user is looking at: every answer of a dialog is drawn
// inside that dialog, in front of its backdrop, and long unbroken texts
// stay inside their cards. Playwright counts an element under a backdrop
// as visible, so "in sight" is asked of the browser itself: the element at
// the centre of the answer's box must be the answer or inside it.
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

const rich = dashboard({
  repositoryPath: "/media/backup", repositoryAvailable: true, sources: ["/home/ada/Documents"],
  snapshots: [{ id: "k1", sourcePath: "/home/ada/Documents", endTime: "2026-12-16T11:02:00Z", fileCount: 1204, totalSize: 8.1e8 }],
  lastVerification: { snapshotId: "k1", snapshotIds: [], filesChecked: 1204, errorCount: 0 },
  readinessScore: 100, readinessLabel: "Recovery verified",
  destinationHealth: [{ role: "Primary", availableBytes: 4e11, totalBytes: 1e12, sameVolumeAsSource: false, lowSpace: false }],
});

test("the dial follows the score and the policy stays unbroken", async () => {
  for (const [score, angle] of [[0, "0deg"], [50, "180deg"], [100, "360deg"]]) {
    const session = await openPage(browser, { get_dashboard: dashboard({ readinessScore: score }), "plugin:app|version": "0.4.12" }, { server });
    const ring = session.page.locator(".readiness-ring");
    await ring.waitFor();
    assert.equal(await ring.getAttribute("aria-label"), `${score} percent recovery ready`);
    assert.equal((await ring.evaluate((el) => getComputedStyle(el).getPropertyValue("--readiness-angle"))).trim(), angle);
    await clean(session);
  }
});

test("an inline script is reported as a policy violation", async () => {
  const session = await openPage(browser, { get_dashboard: dashboard() }, { server });
  await session.page.locator(".readiness-ring").waitFor();
  await session.page.evaluate(() => {
    const script = document.createElement("script");
    script.textContent = "window.__ran = true";
    document.body.append(script);
  });
  await session.page.waitForFunction(() => (window.__violations ?? []).length > 0);
  assert.match((await session.violations())[0], /^script-src/);
  assert.equal(await session.page.evaluate(() => window.__ran), undefined);
  await session.context.close();
});

test("at 1000 wide the panels stack beside a 244 sidebar; reduced motion stills the spinner", async () => {
  const busy = dashboard({ activeJob: { id: "j", trigger: "scheduled", status: "running", startedAt: "2026-12-16T11:00:00Z", message: "Backing up Documents" } });
  const session = await openPage(browser, { get_dashboard: busy }, { server, viewport: { width: 1000, height: 700 }, reducedMotion: "reduce" });
  const { page } = session;
  await page.getByText("Protection is running").waitFor();
  const layout = await page.evaluate(() => ({
    columns: getComputedStyle(document.querySelector(".content-grid")).gridTemplateColumns.split(" ").length,
    sidebar: document.querySelector(".sidebar").getBoundingClientRect().width,
    spin: getComputedStyle(document.querySelector(".job-banner .spin")).animationDuration,
  }));
  assert.deepEqual(layout, { columns: 1, sidebar: 244, spin: "1e-05s" });
  await clean(session);
});

test("settings: focus goes in, Tab wraps past a disabled button, Escape returns it, even from the body", async () => {
  const session = await openPage(browser, {
    get_dashboard: rich, get_remote_target_status: { enrolled: false, agents: [] }, set_business_profile: null,
  }, { server });
  const { page } = session;
  const opener = page.getByRole("button", { name: "Settings", exact: true });
  await opener.click();
  const dialog = page.getByRole("dialog", { name: "Vyr settings" });
  await dialog.waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Close settings");
  // The last focusable control is "Export recovery kit"; "Check updates" is disabled on a development build.
  assert.equal(await page.getByRole("button", { name: "Check updates" }).isDisabled(), true);
  await page.getByRole("button", { name: "Export device manifest" }).focus();
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Export diagnostics");
  await page.getByRole("button", { name: "Export recovery kit" }).focus();
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Close settings");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Export recovery kit");
  // A busy action disables every button, the focused one too, and focus
  // falls to the body; the dialog still answers Escape and holds Tab.
  await page.getByRole("button", { name: "Save identity" }).click();
  await page.getByText("Business profile saved locally.").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await page.waitForFunction(() => document.activeElement?.textContent === "Settings");
  await opener.click();
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Close settings");
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Export recovery kit");
  await clean(session);
});

test("settings: a refused move sends nothing; the cloud gate and its six keys", async () => {
  const session = await openPage(browser, {
    get_dashboard: rich, get_remote_target_status: { enrolled: false, agents: [] }, configure_cloud_replica: null,
  }, { server });
  const { page, calls } = session;
  page.on("dialog", (d) => d.dismiss());
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByRole("button", { name: "Start production protection" }).click();
  const connect = page.getByRole("button", { name: "Test and connect" });
  await page.getByLabel("Bucket").fill("   ");
  await page.getByLabel("Access key").fill("AKIA");
  await page.getByLabel("Secret key").fill("1234567");
  assert.equal(await connect.isDisabled(), true);
  await page.getByLabel("Secret key").fill("12345678");
  assert.equal(await connect.isDisabled(), false);
  await connect.click();
  await page.getByText("Cloud replica connected, synchronized, and counted as offsite evidence.").waitFor();
  assert.equal(calls.some(([cmd]) => cmd === "start_production_profile"), false);
  const [, body] = calls.find(([cmd]) => cmd === "configure_cloud_replica");
  assert.deepEqual(Object.keys(body).sort(), ["accessKey", "bucket", "endpoint", "prefix", "region", "secretAccessKey"]);
  assert.equal(await page.getByLabel("Secret key").inputValue(), "");
  assert.equal(await page.getByLabel("Bucket").inputValue(), "   ");
  await clean(session);
});

test("screenshots of the overview, the browser and settings at two sizes", async () => {
  const answers = {
    get_dashboard: rich, "plugin:app|version": "0.4.12", get_remote_target_status: { enrolled: false, agents: [] },
    list_snapshot_entries: [
      { name: "Taxes", relativePath: "Taxes", kind: "directory", size: 0, modifiedAt: "2026-12-16 10:00" },
      { name: "notes.txt", relativePath: "notes.txt", kind: "file", size: 4211, modifiedAt: "2026-12-15 09:12" },
    ],
  };
  for (const [width, height] of [[1180, 780], [980, 680]]) {
    const session = await openPage(browser, answers, { server, viewport: { width, height } });
    const { page } = session;
    await page.getByText("Every protected folder has a verified recovery point.").waitFor();
    await page.screenshot({ path: path.join(shots, `overview-${width}.png`) });
    await page.getByRole("button", { name: "Browse" }).click();
    await page.getByText("notes.txt").waitFor();
    await page.screenshot({ path: path.join(shots, `browser-${width}.png`) });
    await page.getByLabel("Close recovery browser").click();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("dialog", { name: "Vyr settings" }).waitFor();
    await page.screenshot({ path: path.join(shots, `settings-${width}.png`) });
    await clean(session);
  }
});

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
    // The first listing of the session fails, and so does the third.
    list_snapshot_entries: () => {
      listing += 1;
      if (listing === 1) throw "Backup engine: ERROR the index is unreadable";
      if (listing === 3) throw "Recovery point path not found.";
      return entries;
    },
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
  // A later listing that fails keeps the entries and says so in the dialog.
  await dialog.getByRole("button", { name: "Taxes" }).click();
  await assertInSight(answer(dialog, "Recovery point path not found."), "a failed later listing");
  assert.deepEqual(await dialog.locator(".entry-name").allTextContents(), ["Taxes", "notes.txt"]);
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
  // The remote backup target section's enrolment, last: it changes the section.
  ["Enroll target", true, "The invitation has expired. Ask for a new one."],
  ["Enroll target", false, /^Remote target enrolled\. Its repository key is protected by .+\.$/],
];

const FAILURES = Object.fromEntries(SETTINGS_CASES.filter(([, f]) => f === true).map(([b, , t]) => [b, t]));

test("settings: every action's answer, success and failure, is drawn inside the dialog", async () => {
  const signed = { signedBuild: true, notarizedBuild: true, updaterEnabled: true };
  const replica = { bucket: "company-backups", prefix: "vyr/", endpoint: "s3.amazonaws.com", region: "", lastReplication: null };
  let mode = false;
  let withReplica = false;
  const may = (button, value) => () => { if (mode === true) throw FAILURES[button]; return value; };
  const session = await openPage(browser, {
    get_dashboard: () => dashboard({ ...protectedHome, cloudReplica: withReplica ? replica : null,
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
    enroll_remote_target: may("Enroll target", status([])),
  }, { server });
  const { page } = session;
  page.on("dialog", (d) => d.accept());
  const dialog = page.getByRole("dialog", { name: "Vyr settings" });
  // First without a cloud replica (its form), then with one (its buttons).
  const done = new Set();
  for (const replicaShown of [false, true]) {
    if (replicaShown) {
      await page.keyboard.press("Escape");
      withReplica = true;
      await page.getByRole("button", { name: "Refresh dashboard" }).click();
    }
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await dialog.getByText(replicaShown ? "Initial synchronization pending" : "Test and connect").waitFor();
    for (const [button, failing, text] of SETTINGS_CASES) {
      const control = dialog.getByRole("button", { name: button, exact: true });
      const key = `${button} ${failing}`;
      if (done.has(key) || await control.count() === 0) continue; // asked already, or the other cloud form
      done.add(key);
      mode = failing;
      if (button === "Test and connect") {
        await dialog.getByLabel("Bucket").fill("company-backups");
        await dialog.getByLabel("Access key").fill("AKIA");
        await dialog.getByLabel("Secret key").fill("12345678");
      }
      if (button === "Enroll target") {
        await dialog.getByRole("button", { name: "Choose", exact: true }).click();
        await dialog.getByLabel("One-time target invitation").fill("i".repeat(40));
      }
      await control.click();
      await assertInSight(answer(dialog, text), `${button} (${failing === true ? "failure" : "success"})`);
    }
    if (!replicaShown) await page.screenshot({ path: path.join(shots, "settings-answer-1180.png") });
  }
  assert.equal(done.size, SETTINGS_CASES.length);
  await clean(session);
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
  const session = await openPage(browser, answers, { server, viewport: { width: 980, height: 680 } });
  const { page } = session;
  for (const [width, height] of [[980, 680], [1180, 780]]) {
    await page.setViewportSize({ width, height });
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
    await page.keyboard.press("Escape");

    assert.deepEqual(views.filter(([, found]) => found.length > 0), [], `at ${width} wide`);
  }
  await clean(session);
});
