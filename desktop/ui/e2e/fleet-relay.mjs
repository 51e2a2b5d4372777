// The page's remote side against the desktop's own remote bodies: nothing
// is scripted in the test host, whose remote commands reach the fake relay
// service; the real receiver runs as the service the stand-in service
// manager starts; agents are fake agents in Python whose records (presence,
// credentials, sealed fleet results) the relay hands out, and the recovery
// point is sealed by the agent-side writer. The receiver's identity lives in
// the session's Secret Service, so this file runs inside a private D-Bus
// session with its own keyring (testing/keyring/with-keyring.sh).
//
// One relay, one test host and one page serve the whole file: its tests
// build on each other in order (enrolment, the point, the agents).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launch } from "./harness.mjs";
import { TestHost, binDir, openHostPage } from "./testhost.mjs";
import { PAYLOADS, addedByPayloads, fleetCalls, chooseTwoFolders, installWatchFails, openSettings, progressBar, until } from "./fleet-steps.mjs";
import { Agent, Relay, Responder, SYSTEMCTL, commitPoint, progressTags, repositorySecretFile, sealAndUpload, targetOf } from "./relay.mjs";

// The receiver must trust the relay's test certificate authority, which
// only a build with the test settings allows (the sanitizer tree in CI).
const receiverDir = process.env.VYR_RECEIVER_BIN_DIR ?? binDir;
const TENANT = "tenant-page";
const REPOSITORY = "repo_page_relay_0001";
const UNIT = "app.vyr.target.service";
const shots = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "test-results");
const ids = ["dev_agent_fleet_page_00000001", "dev_agent_fleet_page_00000002", "dev_agent_fleet_page_00000003"];

let browser;
let relay;
let host;
let session;
let target;
let agents;
let responder;
let answer = async () => null;
let managerState;
const dialogs = [];

// The package as the desktop finds it: the receiver beside the executable,
// its unit (with this run's folders and the relay's authority), the relay's
// trust pin in the resources; the host's remote side pointed at the relay.
function remotePackage(home, env, exe) {
  const macos = path.dirname(exe);
  const pin = path.join(macos, "..", "Resources", "resources", "vyr-service", "trust-v1.json");
  fs.mkdirSync(path.dirname(pin), { recursive: true });
  fs.copyFileSync(relay.pinFile, pin);
  fs.symlinkSync(path.join(receiverDir, "vyr-target"), path.join(macos, "vyr-target"));
  fs.writeFileSync(path.join(macos, UNIT), `[Unit]\nDescription=VYR target receiver\n\n[Service]\n` +
    `ExecStart=${path.join(macos, "vyr-target")} run --trust ${pin}\n` +
    `Environment="HOME=${home}" "XDG_DATA_HOME=${path.join(home, ".local", "share")}" "VYR_TARGET_CA_FILE=${relay.caFile}"\n`);
  managerState = path.join(home, ".systemctl");
  fs.mkdirSync(managerState);
  Object.assign(env, {
    VYR_TESTHOST_RELAY_API: relay.apiOrigin, VYR_TESTHOST_RELAY_CONNECT: relay.connectOrigin, VYR_TESTHOST_RELAY_CA: relay.caFile,
    VYR_TESTHOST_SERVICE_MANAGER: SYSTEMCTL, VYR_TESTHOST_SYSTEM_KEYRING: "1", VYR_FAKE_SYSTEMCTL_STATE: managerState,
  });
}

// The receiver's service, ended by its process id.
function stopReceiver() {
  const file = path.join(managerState ?? "", "main.pid");
  if (!managerState || !fs.existsSync(file)) return;
  const pid = Number(fs.readFileSync(file, "utf8").trim());
  try {
    if (pid > 0) process.kill(pid, "SIGTERM");
  } catch { /* already gone */ }
  fs.rmSync(file);
}

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  browser = await launch();
  relay = await Relay.start();
  await relay.order("/binding", { tenantId: TENANT, repositoryId: REPOSITORY });
  const release = (version) => ({ version, url: `https://releases.vyr.example/${version}.pkg`, sha256: "ab".repeat(32),
    publishedAt: "2026-12-01T00:00:00Z", minimumCompatibleVersion: "0.1.0" });
  await relay.order("/document", { name: "releases", set: { products: { agent: release("1.4.0"), target: release("0.4.12"), desktop: release("0.4.12") } } });
  host = await TestHost.start({ packageVersion: "0.4.12", prepare: remotePackage });
  session = await openHostPage(browser, host, { clock: true });
  session.page.on("dialog", (d) => { dialogs.push(d.message()); void d.dismiss(); });
  await session.page.locator(".app-shell").waitFor();
});

after(async () => {
  await responder?.stop();
  for (const a of agents ?? []) a.remove();
  await session?.context.close();
  await browser?.close();
  stopReceiver();
  const exit = await host?.stop();
  await relay?.stop();
  if (exit) assert.equal(exit.code, 0, host.err);
  assert.deepEqual(session?.problems ?? [], []);
  assert.deepEqual(dialogs, []);
});

const sentence = (text) => session.page.getByText(text, { exact: true });

test("enrolment through the remote section with an invitation from the relay", async () => {
  const { page, calls } = session;
  const section = await openSettings(page);
  const { invitation } = await relay.order("/target-invitation");
  const drive = host.folder("remote-drive");
  await host.control("dialog", drive);
  await section.getByRole("button", { name: "Choose", exact: true }).click();
  await section.getByLabel("One-time target invitation").fill(invitation);
  await section.getByRole("button", { name: "Enroll target" }).click();
  await sentence("Remote target enrolled. Its repository key is protected by the system keyring.").waitFor({ timeout: 60_000 });
  await section.getByText("Connected target · Receiver ready", { exact: true }).waitFor();
  assert.deepEqual(calls.find(([cmd]) => cmd === "enroll_remote_target")[1], { invitation, destination: drive });
  assert.ok(fs.statSync(path.join(drive, "VYR Remote Target")).isDirectory());
  const configs = execFileSync("/usr/bin/find", [path.join(host.home, ".local", "share"), "-name", "config.json"], { encoding: "utf8" })
    .trim().split("\n").filter((f) => JSON.parse(fs.readFileSync(f, "utf8")).schema === "vyr.target-config.v1");
  assert.equal(configs.length, 1);
  target = targetOf(configs[0]);
  assert.equal(target.repositoryId, REPOSITORY);

  // An agent invitation is the relay's, asked for with the new identity.
  await section.getByRole("button", { name: "Enroll an agent" }).click();
  await sentence("One-time agent invitation created. It expires in one hour.").waitFor();
  const shown = await section.locator("code.fleet-invitation").textContent();
  assert.match(shown, /^inv_[0-9a-f]{40}$/);
  assert.deepEqual((await relay.logged("/v1/invitations")).map((e) => [e.device, e.verdict]), [[target.deviceId, "valid"]]);
});

test("a point the agent sealed: Receive now, the browser, Verify latest and Test restore on its data", async () => {
  const { page, calls } = session;
  // Only the desktop receives from here on, so each step is the page's.
  stopReceiver();
  agents = [];
  for (const id of ids) agents.push(await Agent.register(relay, id, { tenantId: TENANT, repositoryId: REPOSITORY }));
  await agents[0].online(["fleet-control-v1", "vyr-agent-version-1.4.0"]);
  const work = host.folder("agent-work");
  const source = host.folder("agent-source", { "docs/a.txt": "alpha\n", "docs/inner/b.bin": "b".repeat(300_000) + "end", readme: "read me\n" });
  const listing = sealAndUpload(binDir, relay, target, ids[0], repositorySecretFile(work), source, work);

  const section = page.locator(".settings-section").filter({ hasText: "Remote backup target — Beta" });
  const commit = "cmt_page_relay_00000000000000001";
  const receive = section.getByRole("button", { name: "Receive now" });
  // The agent commits once the target has receipted every object; the next
  // receive then publishes and acknowledges the point.
  let committed = false;
  for (let round = 0; round < 4 && (await relay.read("/receive-state")).acks.length === 0; round += 1) {
    const received = page.waitForResponse((r) => r.url().endsWith("/sync_remote_target"));
    await receive.click();
    assert.equal((await received).status(), 200);
    await until(async () => !(await receive.isDisabled()), "the receive to end");
    if (!committed) committed = commitPoint(relay, target, ids[0], commit, listing);
  }
  const state = await relay.read("/receive-state");
  assert.equal(state.acks.length, 1, JSON.stringify({ committed, objects: state.objects.length, commits: state.commits,
    receipts: state.receipts.length, rejected: [state.objectRejections, state.commitRejections] }));
  await sentence("Remote target checked encrypted transfers and committed recovery points.").waitFor();
  await until(async () => (await section.getByLabel("Remote recovery points").locator("option").count()) === 2, "the point in the list");

  // The browser on the point's own entries.
  await section.getByLabel("Remote recovery points").selectOption(commit);
  await section.getByRole("button", { name: "docs", exact: true }).click();
  await section.getByText(" / docs", { exact: true }).waitFor();
  await section.getByRole("button", { name: "a.txt", exact: true }).waitFor();
  await section.getByRole("button", { name: "..", exact: true }).click();
  await section.getByRole("button", { name: "readme", exact: true }).waitFor();
  assert.deepEqual(calls.filter(([cmd]) => cmd === "list_remote_snapshot_entries").map(([, a]) => a),
    [{ commitId: commit, relativePath: "" }, { commitId: commit, relativePath: "docs" }, { commitId: commit, relativePath: "" }]);

  // Verify latest: the writer's three files, and the status read again.
  const before = (await host.remoteCalls()).get_remote_target_status;
  await section.getByRole("button", { name: "Verify latest" }).click();
  await page.getByText(/^Remote recovery point verified: 3 files and .+ with zero errors\.$/).waitFor();
  assert.deepEqual(calls.filter(([cmd]) => cmd === "verify_remote_snapshot").at(-1)[1], { commitId: commit });
  await until(async () => (await host.remoteCalls()).get_remote_target_status > before, "the status read after verification");

  // Test restore: the agent's acknowledged evidence names the point; the
  // restored tree is the source, byte for byte.
  const restores = host.folder("restores");
  await host.control("dialog", restores);
  const testRestore = section.getByRole("button", { name: "Test restore" });
  await until(async () => !(await testRestore.isDisabled()), "Test restore to be offered");
  await testRestore.click();
  await page.getByText(/^Remote restore completed in .+\.$/).waitFor({ timeout: 60_000 });
  const [restored] = fs.readdirSync(restores);
  assert.equal(execFileSync("/usr/bin/diff", ["-r", source, path.join(restores, restored)], { encoding: "utf8" }), "");
});

test("three Agents from the relay: counts, filters, search, keys and option ids", async () => {
  const { page } = session;
  await agents[1].online(["fleet-control-v1", "vyr-agent-version-1.3.0"]);
  await agents[2].offline();
  const section = page.locator(".settings-section").filter({ hasText: "Remote backup target — Beta" });
  await section.getByRole("button", { name: "Manage remote Agents" }).click();
  const dialog = page.getByRole("dialog", { name: "VYR fleet management" });
  await dialog.getByRole("button", { name: "Refresh fleet" }).click();
  const list = page.getByRole("listbox", { name: "Remote Agents" });
  await until(async () => (await list.getByRole("option").count()) === 3, "three Agents");
  assert.equal(await page.locator(".sidebar .count-badge").textContent(), "3");
  const filters = page.getByRole("group", { name: "Filter Agents" });
  await filters.getByRole("button", { name: /^Offline/ }).click();
  await dialog.getByText("Showing 1 of 3 Agents", { exact: true }).waitFor();
  assert.match(await filters.ariaSnapshot(), /button "All 3"\n.*button "Online 2"\n.*button "Offline 1" \[pressed\]\n.*button "Attention \d"\n.*button "Updates 1"/);
  await filters.getByRole("button", { name: /^All/ }).click();
  await dialog.getByText("Showing 3 of 3 Agents", { exact: true }).waitFor();

  const search = page.getByPlaceholder("Search ID, version, or status");
  await search.fill("1.3.0");
  await dialog.getByText("Showing 1 of 3 Agents", { exact: true }).waitFor();
  await search.press("ArrowDown");
  await page.waitForFunction((id) => document.activeElement?.id === `fleet-option-${id}`, ids[1]);
  await search.fill("");
  const first = list.getByRole("option").first();
  await first.click();
  await first.press("ArrowUp");
  assert.equal(await first.getAttribute("aria-selected"), "true");
  await first.press("End");
  await page.waitForFunction((id) => document.activeElement?.id === `fleet-option-${id}`, ids[2]);
  assert.deepEqual(await list.getByRole("option").evaluateAll((os) => os.map((o) => [o.id, o.tabIndex, o.getAttribute("aria-selected")])),
    ids.map((id, i) => [`fleet-option-${id}`, i === 2 ? 0 : -1, String(i === 2)]));
  await page.keyboard.press("Home");
  await page.waitForFunction((id) => document.activeElement?.id === `fleet-option-${id}`, ids[0]);
});

test("fleet commands answered by the agent: a sealed failure with its last error, no remote poll while one pends", async () => {
  const { page, calls } = session;
  responder = new Responder(relay, target, agents, (agent, command) => answer(agent, command));
  answer = async (agent, command) => {
    await new Promise((resolve) => setTimeout(resolve, 1500));
    return { status: "failed", message: "Validation did not finish.", lastError: "Full Disk Access was revoked on this Mac." };
  };
  await page.getByRole("option", { name: new RegExp(`^Agent ${ids[0].slice(-8)}`) }).click();
  const before = (await host.remoteCalls()).get_remote_target_status;
  await page.getByRole("button", { name: "Validate", exact: true }).click();
  await page.getByRole("status").filter({ hasText: "Validating the Agent…" }).waitFor();
  await page.clock.runFor(30_000);
  assert.equal((await host.remoteCalls()).get_remote_target_status, before);
  await page.locator(".error-banner").getByText("Full Disk Access was revoked on this Mac.", { exact: true }).waitFor({ timeout: 20_000 });
  assert.equal(await page.locator(".success-banner").count(), 0);
  assert.deepEqual(fleetCalls(calls).at(-1), { agentDeviceId: ids[0], action: "validate-agent", path: null, sources: [] });
  assert.deepEqual(responder.commands.map(([id, c]) => [id, c.action]), [[ids[0], "validate-agent"]]);
  await page.getByText("Command failed", { exact: true }).first().waitFor();

  answer = async () => ({ status: "completed", message: "Agent is current.", currentVersion: "1.4.0", latestVersion: "1.4.0" });
  await page.getByRole("button", { name: "Check update" }).click();
  await page.locator(".success-banner").getByText("Agent is current.", { exact: true }).waitFor({ timeout: 20_000 });
  await page.clock.runFor(10_000);
  await until(async () => (await host.remoteCalls()).get_remote_target_status > before, "the poll after the answer");
});

test("hostile texts in the agent's sealed records show literally and add no element", async () => {
  const { page, calls } = session;
  const [img, script, svg, entities] = PAYLOADS;
  answer = async (agent, command) => ({ status: "completed", message: `${script} ${svg}`, lastError: entities, currentVersion: "1.4.0",
    directories: command.action === "list-directories" ? [{ path: `/Users/${img}`, name: img, readable: true }] : [],
    configuredSources: [`/Users/${svg}`] });
  const dialog = page.getByRole("dialog", { name: "VYR fleet management" });
  await dialog.getByRole("button", { name: "Choose folders" }).click();
  await dialog.locator(".folder-row").getByText(img, { exact: true }).waitFor({ timeout: 20_000 });
  await dialog.locator(".folder-selection").getByText(`/Users/${svg}`, { exact: true }).waitFor();
  await page.getByText(`${script} ${svg}`).first().waitFor();
  assert.equal(fleetCalls(calls).at(-1).action, "list-directories");
  assert.deepEqual(await addedByPayloads(page), { elements: 0, pwned: undefined });
  assert.deepEqual(await session.violations(), []);
});

test("folders on the agent: roots browse but are not selectable, Up follows the parent rule, the agent gets exactly the selection", async () => {
  const { page, calls } = session;
  const listings = {
    "": [["/Users"], ["/Volumes"]], "/Users": [["/Users/ada"]],
    "/Users/ada": [["/Users/ada/Documents"], ["/Users/ada/Pictures"], ["/Users/ada/Desktop"], ["/Users/ada/Library", false]],
  };
  answer = async (agent, command) => (command.action === "set-sources"
    ? { message: "Protected folders saved.", configuredSources: command.sources }
    : { message: "Folders listed.", configuredSources: ["/Users/ada/Desktop"],
      directories: listings[command.path].map(([p, readable = true]) => ({ path: p, name: p.split("/").pop(), readable })) });
  const before = responder.commands.length;
  const picker = await chooseTwoFolders(page, { timeout: 20_000 });
  await picker.getByRole("button", { name: "Apply folders to Agent" }).click();
  await page.locator(".success-banner").getByText("Protected folders saved.", { exact: true }).waitFor({ timeout: 20_000 });
  await picker.getByRole("button", { name: "Up" }).click();
  await picker.locator("code").getByText("/Users", { exact: true }).waitFor({ timeout: 20_000 });
  await picker.getByRole("button", { name: "Up" }).click();
  await picker.locator("code").getByText("Remote Mac", { exact: true }).waitFor({ timeout: 20_000 });
  // What the agent opened from its sealed commands, as the page sent them.
  const opened = responder.commands.slice(before).map(([, c]) => [c.action, c.path ?? null, c.sources]);
  assert.deepEqual(opened, [["list-directories", "", []], ["list-directories", "/Users", []], ["list-directories", "/Users/ada", []],
    ["set-sources", null, ["/Users/ada/Desktop", "/Users/ada/Documents"]], ["list-directories", "/Users", []], ["list-directories", "", []]]);
  assert.deepEqual(fleetCalls(calls).slice(-6).map(({ action, path: p, sources }) => [action, p, sources]), opened);
});

test("an Agent backing up: its presence's progress in the detail, named and valued; screenshots at two sizes", async () => {
  const { page } = session;
  // Reported 20 s before the page's own time, so it is not yet stalled.
  const now = await page.evaluate(() => Date.now());
  await agents[2].online(["fleet-control-v1", "vyr-agent-version-1.4.0", ...progressTags({ phase: "up", sources: [1, 2],
    files: [1204, 1204], kib: [791_016, 791_016, 234_375], objects: [220, 220, 61, 27], updatedSeconds: Math.floor(now / 1000) - 20,
    elapsedSeconds: 372 })]);
  const dialog = page.getByRole("dialog", { name: "VYR fleet management" });
  await dialog.getByRole("button", { name: "Refresh fleet" }).click();
  const option = page.getByRole("option", { name: new RegExp(`^Agent ${ids[2].slice(-8)}`) });
  await option.getByText("Uploading", { exact: false }).first().waitFor({ timeout: 20_000 });
  await option.click();
  for (const [width, height] of [[1180, 780], [980, 680]]) {
    await page.setViewportSize({ width, height });
    await progressBar(page, "Uploading encrypted data. 88 of 220 objects transferred or reused", "40");
    await page.screenshot({ path: path.join(shots, `fleet-relay-backing-up-${width}.png`) });
  }
  await page.setViewportSize({ width: 1180, height: 780 });
});

test("an install the agent accepted is watched against the real status reads and fails as an alert after 8 minutes", async () => {
  const { page, calls } = session;
  answer = async () => ({ status: "accepted", message: "Installer started.", currentVersion: "1.3.0", latestVersion: "1.4.0", updateAvailable: true });
  await page.getByRole("option", { name: new RegExp(`^Agent ${ids[1].slice(-8)}`) }).click();
  const before = (await host.remoteCalls()).get_remote_target_status;
  await page.getByRole("button", { name: "Install update" }).click();
  await installWatchFails(page, "1.4.0", { timeout: 20_000 });
  assert.deepEqual(fleetCalls(calls).at(-1), { agentDeviceId: ids[1], action: "install-update", path: null, sources: [] });
  assert.deepEqual(responder.commands.at(-1).map((c, i) => (i === 0 ? c : c.action)), [ids[1], "install-update"]);
  // The watch read the status while it ran, and the agent is still on 1.3.0 in it.
  assert.ok((await host.remoteCalls()).get_remote_target_status > before);
});
