// Refreshes asked for from different places of the page over a real node:
// tab clicks while a refresh is held by routing never put a second status
// request in flight; and the start-up dialog's way out, "Continue without
// the node", with the page's timers on a controlled clock.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Node, launchBrowser, openPage, waitForApp, appState, markSetupDone, BOUND_MS } from "./harness.mjs";

let node;
let browser;

before(async () => {
  node = await Node.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await node?.stop();
  node?.remove();
});

// Counts the page's status requests as the page makes them: how many left,
// how many are unanswered now and the most that were unanswered at once.
async function countStatusRequests(page) {
  await page.addInitScript(() => {
    const counts = { sent: 0, inFlight: 0, most: 0, settled: 0 };
    window.__status = counts;
    const original = window.fetch;
    window.fetch = function (input, init) {
      const answer = original.call(this, input, init);
      if (String(input) !== "/api/status") return answer;
      counts.sent += 1;
      counts.inFlight += 1;
      counts.most = Math.max(counts.most, counts.inFlight);
      const settle = () => {
        counts.inFlight -= 1;
        counts.settled += 1;
      };
      answer.then(settle, settle);
      return answer;
    };
  });
}

async function statusCounts(page) {
  return page.evaluate(() => ({ ...window.__status }));
}

// Stops the page's clock and sets the next poll from there, so that delays
// count from a known time.
async function pauseClock(page) {
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.evaluate(() => window.Alpine.$data(document.body).schedulePoll());
}

async function until(condition) {
  const bound = Date.now() + BOUND_MS;
  while (!condition()) {
    if (Date.now() > bound) throw new Error("timed out waiting for " + condition);
    await new Promise((done) => setTimeout(done, 10));
  }
}

describe("refreshes never overlap", () => {
  test("tab clicks during a held refresh keep one status request in flight and queue one more", async () => {
    const page = await openPage();
    await markSetupDone(page, node);
    await countStatusRequests(page);
    await page.clock.install();
    let hold = false;
    const held = [];
    await page.route("**/api/status", async (route) => {
      if (hold) await new Promise((release) => held.push(release));
      await route.continue();
    });
    await page.goto(node.url);
    await waitForApp(page, "app.initialized && app.setupReady && app.pollTimer !== null");
    await pauseClock(page);
    const before = await statusCounts(page);
    // The poll timer starts a refresh from the component's own start-up; it is held.
    hold = true;
    await page.clock.runFor(5000);
    await until(() => held.length === 1);
    for (const name of ["Wallet", "Dashboard", "Wallet", "Dashboard"]) {
      await page.locator("button.tab", { hasText: name }).click();
    }
    // A click's refresh sends its status request at once, in the click's own task.
    let counts = await statusCounts(page);
    assert.deepEqual([counts.sent - before.sent, counts.inFlight, counts.most], [1, 1, 1]);
    assert.equal(await appState(page, "app.tab"), "dashboard");

    hold = false;
    held.shift()();
    await waitForApp(page, `window.__status.settled === ${before.settled + 2} && window.__status.inFlight === 0`);
    counts = await statusCounts(page);
    assert.deepEqual([counts.sent - before.sent, counts.most], [2, 1], "one more refresh for all the clicks");
    await page.context().close();
  });
});

describe("metrics request", () => {
  test("started by a click on Metrics, is cancelled by a click on another tab", async () => {
    const page = await openPage();
    await markSetupDone(page, node);
    let hold = false;
    const held = [];
    await page.route("**/api/metrics*", (route) => (hold ? held.push(route) : route.continue()));
    await page.clock.install();
    await page.goto(node.url + "#metrics");
    await waitForApp(page, "app.initialized && app.metricsRows.length > 0 && !app.metricsBusy");
    // With the clock stopped, the request's own time limit cannot end it.
    await pauseClock(page);
    hold = true;
    await page.getByRole("button", { name: "Last 1000" }).click();
    await until(() => held.length === 1);
    const cancelled = page.waitForEvent("requestfailed", {
      predicate: (request) => new URL(request.url()).pathname === "/api/metrics",
      timeout: BOUND_MS,
    });
    await page.locator("button.tab", { hasText: "Dashboard" }).click();
    assert.equal(new URL((await cancelled).url()).search, "?limit=1000");
    assert.equal(await appState(page, "app.metricsBusy"), false);
    await page.context().close();
  });
});

describe("start-up dialog", () => {
  test("Continue without the node closes it for good; polling backs off, and setup opens once the node answers", async () => {
    const page = await openPage();
    await countStatusRequests(page);
    await page.clock.install();
    let failing = true;
    await page.route("**/api/status", (route) =>
      failing ? route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"status unavailable"}' }) : route.continue());
    await page.goto(node.url);
    await waitForApp(page, "app.initialized");
    await pauseClock(page);
    const dialog = page.getByRole("dialog", { name: "Waiting for your node" });
    while ((await appState(page, "app.pollFailures")) < 3) {
      const { sent } = await statusCounts(page);
      await page.clock.runFor(3000);
      await waitForApp(page, `window.__status.settled === ${sent + 1} && app.pollTimer !== null`);
    }
    await page.clock.runFor(20);
    const leave = page.getByRole("button", { name: "Continue without the node" });
    await leave.click();
    await page.clock.runFor(20);
    assert.equal(await dialog.isVisible(), false);
    assert.equal(await appState(page, "document.querySelector('.shell').inert"), false, "the screens take input again");
    await page.getByRole("button", { name: "Pool", exact: true }).click();
    assert.equal(await appState(page, "app.tab"), "pool");
    await page.keyboard.press("Control+8");
    assert.equal(await appState(page, "app.tab"), "settings", "shortcuts work again");

    // The timer set while the dialog waited still fires after 3 s; from then
    // on the delay follows the failures (four of them: one minute).
    let { sent } = await statusCounts(page);
    await page.clock.runFor(3000);
    await waitForApp(page, `window.__status.settled === ${sent + 1} && app.pollFailures === 4 && app.pollTimer !== null`);
    ({ sent } = await statusCounts(page));
    await page.clock.runFor(59999);
    assert.equal((await statusCounts(page)).sent, sent, "no poll before a minute");
    assert.equal(await dialog.isVisible(), false, "failures do not bring the dialog back");

    failing = false;
    await page.clock.runFor(1);
    await waitForApp(page, `window.__status.settled === ${sent + 1} && app.setupReady`);
    await page.clock.runFor(20);
    await page.getByRole("dialog", { name: "Initial Setup" }).waitFor({ timeout: BOUND_MS });
    assert.equal(await dialog.isVisible(), false);
    await page.context().close();
  });
});
