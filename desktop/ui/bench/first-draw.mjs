// Run by hand after `npm run build`: the median time from navigation start
// to the overview drawn from the first dashboard (empty home), over 20 fresh
// loads, beside the median first paint of a bare page from the same server.
import { dashboard, launch, serveDist } from "../e2e/harness.mjs";

const LOADS = 20;
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return (sorted[(sorted.length - 1) >> 1] + sorted[sorted.length >> 1]) / 2;
};

const server = await serveDist();
const browser = await launch();
const base = `http://127.0.0.1:${server.address().port}`;
const empty = JSON.stringify(dashboard());

async function once(url, selector) {
  const context = await browser.newContext({ locale: "en-US", timezoneId: "UTC" });
  await context.route("http://ipc.localhost/**", (route) => {
    const cmd = decodeURIComponent(new URL(route.request().url()).pathname.slice(1));
    const body = cmd === "get_dashboard" ? empty : cmd === "plugin:app|version" ? '"0.4.12"' : '"unanswered"';
    return route.fulfill({ status: cmd === "get_dashboard" || cmd === "plugin:app|version" ? 200 : 400, body });
  });
  const page = await context.newPage();
  await page.goto(url);
  const ms = await page.evaluate(whenDrawn, selector);
  await context.close();
  return ms;
}

// Resolves at the first frame after the selector appears; performance.now()
// counts from navigation start.
const whenDrawn = (selector) => new Promise((resolve) => {
  const check = () => {
    if (document.querySelector(selector)) requestAnimationFrame(() => resolve(performance.now()));
    else requestAnimationFrame(check);
  };
  check();
});

const page = [];
const bare = [];
for (let i = 0; i < LOADS; i += 1) {
  page.push(await once(`${base}/`, ".app-shell .readiness-ring"));
  bare.push(await once(`${base}/bare.html`, "p"));
}
console.log(`overview from the first dashboard: median ${median(page).toFixed(1)} ms over ${LOADS} loads`);
console.log(`bare page, same server:            median ${median(bare).toFixed(1)} ms`);
await browser.close();
server.close();
