// The wallet password row of the Settings screen over a real node holding
// the fixture miner's wallet: the checks made before any request, the node's
// refusal, and a change after which only the new password opens the wallet.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { appState, screenshot, expectFlash, BOUND_MS } from "./harness.mjs";
import { walletSuite, screenPage, recordPosts, PASSWORD } from "./screens_support.mjs";

const suite = walletSuite();
// Ten code points, each a single UTF-16 unit but two UTF-8 bytes.
const NEW_PASSWORD = "àéîõüàéîõü";

function passwordForm(page) {
  return page.getByRole("form", { name: "Wallet password" });
}

async function fillPasswords(page, { current, next, repeat }) {
  const form = passwordForm(page);
  await form.getByLabel("Current password").fill(current);
  await form.getByLabel("New password", { exact: true }).fill(next);
  await form.getByLabel("Repeat new password").fill(repeat);
}

async function fieldValues(page) {
  const form = passwordForm(page);
  return Promise.all(["Current password", "New password", "Repeat new password"].map((label) =>
    form.getByLabel(label, { exact: true }).inputValue()));
}

describe("wallet password", () => {
  test("refuses a short or unrepeated new password before any request", async () => {
    const page = await screenPage(suite.node, "settings");
    const posts = recordPosts(page, "/api/wallet");
    const cases = [
      // Nine emoji are eighteen UTF-16 units, so only the page's own count refuses them.
      { fields: { current: PASSWORD, next: "😀".repeat(9), repeat: "😀".repeat(9) }, error: "Use a new password of at least 10 characters" },
      { fields: { current: PASSWORD, next: "a new password 1", repeat: "a new password 2" }, error: "The new passwords do not match" },
      { fields: { current: PASSWORD, next: "another password", repeat: "another passwore" }, error: "The new passwords do not match" },
    ];
    for (const { fields, error } of cases) {
      await fillPasswords(page, fields);
      await passwordForm(page).getByRole("button", { name: "Change password" }).click();
      await expectFlash(page, error, "error");
      assert.deepEqual(await fieldValues(page), [fields.current, fields.next, fields.repeat], error);
    }
    // Nine plain characters are already stopped by the field's own length rule;
    // the page refuses them too when asked directly.
    await fillPasswords(page, { current: PASSWORD, next: "nine-char", repeat: "nine-char" });
    await passwordForm(page).getByRole("button", { name: "Change password" }).click();
    assert.equal(await passwordForm(page).getByLabel("New password", { exact: true }).evaluate((field) => field.validity.tooShort), true);
    await page.evaluate(() => window.Alpine.$data(document.body).changeWalletPassword());
    await expectFlash(page, "Use a new password of at least 10 characters", "error");
    assert.deepEqual(posts, []);
    await page.context().close();
  });

  test("a wrong current password shows the node's text; the right one re-encrypts the wallet under the new password", async () => {
    const page = await screenPage(suite.node, "settings");
    const posts = recordPosts(page, "/api/wallet");
    await fillPasswords(page, { current: "not the password", next: NEW_PASSWORD, repeat: NEW_PASSWORD });
    await passwordForm(page).getByRole("button", { name: "Change password" }).click();
    await expectFlash(page, "invalid wallet password or corrupted wallet", "error");
    assert.deepEqual(await fieldValues(page), ["not the password", NEW_PASSWORD, NEW_PASSWORD]);

    // The answer is held so that the busy form can be seen.
    let release;
    const gate = new Promise((done) => (release = done));
    await page.route("**/api/wallet", async (route) => {
      await gate;
      await route.continue();
    });
    await passwordForm(page).getByLabel("Current password").fill(PASSWORD);
    await passwordForm(page).getByRole("button", { name: "Change password" }).click();
    const busy = passwordForm(page).getByRole("button", { name: "Changing…" });
    await busy.waitFor({ timeout: BOUND_MS });
    assert.equal(await busy.isDisabled(), true);
    await page.evaluate(() => window.Alpine.$data(document.body).changeWalletPassword());
    release();
    await expectFlash(page, "Wallet password changed");
    assert.deepEqual(await fieldValues(page), ["", "", ""]);
    assert.deepEqual(posts.map((body) => JSON.parse(body)), [
      { action: "change_password", password: "not the password", new_password: NEW_PASSWORD },
      { action: "change_password", password: PASSWORD, new_password: NEW_PASSWORD },
    ]);
    assert.equal(await appState(page, "app.status.wallet_unlocked"), true);

    // Only the new password opens the wallet file now.
    const old = await suite.node.post("/api/wallet", { action: "unlock", password: PASSWORD });
    assert.deepEqual(old, { status: 400, json: { error: "invalid wallet password or corrupted wallet" } });
    const fresh = await suite.node.post("/api/wallet", { action: "unlock", password: NEW_PASSWORD });
    assert.equal(fresh.status, 200);
    assert.equal(fresh.json.public_key, await appState(page, "app.status.wallet_public_key"));
    assert.deepEqual(page.problems.filter((problem) => !problem.startsWith("answer 400")), []);
    await page.context().close();
  });

  test("the row is there only while the node has a wallet, and its button needs management rights", async () => {
    let rewrite = (status) => status;
    const page = await screenPage(suite.node, "settings", {
      routes: [["**/api/status", async (route) => {
        const answer = await route.fetch();
        await route.fulfill({ response: answer, json: rewrite(await answer.json()) });
      }]],
    });
    const button = passwordForm(page).getByRole("button", { name: "Change password" });
    const states = [
      ["a wallet", (status) => status, true, true],
      ["a token the browser lacks", (status) => ({ ...status, management_requires_token: true }), true, false],
      ["management off", (status) => ({ ...status, management_enabled: false }), true, false],
      ["no wallet", (status) => ({ ...status, wallet_exists: false, wallet_unlocked: false }), false, false],
    ];
    for (const [label, change, shown, enabled] of states) {
      rewrite = change;
      await page.evaluate(() => window.Alpine.$data(document.body).refresh(true));
      assert.equal(await passwordForm(page).isVisible(), shown, label);
      if (shown) assert.equal(await button.isEnabled(), enabled, label);
    }
    // Without the row, the public-node row opens the panel without a rule above it.
    const border = await page.locator(".settings-panel .settings-row").first().evaluate((row) => getComputedStyle(row).borderTopWidth);
    assert.equal(border, "0px");
    await page.context().close();
  });

  test("screenshots of Settings with the password row, light and dark", async () => {
    const page = await screenPage(suite.node, "settings");
    await passwordForm(page).waitFor();
    await screenshot(page, "settings-password-light");
    await page.getByRole("group", { name: "Theme" }).getByRole("button", { name: "Dark" }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await screenshot(page, "settings-password-dark");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
