// Initial setup, restore and unlock against real nodes: the checks made
// before any request, the recovery-phrase check, what the page sends, and
// where the phrase is kept (nowhere, once setup ends).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  Node, launchBrowser, openPage, waitForApp, appState, screenshot, minerPhrase, fixtureMinerKey, expectFlash,
} from "./harness.mjs";

let browser;
const nodes = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const node of nodes) {
    await node.stop();
    node.remove();
  }
});

async function freshNode(options) {
  const node = await Node.start(options);
  nodes.push(node);
  return node;
}

// Records the bodies of every POST /api/wallet the page sends.
function walletPosts(page) {
  const posts = [];
  page.on("request", (request) => {
    if (request.method() === "POST" && new URL(request.url()).pathname === "/api/wallet") posts.push(request.postDataJSON());
  });
  return posts;
}

async function flashText(page, kind = "success") {
  const flash = page.locator(kind === "error" ? ".flash.error" : ".flash:not(.error)");
  await flash.waitFor();
  return (await flash.textContent()).trim();
}


// Base units as OZRA text, written independently of the page's helper.
function ozra(units) {
  const whole = BigInt(units) / 100000000n;
  const rest = (BigInt(units) % 100000000n).toString().padStart(8, "0").replace(/0+$/, "");
  return rest ? `${whole}.${rest}` : `${whole}`;
}

async function setTheme(page, label) {
  await page.getByRole("group", { name: "Appearance" }).getByRole("button", { name: label }).click();
}

describe("initial setup", () => {
  test("creates a wallet, checks the recovery phrase and forgets it", async () => {
    const node = await freshNode();
    const page = await openPage();
    const posts = walletPosts(page);
    await page.goto(node.url);
    const setup = page.getByRole("dialog", { name: "Initial Setup" });
    await setup.waitFor();
    assert.match(await setup.textContent(), /Welcome to ozra · Step 1 of 3/);
    await waitForApp(page, "app.peersLoaded");
    await page.getByText("Looking for peers").waitFor();
    await screenshot(page, "setup-step1-light");
    await setup.getByRole("button", { name: "Continue" }).click();
    assert.equal(await setup.getByRole("button", { name: "Set up later" }).isEnabled(), true);
    await setup.getByRole("button", { name: /Create a new wallet/ }).click();

    const password = setup.locator("#ozra-setup-password");
    const repeat = setup.getByLabel("Repeat password");
    // Refused before any request: by the form's own constraint, then by the page's checks.
    await password.fill("nine-char");
    await repeat.fill("nine-char");
    await setup.getByRole("button", { name: "Create wallet" }).click();
    await page.evaluate(() => window.Alpine.$data(document.body).accessWallet());
    await expectFlash(page, "Use a wallet password of at least 10 characters", "error");
    await password.fill("\u00e9".repeat(10));
    await repeat.fill("\u00e9".repeat(9) + "e");
    await setup.getByRole("button", { name: "Create wallet" }).click();
    await expectFlash(page, "The wallet passwords do not match", "error");
    assert.deepEqual(posts, []);

    await repeat.fill("\u00e9".repeat(10));
    await setup.getByRole("button", { name: "Create wallet" }).click();
    await expectFlash(page, "Wallet created \u2014 save your recovery phrase");
    assert.deepEqual(posts, [{ password: "\u00e9".repeat(10), action: "create" }]);
    const words = await setup.locator(".phrase-grid li span:last-child").allTextContents();
    assert.equal(words.length, 24);
    assert.equal(await setup.locator(".phrase-grid").getAttribute("translate"), "no");
    assert.match(await setup.locator(".phrase-grid li").first().textContent(), /^1\. [a-z]+$/);
    assert.equal(await setup.getByRole("button", { name: "Continue" }).isDisabled(), true);
    assert.equal(await password.inputValue(), "", "the password is cleared after the request");

    await setup.getByRole("button", { name: "I wrote down all 24 words" }).click();
    const positions = await appState(page, "app.walletAccess.confirmationIndices");
    assert.equal(new Set(positions).size, 3);
    for (const [slot, position] of positions.entries()) {
      await setup.getByLabel("Word " + position, { exact: true }).fill(slot === 2 ? "wrong" : words[position - 1]);
    }
    await setup.getByRole("button", { name: "Confirm recovery phrase" }).click();
    await expectFlash(page, "Those words do not match your recovery phrase", "error");
    assert.equal(await appState(page, "app.walletAccess.phase"), "confirm");
    await setup.getByLabel("Word " + positions[2], { exact: true }).fill("  " + words[positions[2] - 1].toUpperCase() + " ");
    await setup.getByRole("button", { name: "Confirm recovery phrase" }).click();
    await expectFlash(page, "Recovery phrase confirmed");
    assert.equal(await appState(page, "app.walletAccess.recoveryPhrase"), "");
    assert.equal(await page.locator(".phrase-grid li").count(), 0);
    assert.ok(!(await page.content()).includes(words.slice(0, 3).join(" ")));
    const stored = await page.evaluate(() => JSON.stringify([Object.entries(localStorage), Object.entries(sessionStorage)]));
    assert.ok(!words.some((word) => new RegExp("\\b" + word + "\\b").test(stored)), "no phrase word in browser storage");

    await setup.getByRole("button", { name: "Continue" }).click();
    await setup.getByText("You're ready").waitFor();
    await screenshot(page, "setup-step3-light");
    await setTheme(page, "Dark");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    await screenshot(page, "setup-step3-dark");
    await setup.getByRole("button", { name: "Open ozra" }).click();
    await expectFlash(page, "Setup complete");
    const id = JSON.parse((await node.get("/api/status")).body.toString()).node_instance_id;
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), "ozraSetupComplete:" + id), "true");
    assert.equal(await appState(page, "app.tab"), "dashboard");
    await screenshot(page, "dashboard-dark");
    await page.evaluate(() => window.Alpine.$data(document.body).setTheme("light"));
    await screenshot(page, "dashboard-light");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("secret fields are kept out of autofill, spelling and translation", async () => {
    const node = nodes[0];
    const page = await openPage();
    await page.goto(node.url);
    await waitForApp(page, "app.initialized");
    const fields = await page.evaluate(() =>
      [...document.querySelectorAll("input[type=password], textarea, input[id^=ozra-confirm-word]")].map((field) => ({
        id: field.id,
        autocomplete: field.getAttribute("autocomplete"),
        spellcheck: field.getAttribute("spellcheck"),
        autocapitalize: field.getAttribute("autocapitalize"),
        name: field.getAttribute("name"),
      })),
    );
    assert.ok(fields.length >= 6);
    for (const field of fields) {
      assert.deepEqual(field, { id: field.id, autocomplete: "off", spellcheck: "false", autocapitalize: "off", name: null });
    }
    await page.context().close();
  });
});

describe("restore and unlock", () => {
  test("restores the fixture miner's wallet from a normalised phrase, then unlocks it after a restart", async () => {
    const node = await freshNode();
    const page = await openPage();
    const posts = walletPosts(page);
    await page.goto(node.url);
    const setup = page.getByRole("dialog", { name: "Initial Setup" });
    await setup.getByRole("button", { name: "Continue" }).click();
    await setup.getByRole("button", { name: /Restore an existing wallet/ }).click();
    const phrase = minerPhrase().split(" ");
    await setup.getByLabel("24-word recovery phrase").fill(phrase.slice(0, 23).join(" "));
    await setup.locator("#ozra-setup-password").fill("restore password");
    await setup.getByLabel("Repeat password").fill("restore password");
    await setup.getByRole("button", { name: "Restore wallet" }).click();
    await expectFlash(page, "Enter the complete 24-word recovery phrase", "error");
    assert.deepEqual(posts, []);

    const typed = "  " + phrase.map((word, i) => (i % 2 ? word.toUpperCase() : word)).join("  ") + "\n";
    await setup.getByLabel("24-word recovery phrase").fill(typed);
    await setup.getByRole("button", { name: "Restore wallet" }).click();
    await expectFlash(page, "Wallet restored and encrypted");
    assert.deepEqual(posts, [{ password: "restore password", action: "restore", recovery_phrase: phrase.join(" ") }]);
    assert.equal(await setup.getByLabel("24-word recovery phrase").inputValue(), "");
    const status = JSON.parse((await node.get("/api/status")).body.toString());
    assert.equal(status.wallet_public_key, fixtureMinerKey());
    assert.ok(status.wallet_balance > 0);
    await setup.getByText("Wallet protected").waitFor();
    assert.equal(await setup.locator(".address").textContent(), status.wallet_receive_address);
    await setup.getByRole("button", { name: "Continue" }).click();
    await setup.getByRole("button", { name: "Open ozra" }).click();
    await page.getByRole("button", { name: "Wallet", exact: true }).click();
    const balance = page.locator(".balance-panel");
    await balance.getByText(ozra(status.wallet_balance) + " OZRA", { exact: true }).waitFor();
    assert.match(await balance.textContent(), new RegExp("Spendable " + ozra(status.wallet_spendable_balance).replace(".", "\\.") + " OZRA"));
    await screenshot(page, "wallet-balance-light");

    await node.restart();
    await page.reload();
    const unlock = page.getByRole("dialog", { name: "Unlock ozra" });
    await unlock.waitFor();
    await waitForApp(page, "document.activeElement && document.activeElement.id === 'ozra-unlock-password'");
    await unlock.getByLabel("Wallet password").fill("wrong password");
    const answer = page.waitForResponse((response) => response.url().endsWith("/api/wallet"));
    await unlock.getByRole("button", { name: "Unlock wallet" }).click();
    const refusal = await (await answer).json();
    assert.equal(await flashText(page, "error"), refusal.error);
    assert.equal(await unlock.getByLabel("Wallet password").inputValue(), "wrong password");
    await page.keyboard.press("Escape");
    assert.equal(await unlock.isVisible(), true, "Escape does not close the unlock dialog");
    await page.keyboard.press("Control+Digit3");
    assert.equal(await appState(page, "app.tab"), "wallet", "no shortcuts behind the unlock dialog");
    await unlock.getByLabel("Wallet password").fill("restore password");
    await unlock.getByRole("button", { name: "Unlock wallet" }).click();
    await expectFlash(page, "Wallet unlocked");
    await unlock.waitFor({ state: "hidden" });
    assert.deepEqual(posts.slice(1), [
      { password: "wrong password", action: "unlock" },
      { password: "restore password", action: "unlock" },
    ]);
    await page.context().close();
  });
});
