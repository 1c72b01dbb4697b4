// ===== Value formatting and clipboard =====

const ozraFormatMethods = {
  amountLabel: ozraAmountLabel,
  signedAmountLabel: ozraSignedAmountLabel,
  parseAmount: ozraParseAmount,
  short: ozraShort,
  timeLabel: ozraTimeLabel,
  hashrateLabel: ozraHashrateLabel,
  percentLabel: ozraPercentLabel,
  ratioLabel: ozraRatioLabel,
  approxDurationLabel: ozraApproxDurationLabel,
  blockAgeLabel(block, emptyLabel = "No blocks") {
    return ozraBlockAgeLabel(block, emptyLabel);
  },
  lastUpdatedLabel() {
    return this.lastUpdated === null ? "Loading\u2026" : "Updated " + new Date(this.lastUpdated).toLocaleTimeString();
  },
  // The browser's first local time text loads its locale data, which can take
  // longer than drawing the whole first view: the status bar takes it after
  // the refresh's results are on screen. The effect passes `lastUpdated` to
  // follow it.
  showLastUpdated(element) {
    this.afterPaint(() => {
      element.textContent = this.lastUpdatedLabel();
    });
  },
  expectedHeartbeatsLabel(count) {
    const heartbeats = Math.max(1, Math.round(Number(count) || 0));
    let label = heartbeats.toLocaleString("en-US") + (heartbeats === 1 ? " Heartbeat" : " Heartbeats");
    const target = Number(this.status.heartbeat_target_seconds);
    if (target > 0) label += " \u00b7 " + ozraApproxDurationLabel(heartbeats * target);
    return label;
  },
  async copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return;
    }
    const area = document.createElement("textarea");
    area.value = text;
    area.readOnly = true;
    document.body.appendChild(area);
    area.select();
    let copied = false;
    try {
      copied = document.execCommand("copy");
    } finally {
      area.remove();
    }
    if (!copied) throw new Error("Copying is unavailable here; select the address manually");
  },
  async copyValue(value, label = "Copied") {
    if (!value) return;
    try {
      await this.copyText(String(value));
      this.notify(label);
    } catch (error) {
      this.notify(error.message, "error");
    }
  },
  async copyWalletAddress() {
    if (!this.status.wallet_receive_address) return;
    await this.copyValue(this.status.wallet_receive_address, "Wallet address copied");
  },
};

