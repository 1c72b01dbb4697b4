// ===== Screen hooks: wallet, mining, chain and metrics =====

// The stored range as the page uses it: the number 1000, "all", else 100.
function ozraMetricsRange(value) {
  return value === 1000 || value === "1000" ? 1000 : value === "all" ? "all" : 100;
}

const ozraScreenHookMethods = {
  startScreens() {
    this.quoteTicket(true);
    if (this.tab === "metrics") this.refreshMetrics();
    if (this.tab === "mining") this.refreshMiningSummary(true);
  },
  screenOpened(id, previous) {
    if (previous === "metrics") this.cancelMetricsRefresh();
    if (id === "metrics") this.refreshMetrics();
    if (id === "mining") this.refreshMiningSummary(true);
    if (id === "chain") {
      this.chainDefaultSelectionPending = true;
      this.selectDefaultChainBlock();
      this.$nextTick(() => this.ensureChainRailScrollable(this.chainView));
    }
  },
  screenHeads() {
    const head = (list) => (list.length ? list[0].block_hash : null);
    return {
      tip: this.status.tip_hash,
      rails: {
        heartbeat: { state: this.chainRailState("heartbeat"), head: head(this.heartbeats) },
        ledger: { state: this.chainRailState("ledger"), head: head(this.ledgerBlocks) },
      },
    };
  },
  async refreshScreens(heads) {
    await this.refreshWalletScreen();
    await this.refreshMiningScreen(heads.tip);
    this.refreshChainScreen();
    for (const [reference, before] of Object.entries(heads.rails)) {
      const list = this.railEntries(reference);
      this.scheduleChainHeadSlide(reference, before.state, before.head, list.length ? list[0].block_hash : null);
    }
    if (this.tab === "metrics") await this.refreshMetrics(true);
  },
};

