// ===== Screen: pool =====

const OZRA_LOOPBACK_HOSTS = ["", "localhost", "127.0.0.1", "[::1]", "::1"];

const ozraPoolMethods = {
  async refreshPool() {
    try {
      this.applyPool(await this.getJson("/api/pool"));
      this.poolError = false;
    } catch (_) {
      this.poolError = true;
    }
  },
  applyPool(pool) {
    this.pool = pool;
    if (this.poolForm.busy || this.poolForm.dirty) return;
    this.poolForm.enabled = pool.enabled === true;
    this.poolForm.port = pool.port;
    this.poolForm.feePercent = ozraPoolFeeLabel(pool.fee_basis_points || 0).slice(0, -1);
  },
  // Refuses with the switch put back to the pool's actual state.
  refusePool(message) {
    this.poolForm.enabled = Boolean(this.pool && this.pool.enabled === true);
    this.notify(message, "error");
  },
  async savePool(enabled = this.poolForm.enabled) {
    const form = this.poolForm;
    const port = Number(form.port);
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
      this.refusePool("Pool port must be between 1 and 65535");
      return;
    }
    const fee = ozraParseFeeBasisPoints(form.feePercent);
    if (fee === null) {
      this.refusePool("Pool fee must be between 0% and 100%, in steps of 0.01%");
      return;
    }
    form.busy = true;
    try {
      const view = await this.postJson("/api/pool", {
        enabled,
        port,
        mode: (this.pool && this.pool.mode) || "solo",
        fee_basis_points: fee,
      });
      form.dirty = false;
      form.busy = false;
      this.applyPool(view);
      // A pool that could not open its port answers with the reason, not a failure.
      if (enabled && view.error) this.notify(view.error, "error");
      else this.notify(enabled ? "Pool settings saved" : "Pool closed");
    } catch (error) {
      this.refusePool(error.message);
    } finally {
      form.busy = false;
    }
  },
  poolActivationPending() {
    const activation = this.pool && this.pool.activation_height;
    const height = this.status.heartbeat_height;
    return Number.isFinite(activation) && Number.isFinite(height) && height + 1 < activation;
  },
  poolActivationLabel() {
    const activation = this.pool.activation_height;
    const remaining = activation - this.status.heartbeat_height - 1;
    const hours = (remaining * 60) / 3600;
    let eta;
    if (hours >= 48) eta = Math.round(hours / 24) + " days";
    else if (hours >= 1) eta = Math.round(hours) + " hours";
    else eta = Math.max(1, Math.round(remaining)) + " minutes";
    return "Stratum mining starts at Heartbeat " + activation + ", about " + eta + " from now. Until then miners can connect but get no work.";
  },
  poolStateLabel() {
    const pool = this.pool;
    if (!pool) return this.poolError ? "Unavailable" : "Loading";
    if (pool.enabled !== true) return "Closed";
    if (pool.error) return "Not listening";
    if (!pool.listening) return "Starting";
    if (pool.work_error || this.poolActivationPending()) return "Waiting for work";
    return pool.miners && pool.miners.length ? "Mining" : "Open";
  },
  poolStateClass() {
    const label = this.poolStateLabel();
    if (label === "Mining" || label === "Open") return "good";
    if (label === "Not listening" || label === "Unavailable") return "bad";
    return label === "Closed" ? "idle" : "warn";
  },
  poolUrl() {
    const host = window.location.hostname;
    const shown = OZRA_LOOPBACK_HOSTS.includes(host) ? "<this computer's IP>" : host.includes(":") ? "[" + host + "]" : host;
    return "stratum+tcp://" + shown + ":" + (this.pool ? this.pool.port : this.poolForm.port);
  },
  poolFeeLabel(points = this.pool ? this.pool.fee_basis_points : 0) {
    return ozraPoolFeeLabel(points);
  },
  shareDifficultyLabel: ozraShareDifficultyLabel,
  poolBlockResultLabel(result) {
    if (result === "accepted") return "Accepted";
    return result === "orphaned" ? "Orphaned" : "Refused: " + result;
  },
  poolBlocksAccepted() {
    return this.pool && this.pool.blocks ? this.pool.blocks.filter((block) => block.result === "accepted").length : 0;
  },
  poolStatusLine() {
    const pool = this.pool || {};
    if (pool.error) return pool.error;
    if (pool.work_error) return pool.work_error;
    if (pool.listening) return "Listening on " + pool.listening;
    return pool.enabled ? "Starting\u2026" : "The pool is closed";
  },
  // The miner's address as a contact name when one is saved, else its short form.
  payeeLabel(address) {
    if (!address) return "Not authorized";
    const contact = this.contacts.find((entry) => entry.address === address);
    return contact ? contact.name : ozraShort(address);
  },
};

