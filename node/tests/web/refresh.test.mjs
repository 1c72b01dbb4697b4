// The start-up dialog, the refresh loop and the request layer over a real
// node, with the node's answers held, failed or rewritten by routing and the
// page's timers on a controlled clock.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Node, launchBrowser, openPage, waitForApp, appState } from "./harness.mjs";

let node;
let browser;
let instanceId;

before(async () => {
  node = await Node.start();
  browser = await launchBrowser();
  instanceId = JSON.parse((await node.get("/api/status")).body.toString()).node_instance_id;
});

after(async () => {
  await browser?.close();
  await node?.stop();
  node?.remove();
});

// A page whose status answers come from `answer(route, count)`; every status
// fetch is recorded in the page with the page clock's time.
async function statusPage({ answer, setupDone = true, clock = true } = {}) {
  const page = await openPage();
  page.statusCount = 0;
  await page.addInitScript(([key, done]) => {
    if (done) window.localStorage.setItem(key, "true");
    window.__statusFetches = [];
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (event) => window.__violations.push(event.violatedDirective));
    const original = window.fetch;
    // Reads other than the status still waiting for their answer.
    window.__otherReadsOpen = 0;
    window.fetch = function (input, init) {
      if (String(input) === "/api/status") {
        window.__statusFetches.push(Date.now());
        return original.call(this, input, init);
      }
      window.__otherReadsOpen += 1;
      const done = () => (window.__otherReadsOpen -= 1);
      const answer = original.call(this, input, init);
      // Counted as answered once the whole body is in.
      answer.then((response) => response.clone().text()).then(done, done);
      return answer;
    };
  }, ["ozraSetupComplete:" + instanceId, setupDone]);
  if (answer) {
    await page.route("**/api/status", (route) => {
      page.statusCount += 1;
      return answer(route, page.statusCount);
    });
  }
  if (clock) await page.clock.install();
  await page.goto(node.url);
  await waitForApp(page, "app.initialized");
  if (clock) {
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    // The next poll from the paused time, so that delays count from here.
    await page.evaluate(() => window.Alpine.$data(document.body).schedulePoll());
  }
  return page;
}

// Alpine.js shows elements in an animation frame, which the paused clock holds.
async function settle(page) {
  await page.clock.runFor(20);
}

const fail = (route) => route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"status unavailable"}' });

describe("start-up dialog", () => {
  test("waits for a status that names the node, offering Retry now after three failures", async () => {
    let failing = true;
    const page = await statusPage({ answer: (route) => (failing ? fail(route) : route.continue()), setupDone: false });
    const dialog = page.getByRole("dialog", { name: "Waiting for your node" });
    assert.equal(await appState(page, "document.querySelector('.shell').inert"), true);
    while ((await appState(page, "app.pollFailures")) < 3) {
      assert.equal(await page.getByRole("button", { name: "Retry now" }).isVisible(), false);
      const count = await page.evaluate(() => window.__statusFetches.length);
      await page.clock.runFor(3000);
      await waitForApp(page, `window.__statusFetches.length === ${count + 1} && app.pollTimer !== null`);
    }
    const fetches = await page.evaluate(() => window.__statusFetches);
    assert.equal(fetches.at(-1) - fetches.at(-2), 3000, "polls every 3 s while waiting");
    await settle(page);
    assert.match(await dialog.textContent(), /The node is not answering yet/);
    await page.getByRole("button", { name: "Retry now" }).waitFor();
    assert.equal(await appState(page, "app.showSetup"), false, "no setup before a status arrived");
    failing = false;
    await settle(page);
    await page.getByRole("button", { name: "Retry now" }).click();
    await waitForApp(page, "app.setupReady");
    await settle(page);
    await page.getByRole("dialog", { name: "Initial Setup" }).waitFor();
    assert.equal(await dialog.isVisible(), false);
    await page.context().close();
  });

  test("a slow first status keeps the dialog, and setup opens only once it arrived", async () => {
    let release;
    const gate = new Promise((done) => (release = done));
    const page = await openPage();
    await page.route("**/api/status", async (route) => {
      await gate;
      await route.continue();
    });
    await page.goto(node.url);
    const dialog = page.getByRole("dialog", { name: "Waiting for your node" });
    await dialog.getByText("Loading the node status…").waitFor();
    assert.equal(await appState(page, "[app.initialized, app.showSetup, app.pollFailures].join()"), "false,false,0");
    release();
    await page.getByRole("dialog", { name: "Initial Setup" }).waitFor();
    assert.equal(await dialog.isVisible(), false);
    await page.context().close();
  });

  test("a nameless or upper-case status keeps the dialog without buttons", async () => {
    for (const [label, rewrite] of [
      ["without node_instance_id", (status) => delete status.node_instance_id],
      ["with an upper-case id", (status) => (status.node_instance_id = status.node_instance_id.toUpperCase())],
    ]) {
      const page = await statusPage({
        setupDone: false,
        answer: async (route) => {
          const answer = await route.fetch();
          const status = await answer.json();
          rewrite(status);
          await route.fulfill({ response: answer, json: status });
        },
      });
      await page.clock.runFor(3000);
      await waitForApp(page, "app.status.network && app.pollTimer !== null");
      assert.equal(await appState(page, "[app.pollFailures, app.startupWaiting(), app.showSetup].join()"), "0,true,false", label);
      assert.equal(await page.getByText("Loading the node status…").isVisible(), true, label);
      assert.equal(await page.getByRole("button", { name: "Retry now" }).isVisible(), false, label);
      await page.context().close();
    }
  });
});

describe("refresh loop", () => {
  test("polls back off to a minute while the status fails and return to 5 s", async () => {
    let failing = false;
    const page = await statusPage({ answer: (route) => (failing ? fail(route) : route.continue()) });
    failing = true;
    const delays = [5000, 10000, 20000, 40000, 60000, 60000];
    for (const [index, delay] of delays.entries()) {
      const before = await page.evaluate(() => window.__statusFetches.length);
      await page.clock.runFor(delay - 1);
      assert.equal(await page.evaluate(() => window.__statusFetches.length), before, "no poll before " + delay + " ms");
      await page.clock.runFor(1);
      await waitForApp(page, `window.__statusFetches.length === ${before + 1} && app.pollFailures === ${Math.min(4, index + 1)} && app.pollTimer !== null`);
    }
    failing = false;
    await page.clock.runFor(60000);
    await waitForApp(page, "app.pollFailures === 0 && app.pollTimer !== null");
    const count = await page.evaluate(() => window.__statusFetches.length);
    await page.clock.runFor(5000);
    await waitForApp(page, `window.__statusFetches.length === ${count + 1}`);
    assert.equal(await page.locator(".flash").isVisible(), false, "background failures are not notified");
    await page.context().close();
  });

  test("a failed peer list keeps the old list and the poll delay", async () => {
    const page = await statusPage();
    let failing = true;
    await page.route("**/api/peers", (route) => (failing ? route.fulfill({ status: 500, body: "peers unavailable" }) : route.continue()));
    await page.evaluate(() => {
      const app = window.Alpine.$data(document.body);
      app.peers = [{ address: "127.0.0.9:9444", direction: "outbound", heartbeat_height: 30, syncing: false }];
    });
    await page.clock.runFor(5000);
    await waitForApp(page, "app.peersError && app.pollTimer !== null");
    assert.equal(await appState(page, "[app.peers.length, app.pollFailures, app.networkLabel()].join()"), "1,0,Connected");
    const count = await page.evaluate(() => window.__statusFetches.length);
    await page.clock.runFor(5000);
    await waitForApp(page, `window.__statusFetches.length === ${count + 1} && app.pollTimer !== null`);
    failing = false;
    await page.clock.runFor(5000);
    await waitForApp(page, "!app.peersError && app.peers.length === 0 && app.pollTimer !== null");
    assert.equal(await appState(page, "app.networkLabel()"), "Isolated");
    await page.context().close();
  });

  test("an error thrown while a screen follows the status is a failed refresh, and polling goes on", async () => {
    const page = await statusPage();
    await page.evaluate(() => {
      const app = window.Alpine.$data(document.body);
      window.__screenError = true;
      const original = app.refreshScreens;
      app.refreshScreens = async function (heads) {
        if (window.__screenError) throw new Error("screen broke");
        return original.call(this, heads);
      };
    });
    await page.clock.runFor(5000);
    await waitForApp(page, "app.pollFailures === 1 && app.pollTimer !== null");
    await page.evaluate(() => (window.__screenError = false));
    const count = await page.evaluate(() => window.__statusFetches.length);
    await page.clock.runFor(10000);
    await waitForApp(page, `window.__statusFetches.length === ${count + 1} && app.pollFailures === 0 && app.pollTimer !== null`);
    await page.context().close();
  });

  test("a request the node never answers fails after 20 s with its message", async () => {
    let hold = false;
    const held = [];
    const page = await statusPage({ answer: (route) => (hold ? held.push(route) : route.continue()) });
    hold = true;
    page.evaluate(() => window.Alpine.$data(document.body).refresh());
    await page.waitForFunction(() => window.__statusFetches.length === 2);
    // The refresh's other reads must be answered before the held clock passes
    // their own 20 s bound, or a slow node's answer would time out beside the
    // status and join its message.
    await page.waitForFunction(() => window.__otherReadsOpen === 0);
    await page.clock.runFor(19999);
    assert.equal(await page.locator(".flash").isVisible(), false);
    await page.clock.runFor(1);
    // The aborted request fails in the page some real time later; the frame
    // that shows the message is let run only once the failure was taken.
    await waitForApp(page, "app.pollFailures === 1");
    await settle(page);
    await page.locator(".flash").getByText("/api/status did not answer within 20 seconds", { exact: true }).waitFor();
    assert.equal(await appState(page, "app.pollFailures"), 1);
    await page.context().close();
  });

  test("requests during a refresh cost one more, notified unless all were silent, and the newer answer stays", async () => {
    let release;
    const gate = new Promise((done) => (release = done));
    const markup = '<img src=x onerror="window.__pwned=1"> status <b>broken</b>';
    let mode = "pass";
    const page = await statusPage({
      answer: async (route) => {
        if (mode === "pass") return route.continue();
        if (mode === "late") {
          mode = "fail";
          const answer = await route.fetch();
          const status = await answer.json();
          status.heartbeat_height = 1111;
          await gate;
          return route.fulfill({ response: answer, json: status });
        }
        return route.fulfill({ status: 503, contentType: "text/plain", body: markup });
      },
    });
    mode = "late";
    const before = await page.evaluate(() => window.__statusFetches.length);
    await page.evaluate(() => {
      const app = window.Alpine.$data(document.body);
      window.__first = app.refresh(true);
      window.__queued = [app.refresh(true), app.refresh(true), app.refresh(false), app.refresh(true), app.refresh(true)];
    });
    assert.equal(await page.evaluate(() => new Set(window.__queued).size), 1, "one queued refresh for all five");
    release();
    await page.evaluate(() => window.__queued[0]);
    await settle(page);
    assert.equal(await page.evaluate(() => window.__statusFetches.length), before + 2);
    assert.equal(await appState(page, "app.status.heartbeat_height"), 1111, "the failed newer refresh keeps the last status");
    await page.locator(".flash.error").waitFor();
    assert.equal(await page.locator(".flash.error").textContent().then((text) => text.trim()), markup);
    assert.equal(await page.locator(".flash.error img").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.context().close();
  });
});

describe("content-security policy", () => {
  test("normal use breaks no directive", async () => {
    const page = await statusPage({ clock: false });
    await page.getByRole("button", { name: "Wallet", exact: true }).click();
    await page.keyboard.press("Control+k");
    await page.getByRole("combobox", { name: "Screen, Heartbeat or Ledger number, hash, transaction, contact" }).fill("min");
    await page.keyboard.press("Enter");
    await waitForApp(page, "app.tab === 'mining' && !app.palette.open");
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("an inline script injected into the page does not run", async () => {
    const page = await openPage();
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (event) => window.__violations.push(event.violatedDirective));
    });
    await page.route(node.url, async (route) => {
      const answer = await route.fetch();
      const body = (await answer.text()).replace("</body>", "<script>window.__injected = 1</script><div onclick=\"x()\"></div></body>");
      await route.fulfill({ response: answer, body });
    });
    await page.goto(node.url);
    await waitForApp(page, "app.initialized");
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.ok((await page.evaluate(() => window.__violations)).some((directive) => directive.startsWith("script-src")));
    await page.context().close();
  });
});
