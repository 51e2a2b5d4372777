// The outside world of the desktop's remote bodies, for the page's
// scenarios against them: the fake relay service of testing/fake-relay
// (Python, its own TLS material and service key), fake agents in Python
// with keys of their own, and the agent-side writer that seals a real
// recovery point. The protocol's constants are read from the relay
// library's header, as the C++ tests pass them on the command line.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const scripts = path.join(root, "testing", "fake-relay");
const constants = fs.readFileSync(path.join(root, "remote-agent", "include", "vyr", "relay", "constants.hpp"), "utf8");
const constant = (name) => new RegExp(`${name} = "([^"]+)"`).exec(constants)[1];
const LABELS = `${constant("kRendezvousAadLabel")}:${constant("kRendezvousKdfLabel")}`;
export const SYSTEMCTL = path.join(root, "testing", "systemctl", "systemctl");

function python(script, args, input = "") {
  return execFileSync("/usr/bin/python3", [path.join(scripts, script), ...args], { input, encoding: "utf8" });
}

export class Relay {
  static async start() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vyr-page-relay-"));
    python("make_certs.py", [dir]);
    const child = spawn("/usr/bin/python3", [path.join(scripts, "fake_relay.py"), "--cert", path.join(dir, "server.pem"),
      "--key", path.join(dir, "server.key"), "--state", dir, "--signing-tag", constant("kRequestSigningTag"),
      "--key-id", "svc-test-1"], { stdio: ["ignore", "pipe", "inherit"] });
    const line = await new Promise((resolve, reject) => {
      readline.createInterface({ input: child.stdout }).once("line", resolve);
      child.once("exit", (code) => reject(new Error(`the fake relay ended (${code}) before it listened`)));
    });
    return new Relay(dir, child, JSON.parse(line));
  }

  constructor(dir, child, ports) {
    this.dir = dir;
    this.child = child;
    this.ports = ports;
    this.exited = new Promise((resolve) => child.once("exit", resolve));
  }

  get apiOrigin() { return `https://127.0.0.1:${this.ports.api}`; }
  get connectOrigin() { return `https://127.0.0.1:${this.ports.connect}`; }
  get caFile() { return path.join(this.dir, "ca.pem"); }
  get pinFile() { return path.join(this.dir, "trust-v1.json"); }

  async order(where, body = {}) {
    const response = await fetch(`http://127.0.0.1:${this.ports.control}${where}`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
    if (response.status !== 200) throw new Error(`relay order ${where}: ${response.status}`);
    return response.json();
  }

  async read(where) {
    const response = await fetch(`http://127.0.0.1:${this.ports.control}${where}`);
    if (response.status !== 200) throw new Error(`relay read ${where}: ${response.status}`);
    return response.json();
  }

  // The relay's request log, by path.
  async logged(pathName) {
    return (await this.read("/log")).filter((entry) => entry.path === pathName);
  }

  async stop() {
    this.child.kill("SIGTERM");
    await this.exited;
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// An agent of the target's repository: its keys made by the fake agent,
// its credential signed by the relay, its presence as the test says.
export class Agent {
  static async register(relay, deviceId, { tenantId, repositoryId }) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vyr-page-agent-"));
    const keys = JSON.parse(python("fake_agent.py", ["new", dir]));
    await relay.order("/devices", { deviceId, role: "agent", tenantId, repositoryId, platform: "macos", ...keys });
    return new Agent(relay, dir, deviceId);
  }

  constructor(relay, dir, deviceId) {
    this.relay = relay;
    this.dir = dir;
    this.id = deviceId;
  }

  // Online with these capability tags until far ahead, last seen at `updatedAt`.
  online(tags, updatedAt = new Date().toISOString().replace(/\.\d+Z$/, "Z")) {
    return this.relay.order("/presence", { deviceId: this.id, presence: {
      deviceId: this.id, capabilities: tags, endpoints: [], updatedAt, expiresAt: "2999-01-01T00:00:00Z" } });
  }

  offline() {
    return this.relay.order("/presence", { deviceId: this.id, presence: null });
  }

  open(sender, sealed) {
    return python("fake_agent.py", ["open", this.dir, LABELS, sender, this.id], JSON.stringify(sealed));
  }

  // `plaintext` sealed for the target and queued as this agent's event.
  async send(target, plaintext) {
    const sealed = JSON.parse(python("fake_agent.py", ["seal", LABELS, target.encryptionPublicKey, this.id, target.deviceId], plaintext));
    await this.relay.order("/enqueue", { fromDeviceId: this.id, toDeviceId: target.deviceId, ciphertext: sealed });
  }

  remove() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A backup's progress as an agent's presence carries it: the phase's
// two-letter code, then base-36 numbers, byte counts in KiB.
export function progressTags({ phase, sources, files, kib, objects, updatedSeconds, elapsedSeconds }) {
  const tag = (prefix, numbers) => `vyr-${prefix}-${numbers.map((n) => n.toString(36)).join("-")}`;
  return ["vyr-progress-v1", `vyr-phase-${phase}`, tag("src", sources), tag("files", files), tag("b", kib), tag("o", objects),
    tag("updated", [updatedSeconds]), tag("elapsed", [elapsedSeconds])];
}

// A fleet result as an agent writes it for the target, keys in record order.
export function fleetResult(target, agentId, command, patch = {}) {
  return {
    schema: "vyr.fleet-result.v1", commandId: command.commandId, repositoryId: target.repositoryId, agentDeviceId: agentId,
    targetDeviceId: target.deviceId, completedAt: new Date().toISOString().replace(/\.\d+Z$/, "Z"), action: command.action,
    status: "completed", message: "Done.", activeBackup: false, currentVersion: "1.4.0", latestVersion: null,
    updateAvailable: false, autonomousUpdateReady: false, permissionReady: true, inaccessibleSources: [],
    configuredSources: [], directories: [], lastContactAt: null, lastBackupAt: null, lastError: null, ...patch,
  };
}

// Answers the fleet commands the target offers to the agents, as each
// agent would: `answer(agent, command)` gives the result's changes (or
// null for no answer) and may wait first. Every command is kept.
export class Responder {
  constructor(relay, target, agents, answer) {
    this.relay = relay;
    this.target = target;
    this.agents = new Map(agents.map((a) => [a.id, a]));
    this.answer = answer;
    this.seen = new Set();
    this.commands = [];
    this.running = true;
    this.done = this.loop();
  }

  async loop() {
    while (this.running) {
      for (const event of await this.relay.read("/queue")) {
        const agent = this.agents.get(event.toDeviceId);
        if (!agent || this.seen.has(event.id) || event.fromDeviceId !== this.target.deviceId) continue;
        this.seen.add(event.id);
        const command = JSON.parse(agent.open(event.fromDeviceId, event.ciphertext));
        if (command.schema !== "vyr.fleet-command.v1") continue;
        this.commands.push([agent.id, command]);
        const patch = await this.answer(agent, command);
        if (patch !== null) await agent.send(this.target, JSON.stringify(fleetResult(this.target, agent.id, command, patch)));
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  async stop() {
    this.running = false;
    await this.done;
  }
}

// The enrolled target as the agents address it: config.json's identifiers.
export function targetOf(configFile) {
  const config = JSON.parse(fs.readFileSync(configFile, "utf8"));
  return { deviceId: config.deviceId, repositoryId: config.repositoryId, tenantId: config.tenantId,
    encryptionPublicKey: config.encryptionPublicKey };
}

// The repository secret the enrolment put in the session's Secret Service,
// in a file for the writer.
export function repositorySecretFile(dir) {
  const file = path.join(dir, "repository-secret");
  const secret = execFileSync("/usr/bin/secret-tool", ["lookup", "username", "repository-root-secret"]);
  fs.writeFileSync(file, secret, { mode: 0o600 });
  return file;
}

// A recovery point of `source` sealed by the agent-side writer with the
// repository secret, handed to the relay as `agent` uploads it for the
// target; its writer listing is kept for the commit.
export function sealAndUpload(binDir, relay, target, agentId, secretFile, source, work) {
  const listing = execFileSync(path.join(binDir, "vyr-agent-writer"), ["point", "--secret-file", secretFile, "--source", source,
    "--repository", path.join(work, "sealed")], { encoding: "utf8" });
  python("fake_agent.py", ["upload", String(relay.ports.control), path.join(work, "sealed", "objects"), target.repositoryId,
    agentId, target.deviceId], listing);
  return listing;
}

// The agent's commit once the target holds every object: false while some
// object has no receipt yet.
export function commitPoint(relay, target, agentId, commitId, listing) {
  try {
    python("fake_agent.py", ["commit", String(relay.ports.control), commitId, target.repositoryId, agentId, target.deviceId], listing);
    return true;
  } catch (error) {
    if (error.status === 3) return false;
    throw error;
  }
}
