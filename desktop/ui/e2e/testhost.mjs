// The page against the real dispatch: a vyr-desktop-testhost in a fresh
// temporary home, with the engine stand-in beside it as its child. The page
// is the one the test host embeds and serves under the product's own
// security policy; its bridge calls are forwarded to the host's /ipc/ with
// the run's token, which no other origin ever sees.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { newContext, watchedPage } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const binDir = process.env.VYR_TESTHOST_BIN_DIR ?? path.join(here, "..", "..", "..", "build", "release", "bin");
const hostProgram = path.join(binDir, "vyr-desktop-testhost");

export function testhostBuilt() {
  return fs.existsSync(hostProgram) && fs.existsSync(path.join(binDir, "kopia"));
}

// Our own environment minus whatever would reach the engine as credentials.
function hostEnvironment(home) {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (key === "KOPIA_PASSWORD" || key.startsWith("AWS_") || key.startsWith("VYR_FAKE_KOPIA_")) continue;
    env[key] = value;
  }
  return {
    ...env, HOME: home, XDG_DATA_HOME: "", XDG_CACHE_HOME: "", XDG_CONFIG_HOME: "",
    VYR_FAKE_KOPIA_KEYRING: path.join(home, ".stand-in-keyring.json"),
    VYR_FAKE_KOPIA_RULES: path.join(home, ".stand-in-rules.jsonl"),
  };
}

function fakePackage(home, version) {
  const contents = path.join(home, "Applications", "Vyr", "Contents");
  fs.mkdirSync(path.join(contents, "MacOS"), { recursive: true });
  fs.writeFileSync(path.join(contents, "Info.plist"), `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleShortVersionString</key><string>${version}</string></dict></plist>
`);
  return path.join(contents, "MacOS", "vyr-desktop");
}

export class TestHost {
  // `packageVersion` puts the host in a fake package whose Info.plist
  // reports that version, as an installed application would after an update.
  // `prepare(home, env, exe)` may then add to the home, the package and the
  // host's environment before it starts.
  static async start({ packageVersion, prepare } = {}) {
    if (!testhostBuilt()) {
      throw new Error(`${hostProgram} and kopia beside it are needed: build them in build/release or set VYR_TESTHOST_BIN_DIR`);
    }
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "vyr-page-home-"));
    fs.writeFileSync(path.join(home, ".stand-in-rules.jsonl"), "");
    const env = hostEnvironment(home);
    if (packageVersion !== undefined) env.VYR_TESTHOST_EXE = fakePackage(home, packageVersion);
    if (prepare) prepare(home, env, env.VYR_TESTHOST_EXE);
    const child = spawn(hostProgram, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    const host = new TestHost(home, child);
    await host.started;
    return host;
  }

  constructor(home, child) {
    this.home = home;
    this.child = child;
    this.out = "";
    this.err = "";
    this.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    child.stderr.on("data", (chunk) => { this.err += chunk; });
    this.started = new Promise((resolve, reject) => {
      child.stdout.on("data", (chunk) => {
        this.out += chunk;
        const url = /VYR_TESTHOST_URL=(\S+)\n/.exec(this.out);
        const token = /VYR_TESTHOST_TOKEN=([0-9a-f]{64})\n/.exec(this.out);
        if (url && token) {
          this.url = url[1];
          this.token = token[1];
          resolve();
        }
      });
      this.exited.then(({ code }) => reject(new Error(`the test host ended (${code}) before it listened: ${this.err}`)));
    });
  }

  get pid() {
    return this.child.pid;
  }

  get dataFolder() {
    return path.join(this.home, ".local", "share", "app.vyr.desktop");
  }

  // A folder inside the temporary home, made with the given files.
  folder(name, files = {}) {
    const dir = path.join(this.home, name);
    fs.mkdirSync(dir, { recursive: true });
    for (const [file, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
      fs.writeFileSync(path.join(dir, file), text);
    }
    return dir;
  }

  // The stand-in's standing rules, read afresh by every engine run.
  rules(lines) {
    fs.writeFileSync(path.join(this.home, ".stand-in-rules.jsonl"), lines.map((l) => JSON.stringify(l) + "\n").join(""));
  }

  async post(where, body) {
    const response = await fetch(`${this.url}${where}`, {
      method: "POST", headers: { Authorization: `Bearer ${this.token}`, "Content-Type": "text/plain" }, body,
    });
    return { status: response.status, body: await response.text() };
  }

  ipc(cmd, args = {}) {
    return this.post(`/ipc/${encodeURIComponent(cmd)}`, JSON.stringify(args));
  }

  async control(what, value) {
    const answer = await this.post(`/__control/${what}`, JSON.stringify(value));
    if (answer.status !== 200) throw new Error(`control ${what}: ${answer.status} ${answer.body}`);
  }

  // One scripted answer of a remote command, given after the dispatch has
  // checked the page's arguments: `{ ok }` or `{ error }`, with `delayMs`
  // and `standing` (the answer whenever nothing is queued).
  remote(cmd, answer, options = {}) {
    return this.control(`remote/${cmd}`, { ...answer, ...options });
  }

  // How often each remote command reached the scripted answers.
  async remoteCalls() {
    const response = await fetch(`${this.url}/__control/remote-calls`, { headers: { Authorization: `Bearer ${this.token}` } });
    return response.json();
  }

  // state.json as Python's json reads it: an independent reader of our file.
  state() {
    const file = path.join(this.dataFolder, "state.json");
    return JSON.parse(execFileSync("/usr/bin/python3", ["-c",
      "import json, sys; print(json.dumps(json.load(open(sys.argv[1], encoding='utf-8'))))", file], { encoding: "utf8" }));
  }

  // Engine runs that are children of the host, by their command words.
  engineChildren(words) {
    try {
      return execFileSync("/usr/bin/pgrep", ["-P", String(this.pid), "-f", words], { encoding: "utf8" }).trim().split("\n");
    } catch {
      return [];
    }
  }

  // Every page request to the host carries the token; every bridge call is
  // recorded and forwarded as the page sent it (the name still encoded).
  async attach(context) {
    const calls = [];
    const auth = `Bearer ${this.token}`;
    await context.route(`${this.url}/**`, (route) =>
      route.continue({ headers: { ...route.request().headers(), authorization: auth } }));
    await context.route("http://ipc.localhost/**", async (route) => {
      const request = route.request();
      const encoded = new URL(request.url()).pathname.slice(1);
      const body = request.postData() ?? "";
      calls.push([decodeURIComponent(encoded), body === "" ? null : JSON.parse(body)]);
      let answer;
      try {
        answer = await this.post(`/ipc/${encoded}`, body);
      } catch {
        return route.abort("connectionfailed");
      }
      return route.fulfill({ status: answer.status, contentType: "application/json", body: answer.body });
    });
    return calls;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    const exit = await this.exited;
    fs.rmSync(this.home, { recursive: true, force: true });
    return exit;
  }
}

// The host's own page in a fresh context, as the desktop's window shows it.
export async function openHostPage(browser, host, options = {}) {
  const context = await newContext(browser, options);
  const calls = await host.attach(context);
  const watched = await watchedPage(context);
  // The page's timers then move only when the test says so.
  if (options.clock) await watched.page.clock.install(options.clock === true ? {} : { time: options.clock });
  const response = await watched.page.goto(`${host.url}/`);
  return { context, calls, policy: response.headers()["content-security-policy"], ...watched };
}
