// ===== Command palette =====

const OZRA_PALETTE_NUMBER = /^(?:(h|heartbeat|l|ledger)\s*)?#?(\d{1,12})$/;
const OZRA_PALETTE_LIMIT = 12;

// The first result of each key, at most 12.
function ozraUniqueResults(results, limit = Infinity) {
  const seen = new Set();
  return results.filter((result) => !seen.has(result.key) && seen.add(result.key)).slice(0, limit);
}

const ozraPaletteMethods = {
  openPalette() {
    this.palette.trigger = document.activeElement;
    this.shortcutKeyHeld = false;
    this.palette.open = true;
    this.palette.query = "";
    this.paletteSearch();
    this.focusAfterRender(() => this.$refs.paletteInput && this.$refs.paletteInput.focus());
  },
  closePalette(restoreFocus = true) {
    const trigger = this.palette.trigger;
    this.palette.open = false;
    this.palette.busy = false;
    this.palette.requestId += 1;
    this.palette.trigger = null;
    if (restoreFocus && trigger && typeof trigger.focus === "function") trigger.focus();
  },
  paletteMove(delta) {
    const count = this.palette.results.length;
    if (!count) return;
    this.palette.active = (this.palette.active + delta + count) % count;
    const row = document.getElementById("palette-result-" + this.palette.active);
    if (row) row.scrollIntoView({ block: "nearest" });
  },
  async paletteRun(index) {
    const result = this.palette.results[index];
    if (!result) return;
    this.closePalette();
    this.paletteNavigation += 1;
    try {
      await result.run();
    } catch (error) {
      this.notify((error && error.message) || String(error), "error");
    }
  },
  // Local matches at once; a full hash also asks the node, and only the
  // latest search may show its answer.
  async paletteSearch() {
    const query = this.palette.query.trim();
    this.palette.requestId += 1;
    const id = this.palette.requestId;
    const local = this.paletteLocalResults(query);
    this.palette.results = local;
    this.palette.active = 0;
    const hex = query.toLowerCase().replace(/^0x/, "");
    if (!/^[0-9a-f]{64}$/.test(hex)) {
      this.palette.busy = false;
      return;
    }
    this.palette.busy = true;
    const found = await this.paletteHashResults(hex);
    if (id !== this.palette.requestId) return;
    this.palette.busy = false;
    this.palette.results = ozraUniqueResults(found.concat(local));
  },
  paletteNumberResults(match) {
    const word = match[1] || "";
    const value = Number(match[2]);
    const results = [];
    if (!word.startsWith("l") && value <= (Number(this.status.heartbeat_height) || 0)) {
      results.push({
        key: "heartbeat:" + value, kind: "Heartbeat", title: "Heartbeat #" + value, detail: "Open in Chain",
        run: () => this.openHeartbeatHeight(value),
      });
    }
    if (!word.startsWith("h") && value >= 1 && value <= (Number(this.status.ledger_blocks) || 0)) {
      results.push({
        key: "ledger:" + value, kind: "Ledger", title: "Ledger block #" + value, detail: "Open in Chain",
        run: () => this.openLedgerHeight(value),
      });
    }
    return results;
  },
  palettePrefixResults(prefix) {
    const results = [];
    for (const block of this.heartbeats) {
      if (!String(block.block_hash).startsWith(prefix)) continue;
      results.push({
        key: "heartbeat:" + block.height, kind: "Heartbeat", title: "Heartbeat #" + block.height,
        detail: ozraShort(block.block_hash), run: () => this.openChainBlock(block, "heartbeat"),
      });
    }
    for (const item of this.mempoolItems()) {
      if (!String(item.id).startsWith(prefix)) continue;
      results.push({
        key: "pending:" + item.id, kind: "Pending", title: item.kind + " \u00b7 " + ozraAmountLabel(item.amount) + " OZRA",
        detail: ozraShort(item.id), run: () => this.openMempoolModal(item),
      });
    }
    for (const item of this.activityItems()) {
      if (!String(item.id).startsWith(prefix)) continue;
      results.push({
        key: "activity:" + item.pending + ":" + item.kind + ":" + item.id, kind: "Wallet",
        title: this.activityLabel(item) + " \u00b7 " + this.activitySign(item) + ozraAmountLabel(item.amount) + " OZRA",
        detail: ozraShort(item.id), run: () => this.openActivityModal(item),
      });
    }
    return results;
  },
  paletteAddressResults(address) {
    const results = [];
    if (!this.contactName(address)) {
      results.push({
        key: "address:send:" + address, kind: "Address", title: "Send to this address", detail: ozraShort(address),
        run: () => this.useRecipient(address),
      });
      results.push({
        key: "address:contact:" + address, kind: "Address", title: "Save as contact", detail: ozraShort(address),
        run: () => this.openContactEditor(address),
      });
    }
    results.push({
      key: "address:copy:" + address, kind: "Copy", title: "Copy to clipboard", detail: ozraShort(address),
      run: () => this.copyValue(address, "Copied"),
    });
    return results;
  },
  paletteLocalResults(query) {
    const text = query.toLowerCase();
    const number = OZRA_PALETTE_NUMBER.exec(text);
    const prefix = text.replace(/^0x/, "");
    const isHex = /^[0-9a-f]{6,64}$/.test(prefix);
    let results = number ? this.paletteNumberResults(number) : [];
    if (isHex) results = results.concat(this.palettePrefixResults(prefix));
    if (text && !number) {
      for (const contact of this.contacts) {
        if (!contact.name.toLowerCase().includes(text) && !(isHex && contact.address.startsWith(prefix))) continue;
        results.push({
          key: "contact:" + contact.address, kind: "Contact", title: contact.name, detail: "Send to " + ozraShort(contact.address),
          run: () => this.useRecipient(contact.address),
        });
      }
    }
    if (/^[0-9a-f]{64}$/.test(prefix)) results = results.concat(this.paletteAddressResults(prefix));
    if (!number) results = results.concat(this.paletteScreenResults(text));
    const address = this.status.wallet_receive_address;
    if (address && "copy receive address".includes(text)) {
      results.push({
        key: "copy-receive", kind: "Wallet", title: "Copy receive address", detail: ozraShort(address),
        run: () => this.copyWalletAddress(),
      });
    }
    return ozraUniqueResults(results, OZRA_PALETTE_LIMIT);
  },
  paletteScreenResults(text) {
    return OZRA_SCREENS.filter((screen) => screen.title.toLowerCase().includes(text)).map((screen) => ({
      key: "screen:" + screen.id, kind: "Screen", title: screen.title,
      detail: this.shortcutLabel(String(this.shortcutNumber(screen.id))), run: () => this.setTab(screen.id),
    }));
  },
  // Both lookups at once; a failure of either is ignored.
  async paletteHashResults(hex) {
    const [block, pending] = await Promise.allSettled([
      this.getJson("/api/blocks/" + hex),
      this.getJson("/api/mempool/" + hex),
    ]);
    const results = [];
    if (block.status === "fulfilled" && ozraIsObject(block.value) && block.value.height !== undefined) {
      const height = Number(block.value.height);
      results.push({
        key: "heartbeat:" + height, kind: "Heartbeat", title: "Heartbeat #" + height, detail: "Block hash",
        run: () => this.openHeartbeatHeight(height),
      });
      if (block.value.ledger) {
        results.push({
          key: "ledger-at:" + height, kind: "Ledger", title: "Ledger block in Heartbeat #" + height, detail: "Block hash",
          run: () => this.openHeartbeatHeight(height, "ledger"),
        });
      }
    }
    const answer = pending.status === "fulfilled" ? pending.value : null;
    if (ozraIsObject(answer) && (answer.total_output !== undefined || answer.budget !== undefined)) {
      const ticket = answer.budget !== undefined;
      const kind = ticket ? "Mining ticket" : "Ledger transaction";
      const amount = ticket ? answer.budget : answer.total_output;
      results.push({
        key: "pending:" + hex, kind: "Pending", title: kind + " \u00b7 " + ozraAmountLabel(amount) + " OZRA", detail: "In the mempool",
        run: () => this.openTransactionModal({ ...answer, id: hex, kind, amount }, "Mempool"),
      });
    }
    return results;
  },
  // Opens the block once found, unless another navigation or screen came first.
  async navigateWhenFound(lookup, chain) {
    this.paletteNavigation += 1;
    const navigation = this.paletteNavigation;
    const screen = this.tab;
    const stale = () => navigation !== this.paletteNavigation || screen !== this.tab;
    const summary = await lookup();
    if (stale()) return;
    let block = summary;
    if (!this.heartbeats.some((entry) => entry.block_hash === summary.block_hash)) {
      block = await this.loadHeartbeatWindow(summary);
      if (stale()) return;
    }
    await this.openChainBlock(block, chain);
  },
  openHeartbeatHeight(height, chain = "heartbeat") {
    const loaded = this.heartbeats.find((block) => Number(block.height) === Number(height));
    return this.navigateWhenFound(() => (loaded ? Promise.resolve(loaded) : this.heartbeatSummaryAt(height)), chain);
  },
  openLedgerHeight(number) {
    if (!this.heartbeats.some((block) => block.has_ledger_block && Number(block.ledger_blocks) === number)) {
      this.notify("Looking up Ledger block #" + number + "\u2026");
    }
    return this.navigateWhenFound(() => this.ledgerHeartbeat(number), "ledger");
  },
};

