// The wallet buttons of Initial Setup on a node that asks for an operator
// token, opened by a browser that holds none: every one of them is disabled
// in each state of the wallet, and a token typed into the dialog enables
// them without a reload.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, waitForApp, expectFlash, nodeSuite, minerPhrase, screenshot, BOUND_MS } from "./harness.mjs";

const TOKEN = "wallet-rights-operator-token-".padEnd(48, "z");
const PASSWORD = "rights wallet password";
const suite = nodeSuite({ env: { OZRA_OPERATOR_TOKEN: TOKEN } });

// The wallet states in order, each reached from the one before.
const STATES = [
  {
    label: "no wallet",
    reach: async () => {},
    buttons: ["Create a new wallet", "Restore an existing wallet"],
    others: [],
  },
  {
    label: "unlocked wallet",
    reach: async (node) => {
      const answer = await node.post("/api/wallet", { action: "restore", password: PASSWORD, recovery_phrase: minerPhrase() },
        { authorization: "Bearer " + TOKEN });
      assert.equal(answer.status, 200);
    },
    buttons: ["Back up recovery phrase"],
    // Copying the address is no management action.
    others: ["Copy wallet address"],
  },
  {
    label: "locked wallet",
    reach: async (node) => node.restart({ OZRA_OPERATOR_TOKEN: TOKEN }),
    buttons: ["Unlock wallet"],
    others: [],
  },
];

describe("wallet buttons without management rights", () => {
  test("are disabled in every wallet state and enabled by a token given in the dialog", async () => {
    for (const { label, reach, buttons, others } of STATES) {
      await reach(suite.node);
      const page = await openPage();
      await page.goto(suite.node.url);
      await waitForApp(page, "app.initialized && app.setupReady");
      const setup = page.getByRole("dialog", { name: "Initial Setup" });
      await setup.getByRole("button", { name: "Continue" }).click();
      await setup.getByLabel("Operator token").waitFor({ timeout: BOUND_MS });
      await page.evaluate(() => (window.__samePage = true));
      for (const name of buttons) {
        const button = setup.getByRole("button", { name: new RegExp("^" + name) });
        await button.waitFor({ timeout: BOUND_MS });
        assert.equal(await button.isDisabled(), true, label + ": " + name);
      }
      if (label === "no wallet") await screenshot(page, "setup-wallet-without-rights");
      for (const name of others) assert.equal(await setup.getByRole("button", { name }).isEnabled(), true, label + ": " + name);
      // A click on a disabled choice changes nothing.
      await setup.getByRole("button", { name: new RegExp("^" + buttons[0]) }).click({ force: true });
      assert.equal(await page.evaluate(() => window.Alpine.$data(document.body).walletAccess.mode), "", label);

      await setup.getByLabel("Operator token").fill(TOKEN);
      await setup.getByRole("button", { name: "Use token" }).click();
      await expectFlash(page, "Operator token saved for this browser session");
      for (const name of buttons) {
        assert.equal(await setup.getByRole("button", { name: new RegExp("^" + name) }).isEnabled(), true, label + " with a token: " + name);
      }
      assert.equal(await page.evaluate(() => window.__samePage), true, "no reload");
      await page.context().close();
    }
  });
});
