// The built page in Chromium under the desktop's security policy, with the
// bridge answered from tables: policy, dial, layout, motion and dialogs.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { dashboard, launch, openPage, serveDist } from "./harness.mjs";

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
