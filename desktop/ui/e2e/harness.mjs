// Serves the built page under the desktop's content security policy and
// answers its bridge calls from a table, so the page's own behaviour in a
// real browser can be checked without the desktop.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const builtDist = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "dist");
export const POLICY = "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' asset: http://asset.localhost; style-src 'self' 'unsafe-inline'; font-src 'self'";
const TYPES = { ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".html": "text/html" };

// "/bare.html" is an empty document from the same server, the baseline a
// page-load measurement compares with.
export function serveDist(dist = builtDist) {
  const server = http.createServer((req, res) => {
    if (req.url === "/bare.html") {
      res.writeHead(200, { "Content-Type": "text/html", "Content-Security-Policy": POLICY });
      res.end("<!doctype html><title>bare</title><p>bare</p>");
      return;
    }
    const name = req.url === "/" ? "index.html" : decodeURIComponent(req.url.split("?")[0]);
    const file = path.join(dist, path.normalize(name));
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream", "Content-Security-Policy": POLICY });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

export function launch(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.VYR_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", ...extraArgs],
  });
}

export function dashboard(patch = {}) {
  return {
    profileKind: "qa", archivedProfileCount: 0, engine: { available: true, version: "0.23.1" },
    repositoryPath: null, repositoryAvailable: false, sources: [], sourceSuggestions: [], exclusions: [],
    retention: { preset: "balanced" }, secondaryRepositoryPath: null, destinationHealth: [], lastReplication: null,
    recoveryReadiness: { score: 0, label: "No protected copies", copies: 0, distinctMedia: 0, offsiteCopies: 0 },
    cloudReplica: null, business: { deviceId: "device-00000000abcd1234", organizationName: null, policyRevision: 1 },
    security: { localStatePrivate: true, repositoryConfigPrivate: true, signedBuild: false, notarizedBuild: false,
      updaterEnabled: false, fullDiskAccess: "Full Disk Access is not granted.", runtimeArchitecture: "x86_64", releaseChannel: "development" },
    snapshots: [], lastVerification: null, readinessScore: 0, readinessLabel: "Set up protection",
    schedule: { enabled: false, intervalMinutes: 60, verifyAfterBackup: true, nextRunAt: null },
    activeJob: null, activity: [], ...patch,
  };
}

export function newContext(browser, options = {}) {
  return browser.newContext({
    viewport: options.viewport ?? { width: 1180, height: 780 }, locale: "en-US", timezoneId: "UTC",
    reducedMotion: options.reducedMotion ?? "no-preference",
  });
}

// A page whose policy violations and uncaught errors are collected for the
// test; `problems` and `violations()` must both stay empty.
export async function watchedPage(context) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      (window.__violations ||= []).push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const violations = () => page.evaluate(() => window.__violations ?? []);
  return { page, problems, violations };
}

// Opens the page with the given bridge answers. Every call is recorded.
export async function openPage(browser, answers, options = {}) {
  const server = options.server;
  const context = await newContext(browser, options);
  const calls = [];
  await context.route("http://ipc.localhost/**", async (route) => {
    const request = route.request();
    const cmd = decodeURIComponent(new URL(request.url()).pathname.slice(1));
    const args = JSON.parse(request.postData() ?? "{}");
    calls.push([cmd, args]);
    const answer = answers[cmd];
    if (answer === undefined) return route.fulfill({ status: 400, body: JSON.stringify(`Command ${cmd} not found`) });
    try {
      const value = typeof answer === "function" ? await answer(args) : answer;
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(value ?? null) });
    } catch (sentence) {
      return route.fulfill({ status: 400, body: JSON.stringify(String(sentence)) });
    }
  });
  const watched = await watchedPage(context);
  const { port } = server.address();
  await watched.page.goto(`http://127.0.0.1:${port}/`);
  return { context, calls, ...watched };
}
