// ===== Chain explorer screen =====

const OZRA_REWARD_INPUTS = {
  ledger_fee_share: { label: "Ledger fee share", note: "Share of this block's Ledger transaction fees." },
  inclusion_fee: { label: "Inclusion fee", note: "Fees of the tickets included in this Heartbeat." },
  expenditure: { label: "Ticket expenditure", note: "Budget slices paid out by active mining tickets in this Heartbeat." },
  subsidy: { label: "Subsidy", note: "Newly minted by this Ledger block." },
};
const OZRA_REWARD_OUTPUTS = {
  heartbeat_payout: "Heartbeat reward",
  subsidy: "Subsidy",
  ledger_fee_share: "Ledger fee share",
};
const OZRA_RAIL_LOAD_EDGE_PX = 180;
const OZRA_LEDGER_RAIL_MINIMUM = 20;

function ozraPlural(count, word) {
  return count + " " + word + (Number(count) === 1 ? "" : "s");
}

// The sum of the values, or null when any is missing: a partial sum is never a total.
function ozraSumOrNull(rows) {
  let total = 0;
  for (const row of rows) {
    if (row.value === null || row.value === undefined || !Number.isFinite(Number(row.value))) return null;
    total += Number(row.value);
  }
  return total;
}

// What the dialog lists as outputs of a transaction or ticket item.
function ozraTransactionOutputs(item) {
  if (item.reward) return item.outputs || [];
  if (item.kind === "Mining ticket") {
    if (item.lifecycle_heartbeats === null || item.lifecycle_heartbeats === undefined) return [];
    const slice = Math.floor(Number(item.budget) / Number(item.lifecycle_heartbeats));
    const outputs = [{
      label: "Ticket budget", kind: "ticket", status: "locked", value: item.budget,
      note: "Paid to Heartbeat miners in " + item.lifecycle_heartbeats + " slices of about " + ozraAmountLabel(slice) +
        " OZRA, starting at the inclusion Heartbeat. Not a spendable output.",
    }];
    if (item.change) outputs.push({ label: "Change", kind: "change", owner: item.change.owner, value: item.change.value });
    if (item.fee !== null && item.fee !== undefined) {
      outputs.push({
        label: "Inclusion fee", kind: "fee", owner: item.fee_recipient || null, value: item.fee,
        note: item.fee_recipient ? "" : "Goes to the miner of the inclusion Heartbeat, known once mined.",
      });
    }
    return outputs;
  }
  const outputs = (item.outputs || []).map((output, index) => ({ ...output, label: "Output " + (index + 1), kind: "output" }));
  return outputs.concat(ozraTransactionFeeOutputs(item.fee_split));
}

function ozraTransactionFeeOutputs(split) {
  if (!ozraIsObject(split)) return [];
  const shares = [
    ["heartbeat_miner", "Heartbeat miner fee", "Heartbeat miner"],
    ["ledger_winner", "Ledger winner fee", "Ledger winner"],
  ];
  const outputs = [];
  for (const [field, label, recipient] of shares) {
    const share = split[field];
    if (!ozraIsObject(share) || Number(share.value) === 0) continue;
    outputs.push({
      label, kind: "fee", value: share.value, owner: share.owner || null,
      note: share.owner ? "" : "Goes to the " + recipient + ", known once mined. Rounding across the block can move one unit.",
    });
  }
  return outputs;
}

// Total in and out of the dialog's item; null wherever a part is missing.
function ozraTransactionTotals(selected) {
  if (!selected || selected.loading || selected.detailMissing) return { in: null, out: null };
  const item = selected.item;
  const inputs = item.inputs || [];
  const totalIn = inputs.length === 0 ? (item.reward && Array.isArray(item.inputs) ? 0 : null) : ozraSumOrNull(inputs);
  return { in: totalIn, out: ozraSumOrNull(ozraTransactionOutputs(item)) };
}

const ozraChainMethods = {
  // --- The loaded window and its rails
  syncLedgerBlocks() {
    const carrying = this.heartbeats.filter((block) => block.has_ledger_block);
    const tipCount = Number(this.status.ledger_blocks) || 0;
    this.ledgerBlocks = carrying.map((block, position) => {
      const counted = Number(block.ledger_blocks);
      const height = counted > 0 ? counted : Math.max(1, tipCount - position);
      return { ...block, ledger_height: height };
    });
  },
  // Rows by height over the held summaries; a row replaces the held one.
  mergeHeartbeatRows(rows) {
    const byHeight = new Map(this.heartbeats.map((block) => [Number(block.height), block]));
    for (const row of rows) byHeight.set(Number(row.height), row);
    this.heartbeats = [...byHeight.values()].sort((a, b) => Number(b.height) - Number(a.height));
    const lowest = this.heartbeats[this.heartbeats.length - 1];
    this.heartbeatPage.hasMore = Boolean(lowest) && Number(lowest.height) > 0;
    this.syncLedgerBlocks();
  },
  heartbeatsPath(limit, before) {
    return "/api/heartbeats?limit=" + limit + "&before_height=" + before;
  },
  async loadMoreHeartbeats(chain = this.chainView) {
    const page = this.heartbeatPage;
    if (page.busy || !page.hasMore || !this.heartbeats.length) return;
    page.busy = true;
    const ledgerCount = this.ledgerBlocks.length;
    try {
      do {
        const before = Number(this.heartbeats[this.heartbeats.length - 1].height);
        if (!Number.isFinite(before) || before <= 0) {
          page.hasMore = false;
          break;
        }
        const rows = await this.getJson(this.heartbeatsPath(page.limit, before));
        const known = new Set(this.heartbeats.map((block) => block.block_hash));
        const fresh = (Array.isArray(rows) ? rows : []).filter((row) => !known.has(row.block_hash));
        this.mergeHeartbeatRows(fresh);
        const last = rows.length ? Number(rows[rows.length - 1].height) : 0;
        page.hasMore = fresh.length > 0 && rows.length >= page.limit && last > 0;
      } while (chain === "ledger" && this.ledgerBlocks.length === ledgerCount && page.hasMore);
    } catch (error) {
      this.notify(error.message, "error");
    } finally {
      page.busy = false;
    }
  },
  handleChainScroll(chain, event) {
    const rail = event.target;
    if (rail.scrollLeft + rail.clientWidth >= rail.scrollWidth - OZRA_RAIL_LOAD_EDGE_PX) this.loadMoreHeartbeats(chain);
  },
  async ensureChainRailScrollable(chain) {
    const rail = this.$refs[chain + "Rail"];
    if (this.tab !== "chain" || this.chainView !== chain || this.heartbeatPage.busy || !this.heartbeatPage.hasMore) return;
    if (!rail || rail.clientWidth === 0) return;
    const needsMore =
      chain === "ledger" && this.ledgerBlocks.length < OZRA_LEDGER_RAIL_MINIMUM ? true : rail.scrollWidth <= rail.clientWidth + 4;
    if (!needsMore) return;
    const before = this.heartbeats.length;
    await this.loadMoreHeartbeats(chain);
    if (this.heartbeats.length > before) this.$nextTick(() => this.ensureChainRailScrollable(chain));
  },
  chainRailState(reference) {
    const rail = this.$refs[reference + "Rail"];
    if (!rail) return { width: 0, atStart: true };
    return { width: rail.scrollWidth, atStart: rail.scrollLeft <= 4 };
  },
  // A new head slides in from the left on a rail left at its start; a rail
  // the operator scrolled away stays where it is.
  scheduleChainHeadSlide(reference, previous, previousHead, currentHead) {
    if (!previousHead || !currentHead || previousHead === currentHead || !previous.atStart) return;
    this.$nextTick(() => this.slideNewChainHead(reference, previous.width));
  },
  slideNewChainHead(reference, previousWidth) {
    const rail = this.$refs[reference + "Rail"];
    if (!rail || previousWidth === 0) return;
    const added = rail.scrollWidth - previousWidth;
    if (added <= 0) return;
    rail.scrollLeft = added;
    if (typeof rail.scrollTo === "function") rail.scrollTo({ left: 0, behavior: "smooth" });
    else rail.scrollLeft = 0;
  },
  async loadHeartbeatWindow(block) {
    const height = Number(block.height);
    try {
      const rows = await this.getJson(this.heartbeatsPath(this.heartbeatPage.limit, height + Math.floor(this.heartbeatPage.limit / 2) + 1));
      this.mergeHeartbeatRows(rows);
      return rows.find((row) => Number(row.height) === height) || block;
    } catch (error) {
      this.notify(error.message, "error");
      return block;
    }
  },
  railEntries(chain) {
    return chain === "ledger" ? this.ledgerBlocks : this.heartbeats;
  },
  railGap(chain, index) {
    if (index === 0) return 0;
    const field = chain === "ledger" ? "ledger_height" : "height";
    const list = this.railEntries(chain);
    const gap = Number(list[index - 1][field]) - Number(list[index][field]) - 1;
    return Number.isFinite(gap) ? Math.max(0, gap) : 0;
  },
  railGapLabel(chain, index) {
    const count = this.railGap(chain, index);
    const word = chain === "ledger" ? " Ledger block" : " Heartbeat";
    return count.toLocaleString("en-US") + word + (count === 1 ? "" : "s");
  },
  async loadRailGap(chain, index) {
    const above = this.railEntries(chain)[index - 1];
    if (!above || this.heartbeatPage.busy) return;
    this.heartbeatPage.busy = true;
    try {
      if (chain === "ledger") {
        const block = await this.ledgerHeartbeat(Number(above.ledger_height) - 1);
        await this.loadHeartbeatWindow(block);
      } else {
        this.mergeHeartbeatRows(await this.getJson(this.heartbeatsPath(this.heartbeatPage.limit, above.height)));
      }
    } catch (error) {
      this.notify(error.message, "error");
    } finally {
      this.heartbeatPage.busy = false;
    }
  },
  async heartbeatSummaryAt(height) {
    const rows = await this.getJson(this.heartbeatsPath(1, Number(height) + 1));
    if (!Array.isArray(rows) || !rows.length || Number(rows[0].height) !== Number(height)) {
      throw new Error("Heartbeat #" + height + " was not found");
    }
    return rows[0];
  },
  // Ledger counts never fall along the chain: bisect for the first Heartbeat that reaches n.
  async ledgerHeartbeat(number) {
    const loaded = this.heartbeats.find((block) => block.has_ledger_block && Number(block.ledger_blocks) === number);
    if (loaded) return loaded;
    let low = 0;
    let high = Number(this.status.heartbeat_height) || 0;
    while (low < high) {
      const middle = Math.floor((low + high) / 2);
      const summary = await this.heartbeatSummaryAt(middle);
      if (Number(summary.ledger_blocks) >= number) high = middle;
      else low = middle + 1;
    }
    const found = await this.heartbeatSummaryAt(low);
    if (!found.has_ledger_block || Number(found.ledger_blocks) !== number) throw new Error("Ledger block #" + number + " was not found");
    return found;
  },
  async openChainBlock(block, chain) {
    let summary = this.heartbeats.find((entry) => entry.block_hash === block.block_hash);
    if (!summary) summary = await this.loadHeartbeatWindow(block);
    let target = summary;
    if (chain === "ledger") {
      target =
        this.ledgerBlocks.find((entry) => entry.block_hash === summary.block_hash) ||
        { ...summary, ledger_height: summary.ledger_blocks };
    }
    this.setTab("chain");
    this.chainView = chain;
    const same = this.selectedBlock && this.selectedBlock.block_hash === target.block_hash && this.selectedBlockChain === chain;
    if (!same) this.selectBlock(target, chain);
    this.focusAfterRender(() => {
      const card = document.getElementById(chain + "-card-" + target.block_hash);
      if (card) card.scrollIntoView({ inline: "center", block: "nearest" });
    });
  },
  // Opens the Chain screen on a rail (the dashboard's strip links here).
  openChainView(chain) {
    this.setTab("chain");
    this.setChainView(chain);
  },
  setChainView(chain) {
    if (chain !== "heartbeat" && chain !== "ledger") return;
    this.chainView = chain;
    this.$nextTick(() => this.ensureChainRailScrollable(chain));
  },

  // --- Selection and block details
  selectDefaultChainBlock() {
    if (!this.chainDefaultSelectionPending || this.tab !== "chain") return;
    if (this.selectedBlock) {
      this.chainDefaultSelectionPending = false;
      return;
    }
    if (!this.ledgerBlocks.length) return;
    this.chainDefaultSelectionPending = false;
    this.selectBlock(this.ledgerBlocks[0], "ledger");
  },
  selectBlock(block, chain) {
    this.chainDefaultSelectionPending = false;
    const current = this.selectedBlock;
    if (current && current.block_hash === block.block_hash && this.selectedBlockChain === chain) {
      this.clearSelectedBlock();
      return;
    }
    this.selectedBlock = block;
    this.selectedBlockChain = chain;
    const rail = this.railEntries(chain);
    this.selectedBlockFollowsLatest = rail.length > 0 && rail[0].block_hash === block.block_hash;
    if (!current || current.block_hash !== block.block_hash) {
      this.selectedBlockDetail = null;
      this.loadBlockDetail(block);
    }
  },
  clearSelectedBlock() {
    this.blockDetailRequestId += 1;
    this.selectedBlock = null;
    this.selectedBlockDetail = null;
    this.selectedBlockChain = null;
    this.selectedBlockFollowsLatest = false;
    this.blockDetailBusy = false;
  },
  reconcileSelectedBlock() {
    const current = this.selectedBlock;
    if (!current) return false;
    if (this.selectedBlockFollowsLatest) {
      const head = this.railEntries(this.selectedBlockChain)[0];
      if (head) this.selectedBlock = head;
    } else {
      const fresh = this.railEntries(this.selectedBlockChain).find((entry) => entry.block_hash === current.block_hash);
      if (fresh) this.selectedBlock = fresh;
    }
    return this.selectedBlock.block_hash !== current.block_hash;
  },
  // Only the latest request for the block still selected may fill the details.
  async loadBlockDetail(block, silent = false) {
    this.blockDetailRequestId += 1;
    const id = this.blockDetailRequestId;
    this.blockDetailBusy = true;
    try {
      const detail = await this.getJson("/api/blocks/" + encodeURIComponent(block.block_hash));
      if (id === this.blockDetailRequestId && this.selectedBlock && this.selectedBlock.block_hash === block.block_hash) {
        this.selectedBlockDetail = detail;
      }
    } catch (error) {
      if (!silent && id === this.blockDetailRequestId) this.notify(error.message, "error");
    } finally {
      if (id === this.blockDetailRequestId) this.blockDetailBusy = false;
    }
  },
  blockSelected(block) {
    return Boolean(this.selectedBlock) && this.selectedBlock.block_hash === block.block_hash;
  },
  minerLabel(publicKey) {
    const key = String(publicKey || "").toLowerCase();
    if (!/^[0-9a-f]{64}$/.test(key)) return "-";
    const mine = String(this.status.wallet_public_key || "").toLowerCase() === key;
    return key.slice(-8) + (mine ? " (me)" : "");
  },
  blockPartyLabel(publicKey, address) {
    if (!ozraIsAddress(address)) return "-";
    const mine = Boolean(publicKey) && String(this.status.wallet_public_key || "").toLowerCase() === String(publicKey).toLowerCase();
    const name = this.contactName(address) || (mine ? "Me" : "");
    return name ? name + " \u00b7 " + address : address;
  },
  pluralLabel: ozraPlural,
  async refreshChainScreen(previousLedgerHead) {
    this.syncLedgerBlocks();
    if (this.reconcileSelectedBlock()) {
      this.selectedBlockDetail = null;
      this.loadBlockDetail(this.selectedBlock, true);
    }
    this.reconcileSelectedTransaction();
    if (this.tab !== "chain") return;
    this.selectDefaultChainBlock();
    this.$nextTick(() => this.ensureChainRailScrollable(this.chainView));
  },

  // --- Mempool and the transaction dialog
  mempoolItems() {
    const transactions = (this.mempool.ledger_transactions || []).map((item) => ({
      ...item, kind: "Ledger transaction", amount: item.total_output,
    }));
    const tickets = (this.mempool.mining_tickets || []).map((item) => ({ ...item, kind: "Mining ticket", amount: item.budget }));
    return transactions.concat(tickets);
  },
  openTransactionModal(item, source = "Mempool", extra = {}) {
    this.transactionModalTrigger = document.activeElement;
    this.selectedTransaction = { item, source, loading: false, detailMissing: false, ...extra };
    this.focusAfterRender(() => this.$refs.transactionDialog && this.$refs.transactionDialog.focus());
  },
  transactionShown(id, title) {
    const shown = this.selectedTransaction;
    return Boolean(shown) && shown.item.id === id && (title === undefined || shown.item.kind === title);
  },
  async openMempoolModal(item) {
    this.openTransactionModal(item, "Mempool", { loading: true });
    try {
      const answer = await this.getJson("/api/mempool/" + encodeURIComponent(item.id));
      if (!this.transactionShown(item.id)) return;
      const amount = answer.total_output !== undefined ? answer.total_output : answer.budget !== undefined ? answer.budget : item.amount;
      this.selectedTransaction.item = { ...item, ...answer, kind: item.kind, amount };
      this.selectedTransaction.loading = false;
    } catch (error) {
      if (!this.transactionShown(item.id)) return;
      this.selectedTransaction.loading = false;
      this.selectedTransaction.detailMissing = true;
      if (error.status === 404) this.selectedTransaction.source = "No longer in mempool";
    }
  },
  selectedBlockSource() {
    const block = this.selectedBlockDetail || this.selectedBlock;
    return block ? "Heartbeat " + block.height : "-";
  },
  openHeartbeatTicketModal(ticket) {
    this.openTransactionModal({ ...ticket, kind: "Mining ticket", amount: ticket.budget }, this.selectedBlockSource());
  },
  openBlockTransactionModal(transaction) {
    this.openTransactionModal({ ...transaction, kind: "Ledger transaction", amount: transaction.total_output }, this.selectedBlockSource());
  },
  openBlockRewardModal(kind) {
    const detail = this.selectedBlockDetail;
    if (!detail || !detail.rewards || !detail.rewards[kind]) return;
    this.openRewardModal(detail.block_hash, kind, detail.rewards[kind].total, this.selectedBlockSource());
  },
  async openRewardModal(blockHash, kind, amount, source) {
    const title = kind === "heartbeat" ? "Heartbeat reward" : "Ledger reward";
    this.openTransactionModal({ id: blockHash, kind: title, amount, reward: true }, source, { loading: true });
    let item = null;
    try {
      item = this.rewardItem(await this.getJson("/api/rewards/" + encodeURIComponent(blockHash)), kind);
    } catch (_) {
      item = null;
    }
    if (!this.transactionShown(blockHash, title)) return;
    this.selectedTransaction.loading = false;
    if (item) this.selectedTransaction.item = item;
    else this.selectedTransaction.detailMissing = true;
  },
  rewardItem(breakdown, kind) {
    const part = ozraIsObject(breakdown) ? breakdown[kind] : null;
    if (!ozraIsObject(part)) return null;
    const title = kind === "heartbeat" ? "Heartbeat reward" : "Ledger reward";
    const inputs = (part.inputs || []).map((input, position) => {
      const known = OZRA_REWARD_INPUTS[input.source];
      return {
        label: known ? known.label : String(input.source), note: input.id ? "" : known ? known.note : "",
        ref: input.id || "", value: input.value, key: input.source + ":" + (input.id || position),
      };
    });
    const raw = Array.isArray(part.outputs) && part.outputs.length ? part.outputs : [{ owner: part.owner, value: part.total }];
    const outputs = raw.map((output) => ({
      label: OZRA_REWARD_OUTPUTS[output.source] || title, kind: "output", owner: output.owner,
      ref: output.transaction_id ? output.transaction_id + ":" + output.output_index : "", value: output.value,
    }));
    return { id: breakdown.block_hash, kind: title, amount: part.total, reward: true, inputs, outputs };
  },
  async heartbeatDetailAt(height) {
    try {
      const summary = await this.heartbeatSummaryAt(height);
      return await this.getJson("/api/blocks/" + encodeURIComponent(summary.block_hash));
    } catch (_) {
      return null;
    }
  },
  async openActivityModal(activity) {
    const source = "Heartbeat " + activity.heartbeat_height;
    if (activity.kind === "heartbeat_reward" || activity.kind === "ledger_reward") {
      await this.openRewardModal(activity.id, activity.kind === "heartbeat_reward" ? "heartbeat" : "ledger", activity.amount, source);
      return;
    }
    const kind = activity.kind === "ticket" ? "Mining ticket" : "Ledger transaction";
    const item = { id: activity.id, kind, amount: activity.amount };
    if (activity.pending) {
      await this.openMempoolModal(item);
      return;
    }
    this.openTransactionModal(item, source, { loading: true });
    const detail = await this.heartbeatDetailAt(activity.heartbeat_height);
    if (!this.transactionShown(activity.id)) return;
    const list = activity.kind === "ticket" ? (detail && detail.tickets) || [] : (detail && detail.ledger && detail.ledger.transactions) || [];
    const found = list.find((entry) => entry.id === activity.id);
    this.selectedTransaction.loading = false;
    if (!found) {
      this.selectedTransaction.detailMissing = true;
      return;
    }
    const amount = activity.kind === "ticket" ? found.budget : found.total_output;
    this.selectedTransaction.item = { ...found, kind, amount };
  },
  closeTransactionModal() {
    const trigger = this.transactionModalTrigger;
    this.selectedTransaction = null;
    this.transactionModalTrigger = null;
    this.$nextTick(() => trigger && typeof trigger.focus === "function" && trigger.focus());
  },
  async reconcileSelectedTransaction() {
    const shown = this.selectedTransaction;
    if (!shown || shown.source !== "Mempool") return;
    const id = shown.item.id;
    const held = this.mempoolItems().some((item) => item.id === id && item.kind === shown.item.kind);
    if (held && !shown.detailMissing && !shown.loading) return;
    try {
      const answer = await this.getJson("/api/mempool/" + encodeURIComponent(id));
      if (!this.transactionShown(id) || this.selectedTransaction.source !== "Mempool") return;
      this.selectedTransaction.item = { ...this.selectedTransaction.item, ...answer, kind: shown.item.kind };
      this.selectedTransaction.detailMissing = false;
    } catch (error) {
      if (error.status === 404 && this.transactionShown(id) && this.selectedTransaction.source === "Mempool") {
        this.selectedTransaction.source = "No longer in mempool";
      }
    }
  },
  // Tab and Shift+Tab stay inside the dialog.
  trapTransactionModalFocus(event) {
    const dialog = this.$refs.transactionDialog;
    if (!dialog) return;
    const focusable = [...dialog.querySelectorAll("button:not([disabled]), a[href], [tabindex='0']")];
    event.preventDefault();
    if (!focusable.length) return;
    const index = focusable.indexOf(document.activeElement);
    let next;
    if (event.shiftKey) next = index <= 0 ? focusable.length - 1 : index - 1;
    else next = index === -1 || index === focusable.length - 1 ? 0 : index + 1;
    focusable[next].focus();
  },
  transactionModalInputs() {
    return this.selectedTransaction ? this.selectedTransaction.item.inputs || [] : [];
  },
  transactionModalOutputs() {
    return this.selectedTransaction ? ozraTransactionOutputs(this.selectedTransaction.item) : [];
  },
  transactionFeeOutputs: ozraTransactionFeeOutputs,
  transactionModalTotals() {
    return ozraTransactionTotals(this.selectedTransaction);
  },
  amountOrUnavailable(value) {
    return value === null || value === undefined ? "Unavailable" : ozraAmountLabel(value) + " OZRA";
  },
};

