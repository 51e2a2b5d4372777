// The page the desktop embeds, in Chromium, against the real dispatch: each
// test runs its own vyr-desktop-testhost in a temporary home with the engine
// stand-in as its child, so every answer is the product's own.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { POLICY, launch } from "./harness.mjs";
import { TestHost, openHostPage } from "./testhost.mjs";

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
