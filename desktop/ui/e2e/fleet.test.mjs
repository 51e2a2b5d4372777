// The page's remote side in Chromium against the real dispatch: the test
// host checks every remote command's arguments and answers from its scripted
// queue, so the page's calls, their arguments and their counts are the
// desktop's own view of them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launch } from "./harness.mjs";
import { TestHost, openHostPage } from "./testhost.mjs";
import { NOT_ENROLLED, T0, agent, at, fleetAnswer, fleetResult, status, threeAgents } from "./fleet-fixtures.mjs";
import { PAYLOADS, addedByPayloads, fleetCalls, chooseTwoFolders, installWatchFails, openFleet, openSettings, progressBar, until } from "./fleet-steps.mjs";

const HOUR = 3_600_000;

const shots = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "test-results");
let browser;
before(async () => {
  browser = await launch();
  fs.mkdirSync(shots, { recursive: true });
});
after(async () => {
  await browser?.close();
});

// A host whose remote status is `standing` (null: nothing scripted, the
// desktop's own bodies answer), and its page on a clock that starts at T0;
// the policy and page errors are checked after the body.
async function withFleet(standing, body, options = {}) {
  const host = await TestHost.start();
  let session;
  try {
    if (standing !== null) {
      await host.remote("get_remote_target_status", { ok: standing }, { standing: true });
      await host.remote("list_remote_snapshots", { ok: options.snapshots ?? [] }, { standing: true });
    }
    session = await openHostPage(browser, host, { clock: T0, viewport: options.viewport });
    const dialogs = [];
    session.page.on("dialog", (d) => { dialogs.push(d.message()); void d.dismiss(); });
    const console = [];
    session.page.on("console", (m) => console.push(m.text()));
    await session.page.locator(".app-shell").waitFor();
    await body(host, { ...session, dialogs, console });
    assert.deepEqual(session.problems, []);
    assert.deepEqual(await session.violations(), []);
    assert.deepEqual(dialogs, []);
  } finally {
    await session?.context.close();
    const exit = await host.stop();
    assert.equal(exit.code, 0, host.err);
  }
}

test("three Agents: counts, filters, search, keys and option ids", async () => {
  await withFleet(status(threeAgents()), async (host, { page }) => {
    // Until the first status is in: no count in the sidebar, the not-enrolled box in the dialog.
    assert.equal(await page.locator(".sidebar .count-badge").count(), 0);
    await host.remote("get_remote_target_status", { ok: status(threeAgents()) }, { delayMs: 1500 });
    const dialog = await openFleet(page);
    await dialog.getByText("This Mac is not an VYR target yet.", { exact: true }).waitFor();
    await dialog.getByRole("button", { name: "Open Settings" }).waitFor();
    assert.equal(await dialog.getAttribute("aria-modal"), "true");
    await page.getByRole("listbox", { name: "Remote Agents" }).waitFor();
    assert.equal(await page.locator(".sidebar .count-badge").textContent(), "3");
    const filters = page.getByRole("group", { name: "Filter Agents" });

    await filters.getByRole("button", { name: /^Offline/ }).click();
    await dialog.getByText("Showing 0 of 3 Agents", { exact: true }).waitFor();
    await dialog.getByText("No Agents match these filters.", { exact: true }).waitFor();
    assert.equal(await filters.ariaSnapshot(), [
      '- group "Filter Agents":',
      '  - button "All 3"', '  - button "Online 3"', '  - button "Offline 0" [pressed]',
      '  - button "Attention 1"', '  - button "Updates 1"',
    ].join("\n"));
    await page.getByRole("button", { name: "Clear search and filters" }).click();

    const search = page.getByPlaceholder("Search ID, version, or status");
    await search.fill("1.3.0");
    await dialog.getByText("Showing 1 of 3 Agents", { exact: true }).waitFor();
    await search.press("ArrowDown");
    await page.waitForFunction(() => document.activeElement?.id === "fleet-option-mac-mini-00000002");
    await page.getByRole("heading", { name: "Agent 00000002" }).waitFor();
    await search.fill("");

    const list = page.getByRole("listbox", { name: "Remote Agents" });
    const first = list.getByRole("option").first();
    await first.click();
    assert.equal(await first.getAttribute("id"), "fleet-option-ab-cd-ef");
    await first.press("ArrowUp");
    assert.equal(await first.getAttribute("aria-selected"), "true");
    await first.press("End");
    await page.waitForFunction(() => document.activeElement?.id === "fleet-option-mac-studio-00000003");
    assert.deepEqual(await list.getByRole("option").evaluateAll((os) => os.map((o) => [o.id, o.tabIndex, o.getAttribute("aria-selected")])), [
      ["fleet-option-ab-cd-ef", -1, "false"], ["fleet-option-mac-mini-00000002", -1, "false"], ["fleet-option-mac-studio-00000003", 0, "true"],
    ]);
    await page.keyboard.press("Home");
    await page.waitForFunction(() => document.activeElement?.id === "fleet-option-ab-cd-ef");
    assert.match(await list.ariaSnapshot(), /option "Agent ab:cd\/ef 1\.4\.0 · Dec 16, 11:59 AM Backup run current" \[selected\]/);
  });
});

test("fleet answers: a failure shows its last error, and the remote poll waits for a pending command", async () => {
  const agents = threeAgents();
  await withFleet(status(agents), async (host, { page, calls }) => {
    await openFleet(page);
    await page.getByRole("option", { name: /^Agent ab:cd\/ef/ }).click();
    await host.remote("execute_agent_fleet_command", { ok: fleetAnswer({ agentDeviceId: "ab:cd/ef", status: "failed",
      message: "Validation did not finish.", lastError: "Full Disk Access was revoked on this Mac." }) }, { delayMs: 1500 });
    const before = (await host.remoteCalls()).get_remote_target_status;
    await page.getByRole("button", { name: "Validate", exact: true }).click();
    await page.getByRole("status").filter({ hasText: "Validating the Agent…" }).waitFor();
    // Three poll periods pass on the page's clock while the command is out.
    await page.clock.runFor(30_000);
    assert.equal((await host.remoteCalls()).get_remote_target_status, before);
    await page.locator(".error-banner").getByText("Full Disk Access was revoked on this Mac.", { exact: true }).waitFor();
    assert.equal(await page.locator(".success-banner").count(), 0);
    // The sentence is seen over the dialog's backdrop, not behind it.
    assert.equal(await page.locator(".error-banner").evaluate((banner) => {
      const box = banner.getBoundingClientRect();
      return banner.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
    }), true);
    await page.screenshot({ path: path.join(shots, "fleet-failure-1180.png") });
    assert.deepEqual(fleetCalls(calls), [{ agentDeviceId: "ab:cd/ef", action: "validate-agent", path: null, sources: [] }]);
    await page.getByText("Command failed", { exact: true }).first().waitFor();
    await page.clock.runFor(10_000);
    await until(async () => (await host.remoteCalls()).get_remote_target_status > before, "the poll after the answer");
  });
});

test("an accepted install is watched, and fails as an alert only once the 8 minutes are up", async () => {
  const agents = threeAgents();
  await withFleet(status(agents), async (host, { page }) => {
    await openFleet(page);
    await page.getByRole("option", { name: /^Agent 00000002/ }).click();
    await host.remote("execute_agent_fleet_command", { ok: fleetAnswer({ agentDeviceId: "mac-mini-00000002", commandId: "cmd-install",
      action: "install-update", status: "accepted", message: "Installer started.", currentVersion: "1.3.0", latestVersion: "1.4.0", updateAvailable: true }) });
    await page.getByRole("button", { name: "Install update" }).click();
    await installWatchFails(page, "1.4.0");
  });
});

test("folders: the two roots browse but are not selectable, Up follows the parent rule, and Apply sends the selection", async () => {
  const id = "ab:cd/ef";
  const listing = (dirs) => ({ ok: fleetAnswer({ agentDeviceId: id, action: "list-directories", message: "Folders listed.",
    directories: dirs.map(([p, readable = true]) => ({ path: p, name: p.split("/").pop(), readable })), configuredSources: ["/Users/ada/Desktop"] }) });
  await withFleet(status([agent(id)]), async (host, { page, calls }) => {
    await openFleet(page);
    const saved = { ok: fleetAnswer({ agentDeviceId: id, action: "set-sources", message: "Protected folders saved.",
      configuredSources: ["/Users/ada/Desktop", "/Users/ada/Documents"] }) };
    for (const answer of [
      listing([["/Users"], ["/Volumes"]]),
      listing([["/Users/ada"]]),
      listing([["/Users/ada/Documents"], ["/Users/ada/Pictures"], ["/Users/ada/Desktop"], ["/Users/ada/Library", false]]),
      saved,
      listing([["/Users/ada"]]),
      listing([["/Users"], ["/Volumes"]]),
    ]) await host.remote("execute_agent_fleet_command", answer);

    const picker = await chooseTwoFolders(page);
    await picker.getByText("Choose folders on Agent ab:cd/ef", { exact: true }).waitFor();
    assert.equal(fleetCalls(calls).length, 3);
    await picker.getByRole("button", { name: "Apply folders to Agent" }).click();
    await page.locator(".success-banner").getByText("Protected folders saved.", { exact: true }).waitFor();
    assert.deepEqual(fleetCalls(calls).at(-1), { agentDeviceId: id, action: "set-sources", path: null,
      sources: ["/Users/ada/Desktop", "/Users/ada/Documents"] });
    await picker.getByRole("button", { name: "Up" }).click();
    await picker.locator("code").getByText("/Users", { exact: true }).waitFor();
    await picker.getByRole("button", { name: "Up" }).click();
    await picker.locator("code").getByText("Remote Mac", { exact: true }).waitFor();
    const sent = fleetCalls(calls).map(({ action, path: p }) => [action, p]);
    assert.deepEqual(sent, [["list-directories", ""], ["list-directories", "/Users"], ["list-directories", "/Users/ada"],
      ["set-sources", null], ["list-directories", "/Users"], ["list-directories", ""]]);
  });
});

test("roles of the detail: the progress bar's name and value, none when indeterminate; screenshots at two sizes", async () => {
  for (const [width, height] of [[1180, 780], [980, 680]]) {
    await withFleet(status(threeAgents()), async (host, { page }) => {
      await openFleet(page);
      await page.getByRole("option", { name: /^Agent 00000003/ }).click();
      await progressBar(page, "Uploading encrypted data. 88 of 220 objects transferred or reused", "40");
      await page.screenshot({ path: path.join(shots, `fleet-${width}.png`) });
      if (width === 1180) {
        // An accepted start shows the preflight stage with no value to report.
        await page.getByRole("option", { name: /^Agent ab:cd\/ef/ }).click();
        const observed = await page.evaluate(() => new Date().toISOString());
        await host.remote("execute_agent_fleet_command", { ok: fleetAnswer({ agentDeviceId: "ab:cd/ef", action: "start-backup",
          status: "accepted", activeBackup: true, message: "Backup accepted.", serverObservedAt: observed }) });
        await page.getByRole("button", { name: "Start backup" }).click();
        const preflight = page.getByRole("progressbar", { name: "Checking storage and access. Checking storage and access; progress is being measured" });
        await preflight.waitFor();
        assert.equal(await preflight.getAttribute("aria-valuenow"), null);
        await page.locator(".progress-badge").getByText("Measuring…", { exact: true }).waitFor();
        assert.equal(await page.getByRole("button", { name: "Start backup" }).isDisabled(), true);
        assert.equal(await page.getByRole("button", { name: "Stop", exact: true }).isDisabled(), false);
      }
      await page.getByRole("button", { name: "Close fleet management" }).click();
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const section = page.locator(".settings-section").filter({ hasText: "Remote backup target — Beta" });
      await section.scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(shots, `remote-section-${width}.png`) });
    }, { viewport: { width, height } });
  }
});

const unproven = () => threeAgents().map((a) => ({ ...a, verificationEvidence: null }));

test("remote section: the 40-character gate, enrolment, Verify latest and a Test restore that needs evidence", async () => {
  await withFleet(NOT_ENROLLED, async (host, { page, calls }) => {
    const section = await openSettings(page);
    const enroll = section.getByRole("button", { name: "Enroll target" });
    await section.getByLabel("One-time target invitation").fill("i".repeat(40));
    assert.equal(await enroll.isDisabled(), true); // no location yet
    await host.control("dialog", "/media/remote-drive");
    await section.getByRole("button", { name: "Choose", exact: true }).click();
    await section.getByLabel("Encrypted target location").and(page.locator("[value='/media/remote-drive']")).waitFor();
    await section.getByLabel("One-time target invitation").fill("i".repeat(39));
    assert.equal(await enroll.isDisabled(), true);
    await section.getByLabel("One-time target invitation").fill("i".repeat(40));
    assert.equal(await enroll.isDisabled(), false);

    const enrolled = status(unproven());
    await host.remote("enroll_remote_target", { ok: enrolled });
    await host.remote("get_remote_target_status", { ok: enrolled }, { standing: true });
    await enroll.click();
    await page.getByText("Remote target enrolled. Its repository key is protected by the system keyring.", { exact: true }).waitFor();
    assert.deepEqual(calls.find(([cmd]) => cmd === "enroll_remote_target")[1], { invitation: "i".repeat(40), destination: "/media/remote-drive" });
    const counts = section.getByRole("group", { name: "Fleet status" });
    assert.equal(await counts.innerText(), "3\nEnrolled\n3\nOnline\n3\nNeed attention\n1\nUpdates\n0\nVerified points");
    // Committed points but no verified evidence: verify yes, test restore no.
    assert.equal(await section.getByRole("button", { name: "Test restore" }).isDisabled(), true);

    await host.remote("verify_remote_snapshot", { ok: { snapshotId: "commit-latest", snapshotIds: ["commit-latest"],
      verifiedAt: at(0), filesChecked: 1204, bytesChecked: 8.1e8, errorCount: 0 } }, { standing: true });
    await host.remote("get_remote_target_status", { ok: status(unproven(), { latestCommitId: null, message: "Re-read after verification." }) });
    const before = (await host.remoteCalls()).get_remote_target_status;
    await section.getByRole("button", { name: "Verify latest" }).click();
    await page.getByText("Remote recovery point verified: 1,204 files and 772 MB with zero errors.", { exact: true }).waitFor();
    await section.getByText("Re-read after verification.", { exact: true }).waitFor();
    assert.equal((await host.remoteCalls()).get_remote_target_status, before + 1);
    await section.getByRole("button", { name: "Verify latest" }).click();
    await until(() => calls.filter(([cmd]) => cmd === "verify_remote_snapshot").length === 2, "the second verification");
    assert.deepEqual(calls.filter(([cmd]) => cmd === "verify_remote_snapshot").map(([, a]) => a), [{ commitId: "commit-latest" }, { commitId: null }]);
  });
});

test("remote section: Copy waits for the clipboard, returns after 3 s, and a refused write is a failure", async () => {
  const invitation = "vyr-agent-invite-7f3a9c1e5b2d4f6a8c0e1b3d5f7a9c1e";
  await withFleet(status(threeAgents()), async (host, { page, context, console }) => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.url });
    const section = await openSettings(page);
    await host.remote("create_remote_agent_invitation", { ok: invitation });
    await section.getByRole("button", { name: "Enroll an agent" }).click();
    await section.locator("code.fleet-invitation").getByText(invitation, { exact: true }).waitFor();
    // The page's timers wait for the test from here on.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1_000));
    await section.getByRole("button", { name: "Copy", exact: true }).click();
    await section.getByRole("button", { name: "Copied", exact: true }).waitFor();
    await page.getByText("Agent invitation copied.", { exact: true }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), invitation);
    await page.clock.runFor(2_999);
    assert.equal(await section.getByRole("button", { name: "Copied", exact: true }).count(), 1);
    await page.clock.runFor(1);
    await section.getByRole("button", { name: "Copy", exact: true }).waitFor();

    await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new DOMException("Write refused", "NotAllowedError")); });
    // A new invitation replaces the success sentence; a refused copy must not bring it back.
    await host.remote("create_remote_agent_invitation", { ok: invitation.toUpperCase() });
    await section.getByRole("button", { name: "Enroll an agent" }).click();
    await page.getByText("One-time agent invitation created. It expires in one hour.", { exact: true }).waitFor();
    await section.getByRole("button", { name: "Copy", exact: true }).click();
    await page.locator(".error-banner").getByText("VYR could not copy the invitation to the clipboard.", { exact: true }).waitFor();
    assert.equal(await page.getByText("Agent invitation copied.", { exact: true }).count(), 0);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), invitation);
    assert.equal(await section.getByRole("button", { name: "Copy", exact: true }).count(), 1);
    assert.equal(console.some((line) => line.includes(invitation)), false);
  });
});

test("remote section: the recovery browser descends, goes up and restores one entry to a chosen folder", async () => {
  const points = [{ commitId: "commit-a", createdAt: at(-HOUR), files: 1204, directories: 31, plaintextBytes: 8.1e8 }];
  const entry = (relativePath, kind, plaintextBytes = 0) => ({ relativePath, name: relativePath.split("/").pop(), kind, plaintextBytes });
  await withFleet(status(threeAgents()), async (host, { page, calls }) => {
    for (const answer of [[entry("Documents", "directory"), entry("notes.txt", "file", 4211)], [entry("Documents/taxes.pdf", "file", 90_000)],
      [entry("Documents", "directory"), entry("notes.txt", "file", 4211)]]) {
      await host.remote("list_remote_snapshot_entries", { ok: answer });
    }
    await host.remote("restore_remote_snapshot_entry", { ok: "/media/restore/notes.txt" });
    const section = await openSettings(page);
    await section.getByLabel("Remote recovery points").selectOption("commit-a");
    await section.getByRole("button", { name: "Documents", exact: true }).click();
    await section.getByText(" / Documents", { exact: true }).waitFor();
    await section.getByText("88 KB", { exact: true }).waitFor();
    await section.getByRole("button", { name: "..", exact: true }).click();
    await section.getByText("4.1 KB", { exact: true }).waitFor();
    await host.control("dialog", "/media/restore");
    await section.getByRole("button", { name: "notes.txt", exact: true }).click();
    await page.getByText("Selected item restored in /media/restore/notes.txt.", { exact: true }).waitFor();
    assert.deepEqual(calls.filter(([cmd]) => cmd === "list_remote_snapshot_entries").map(([, a]) => a), [
      { commitId: "commit-a", relativePath: "" }, { commitId: "commit-a", relativePath: "Documents" }, { commitId: "commit-a", relativePath: "" }]);
    assert.equal(calls.find(([cmd]) => cmd === "plugin:dialog|open")[1].options.title, "Choose where VYR should restore notes.txt");
    assert.deepEqual(calls.find(([cmd]) => cmd === "restore_remote_snapshot_entry")[1],
      { commitId: "commit-a", relativePath: "notes.txt", destination: "/media/restore" });
    await section.scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, "remote-browser-1180.png") });
  }, { snapshots: points });
});

test("a hostile fixture: every supplied text shows literally and adds no element", async () => {
  const [img, script, svg, entities] = PAYLOADS;
  const hostile = agent(img, {
    productVersion: script, latestVersion: svg, updateAvailable: true,
    lastFleetResult: fleetResult({ agentDeviceId: img, status: "failed", message: svg, lastError: entities, currentVersion: script }),
  });
  const target = status([hostile], { targetVersion: svg, message: entities, repositoryPath: img });
  const points = [{ commitId: svg, createdAt: at(-HOUR), files: 1, directories: 0, plaintextBytes: 10 }];
  await withFleet(target, async (host, { page, calls }) => {
    await host.remote("list_remote_snapshot_entries", { ok: [{ relativePath: img, name: img, kind: "file", plaintextBytes: 10 }] });
    await host.remote("restore_remote_snapshot_entry", { ok: `/media/restore/${img}` });
    const section = await openSettings(page);
    await section.getByLabel("Remote recovery points").selectOption(svg);
    await host.control("dialog", "/media/restore");
    await section.getByRole("button", { name: img, exact: true }).click();
    await page.getByText(`Selected item restored in /media/restore/${img}.`, { exact: true }).waitFor();
    assert.equal(calls.find(([cmd]) => cmd === "plugin:dialog|open")[1].options.title, `Choose where VYR should restore ${img}`);
    await section.getByText(entities, { exact: true }).waitFor();
    await section.locator("code.remote-target-path").getByText(img, { exact: true }).waitFor();
    await host.remote("create_remote_agent_invitation", { ok: svg + img });
    await section.getByRole("button", { name: "Enroll an agent" }).click();
    await section.getByText(svg + img, { exact: true }).waitFor();
    await section.getByRole("button", { name: "Manage remote Agents" }).click();
    const dialog = page.getByRole("dialog", { name: "VYR fleet management" });
    await dialog.getByText(`Agent ${script} is online. Signed update ${svg} can be installed now.`, { exact: true }).waitFor();
    await dialog.getByText(`${entities} Target ${svg}.`, { exact: true }).waitFor();
    assert.equal(await dialog.locator(".fleet-detail-header [title]").getAttribute("title"), img);
    await host.remote("execute_agent_fleet_command", { ok: fleetAnswer({ agentDeviceId: img, action: "list-directories", message: svg,
      directories: [{ path: `/Users/${script}`, name: script, readable: true }], configuredSources: [`/Users/${img}`] }) });
    await dialog.getByRole("button", { name: "Choose folders" }).click();
    await dialog.locator(".folder-row").getByText(script, { exact: true }).waitFor();
    await dialog.locator(".folder-selection").getByText(`/Users/${img}`, { exact: true }).waitFor();
    assert.equal(fleetCalls(calls)[0].agentDeviceId, img);
    assert.deepEqual(await addedByPayloads(page), { elements: 0, pwned: undefined });
  }, { snapshots: points });
});

test("two ids that read alike as option ids keep their own Agents for selection and focus", async () => {
  await withFleet(status([agent("mac:0001"), agent("mac/0001")]), async (host, { page }) => {
    await openFleet(page);
    const options = page.getByRole("listbox", { name: "Remote Agents" }).getByRole("option");
    // The dialog opens before the Agents arrive: wait for both.
    await options.nth(1).waitFor();
    assert.deepEqual(await options.evaluateAll((os) => os.map((o) => o.id)), ["fleet-option-mac-0001", "fleet-option-mac-0001"]);
    await options.first().click();
    await options.first().press("ArrowDown");
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-selected") === "true" &&
      document.activeElement.textContent.startsWith("Agent mac/0001"));
    await page.getByRole("heading", { name: "Agent mac/0001" }).waitFor();
  });
});

// Nothing scripted: the remote rows run the desktop's own bodies in a home
// where this Mac was never enrolled.
test("against the real remote bodies: not enrolled, Open Settings, and an enrolment's refusal shown in the dialog", async () => {
  await withFleet(null, async (host, { page }) => {
    const fleet = await openFleet(page);
    await fleet.getByText("This Mac is not an VYR target yet.", { exact: true }).waitFor();
    await fleet.getByRole("button", { name: "Open Settings" }).click();
    await fleet.waitFor({ state: "detached" });
    const section = page.locator(".settings-section").filter({ hasText: "Remote backup target — Beta" });
    await section.getByLabel("One-time target invitation").waitFor();
    assert.ok((await host.remoteCalls()).get_remote_target_status >= 2);

    const drive = host.folder("remote-drive");
    const invitation = "i".repeat(40);
    const direct = await host.ipc("enroll_remote_target", { invitation, destination: drive });
    assert.equal(direct.status, 400);
    await host.control("dialog", drive);
    await section.getByRole("button", { name: "Choose", exact: true }).click();
    await section.getByLabel("One-time target invitation").fill(invitation);
    await section.getByRole("button", { name: "Enroll target" }).click();
    await page.getByRole("dialog", { name: "Vyr settings" }).getByRole("alert").getByText(JSON.parse(direct.body), { exact: true }).waitFor();
    assert.equal(await section.getByLabel("One-time target invitation").inputValue(), invitation);
  });
});
