// The Pool screen over a real node on the fixture chain (below the Stratum
// activation height): the fee rules, the node's refusals putting the switch
// back, and an open pool waiting for its activation height.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, waitForApp, appState, screenshot, restoreMinerWallet, expectFlash, nodeSuite, markSetupDone, freePort } from "./harness.mjs";

const suite = nodeSuite();

describe("pool screen", () => {
  test("refuses bad fees without a request, snaps the switch back on the node's refusal, and opens the pool", async () => {
    const page = await openPage();
    await markSetupDone(page, suite.node);
    const posts = [];
    page.on("request", (request) => request.method() === "POST" && request.url().endsWith("/api/pool") && posts.push(request.postDataJSON()));
    await page.goto(suite.node.url + "#pool");
    await waitForApp(page, "app.initialized && app.pool !== null");
    const toggle = page.getByRole("switch");
    assert.equal(await page.locator("section[aria-label=Pool] .fact-value").first().textContent(), "Closed");
    assert.match(await page.locator(".pool-connect code").first().textContent(), /^stratum\+tcp:\/\/<this computer's IP>:\d+$/);

    // No wallet yet: the node refuses and the switch shows the pool's real state.
    await toggle.click();
    await expectFlash(page, "create the node wallet first: the pool's share is paid to it", "error");
    assert.equal(await toggle.isChecked(), false);
    assert.equal(posts.length, 1);

    await restoreMinerWallet(suite.node);
    const port = await freePort();
    await page.locator("#ozra-pool-port").fill(String(port));
    for (const fee of ["0.125", "", "100.5", "abc"]) {
      await page.getByLabel("Fee for this node (%)").fill(fee);
      await page.evaluate(() => window.Alpine.$data(document.body).savePool(true));
      await expectFlash(page, "Pool fee must be between 0% and 100%, in steps of 0.01%", "error");
      assert.equal(await toggle.isChecked(), false, JSON.stringify(fee));
    }
    assert.equal(posts.length, 1, "refused fees send nothing");

    await page.getByLabel("Fee for this node (%)").fill(" 2,5 ");
    await toggle.click();
    await expectFlash(page, "Pool settings saved");
    assert.deepEqual(posts.at(-1), { enabled: true, port, mode: "solo", fee_basis_points: 250 });
    assert.equal(await toggle.isChecked(), true);
    assert.equal(await page.locator("section[aria-label=Pool] .fact-value").nth(4).textContent(), "2.5%");
    // The pool binds its port after the answer; the next poll shows it listening.
    await waitForApp(page, "app.poolStateLabel() === 'Waiting for work'");
    assert.match(await page.locator(".status-line").textContent(), new RegExp("^Stratum mining starts at Heartbeat 314|:" + port + "$"));
    assert.equal(
      await page.locator(".notice").filter({ hasText: "Stratum mining starts" }).textContent(),
      "Stratum mining starts at Heartbeat 314, about 5 hours from now. Until then miners can connect but get no work.",
    );
    await screenshot(page, "pool-light");

    // The P2P port is refused by the node; the pool stays open.
    await page.locator("#ozra-pool-port").fill(suite.node.p2p.split(":")[1]);
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await expectFlash(page, "the pool port must differ from the P2P port", "error");
    assert.equal(await toggle.isChecked(), true);

    await page.locator("#ozra-pool-port").fill(String(port));
    await toggle.click();
    await expectFlash(page, "Pool closed");
    assert.equal(posts.at(-1).enabled, false);
    await page.context().close();
  });
});
