// Run by hand after `npm run build`: the median time from navigation start
// to the overview drawn from the first dashboard (empty home), over 20 fresh
// loads, beside the median first frame of a bare page from the same server.
//
// "Drawn" is the presentation time of the first frame that shows the
// overview, as Element Timing reports it for the dial's score: an init script
// tags that element the moment it enters the document, before its first
// paint, so the page itself is measured untouched. The bare page's text is
// tagged the same way. The earlier figure, the animation frame after the one
// that first had the overview in the document, is printed beside it: it
// counts whatever main-thread work precedes the next frame, and it can also
// fall before the overview's frame is on screen when raster is slow.
//
// Two ways of serving, each run in full:
//  - "memory": the desktop serves the page's files from memory through its
//    own scheme and answers the bridge on another (with CORS), so here the
//    files are read into memory once and the bridge's host is mapped onto a
//    server of its own; no request stops in the browser's automation, and
//    the browser does not load its own address-bar pop-up meanwhile.
//  - "routed" (the earlier method): files streamed from disk and every
//    request, the page's own files included, held for the automation's route
//    handler in Node, which answers the bridge. It counts a round trip to
//    Node per request; the bare page makes one request, the page eight or
//    more before its first frame.
//
// VYR_BENCH_BEFORE=<a dist folder> times that build too, in turns with this
// one, so two builds are compared on the same machine at the same moment.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { POLICY, dashboard, launch, serveDist } from "../e2e/harness.mjs";

const LOADS = Number(process.env.VYR_BENCH_LOADS ?? 20);
const here = path.dirname(fileURLToPath(import.meta.url));
const builds = [["this build", path.join(here, "..", "dist")]];
if (process.env.VYR_BENCH_BEFORE) builds.unshift(["before", path.resolve(process.env.VYR_BENCH_BEFORE)]);
const methods = (process.env.VYR_BENCH_METHODS ?? "memory,routed").split(",");

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return (sorted[(sorted.length - 1) >> 1] + sorted[sorted.length >> 1]) / 2;
};

const empty = JSON.stringify(dashboard());
const TYPES = { ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".html": "text/html" };
const BARE = "<!doctype html><title>bare</title><p>bare</p>";

function answer(cmd) {
  if (cmd === "get_dashboard") return [200, empty];
  if (cmd === "plugin:app|version") return [200, '"0.4.12"'];
  return [400, '"unanswered"'];
}

function filesOf(dist) {
  const files = new Map();
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else files.set("/" + path.relative(dist, full).split(path.sep).join("/"), fs.readFileSync(full));
    }
  };
  walk(dist);
  files.set("/", files.get("/index.html"));
  return files;
}

// A server of one build's files from memory, with "/bare.html" the empty
// document; requests for the bridge's host are answered by it too.
function serveMemory(dist) {
  const files = dist ? filesOf(dist) : new Map();
  const server = http.createServer((req, res) => {
    if (req.headers.host?.startsWith("ipc.localhost")) {
      req.resume();
      req.on("end", () => {
        const [status, body] = answer(decodeURIComponent(req.url.slice(1)));
        res.writeHead(status, { "Access-Control-Allow-Origin": "*", "Content-Type": "application/json" });
        res.end(body);
      });
      return;
    }
    const headers = { "Content-Security-Policy": POLICY };
    if (req.url === "/bare.html") {
      res.writeHead(200, { ...headers, "Content-Type": "text/html" });
      res.end(BARE);
      return;
    }
    const file = files.get(req.url);
    if (!file) {
      res.writeHead(404);
      res.end();
      return;
    }
    const type = req.url === "/" ? "text/html" : TYPES[path.extname(req.url)] ?? "application/octet-stream";
    res.writeHead(200, { ...headers, "Content-Type": type, "Content-Length": file.length });
    res.end(file);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// The earlier figure: resolves at the first frame after the selector
// appears; performance.now() counts from navigation start.
const whenDrawn = (selector) => new Promise((resolve) => {
  const check = () => {
    if (document.querySelector(selector)) requestAnimationFrame(() => resolve(performance.now()));
    else requestAnimationFrame(check);
  };
  check();
});

const TAG = "vyr-bench-drawn";

// Runs in every new document before its own scripts. A mutation observer's
// callback runs at the end of the task that inserted the element, so the
// attribute is there before the element's first paint.
function tagWhenInserted([selector, tag]) {
  new MutationObserver((records, observer) => {
    const element = document.querySelector(selector);
    if (!element) return;
    element.setAttribute("elementtiming", tag);
    window.__vyrBenchInserted = performance.now();
    observer.disconnect();
  }).observe(document, { childList: true, subtree: true });
}

// The tagged text's first presentation, from navigation start. Text entries
// always carry a render time; a zero would mean the browser could not time
// the frame, and such a load must not enter a median.
const whenPresented = (tag) => new Promise((resolve, reject) => {
  new PerformanceObserver((list, observer) => {
    const entry = list.getEntries().find((e) => e.identifier === tag);
    if (!entry) return;
    observer.disconnect();
    if (!(entry.renderTime > 0)) reject(new Error(`no render time for ${tag}`));
    else if (entry.renderTime < window.__vyrBenchInserted) reject(new Error(`${tag} presented before it was inserted`));
    else resolve(entry.renderTime);
  }).observe({ type: "element", buffered: true });
});

async function once(browser, url, selector, routed) {
  const context = await browser.newContext({ locale: "en-US", timezoneId: "UTC" });
  if (routed) {
    await context.route("http://ipc.localhost/**", (route) => {
      const [status, body] = answer(decodeURIComponent(new URL(route.request().url()).pathname.slice(1)));
      return route.fulfill({ status, body });
    });
  }
  await context.addInitScript(tagWhenInserted, [selector, TAG]);
  const page = await context.newPage();
  await page.goto(url);
  const frameAfter = await page.evaluate(whenDrawn, selector);
  const presented = await page.evaluate(whenPresented, TAG);
  await context.close();
  return { presented, frameAfter };
}

// The dial's score: text drawn from the dashboard, in the overview's first
// frame and in sight at any window size.
const OVERVIEW = ".app-shell .readiness-ring strong";

// Each round loads every build and the bare page once, in a fresh order: a
// load's place in the round (the first after a closed window, say) moves its
// time by as much as two builds differ, so a fixed order would favour one.
const BARE_TURN = -1;
function turns() {
  const order = [...builds.keys(), BARE_TURN];
  for (let i = order.length - 1; i > 0; i -= 1) {
    const j = Math.floor(Math.random() * (i + 1));
    [order[i], order[j]] = [order[j], order[i]];
  }
  return order;
}

async function memoryRun() {
  const bridge = await serveMemory(null);
  const servers = [];
  for (const [, dist] of builds) servers.push(await serveMemory(dist));
  // The bridge's host goes to its own server; nothing else is mapped. This
  // Chromium otherwise loads its own address-bar pop-up (a web page of some
  // twenty scripts) in about half of the fresh windows, on the same cores
  // and at the same moment as the page measured: browser work the desktop's
  // web view has none of.
  const browser = await launch([
    `--host-resolver-rules=MAP ipc.localhost 127.0.0.1:${bridge.address().port}`,
    "--disable-features=WebUIOmniboxPopup,WebUIOmniboxFullPopup,WebUIOmniboxAimPopup,WebUIOmniboxPopupDebug",
  ]);
  const times = builds.map(() => []);
  const bare = [];
  for (let i = 0; i < LOADS; i += 1) {
    for (const b of turns()) {
      if (b === BARE_TURN) bare.push(await once(browser, `http://127.0.0.1:${servers.at(-1).address().port}/bare.html`, "p", false));
      else times[b].push(await once(browser, `http://127.0.0.1:${servers[b].address().port}/`, OVERVIEW, false));
    }
  }
  await browser.close();
  for (const server of [bridge, ...servers]) server.close();
  return { times, bare };
}

// The earlier method: disk and the route handler, one build at a time per
// server (the test harness serves dist/ only), in turns within the round.
async function routedRun() {
  const browser = await launch();
  const times = builds.map(() => []);
  const bare = [];
  const servers = [];
  for (const [, dist] of builds) servers.push(await serveDist(dist));
  for (let i = 0; i < LOADS; i += 1) {
    for (const b of turns()) {
      if (b === BARE_TURN) bare.push(await once(browser, `http://127.0.0.1:${servers.at(-1).address().port}/bare.html`, "p", true));
      else times[b].push(await once(browser, `http://127.0.0.1:${servers[b].address().port}/`, OVERVIEW, true));
    }
  }
  await browser.close();
  for (const server of servers) server.close();
  return { times, bare };
}

const medianOf = (loads, key) => median(loads.map((load) => load[key]));

for (const method of methods) {
  const { times, bare } = method === "memory" ? await memoryRun() : await routedRun();
  const barePresented = medianOf(bare, "presented");
  console.log(`${method}: ${LOADS} fresh loads each, empty home; presented = Element Timing, frame after = the earlier rAF figure`);
  builds.forEach(([name], b) => {
    const m = medianOf(times[b], "presented");
    console.log(`  overview from the first dashboard, ${name.padEnd(10)} presented median ${m.toFixed(1)} ms (${(m / 200).toFixed(2)}× the 200 ms bar, ${(m / barePresented).toFixed(2)}× the bare page); frame after median ${medianOf(times[b], "frameAfter").toFixed(1)} ms`);
  });
  console.log(`  bare page, same server and method:         presented median ${barePresented.toFixed(1)} ms; frame after median ${medianOf(bare, "frameAfter").toFixed(1)} ms`);
}
