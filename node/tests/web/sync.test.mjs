// The dashboard of a node that syncs from genesis: a real second
// ozra-sidecar dials the first (on the fixture chain) through a relay written
// for the test. The relay passes the first node's Hello and holds the lines
// after it, so the syncing node knows a peer 30 Heartbeats ahead and stays
// "Syncing" however fast the fixture would sync, until the test lets the
// blocks through and waits for "Connected".
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { connect, createServer } from "node:net";
import { Node, launchBrowser, openPage, waitForApp, screenshot, markSetupDone } from "./harness.mjs";

// Relays every connection to `target`. From the target the first line (its
// Hello) passes at once and the rest waits for release(); the other way
// everything passes. `hello` resolves with the first line.
class HelloGate {
  static async start(target, host) {
    const gate = new HelloGate(target);
    await new Promise((listening) => gate.server.listen(0, host, listening));
    gate.address = host + ":" + gate.server.address().port;
    return gate;
  }

  constructor(target) {
    const [host, port] = target.split(":");
    this.released = false;
    this.held = [];
    this.sockets = [];
    this.hello = new Promise((seen) => {
      this.helloSeen = seen;
    });
    this.server = createServer((inbound) => {
      const outbound = connect({ host, port: Number(port) });
      this.sockets.push(inbound, outbound);
      for (const socket of [inbound, outbound]) socket.on("error", () => {});
      inbound.on("close", () => outbound.destroy());
      outbound.on("close", () => inbound.destroy());
      inbound.pipe(outbound);
      let head = Buffer.alloc(0);
      let passed = false;
      outbound.on("data", (chunk) => {
        if (passed && this.released) return inbound.write(chunk);
        if (passed) return this.held.push(() => inbound.write(chunk));
        head = Buffer.concat([head, chunk]);
        const end = head.indexOf(10);
        if (end < 0) return;
        passed = true;
        inbound.write(head.subarray(0, end + 1));
        const rest = head.subarray(end + 1);
        if (rest.length) this.held.push(() => inbound.write(rest));
        this.helloSeen(head.subarray(0, end).toString());
      });
    });
  }

  release() {
    this.released = true;
    for (const write of this.held.splice(0)) write();
  }

  async close() {
    for (const socket of this.sockets) socket.destroy();
    await new Promise((closed) => this.server.close(closed));
  }
}

let source;
let gate;
let syncing;
let browser;

before(async () => {
  source = await Node.start();
  gate = await HelloGate.start(source.p2p, "127.0.0.3");
  syncing = await Node.start({ empty: true, args: ["--p2p", "127.0.0.2:0", "--peer", gate.address] });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const node of [syncing, source]) {
    await node?.stop();
    node?.remove();
  }
  await gate?.close();
});

describe("dashboard while syncing", () => {
  test("shows Syncing while a peer is ahead, then Connected with 1 peer once caught up", async () => {
    const hello = JSON.parse(await gate.hello);
    assert.equal(hello.type, "hello");

    const page = await openPage();
    await markSetupDone(page, syncing);
    await page.goto(syncing.url);
    await waitForApp(page, "app.initialized && app.setupReady && app.peersLoaded");
    await waitForApp(page, "app.peers.length === 1 && app.peers[0].heartbeat_height === 30");
    // (what shows it, its text while the blocks are held)
    const whileSyncing = [
      ["network label", "app.networkLabel()", "Syncing 0%"],
      ["chain tile", "document.querySelectorAll('.tile')[0].querySelector('.tile-detail').textContent", "Syncing 0%"],
      ["network tile", "document.querySelectorAll('.tile')[2].querySelector('.tile-value').textContent.trim()", "Syncing 0%"],
      ["network tile detail", "document.querySelectorAll('.tile')[2].querySelector('.tile-detail').textContent.trim()", "1 peer"],
      ["sync card", "/Heartbeat 0 of 30 · 0%/.test(document.querySelector('.sync-card').textContent)", true],
      ["status bar peers", "document.querySelectorAll('.statusbar .status-item')[1].textContent.trim()", "1 peer"],
    ];
    for (const [what, expression, expected] of whileSyncing) {
      assert.equal(await page.evaluate(`(() => { const app = window.Alpine.$data(document.body); return ${expression}; })()`), expected, what);
    }
    assert.equal(JSON.parse((await syncing.get("/api/status")).body.toString()).heartbeat_height, 0, "nothing passed the gate");
    await screenshot(page, "dashboard-syncing-light");

    gate.release();
    await waitForApp(page, "app.status.heartbeat_height === 30 && app.networkLabel() === 'Connected'");
    await page.locator(".sync-card").waitFor({ state: "hidden" });
    assert.equal((await page.locator(".statusbar .status-item").nth(1).textContent()).trim(), "1 peer");
    assert.equal((await page.locator(".tile").nth(2).locator(".tile-value").textContent()).trim(), "Connected");
    assert.equal((await page.locator(".tile").nth(2).locator(".tile-detail").textContent()).trim(), "1 peer \u00b7 up to date");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
