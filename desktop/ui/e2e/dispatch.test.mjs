// The page the desktop embeds, in Chromium, against the real dispatch: each
// test runs its own vyr-desktop-testhost in a temporary home with the engine
// stand-in as its child, so every answer is the product's own.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { POLICY, launch } from "./harness.mjs";
import { TestHost, openHostPage } from "./testhost.mjs";

// The scenarios from the overview on need the dashboard's body; a build
// whose dispatch still answers that it is not available skips them (and
// says so) rather than failing on a missing feature.
const NOT_AVAILABLE = "This feature is not available in this build of Vyr yet.";
async function dashboardAnswers() {
  const host = await TestHost.start();
  try {
    const answer = await host.ipc("get_dashboard");
    return answer.status === 200 || JSON.parse(answer.body) !== NOT_AVAILABLE;
  } finally {
    await host.stop();
  }
}
const needsDashboard = (await dashboardAnswers()) ? {} : { skip: "get_dashboard is not in this build yet" };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// A host and the page it serves; the test's body gets both, and the policy
// and page errors are checked after it, whatever it did.
async function withHostPage(body, options = {}) {
  const host = await TestHost.start(options.host);
  let session;
  try {
    await options.prepare?.(host);
    session = await openHostPage(browser, host, options);
    await body(host, session);
    assert.deepEqual(session.problems, []);
    assert.deepEqual(await session.violations(), []);
  } finally {
    await session?.context.close();
    const exit = await host.stop();
    assert.equal(exit.code, 0, host.err);
  }
}

// A protected folder with a repository, set up through the dispatch itself
// so the scenario can start where it matters.
async function protectedFolder(host) {
  const folder = host.folder("Documents", { "notes.txt": "first draft\n", "Taxes/2026.txt": "numbers\n" });
  const drive = host.folder("drive");
  for (const [cmd, args] of [["add_source", { source: folder }], ["configure_repository", { destination: drive, password: "correct horse battery" }]]) {
    const answer = await host.ipc(cmd, args);
    assert.equal(answer.status, 200, answer.body);
  }
  return folder;
}

async function until(condition, what) {
  for (let i = 0; i < 400; i += 1) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const dial = (page, score) => page.locator(`.readiness-ring[aria-label="${score} percent recovery ready"]`);

async function expectScore(page, score, label) {
  await dial(page, score).waitFor();
  if (label !== undefined) assert.equal(await page.locator(".state-pill").textContent(), label);
}

// One bridge call exactly as ipc.ts makes it, from inside the page.
function pageFetch(page, cmd, body) {
  return page.evaluate(async ([name, text]) => {
    const response = await fetch(`http://ipc.localhost/${encodeURIComponent(name)}`, {
      method: "POST", headers: { "Content-Type": "text/plain" }, body: text,
    });
    return { status: response.status, body: JSON.parse(await response.text()) };
  }, [cmd, body]);
}

test("over the real bridge: unknown names, missing keys, the plug-in list and a text interval", async () => {
  await withHostPage(async (host, { page }) => {
    await page.locator(".app-shell, .loading-screen").first().waitFor();
    const before = host.state();
    const cases = [
      ["get_dashboard ", "{}", "Command get_dashboard  not found"],
      ["add_source", "{}", "invalid args `source` for command `add_source`: command add_source missing required key source"],
      ["plugin:dialog|save", "{}", "Command plugin:dialog|save not allowed by ACL"],
      ["set_schedule", JSON.stringify({ enabled: true, intervalMinutes: "60", verifyAfterBackup: true }),
        "invalid args `intervalMinutes` for command `set_schedule`: invalid type: string, expected a whole number from 0 to 18446744073709551615"],
    ];
    for (const [cmd, body, sentence] of cases) {
      assert.deepEqual(await pageFetch(page, cmd, body), { status: 400, body: sentence }, cmd);
    }
    // Refused before the body ran: the stored schedule is as it was.
    assert.deepEqual(host.state().schedule, before.schedule);
  });
});

test("the host's own policy reports an inline script, and the fixture tests serve that policy", async () => {
  await withHostPage(async (host, session) => {
    const { page } = session;
    assert.equal(session.policy, POLICY);
    await page.locator(".app-shell, .loading-screen").first().waitFor();
    await page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__ran = true";
      document.body.append(script);
    });
    await page.waitForFunction(() => (window.__violations ?? []).length > 0);
    assert.match((await session.violations())[0], /^script-src/);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    await page.evaluate(() => { window.__violations = []; });
  });
});

test("skip patterns are stored split, trimmed and without empty parts", async () => {
  await withHostPage(async (host, { page }) => {
    await page.getByLabel("Skip patterns").fill(" a, ,b ,, c ");
    await page.getByRole("button", { name: "Apply policy" }).click();
    await page.getByText("Retention and exclusions are now applied to every protected folder.").waitFor();
    assert.deepEqual(host.state().exclusions, ["a", "b", "c"]);
  });
});

test("main road: from an empty home to a verified recovery point", needsDashboard, async () => {
  await withHostPage(async (host, { page }) => {
    const folder = host.folder("Documents", { "notes.txt": "first draft\n", "Taxes/2026.txt": "numbers\n" });
    const drive = host.folder("drive");
    await expectScore(page, 0, "Set up protection");

    await host.control("dialog", folder);
    await page.getByRole("button", { name: /^Choose a folder to protect/ }).click();
    await page.getByText(folder, { exact: true }).waitFor();
    await expectScore(page, 20);

    await host.control("dialog", drive);
    await page.getByRole("button", { name: "Choose external drive, local folder, or mounted NAS" }).click();
    await page.getByRole("button", { name: drive }).waitFor();
    const passphrase = page.getByLabel("Repository passphrase");
    const create = page.getByRole("button", { name: "Create repository" });
    await passphrase.fill("eleven-char");
    assert.equal(await create.isDisabled(), true);
    await passphrase.fill("twelve-chars");
    assert.equal(await create.isDisabled(), false);
    await create.click();
    await page.getByText("Encrypted repository created. Your passphrase is stored in the system keyring.", { exact: true }).waitFor();
    await expectScore(page, 45, "First backup needed");

    await page.getByRole("button", { name: "Back up now" }).click();
    await page.getByText("Snapshot complete. Run content verification to prove this recovery point.", { exact: true }).waitFor();
    await expectScore(page, 75, "Verification needed");

    await page.getByRole("button", { name: "Verify all folders" }).click();
    await page.getByText("Recovery point verified: 2 files and 20 B re-read with no errors.", { exact: true }).waitFor();
    await expectScore(page, 100, "Recovery verified");
    await page.getByRole("heading", { name: "Every protected folder has a verified recovery point." }).waitFor();

    const dashboard = JSON.parse((await host.ipc("get_dashboard")).body);
    const point = dashboard.snapshots.find((s) => s.sourcePath === folder);
    const { lastVerification } = host.state();
    assert.ok(point, JSON.stringify(dashboard.snapshots));
    assert.ok([lastVerification.snapshotId, ...lastVerification.snapshotIds].includes(point.id), JSON.stringify(lastVerification));
    assert.equal(lastVerification.errorCount, 0);
  });
});

test("an engine failure reads as the engine's own line, and a poll leaves it", needsDashboard, async () => {
  await withHostPage(async (host, { page }) => {
    const line = "ERROR unable to write the pack: no space left on device";
    host.rules([{ words: "snapshot create", stderr: line }]);
    await page.getByRole("button", { name: "Back up now" }).click();
    const banner = page.locator(".error-banner");
    await banner.getByText(`Backup engine: ${line}`, { exact: true }).waitFor();
    // A change the next poll brings shows that its answer was drawn.
    const second = host.folder("Pictures");
    assert.equal((await host.ipc("add_source", { source: second })).status, 200);
    await page.clock.runFor(15_000);
    await page.getByText(second, { exact: true }).waitFor();
    assert.equal(await banner.locator("span").textContent(), `Backup engine: ${line}`);
  }, { clock: true, prepare: protectedFolder });
});

test("cancel during a slow backup: only Cancel safely stays enabled, and no engine is left", needsDashboard, async () => {
  await withHostPage(async (host, { page }) => {
    host.rules([{ words: "snapshot create", delayMs: 60_000 }]);
    await page.getByRole("button", { name: "Back up now" }).click();
    await until(() => host.engineChildren("snapshot create").length > 0, "the engine's backup run");
    const cancel = page.getByRole("button", { name: "Cancel safely" });
    assert.equal(await cancel.isDisabled(), false);
    for (const name of ["Verify all folders", "Apply policy", "Enable schedule", "Refresh dashboard", "Stop protecting Documents"]) {
      assert.equal(await page.getByRole("button", { name, exact: true }).isDisabled(), true, name);
    }
    assert.equal(await page.getByLabel("Skip patterns").isDisabled(), true);
    await cancel.click();
    await page.getByText("Cancellation requested. Vyr will mark the job cancelled after the backup engine stops safely.", { exact: true }).waitFor();
    await page.getByText("Protection job cancelled safely.", { exact: true }).first().waitFor();
    await page.clock.runFor(15_000);
    await page.locator(".activity-mark.cancelled").waitFor();
    assert.deepEqual(host.engineChildren("snapshot create"), []);
  }, { clock: true, prepare: protectedFolder });
});

test("the recovery-point browser descends, goes back, keeps its entries after a failed listing and opens no file", needsDashboard, async () => {
  await withHostPage(async (host, { page, calls }) => {
    await page.getByRole("button", { name: "Browse" }).click();
    const browser = page.getByRole("dialog", { name: "Browse recovery point" });
    await browser.getByText("notes.txt").waitFor();
    await browser.getByRole("button", { name: "Taxes" }).click();
    await browser.getByText("2026.txt").waitFor();
    assert.equal(await browser.locator("code").textContent(), "/Taxes");
    await browser.getByRole("button", { name: "Back" }).click();
    await browser.getByText("notes.txt").waitFor();
    const listings = calls.filter(([cmd]) => cmd === "list_snapshot_entries").length;
    await browser.getByRole("button", { name: "notes.txt" }).click();
    host.rules([{ words: "ls", stderr: "ERROR the listing broke" }]);
    await browser.getByRole("button", { name: "Taxes" }).click();
    await page.locator(".error-banner").getByText("ERROR the listing broke").waitFor();
    assert.equal(calls.filter(([cmd]) => cmd === "list_snapshot_entries").length, listings + 1); // the file opened nothing
    assert.deepEqual(await browser.locator(".entry-name").allTextContents(), ["Taxes", "notes.txt"]);
    assert.equal(calls.some(([cmd]) => cmd.startsWith("plugin:dialog") || cmd.startsWith("restore_")), false);
  }, {
    prepare: async (host) => {
      await protectedFolder(host);
      assert.equal((await host.ipc("run_backup")).status, 200);
    },
  });
});

test("settings: a refused move sends nothing; an accepted one closes, returns focus, answers and re-reads", needsDashboard, async () => {
  await withHostPage(async (host, { page, calls }) => {
    const answers = [false, true];
    page.on("dialog", (d) => (answers.shift() ? d.accept() : d.dismiss()));
    const opener = page.getByRole("button", { name: "Settings", exact: true });
    await opener.click();
    const settings = page.getByRole("dialog", { name: "Vyr settings" });
    await settings.getByText("Development build — signing gate remains").waitFor();
    assert.equal(await settings.getByRole("button", { name: "Check updates" }).isDisabled(), true);
    const move = settings.getByRole("button", { name: "Start production protection" });
    await move.click();
    assert.equal(answers.length, 1);
    assert.equal(calls.some(([cmd]) => cmd === "start_production_profile"), false);
    const answered = page.waitForResponse((r) => r.url().endsWith("/start_production_profile"));
    await move.click();
    const answer = await (await answered).json();
    await settings.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement?.textContent === "Settings");
    await page.locator(".success-banner").getByText(answer, { exact: true }).waitFor();
    const at = calls.findIndex(([cmd]) => cmd === "start_production_profile");
    await until(() => calls.slice(at + 1).some(([cmd]) => cmd === "get_dashboard"), "the re-read");
    assert.equal(host.state().profileKind, "production");
  });
});

test("update flow: a time-out's reason, notes cut to 500, and a package that still reports 0.4.12", needsDashboard, async () => {
  const notes = "Faster   verification.\n\n" + "n".repeat(900);
  await withHostPage(async (host, { page }) => {
    const notice = page.locator(".update-alert");
    await notice.getByText("VYR could not check for updates").waitFor();
    assert.equal(await notice.locator("span").textContent(),
      "The update server did not respond within 15 seconds. Your Internet connection or the server may be slow. You can continue using VYR normally and retry later.");

    await host.control("updater/check", { rid: 3, version: "0.5.0", currentVersion: "0.4.12", body: notes });
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("button", { name: "Check updates" }).click();
    await notice.getByText("VYR 0.5.0 is available").waitFor();
    assert.equal(await notice.locator("span").textContent(), ("Faster verification. " + "n".repeat(900)).slice(0, 500));
    // The check disabled its focused button, so focus fell to the body:
    // Escape still closes the dialog.
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Vyr settings" }).waitFor({ state: "detached" });

    await host.control("updater/install", null);
    await page.getByRole("button", { name: "Download and update" }).click();
    await notice.getByText("VYR could not install the update").waitFor();
    assert.equal(await notice.locator("span").textContent(),
      "The signed update check failed: VYR downloaded version 0.5.0, but the installed application still reports 0.4.12. " +
      "The old process was kept running safely. Your current VYR installation is unchanged and can continue running.");
    // The old process keeps serving the page.
    await page.getByRole("button", { name: "Refresh dashboard" }).click();
    await page.getByText("Version 0.4.12").waitFor();
    assert.equal((await host.ipc("get_dashboard")).status, 200);
  }, {
    host: { packageVersion: "0.4.12" },
    prepare: async (host) => {
      await host.control("release", { signedBuild: true, notarizedBuild: true, updaterEnabled: true });
      await host.control("updater/check", { error: "operation timed out after 15000 ms" });
    },
  });
});

test("a stored interval that is none of the choices reads as itself and is saved unchanged", needsDashboard, async () => {
  await withHostPage(async (host, { page, calls }) => {
    await page.getByRole("button", { name: "Pause", exact: true }).waitFor();
    const runEvery = page.getByLabel("Run every");
    assert.equal(await runEvery.evaluate((select) => select.selectedOptions[0]?.textContent), "90 minutes");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Automatic protection enabled. Vyr will stay available from the menu bar when its window is closed.", { exact: true }).waitFor();
    assert.equal(calls.find(([cmd]) => cmd === "set_schedule")[1].intervalMinutes, 90);
    assert.equal(host.state().schedule.intervalMinutes, 90);
    // A choice made in the form is what is stored.
    await runEvery.selectOption({ label: "4 hours" });
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await until(() => host.state().schedule.intervalMinutes === 240, "the new interval in state.json");
  }, {
    prepare: async (host) => {
      await protectedFolder(host);
      const answer = await host.ipc("set_schedule", { enabled: true, intervalMinutes: 90, verifyAfterBackup: true });
      assert.equal(answer.status, 200, answer.body);
    },
  });
});
