// Steps the page's remote scenarios share, whether the test host answers
// from scripted records or from its own remote bodies.
import assert from "node:assert/strict";

export async function openFleet(page) {
  await page.getByRole("button", { name: /^Fleet management/ }).click();
  const dialog = page.getByRole("dialog", { name: "VYR fleet management" });
  await dialog.waitFor();
  return dialog;
}

export async function openSettings(page) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByRole("dialog", { name: "Vyr settings" }).waitFor();
  return page.locator(".settings-section").filter({ hasText: "Remote backup target — Beta" });
}

export const fleetCalls = (calls) => calls.filter(([cmd]) => cmd === "execute_agent_fleet_command").map(([, args]) => args);

export async function until(condition, what, tries = 400) {
  for (let i = 0; i < tries; i += 1) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Markup in every text an Agent or the target supplies.
export const PAYLOADS = [
  `<img src=x onerror="window.__pwned=1">`, `<script>window.__pwned=2</script>`, `"><svg onload="window.__pwned=3">`, `&lt;b&gt;bold&amp;amp;`,
];

// Elements the payloads would have added, and the flag they would have set.
export function addedByPayloads(page) {
  return page.evaluate(() => ({
    elements: document.querySelectorAll("img, script:not([src]), [onerror], [onload]").length,
    pwned: window.__pwned,
  }));
}

// The folder picker walked from the roots to the home folder: the two roots
// browse but cannot be chosen, the unreadable Library cannot either, the
// Agent's configured Desktop starts selected, and toggling leaves Desktop and
// Documents chosen (the page's copy only, until applied).
export async function chooseTwoFolders(page, { timeout } = {}) {
  const picker = page.locator(".fleet-folder-picker");
  const row = (name) => picker.locator(".folder-row").filter({ has: page.getByText(name, { exact: true }) });
  await page.getByRole("button", { name: "Choose folders" }).click();
  await row("Users").waitFor({ timeout });
  for (const name of ["Users", "Volumes"]) assert.equal(await row(name).getByRole("button").count(), 1, name);
  await row("Users").getByRole("button", { name: /Browse/ }).click();
  await row("ada").getByRole("button", { name: /Browse/ }).click({ timeout });
  await row("Pictures").waitFor({ timeout });
  assert.equal(await row("Library").getByRole("button", { name: /Permission required/ }).isDisabled(), true);
  await row("Desktop").getByRole("button", { name: "Selected" }).waitFor({ timeout });
  await row("Documents").getByRole("button", { name: "Protect" }).click();
  await row("Pictures").getByRole("button", { name: "Protect" }).click();
  await row("Pictures").getByRole("button", { name: "Selected" }).click();
  await picker.getByText("Folders to protect (2)", { exact: true }).waitFor({ timeout });
  return picker;
}

// The detail's progress bar found by the name the accessibility tree gives
// it, with its value, scrolled into view for a screenshot.
export async function progressBar(page, name, value) {
  const bar = page.getByRole("progressbar", { name });
  assert.equal(await bar.getAttribute("aria-valuenow"), value);
  await bar.scrollIntoViewIfNeeded();
  return bar;
}

// An accepted install is watched, not reported as done, and fails as an
// alert only when the Agent has not come back on `version` within eight
// minutes: still watching 475 s on the page's clock after the answer, failed
// once the next deadline check (every 5 s) has run.
export async function installWatchFails(page, version, { timeout } = {}) {
  const record = page.locator(".fleet-update-progress");
  await record.getByText("Installer accepted the update. Waiting for the Agent to restart and report its new version…", { exact: true })
    .waitFor({ timeout });
  assert.equal(await record.getAttribute("role"), "status");
  assert.equal(await page.locator(".success-banner").count(), 0);
  await page.getByRole("button", { name: "Awaiting restart" }).waitFor();
  await page.clock.runFor(475_000);
  assert.equal(await page.locator(".fleet-update-progress.failed").count(), 0);
  await page.clock.runFor(10_000);
  const alert = page.getByRole("alert").filter({ hasText: "Update did not complete" });
  await alert.getByText(`Agent did not reconnect on version ${version} within 8 minutes. The update may have stalled; open VYR Agent on that Mac, confirm it is running, then retry.`, { exact: true }).waitFor();
  await page.getByRole("button", { name: "Retry update" }).waitFor();
}
