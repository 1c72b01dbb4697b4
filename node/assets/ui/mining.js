// ===== Mining screen =====

const OZRA_MINING_WINDOWS = ["hour", "day", "week", "all"];
const OZRA_QUOTE_DELAY_MS = 250;
const OZRA_MINING_ON = "Heartbeat mining is on. The node searches for the next Heartbeat continuously.";
const OZRA_MINING_OFF = "Heartbeat mining is off";

// The expected hashes per Heartbeat, 2^256 / (target + 1), exact on BigInt.
function ozraWorkPerHeartbeat(target) {
  if (typeof target !== "string" || !/^[0-9a-fA-F]{1,64}$/.test(target)) return null;
  return Number((1n << 256n) / (BigInt("0x" + target) + 1n));
}

// The worker field cut to an integer and clamped to 1 .. maximum.
function ozraNormalizedWorkers(value, maximum) {
  const top = Number(maximum) > 0 ? Math.floor(Number(maximum)) : 256;
  const number = Math.trunc(Number(value));
  if (!Number.isFinite(number) || value === "" || value === null) return 1;
  return Math.min(top, Math.max(1, number));
}

// The next sample of the measured rate from the node's cumulative hash count.
function ozraSampleHashrate(mining, status, sampledAt) {
  const raw = Number(status.heartbeat_hashes);
  const hashes = Number.isFinite(raw) && raw > 0 ? raw : 0;
  let hashrate = mining.hashrate;
  if (status.heartbeat_mining_enabled !== true) hashrate = 0;
  else if (mining.hashes !== null && mining.hashes <= hashes && mining.sampledAt !== null && mining.sampledAt < sampledAt) {
    hashrate = ((hashes - mining.hashes) * 1000) / (sampledAt - mining.sampledAt);
  }
  return { hashes, sampledAt, hashrate };
}

function ozraNiceMeterMaximum(value, minimum) {
  const v = Math.max(Number.isFinite(Number(value)) ? Number(value) : 0, minimum);
  const e = 10 ** Math.floor(Math.log10(v));
  const n = v / e;
  return e * (n <= 1 ? 1 : n <= 2 ? 2 : n <= 5 ? 5 : 10);
}

const ozraMiningMethods = {
  // Opens one "i" pop-over (closing any other) or closes it, and keeps it in the window.
  toggleMiningInfo(id, popover) {
    this.miningInfo = this.miningInfo === id ? null : id;
    if (this.miningInfo === id) this.$nextTick(() => this.placePopover(popover));
  },
  sampleLocalHashrate(status, sampledAt) {
    Object.assign(this.mining, ozraSampleHashrate(this.mining, status, sampledAt));
  },
  powHashrate() {
    return this.mining.hashrate;
  },
  powHashrateLabel() {
    return this.mining.hashrate === null ? "Measuring\u2026" : ozraHashrateLabel(this.mining.hashrate);
  },
  powHashrateAriaLabel() {
    return this.mining.hashrate === null ? "Measuring this node's hashrate" : "This node's hashrate " + this.powHashrateLabel();
  },
  powHashrateScaleMax() {
    return ozraNiceMeterMaximum(this.mining.hashrate, 1000000);
  },
  powHashrateShare() {
    if (this.mining.hashrate === null) return 0;
    return Math.min(100, (this.mining.hashrate / this.powHashrateScaleMax()) * 100);
  },
  difficultyLabel() {
    return this.status.difficulty || "-";
  },
  powWorkPerHeartbeat() {
    return ozraWorkPerHeartbeat(this.status.target);
  },
  powNetworkHashrate() {
    const work = this.powWorkPerHeartbeat();
    const seconds = Number(this.status.heartbeat_target_seconds);
    return work === null || !(seconds > 0) ? null : work / seconds;
  },
  powNetworkHashrateLabel() {
    const rate = this.powNetworkHashrate();
    return rate === null ? "\u2026" : "\u2248 " + ozraHashrateLabel(rate);
  },
  powShare() {
    const network = this.powNetworkHashrate();
    if (!(network > 0) || this.mining.hashrate === null) return null;
    return Math.min(1, this.mining.hashrate / network);
  },
  powShareLabel() {
    const share = this.powShare();
    return share === null ? "\u2014" : ozraPercentLabel(share);
  },
  powExpectedWaitLabel() {
    if (this.status.heartbeat_mining_enabled !== true) return "Mining is off";
    const work = this.powWorkPerHeartbeat();
    if (work === null || this.mining.hashrate === null) return "Measuring\u2026";
    if (this.mining.hashrate === 0) return "\u2014";
    return ozraApproxDurationLabel(work / this.mining.hashrate);
  },
  ledgerPower() {
    return Math.max(0, Number(this.status.ledger_ticket_power) || 0);
  },
  ledgerTotalWeight() {
    return Math.max(this.ledgerPower(), Number(this.status.active_ticket_weight) || 0);
  },
  ledgerPowerLabel() {
    return ozraAmountLabel(this.ledgerPower()) + " OZRA / Heartbeat";
  },
  ledgerTotalWeightLabel() {
    return ozraAmountLabel(this.ledgerTotalWeight()) + " OZRA / Heartbeat";
  },
  ledgerWeightShare() {
    const total = this.ledgerTotalWeight();
    return total === 0 ? 0 : this.ledgerPower() / total;
  },
  ledgerTargetHeartbeats() {
    return Math.max(1, Number(this.status.ledger_target_heartbeats) || 10);
  },
  ledgerWinChance() {
    return this.ledgerWeightShare() / this.ledgerTargetHeartbeats();
  },
  ledgerExpectedWaitLabel() {
    const chance = this.ledgerWinChance();
    return chance > 0 ? this.expectedHeartbeatsLabel(1 / chance) : "No active tickets";
  },
  ledgerReturnPerOzra() {
    const total = this.ledgerTotalWeight();
    if (total === 0) return null;
    return (Number(this.status.next_ledger_reward) || 0) / (this.ledgerTargetHeartbeats() * total);
  },
  ledgerReturnLabel() {
    const ratio = this.ledgerReturnPerOzra();
    return ratio === null ? "No competition" : ozraRatioLabel(ratio) + " OZRA per OZRA";
  },
  ledgerReturnState() {
    const ratio = this.ledgerReturnPerOzra();
    return ratio === null ? "" : ratio >= 1 ? "positive" : "negative";
  },
  ledgerPowerAriaLabel() {
    return (
      "This node's active ticket power " + this.ledgerPowerLabel() + ", " + ozraPercentLabel(this.ledgerWeightShare()) +
      " of all active ticket weight"
    );
  },
  maxMiningWorkers() {
    return Number(this.status.heartbeat_mining_max_workers) > 0 ? Number(this.status.heartbeat_mining_max_workers) : 256;
  },
  normalizedMiningWorkers() {
    return ozraNormalizedWorkers(this.mining.workers, this.maxMiningWorkers());
  },
  applyHashMiningAnswer(answer) {
    this.status.heartbeat_mining_enabled = answer.enabled === true;
    this.status.heartbeat_mining_workers = answer.workers;
    this.mining.workers = answer.workers;
    if (answer.enabled !== true) this.mining.hashrate = 0;
  },
  async setHeartbeatMining(enabled) {
    if (!this.canManage() || this.mining.busy) return;
    this.mining.busy = true;
    this.mining.message = enabled ? "Starting proof-of-work miner\u2026" : "Stopping proof-of-work miner\u2026";
    try {
      const answer = await this.postJson("/api/hash-mining", { enabled, workers: this.normalizedMiningWorkers() });
      this.applyHashMiningAnswer(answer);
      this.mining.message = answer.enabled === true ? OZRA_MINING_ON : OZRA_MINING_OFF;
      if (answer.bootstrap_ticket_submitted === true) {
        this.notify("Heartbeat mining enabled; the public genesis funds created the first Proof of Expenditure ticket");
      } else {
        this.notify(answer.enabled === true ? "Heartbeat mining enabled" : "Heartbeat mining disabled");
      }
      this.refresh(true);
    } catch (error) {
      this.mining.message = error.message;
      this.notify(error.message, "error");
    } finally {
      this.mining.busy = false;
    }
  },
  async updateMiningWorkers() {
    if (!this.canManage() || this.mining.busy) return;
    const workers = this.normalizedMiningWorkers();
    this.mining.workers = workers;
    this.mining.busy = true;
    try {
      const enabled = this.status.heartbeat_mining_enabled === true;
      const answer = await this.postJson("/api/hash-mining", { enabled, workers });
      this.applyHashMiningAnswer(answer);
      const n = Number(answer.workers);
      this.notify("Heartbeat mining will use " + n + " worker" + (n === 1 ? "" : "s"));
    } catch (error) {
      this.notify(error.message, "error");
      this.refresh(true);
    } finally {
      this.mining.busy = false;
    }
  },
  async setLedgerMining(enabled) {
    if (!this.canManage() || this.ticket.continuousBusy) return;
    this.ticket.continuousBusy = true;
    try {
      const answer = await this.postJson("/api/ledger-mining", { enabled });
      this.status.ledger_mining_enabled = answer.enabled === true;
      if (answer.enabled === true) await this.quoteContinuousTicket(true, false);
      this.notify(answer.enabled === true ? "Continuous Ledger mining enabled" : "Continuous Ledger mining disabled");
      this.refresh(true);
    } catch (error) {
      this.notify(error.message, "error");
    } finally {
      this.ticket.continuousBusy = false;
    }
  },
  ledgerMiningMessage() {
    if (this.ticket.continuousBusy) return "Updating continuous Ledger mining\u2026";
    return this.status.ledger_mining_enabled === true
      ? "Continuous Ledger mining is on. The node submits a ticket every 10 Heartbeats."
      : "Continuous Ledger mining is off. Submit a ticket manually above.";
  },
  ticketDuration() {
    const duration = Math.trunc(Number(this.ticket.duration));
    return Number.isFinite(duration) && duration >= 1 ? duration : 1;
  },
  // Typing in the duration field asks for a quote once the typing pauses.
  scheduleTicketQuote() {
    clearTimeout(this.ticketQuoteTimer);
    this.ticketQuoteTimer = setTimeout(() => this.quoteTicket(false), OZRA_QUOTE_DELAY_MS);
  },
  async quoteTicket(silent = false) {
    const duration = this.ticketDuration();
    this.ticket.duration = duration;
    try {
      const quote = await this.getJson("/api/mining-ticket-quote?duration=" + duration);
      this.ticket.quote = quote;
      if (duration === 10) this.ticket.continuousQuote = quote;
      if (String(this.ticket.budget).trim() === "") this.ticket.budget = ozraAmountLabel(quote.recommended_budget);
    } catch (error) {
      this.ticket.quote = null;
      if (!silent) this.notify(error.message, "error");
    }
  },
  async quoteContinuousTicket(silent = false, useManualQuote = true) {
    const manual = this.ticket.quote;
    if (useManualQuote && manual && Number(manual.duration) === 10) {
      this.ticket.continuousQuote = manual;
      return;
    }
    try {
      this.ticket.continuousQuote = await this.getJson("/api/mining-ticket-quote?duration=10");
    } catch (error) {
      this.ticket.continuousQuote = null;
      if (!silent) this.notify(error.message, "error");
    }
  },
  quoteAmountLabel(field) {
    const quote = this.ticket.quote;
    return quote ? ozraAmountLabel(quote[field]) : "\u2026";
  },
  automaticBudgetLabel() {
    const quote = this.ticket.continuousQuote;
    if (!quote) return "\u2026 OZRA";
    return quote.automatic_budget === null || quote.automatic_budget === undefined
      ? "Insufficient funds"
      : ozraAmountLabel(quote.automatic_budget) + " OZRA";
  },
  ledgerOtherTicketPower() {
    const quote = this.ticket.continuousQuote;
    const weight = quote ? quote.other_active_ticket_weight : null;
    return Number.isSafeInteger(weight) && weight >= 0 ? weight : null;
  },
  ledgerOtherTicketPowerLabel() {
    const weight = this.ledgerOtherTicketPower();
    return weight === null ? "\u2026" : ozraAmountLabel(weight);
  },
  ledgerNextTicketLabel() {
    const last = this.status.ledger_last_ticket_height;
    if (last === null || last === undefined) return "As soon as possible";
    const next = Number(last) + 10;
    return Number(this.status.heartbeat_height) >= next ? "Due now" : "Heartbeat #" + next;
  },
  async submitTicket() {
    if (!this.canManage() || this.ticket.busy) return;
    this.ticket.busy = true;
    try {
      const budget = ozraParseAmount(this.ticket.budget, "Enter a ticket budget");
      const fee = ozraParseAmount(this.ticket.fee);
      const answer = await this.postJson("/api/mining-tickets", { budget, duration: this.ticketDuration(), fee });
      this.notify("Mining ticket " + ozraShort(answer.id) + " submitted");
      this.refresh(true);
    } catch (error) {
      this.notify(error.message, "error");
    } finally {
      this.ticket.busy = false;
    }
  },
  async refreshMiningSummary(silent) {
    if (this.status.wallet_unlocked !== true || this.miningSummaryBusy) return;
    const range = this.miningSummaryWindow;
    this.miningSummaryBusy = true;
    try {
      const answer = await this.getJson("/api/wallet/mining-summary?window=" + range);
      if (range === this.miningSummaryWindow && answer.public_key === this.status.wallet_public_key) {
        this.miningSummary = answer;
      }
    } catch (error) {
      if (!silent) this.notify(error.message, "error");
    } finally {
      this.miningSummaryBusy = false;
    }
    if (range !== this.miningSummaryWindow) await this.refreshMiningSummary(silent);
  },
  setMiningSummaryWindow(range) {
    if (!OZRA_MINING_WINDOWS.includes(range) || range === this.miningSummaryWindow) return;
    this.miningSummaryWindow = range;
    this.miningSummary = null;
    try {
      window.localStorage.setItem("ozraMiningWindow", range);
    } catch (_) {
      // The choice then lasts for this page only.
    }
    this.refreshMiningSummary(false);
  },
  summaryField(name) {
    return this.miningSummary ? Number(this.miningSummary[name]) || 0 : 0;
  },
  miningSpent() {
    return this.summaryField("ticket_budget") + this.summaryField("ticket_fees");
  },
  miningLedgerNet() {
    return this.summaryField("ledger_rewards") - this.miningSpent();
  },
  miningTotalNet() {
    return this.summaryField("heartbeat_rewards") + this.miningLedgerNet();
  },
  miningLedgerReturnLabel() {
    const spent = this.miningSpent();
    return spent > 0 ? ozraRatioLabel(this.summaryField("ledger_rewards") / spent) + " OZRA per OZRA" : "\u2014";
  },
  miningShareLabel(count, total) {
    const n = Number(count) || 0;
    const t = Number(total) || 0;
    return t > 0 ? n + " of " + t + " \u00b7 " + ozraPercentLabel(n / t) : String(n);
  },
  miningSummaryRangeLabel() {
    const summary = this.miningSummary;
    if (!summary || !(Number(summary.heartbeats) > 0)) return "";
    return "Heartbeats #" + summary.from_height + "\u2013#" + summary.to_height;
  },
  // Each refresh pass, after the status was stored.
  async refreshMiningScreen(previousHead) {
    const summary = this.miningSummary;
    if (summary && (this.status.wallet_unlocked !== true || summary.public_key !== this.status.wallet_public_key)) {
      this.miningSummary = null;
    }
    if (this.tab === "mining" && (!this.miningSummary || this.miningSummary.to_height !== this.status.heartbeat_height)) {
      this.refreshMiningSummary(true);
    }
    if (!this.mining.busy) this.mining.message = this.status.heartbeat_mining_enabled === true ? OZRA_MINING_ON : OZRA_MINING_OFF;
    if (this.status.ledger_mining_enabled === true && previousHead !== this.status.tip_hash) {
      await this.quoteContinuousTicket(true, false);
    }
  },
};

