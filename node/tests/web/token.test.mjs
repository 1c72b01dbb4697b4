// The operator token on a node that asks for one: the hand-over through the
// fragment, where the token is sent (management POSTs only), the token form's
// checks, and a stored token the node no longer accepts.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, waitForApp, appState, expectFlash, nodeSuite } from "./harness.mjs";

const TOKEN = "first operator token / with + & = %".padEnd(40, "x");
const NEW_TOKEN = "second-operator-token-".padEnd(48, "y");
const suite = nodeSuite({ env: { OZRA_OPERATOR_TOKEN: TOKEN } });

function recordRequests(page) {
  const requests = [];
  page.on("request", (request) => {
    if (new URL(request.url()).origin === suite.node.origin) {
      requests.push({ method: request.method(), path: new URL(request.url()).pathname, authorization: request.headers().authorization });
    }
  });
  return requests;
}


describe("operator token", () => {
  test("is handed over once through the fragment and sent only on management POSTs, until the node refuses it", async () => {
    const page = await openPage();
    const requests = recordRequests(page);
    await page.goto("about:blank");
    await page.goto(suite.node.url + "#operator-token=" + encodeURIComponent(TOKEN));
    await waitForApp(page, "app.initialized && app.setupReady");
    assert.equal(await page.evaluate(() => window.location.href), suite.node.url);
    assert.equal(await page.evaluate(() => window.history.length), 2, "the fragment is replaced, not pushed");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("ozraOperatorToken")), TOKEN);
    assert.equal(await page.evaluate(() => JSON.stringify(localStorage)).then((text) => text.includes("operator")), false);
    assert.equal(await appState(page, "[app.tab, app.browserCanManage()].join()"), "dashboard,true");

    const setup = page.getByRole("dialog", { name: "Initial Setup" });
    await setup.getByRole("button", { name: "Continue" }).click();
    assert.equal(await setup.getByLabel("Operator token").isVisible(), false);
    await setup.getByRole("button", { name: /Create a new wallet/ }).click();
    await setup.locator("#ozra-setup-password").fill("token node password");
    await setup.getByLabel("Repeat password").fill("token node password");
    await setup.getByRole("button", { name: "Create wallet" }).click();
    await expectFlash(page, "Wallet created \u2014 save your recovery phrase");
    const posts = requests.filter((request) => request.method === "POST");
    assert.deepEqual(posts, [{ method: "POST", path: "/api/wallet", authorization: "Bearer " + TOKEN }]);
    const reads = requests.filter((request) => request.method === "GET");
    assert.ok(reads.some((request) => request.path === "/api/status"));
    assert.deepEqual(reads.filter((request) => request.authorization !== undefined), [], "reads never carry the token");

    // The node starts again with another token: the stored one is refused and dropped.
    await suite.node.restart({ OZRA_OPERATOR_TOKEN: NEW_TOKEN });
    const id = await appState(page, "app.status.node_instance_id");
    await page.evaluate((key) => localStorage.setItem(key, "true"), "ozraSetupComplete:" + id);
    await page.reload();
    assert.equal(await page.evaluate(() => sessionStorage.getItem("ozraOperatorToken")), TOKEN, "a reload keeps the session's token");
    const unlock = page.getByRole("dialog", { name: "Unlock ozra" });
    await unlock.waitFor();
    await unlock.locator("#ozra-unlock-password").fill("token node password");
    await unlock.getByRole("button", { name: "Unlock wallet" }).click();
    await expectFlash(page, "authentication required", "error");
    await unlock.getByLabel("Operator token").waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem("ozraOperatorToken")), null);
    assert.equal(await unlock.getByRole("button", { name: "Unlock wallet" }).isDisabled(), true);
    assert.equal(await unlock.locator("#ozra-unlock-password").inputValue(), "token node password");

    await unlock.getByLabel("Operator token").fill(NEW_TOKEN);
    await unlock.getByRole("button", { name: "Use token" }).click();
    await expectFlash(page, "Operator token saved for this browser session");
    await unlock.getByRole("button", { name: "Unlock wallet" }).click();
    await expectFlash(page, "Wallet unlocked");
    assert.equal(requests.filter((request) => request.method === "POST").at(-1).authorization, "Bearer " + NEW_TOKEN);
    await page.context().close();
  });

  test("a typed token shorter than 32 characters is refused and nothing is stored", async () => {
    const page = await openPage();
    await page.goto(suite.node.url);
    await waitForApp(page, "app.initialized && app.setupReady");
    assert.equal(await appState(page, "app.browserCanManage()"), false);
    await page.getByRole("dialog", { name: "Initial Setup" }).getByRole("button", { name: "Continue" }).click();
    const field = page.locator("#ozra-token-main, #ozra-token-setup, #ozra-token-unlock").locator("visible=true").first();
    await field.fill("  " + "t".repeat(31) + " ");
    await field.press("Enter");
    await expectFlash(page, "An operator token has at least 32 characters", "error");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("ozraOperatorToken")), null);
    await field.fill(" " + NEW_TOKEN + " ");
    await field.press("Enter");
    await expectFlash(page, "Operator token saved for this browser session");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("ozraOperatorToken")), NEW_TOKEN);
    assert.equal(await appState(page, "app.browserCanManage()"), true);
    await page.context().close();
  });

  test("is taken from the address before Alpine.js runs, and kept in memory when session storage refuses it", async () => {
    for (const [label, blockAlpine, refuseStorage] of [
      ["without Alpine.js", true, false],
      ["without session storage", false, true],
    ]) {
      const page = await openPage();
      const requests = recordRequests(page);
      if (blockAlpine) await page.route("**/assets/alpine.min.js", (route) => route.fulfill({ status: 404, body: "" }));
      if (refuseStorage) {
        await page.addInitScript(() => {
          Storage.prototype.setItem = function () {
            if (this === window.sessionStorage) throw new DOMException("refused", "SecurityError");
          };
        });
      }
      await page.goto(suite.node.url + "#operator-token=" + encodeURIComponent(NEW_TOKEN));
      await page.waitForFunction(() => window.location.hash === "", null, { timeout: 60000 });
      assert.equal(await page.evaluate(() => window.location.href), suite.node.url, label);
      if (blockAlpine) {
        assert.equal(await page.evaluate(() => sessionStorage.getItem("ozraOperatorToken")), NEW_TOKEN, label);
      } else {
        await waitForApp(page, "app.initialized && app.setupReady");
        assert.equal(await page.evaluate(() => sessionStorage.getItem("ozraOperatorToken")), null, label);
        assert.equal(await appState(page, "app.browserCanManage()"), true, label);
        const answer = await page.evaluate(() =>
          window.Alpine.$data(document.body).postJson("/api/hash-mining", { enabled: false, workers: 0 }).catch((error) => error.message));
        assert.equal(answer, "mining workers must be between 1 and 256", label);
        assert.equal(requests.filter((request) => request.method === "POST").at(-1).authorization, "Bearer " + NEW_TOKEN, label);
      }
      await page.context().close();
    }
  });
});
