// Shared pieces of the browser suites: a real ozra-sidecar on a temporary
// testnet data directory over a committed fixture chain, and Debian's
// Chromium driven by playwright-core. Every wait is for something the node or
// the page reports, bounded at a minute.
import { spawn, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { createServer } from "node:net";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
export const BUILD = process.env.OZRA_BUILD_DIR || join(ROOT, "build/test");
export const SIDECAR = join(BUILD, "node/ozra-sidecar");
export const STORE_FIXTURE = join(BUILD, "node/store_fixture_chain");
export const FIXTURE = join(ROOT, "node/tests/data/testnet_chain.json");
export const LONG_FIXTURE = join(ROOT, "node/tests/data/testnet_chain_long.json");
export const BOUND_MS = 60_000;
export const SCREENSHOTS = process.env.OZRA_SCREENSHOT_DIR || join(BUILD, "web-screenshots");

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

// A loopback port that was free a moment ago.
export function freePort() {
  return new Promise((done) => {
    const server = createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

export function tempDir(label) {
  return mkdtempSync(join(tmpdir(), "ozra-web-" + label + "-"));
}

// Stores the fixture's main chain (30 blocks by default) into a fresh data directory.
export function fixtureDataDir(height) {
  const home = tempDir("node");
  const dataDir = join(home, "data");
  const args = [FIXTURE, dataDir];
  if (height !== undefined) args.push(String(height));
  execFileSync(STORE_FIXTURE, args, { stdio: "ignore" });
  return { home, dataDir };
}

// Stores the long fixture's chain up to the tip of the named branch (every
// ancestor from genesis on) into a fresh data directory.
export function branchDataDir(branch) {
  const home = tempDir("node");
  const dataDir = join(home, "data");
  execFileSync(STORE_FIXTURE, [LONG_FIXTURE, dataDir, "--branch", branch], { stdio: "ignore" });
  return { home, dataDir };
}

// A running ozra-sidecar; `url` is the management page from its banner.
export class Node {
  // Over the fixture chain unless `empty` (a node that starts from genesis);
  // `program` is the build's own unless named.
  static async start({ home, dataDir, env = {}, args = [], empty = false, program = SIDECAR } = {}) {
    if (!dataDir && empty) {
      home = tempDir("node");
      dataDir = join(home, "data");
    }
    if (!dataDir) ({ home, dataDir } = fixtureDataDir());
    const node = new Node(home, dataDir, program);
    await node.launch(env, args);
    return node;
  }

  constructor(home, dataDir, program = SIDECAR) {
    this.home = home;
    this.dataDir = dataDir;
    this.program = program;
    this.lines = [];
  }

  async launch(env, args, http = "127.0.0.1:0") {
    const argv = ["--network", "testnet", "--data-dir", this.dataDir, "--http", http, "--no-bootstrap-peers", ...args];
    if (!args.includes("--p2p")) argv.push("--p2p", "127.0.0.1:0");
    this.child = spawn(this.program, argv, {
      env: { PATH: process.env.PATH, HOME: this.home, ASAN_OPTIONS: "detect_leaks=0", ...env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.exited = new Promise((done) => this.child.once("exit", (code, signal) => done({ code, signal })));
    this.child.stderr.on("data", (chunk) => this.lines.push(...String(chunk).split("\n")));
    const out = createInterface({ input: this.child.stdout });
    const banner = new Promise((found, failed) => {
      const timer = setTimeout(() => failed(new Error("no banner within a minute:\n" + this.lines.join("\n"))), BOUND_MS);
      out.on("line", (line) => {
        this.lines.push(line);
        const management = /^management UI: (http:\/\/[^ ]+\/)/.exec(line);
        if (management) this.url = management[1];
        const p2p = /^P2P listener: (\S+)$/.exec(line);
        if (p2p) this.p2p = p2p[1];
        if (line.startsWith("public wallet endpoint:")) {
          clearTimeout(timer);
          found(this.url);
        }
      });
      this.exited.then(() => failed(new Error("ozra-sidecar ended before its banner:\n" + this.lines.join("\n"))));
    });
    await banner;
    this.origin = this.url.replace(/\/$/, "");
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    const timer = setTimeout(() => this.child.kill("SIGKILL"), BOUND_MS);
    await this.exited;
    clearTimeout(timer);
  }

  // Stops the node and starts it again on the same data directory and
  // address, so that the page keeps its origin (and its browser storage).
  async restart(env = {}, args = []) {
    await this.stop();
    await this.launch(env, args, new URL(this.url).host);
  }

  remove() {
    rmSync(this.home, { recursive: true, force: true });
  }

  async get(path, headers = {}) {
    const response = await fetch(this.origin + path, { headers });
    return { status: response.status, headers: response.headers, body: Buffer.from(await response.arrayBuffer()) };
  }

  async post(path, body, headers = {}) {
    const response = await fetch(this.origin + path, {
      method: "POST",
      headers: { "content-type": "application/json", origin: this.origin, ...headers },
      body: JSON.stringify(body),
    });
    return { status: response.status, json: await response.json().catch(() => null) };
  }
}

let browser = null;

export async function launchBrowser() {
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS });
  return browser;
}

// A fresh browser context and page that collect console errors, page errors
// and content-security-policy violations.
export async function openPage(options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, ...options });
  // Nothing leaves the machine: the release check gets a current release, and
  // any other address off the loopback is refused. A test routes its own
  // release answers on the page, which comes first.
  await context.route((url) => url.protocol.startsWith("http") && !/^127\./.test(url.hostname), (route) => {
    if (new URL(route.request().url()).pathname === "/downloads/latest.json") return route.fulfill(releaseAnswer({ tag: "v0.6.38" }));
    return route.abort();
  });
  const page = await context.newPage();
  page.problems = [];
  page.on("console", (message) => {
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      page.problems.push("console: " + message.text());
    }
  });
  page.on("response", (response) => {
    if (response.status() >= 400 && !response.url().endsWith("/favicon.ico")) {
      page.problems.push("answer " + response.status() + ": " + response.url());
    }
  });
  page.on("pageerror", (error) => page.problems.push("page error: " + error.message));
  return page;
}

// A release-host answer the page may read across origins.
export function releaseAnswer(json, status = 200) {
  return { status, contentType: "application/json", headers: { "access-control-allow-origin": "*" }, body: JSON.stringify(json) };
}

// Waits until the Alpine component exists and returns a reader of its data.
export async function appState(page, expression) {
  return page.evaluate(`(() => { const app = window.Alpine.$data(document.body); return ${expression}; })()`);
}

export async function waitForApp(page, expression) {
  await page.waitForFunction(
    `window.Alpine && document.body._x_dataStack && (() => { const app = window.Alpine.$data(document.body); return ${expression}; })()`,
    null,
    { timeout: BOUND_MS },
  );
}

export async function screenshot(page, name) {
  const path = join(SCREENSHOTS, name + ".png");
  await page.screenshot({ path, fullPage: false });
  return path;
}

// The fixture miner's wallet as a recovery phrase, computed here from the
// fixture's key label: SHA-256 over length-prefixed tag and label, then the
// BIP-39 encoding of those 32 bytes with Debian's English word list.
export function minerPhrase() {
  const u64 = (n) => {
    const bytes = Buffer.alloc(8);
    bytes.writeBigUInt64BE(BigInt(n));
    return bytes;
  };
  const tag = Buffer.from("OZRA-FIXTURE-KEY");
  const label = Buffer.from("miner");
  const seed = createHash("sha256").update(u64(tag.length)).update(tag).update(u64(label.length)).update(label).digest();
  const words = readFileSync("/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt", "utf8").trim().split("\n");
  const checksum = createHash("sha256").update(seed).digest()[0];
  let bits = [...seed].map((byte) => byte.toString(2).padStart(8, "0")).join("") + checksum.toString(2).padStart(8, "0");
  const phrase = [];
  for (let i = 0; i < 24; i += 1) phrase.push(words[parseInt(bits.slice(i * 11, i * 11 + 11), 2)]);
  return phrase.join(" ");
}

// Restores the fixture miner's wallet on `node` through the API.
export async function restoreMinerWallet(node, password = "fixture miner password") {
  const answer = await node.post("/api/wallet", { action: "restore", password, recovery_phrase: minerPhrase() });
  if (answer.status !== 200) throw new Error("restore failed: " + JSON.stringify(answer.json));
  return answer.json;
}

export function fixtureMinerKey() {
  return JSON.parse(readFileSync(FIXTURE, "utf8")).miner_public_key;
}

// A suite file's node (started with `options`) and the browser, closed after
// the file's tests: `suite.node`, `suite.browser`.
export function nodeSuite(options = {}) {
  const suite = {};
  before(async () => {
    suite.node = await Node.start(options);
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.node?.stop();
    suite.node?.remove();
  });
  return suite;
}

// Pages of this context open with Initial Setup completed for `node`.
export async function markSetupDone(page, node) {
  const id = JSON.parse((await node.get("/api/status")).body.toString()).node_instance_id;
  await page.addInitScript((key) => window.location.protocol === "http:" && window.localStorage.setItem(key, "true"),
    "ozraSetupComplete:" + id);
}

// Waits for the notification line to show `message` as a success or an error.
export async function expectFlash(page, message, kind = "success") {
  await page.locator(kind === "error" ? ".flash.error" : ".flash:not(.error)").getByText(message, { exact: true }).waitFor();
}
