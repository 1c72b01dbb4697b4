// ===== Screen: dashboard =====

const ozraDashboardMethods = {
  dashboardHeartbeats() {
    return this.heartbeats.slice(0, 60);
  },
  minedByWallet(block) {
    const key = this.status.wallet_public_key;
    return Boolean(key) && String(block.miner_public_key || "").toLowerCase() === String(key).toLowerCase();
  },
  pulseKind(block) {
    if (block.has_ledger_block) return "ledger";
    return this.minedByWallet(block) ? "mined" : "plain";
  },
  pulseTitle(block) {
    const parts = ["Heartbeat #" + block.height, this.blockAgeLabel(block, "Genesis")];
    if (block.has_ledger_block) parts.push("Ledger block");
    if (this.minedByWallet(block)) parts.push("mined by you");
    return parts.join(" \u00b7 ");
  },
  // The strip keeps its height without bars, so the first bars are drawn
  // after the frame that shows the tiles has painted: the node's height
  // reaches the screen without waiting for sixty bars.
  showPulseBarsAfterPaint() {
    if (this.pulseBarsShown || this.pulseBarsPending) return;
    this.pulseBarsPending = true;
    this.afterPaint(() => {
      this.pulseBarsShown = true;
    });
  },
  // One effect per bar instead of a class and a title binding and a click
  // listener each: the strip is most of the Dashboard's first render.
  drawPulseBar(element, block) {
    element.className = "pulse-slot pulse-bar pulse-" + this.pulseKind(block);
    element.title = this.pulseTitle(block);
  },
  // The strip's one click listener: the bars are drawn in the order of
  // dashboardHeartbeats(), so a bar's place among them names its block.
  openPulseBar(target) {
    const bar = target.closest(".pulse-bar");
    if (!bar) return;
    const bars = Array.from(bar.parentElement.querySelectorAll(".pulse-bar"));
    const block = this.dashboardHeartbeats()[bars.indexOf(bar)];
    if (block) this.openChainBlock(block, block.has_ledger_block ? "ledger" : "heartbeat");
  },
  countLabel(count, singular, plural) {
    return count + " " + (count === 1 ? singular : plural);
  },
  mempoolTileDetail() {
    const transactions = Number(this.status.pending_ledger_transactions) || 0;
    const tickets = Number(this.status.pending_mining_tickets) || 0;
    return this.countLabel(transactions, "transaction", "transactions") + " \u00b7 " + this.countLabel(tickets, "ticket", "tickets");
  },
  // The six status tiles, in their order, with the screen each opens.
  dashboardTiles() {
    const status = this.status;
    const miningOn = status.heartbeat_mining_enabled === true;
    const ledgerOn = status.ledger_mining_enabled === true || this.ledgerPower() > 0;
    return [
      { id: "heartbeat", label: "Heartbeat chain", value: "#" + (status.heartbeat_height || 0), detail: this.heartbeatAgeLabel(), open: () => this.openChainView("heartbeat") },
      { id: "ledger", label: "Ledger chain", value: "#" + (status.ledger_blocks || 0), detail: this.ledgerAgeLabel(), open: () => this.openChainView("ledger") },
      { id: "network", label: "Network", value: this.networkLabel(), detail: this.networkTileDetail(), open: () => this.setTab("p2p") },
      { id: "heartbeatMining", label: "Heartbeat mining", value: miningOn ? this.powHashrateLabel() : "Off", detail: "Proof of Work", open: () => this.setTab("mining") },
      {
        id: "ledgerMining",
        label: "Ledger mining",
        value: ledgerOn ? this.ledgerPowerLabel() : "Off",
        detail: status.ledger_mining_enabled === true ? "Proof of Expenditure \u00b7 continuous" : "Proof of Expenditure \u00b7 manual",
        open: () => this.setTab("mining"),
      },
      { id: "mempool", label: "Mempool", value: this.pendingCount() + " pending", detail: this.mempoolTileDetail(), open: () => this.setTab("chain") },
    ];
  },
  dashboardState(tile) {
    const status = this.status;
    if (!status.network) return "warn";
    if (tile === "heartbeatMining") return status.heartbeat_mining_enabled === true ? "good" : "idle";
    if (tile === "ledgerMining") return status.ledger_mining_enabled === true || this.ledgerPower() > 0 ? "good" : "idle";
    if (tile === "mempool") return this.pendingCount() > 0 ? "good" : "idle";
    if (tile === "network") {
      if (!this.peersLoaded) return this.peersError ? "warn" : "idle";
      return this.peers.length && !this.syncing() ? "good" : "warn";
    }
    if (this.syncing()) return "warn";
    if (tile === "ledger") return Number(status.ledger_blocks) > 0 ? "good" : "idle";
    if (tile === "heartbeat") {
      const newest = this.heartbeats[0];
      if (!newest || Number(newest.height) === 0) return "warn";
      const age = Date.now() / 1000 - Number(newest.timestamp);
      return age > 600 ? "bad" : age > 180 ? "warn" : "good";
    }
    return "good";
  },
  statusNetworkState() {
    const label = this.networkLabel();
    return label === "Connected" ? "good" : label === "Loading" ? "" : "warn";
  },
  miningStatusLabel() {
    const kinds = [];
    if (this.status.heartbeat_mining_enabled === true) kinds.push("Heartbeat");
    if (this.status.ledger_mining_enabled === true) kinds.push("Ledger");
    return "Mining " + (kinds.length ? kinds.join(" + ") : "off");
  },
};

