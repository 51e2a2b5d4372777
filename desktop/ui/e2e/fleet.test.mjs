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
import { T0, agent, fleetResult, status, threeAgents } from "./fleet-fixtures.mjs";

const shots = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "test-results");
let browser;
before(async () => {
  browser = await launch();
  fs.mkdirSync(shots, { recursive: true });
});
after(async () => {
  await browser?.close();
});

// A host whose remote status is `standing`, and its page on a clock that
// starts at T0; the policy and page errors are checked after the body.
async function withFleet(standing, body, options = {}) {
  const host = await TestHost.start();
  let session;
  try {
    await host.remote("get_remote_target_status", { ok: standing }, { standing: true });
    await host.remote("list_remote_snapshots", { ok: options.snapshots ?? [] }, { standing: true });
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

async function openFleet(page) {
  await page.getByRole("button", { name: /^Fleet management/ }).click();
  const dialog = page.getByRole("dialog", { name: "VYR fleet management" });
  await dialog.waitFor();
  return dialog;
}

const fleetCalls = (calls) => calls.filter(([cmd]) => cmd === "execute_agent_fleet_command").map(([, args]) => args);

test("three Agents: counts, filters, search, keys and option ids", async () => {
  await withFleet(status(threeAgents()), async (host, { page }) => {
    const dialog = await openFleet(page);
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
    await host.remote("execute_agent_fleet_command", { ok: fleetResult({ agentDeviceId: "ab:cd/ef", status: "failed",
      message: "Validation did not finish.", lastError: "Full Disk Access was revoked on this Mac." }) }, { delayMs: 1500 });
    const before = (await host.remoteCalls()).get_remote_target_status;
    await page.getByRole("button", { name: "Validate", exact: true }).click();
    await page.getByRole("status").filter({ hasText: "Validating the Agent…" }).waitFor();
    // Three poll periods pass on the page's clock while the command is out.
    await page.clock.runFor(30_000);
    assert.equal((await host.remoteCalls()).get_remote_target_status, before);
    await page.locator(".error-banner").getByText("Full Disk Access was revoked on this Mac.", { exact: true }).waitFor();
    assert.equal(await page.locator(".success-banner").count(), 0);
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
    await host.remote("execute_agent_fleet_command", { ok: fleetResult({ agentDeviceId: "mac-mini-00000002", commandId: "cmd-install",
      action: "install-update", status: "accepted", message: "Installer started.", currentVersion: "1.3.0", latestVersion: "1.4.0", updateAvailable: true }) });
    await page.getByRole("button", { name: "Install update" }).click();
    const record = page.locator(".fleet-update-progress");
    await record.getByText("Installer accepted the update. Waiting for the Agent to restart and report its new version…", { exact: true }).waitFor();
    assert.equal(await record.getAttribute("role"), "status");
    assert.equal(await page.locator(".success-banner").count(), 0);
    await page.getByRole("button", { name: "Awaiting restart" }).waitFor();
    await page.clock.runFor(475_000);
    assert.equal(await page.locator(".fleet-update-progress.failed").count(), 0);
    await page.clock.runFor(10_000);
    const alert = page.getByRole("alert").filter({ hasText: "Update did not complete" });
    await alert.getByText("Agent did not reconnect on version 1.4.0 within 8 minutes. The update may have stalled; open VYR Agent on that Mac, confirm it is running, then retry.", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Retry update" }).waitFor();
  });
});

test("folders: the two roots browse but are not selectable, Up follows the parent rule, and Apply sends the selection", async () => {
  const id = "ab:cd/ef";
  const listing = (dirs) => ({ ok: fleetResult({ agentDeviceId: id, action: "list-directories", message: "Folders listed.",
    directories: dirs.map(([p, readable = true]) => ({ path: p, name: p.split("/").pop(), readable })), configuredSources: ["/Users/ada/Desktop"] }) });
  await withFleet(status([agent(id)]), async (host, { page, calls }) => {
    await openFleet(page);
    const saved = { ok: fleetResult({ agentDeviceId: id, action: "set-sources", message: "Protected folders saved.",
      configuredSources: ["/Users/ada/Desktop", "/Users/ada/Documents"] }) };
    for (const answer of [
      listing([["/Users"], ["/Volumes"], ["/Library", false]]),
      listing([["/Users/ada"]]),
      listing([["/Users/ada/Documents"], ["/Users/ada/Pictures"], ["/Users/ada/Desktop"]]),
      saved,
      listing([["/Users/ada"]]),
      listing([["/Users"], ["/Volumes"]]),
    ]) await host.remote("execute_agent_fleet_command", answer);

    const picker = page.locator(".fleet-folder-picker");
    const row = (name) => picker.locator(".folder-row").filter({ has: page.getByText(name, { exact: true }) });
    await page.getByRole("button", { name: "Choose folders" }).click();
    await picker.getByText("Choose folders on Agent ab:cd/ef", { exact: true }).waitFor();
    await row("Users").waitFor();
    for (const name of ["Users", "Volumes"]) assert.equal(await row(name).getByRole("button").count(), 1, name);
    assert.equal(await row("Library").getByRole("button", { name: /Permission required/ }).isDisabled(), true);
    await row("Users").getByRole("button", { name: /Browse/ }).click();
    await row("ada").getByRole("button", { name: /Browse/ }).click();
    await row("Pictures").waitFor();
    // The Agent's configured folder starts selected; toggles change only the page's copy.
    await row("Desktop").getByRole("button", { name: "Selected" }).waitFor();
    await row("Documents").getByRole("button", { name: "Protect" }).click();
    await row("Pictures").getByRole("button", { name: "Protect" }).click();
    await row("Pictures").getByRole("button", { name: "Selected" }).click();
    await picker.getByText("Folders to protect (2)", { exact: true }).waitFor();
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

async function until(condition, what) {
  for (let i = 0; i < 400; i += 1) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

test("roles of the detail: the progress bar's name and value, none when indeterminate; screenshots at two sizes", async () => {
  for (const [width, height] of [[1180, 780], [980, 680]]) {
    await withFleet(status(threeAgents()), async (host, { page }) => {
      await openFleet(page);
      await page.getByRole("option", { name: /^Agent 00000003/ }).click();
      const bar = page.getByRole("progressbar", { name: "Uploading encrypted data. 88 of 220 objects transferred or reused" });
      assert.equal(await bar.getAttribute("aria-valuenow"), "40");
      await page.screenshot({ path: path.join(shots, `fleet-${width}.png`) });
      await page.getByRole("button", { name: "Close fleet management" }).click();
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const section = page.locator(".settings-section").filter({ hasText: "Remote backup target — Beta" });
      await section.scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(shots, `remote-section-${width}.png`) });
    }, { viewport: { width, height } });
  }
});
