// The wallet screen against a real node holding the fixture miner's wallet:
// what the confirmation shows and what leaves the page, the checks made
// before any request, the one POST per confirmation, a send whose answer
// never arrived, and the contacts kept in this browser.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { appState, screenshot, BOUND_MS } from "./harness.mjs";
import { walletSuite, screenPage, status, expectFlashMatching, recordPosts } from "./screens_support.mjs";

const RECIPIENT = "b33da563c5cc1f65a562670b1eed23fc0c365bd0cce04d454c1149ee82610ae6";
const OTHER = "7".repeat(64);
const suite = walletSuite();

async function fillTransfer(page, { recipient, amount, fee }) {
  if (recipient !== undefined) await page.locator("#transfer-recipient").fill(recipient);
  if (amount !== undefined) await page.locator("#transfer-amount").fill(amount);
  if (fee !== undefined) await page.locator("#transfer-fee").fill(fee);
}

async function pendingTransfer(page) {
  return appState(page, "app.pendingTransfer && { ...app.pendingTransfer }");
}

// Base units as OZRA text, written out by hand for the test's figures.
function ozra(units) {
  const whole = Math.floor(units / 1e8);
  const rest = String(units % 1e8).padStart(8, "0").replace(/0+$/, "");
  return rest ? whole + "." + rest : String(whole);
}

describe("sending", () => {
  test("a transfer to an upper-case address is confirmed in full and sent as integers, then listed as Sent", async () => {
    const page = await screenPage(suite.node, "wallet");
    const posts = recordPosts(page, "/api/ledger-transactions");
    const spendable = (await status(suite.node)).wallet_spendable_balance;
    await fillTransfer(page, { recipient: RECIPIENT.toUpperCase(), amount: "1,5" });
    await page.getByRole("button", { name: "Review" }).click();
    const dialog = page.getByRole("dialog", { name: "Confirm transfer" });
    await dialog.waitFor({ timeout: BOUND_MS });
    assert.equal(await dialog.locator("[data-test=recipient]").textContent(), RECIPIENT);
    assert.equal(await dialog.locator("[data-test=amount]").textContent(), "1.5 OZRA");
    assert.equal(await dialog.locator("[data-test=fee]").textContent(), "0.00001 OZRA");
    assert.equal(await dialog.locator("[data-test=remaining]").textContent(), ozra(spendable - 150001000) + " OZRA");
    await screenshot(page, "wallet-confirm");
    await dialog.getByRole("button", { name: "Confirm and send" }).click();
    await expectFlashMatching(page, /^Ledger transaction [0-9a-f]{9}…[0-9a-f]{7} submitted$/);
    assert.deepEqual(posts, [JSON.stringify({ recipient: RECIPIENT, amount: 150000000, fee: 1000 })]);
    assert.equal(await appState(page, "app.transfer.recipient + '|' + app.transfer.amount + '|' + app.transfer.fee"), "||0.00001");
    const sent = page.locator(".activity-row", { hasText: "Sent" }).filter({ hasText: "Pending" });
    await sent.first().waitFor({ timeout: BOUND_MS });
    // The node counts the fee into what was sent.
    assert.match(await sent.first().textContent(), /−1\.50001 OZRA/);
    await screenshot(page, "wallet");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("checks made before any request, and Max", async () => {
    const page = await screenPage(suite.node, "wallet");
    const posts = recordPosts(page, "/api/ledger-transactions");
    const spendable = (await status(suite.node)).wallet_spendable_balance;
    const cases = [
      { fields: { recipient: "g" + RECIPIENT.slice(1), amount: "1" }, error: "The recipient must be a 64-character address" },
      { fields: { recipient: RECIPIENT, amount: "0" }, error: "Enter an amount above zero" },
      { fields: { recipient: RECIPIENT, amount: "1.123456789" }, error: "Enter an amount" },
      { fields: { recipient: RECIPIENT, amount: "abc" }, error: "Enter an amount" },
      { fields: { recipient: RECIPIENT, amount: "1", fee: "0.1.2" }, error: "Enter a valid amount" },
      { fields: { recipient: RECIPIENT, amount: ozra(spendable - 999), fee: "0.00001" }, error: "Amount plus fee exceeds the spendable balance" },
    ];
    for (const { fields, error } of cases) {
      await fillTransfer(page, fields);
      await page.getByRole("button", { name: "Review" }).click();
      await expectFlashMatching(page, new RegExp("^" + error.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$"), "error");
      assert.equal(await pendingTransfer(page), null, error);
    }
    // Exactly the spendable balance with the fee is accepted.
    await fillTransfer(page, { amount: ozra(spendable - 1000), fee: "0.00001" });
    await page.getByRole("button", { name: "Review" }).click();
    assert.equal((await pendingTransfer(page)).remaining, 0);
    await page.keyboard.press("Escape");
    assert.equal(await pendingTransfer(page), null);
    await fillTransfer(page, { amount: "", fee: "0.0001" });
    await page.getByRole("button", { name: "Max" }).click();
    assert.equal(await page.locator("#transfer-amount").inputValue(), ozra(spendable - 10000));
    assert.deepEqual(posts, []);
    await page.context().close();
  });

  test("a double click sends one POST", async () => {
    const page = await screenPage(suite.node, "wallet");
    const posts = recordPosts(page, "/api/ledger-transactions");
    await fillTransfer(page, { recipient: RECIPIENT, amount: "0.001", fee: "0.00001" });
    await page.getByRole("button", { name: "Review" }).click();
    await page.getByRole("button", { name: "Confirm and send" }).dblclick();
    await expectFlashMatching(page, /submitted$/);
    assert.equal(posts.length, 1);
    await page.context().close();
  });

  test("a send whose answer never arrives closes the dialog, warns and refreshes", async () => {
    const page = await screenPage(suite.node, "wallet", {
      routes: [["**/api/ledger-transactions", (route) => route.abort("failed")]],
    });
    const statusReads = [];
    page.on("request", (request) => request.url().endsWith("/api/status") && statusReads.push(Date.now()));
    await fillTransfer(page, { recipient: RECIPIENT, amount: "0.002", fee: "0.00001" });
    await page.getByRole("button", { name: "Review" }).click();
    const before = statusReads.length;
    await page.getByRole("button", { name: "Confirm and send" }).click();
    await expectFlashMatching(page, /^The node did not confirm this transfer .*Check Activity before sending again\.$/, "error");
    assert.equal(await pendingTransfer(page), null);
    await page.waitForResponse((response) => response.url().endsWith("/api/status"), { timeout: BOUND_MS }).catch(() => {});
    assert.ok(statusReads.length > before, "a refresh ran");
    page.problems = page.problems.filter((problem) => !problem.includes("ledger-transactions"));
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("a success answer without an id and an integer fee is not reported as submitted", async () => {
    const answers = [{ id: "xyz", fee: 1000 }, { id: "a".repeat(64), fee: "1000" }, { id: "a".repeat(64) }];
    for (const answer of answers) {
      const page = await screenPage(suite.node, "wallet", {
        routes: [["**/api/ledger-transactions", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) })]],
      });
      await fillTransfer(page, { recipient: RECIPIENT, amount: "0.002", fee: "0.00001" });
      await page.getByRole("button", { name: "Review" }).click();
      await page.getByRole("button", { name: "Confirm and send" }).click();
      await expectFlashMatching(page, /did not confirm this transfer/, "error");
      assert.equal(await pendingTransfer(page), null, JSON.stringify(answer));
      await page.context().close();
    }
  });
});

describe("contacts", () => {
  test("saved, sorted by name, cut by code point, used as recipient and shown with the full address", async () => {
    const page = await screenPage(suite.node, "wallet");
    await page.getByRole("tab", { name: /Contacts/ }).click();
    const long = "a".repeat(39) + "😀" + "tail";
    const entries = [["zeta", OTHER], ["Alpha", RECIPIENT], [long, "c".repeat(64)]];
    for (const [name, address] of entries) {
      await page.locator("#contact-add-name").fill(name);
      await page.locator("#contact-add-address").fill(address.toUpperCase());
      await page.locator(".contact-add").getByRole("button", { name: "Save contact" }).click();
    }
    const names = await appState(page, "app.contacts.map((contact) => contact.name)");
    assert.deepEqual(names, ["a".repeat(39) + "😀", "Alpha", "zeta"]);
    const stored = JSON.parse(await page.evaluate(() => window.localStorage.getItem("ozraContacts")));
    assert.deepEqual(stored.map((contact) => contact.address), ["c".repeat(64), RECIPIENT, OTHER]);
    // The same address twice is refused.
    await page.locator("#contact-add-name").fill("again");
    await page.locator("#contact-add-address").fill(OTHER);
    await page.locator(".contact-add").getByRole("button", { name: "Save contact" }).click();
    await expectFlashMatching(page, /^That address is already a contact$/, "error");
    await page.locator(".row", { hasText: "Alpha" }).getByRole("button", { name: "Use" }).click();
    assert.equal(await page.locator("#transfer-recipient").inputValue(), RECIPIENT);
    await page.locator("#transfer-amount").fill("0.003");
    await page.getByRole("button", { name: "Review" }).click();
    const dialog = page.getByRole("dialog", { name: "Confirm transfer" });
    assert.match(await dialog.textContent(), /Recipient · Alpha/);
    assert.equal(await dialog.locator("[data-test=recipient]").textContent(), RECIPIENT);
    await page.keyboard.press("Escape");
    await page.context().close();
  });
});
