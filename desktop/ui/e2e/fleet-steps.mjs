// Steps the page's remote scenarios share, whether the test host answers
// from scripted records or from its own remote bodies.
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
