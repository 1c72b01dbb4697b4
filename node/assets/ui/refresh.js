// ===== Refresh loop and polling =====

const ozraRefreshMethods = {
  refresh(silent = false) {
    let record = ozraRefreshRequests.get(this.componentKey);
    if (!record) {
      record = { running: null, again: null, silent: true };
      ozraRefreshRequests.set(this.componentKey, record);
    }
    if (!record.running) {
      const running = this.runRefresh(silent).finally(() => {
        if (record.running === running) record.running = null;
      });
      record.running = running;
      return running;
    }
    record.silent = record.silent && silent;
    if (!record.again) {
      record.again = record.running.then(() => {
        const queuedSilence = record.silent;
        record.again = null;
        record.silent = true;
        return this.refresh(queuedSilence);
      });
    }
    return record.again;
  },
  async runRefresh(silent) {
    const failures = [];
    // Anything thrown while answers are applied is one more failed refresh:
    // it must neither end polling nor keep the start-up dialog up for good.
    try {
      const heads = this.screenHeads();
      const isArray = (value) => Array.isArray(value);
      const [status, heartbeats, peers, mempool, targets] = await Promise.allSettled([
        this.getCheckedJson("/api/status", ozraIsObject),
        this.getCheckedJson("/api/heartbeats?limit=" + this.heartbeatPage.limit, isArray),
        this.getCheckedJson("/api/peers", isArray),
        this.getCheckedJson("/api/mempool", ozraIsObject),
        this.getCheckedJson("/api/peer-targets", isArray),
      ]);
      for (const result of [heartbeats, peers, mempool, targets]) {
        if (result.status === "rejected") failures.push(result.reason);
      }
      this.applyLists(heartbeats, peers, mempool, targets);
      if (status.status === "rejected") throw status.reason;
      this.applyStatus(status.value);
      if (this.tab === "pool") await this.refreshPool();
      await this.refreshScreens(heads);
      this.lastUpdated = Date.now();
      this.pollFailures = 0;
    } catch (error) {
      this.pollFailures = Math.min(4, this.pollFailures + 1);
      failures.unshift(error);
    }
    for (const failure of failures) console.error("refresh failed", failure);
    if (failures.length && !silent) {
      this.notify(failures.map((failure) => (failure && failure.message) || String(failure)).join("; "), "error");
    }
    if (this.setupReady) this.syncLoginVisibility();
    else if (this.initialized) this.prepareSetup();
  },
  applyLists(heartbeats, peers, mempool, targets) {
    if (peers.status === "fulfilled") {
      this.peers = peers.value;
      this.peersLoaded = true;
      this.peersError = false;
    } else {
      this.peersError = true;
    }
    if (mempool.status === "fulfilled") this.mempool = mempool.value;
    if (heartbeats.status === "fulfilled") this.mergeHeartbeats(heartbeats.value);
    if (targets.status === "fulfilled") this.peerTargets = targets.value;
  },
  // The fresh first page, then the older rows already loaded below it.
  mergeHeartbeats(page) {
    const lowest = page.length ? Math.min(...page.map((row) => Number(row.height))) : null;
    const older = lowest === null ? [] : this.heartbeats.filter((row) => Number(row.height) < lowest);
    this.heartbeats = page.concat(older);
    const last = this.heartbeats[this.heartbeats.length - 1];
    this.heartbeatPage.hasMore = Boolean(last) && Number(last.height) > 0 && page.length >= this.heartbeatPage.limit;
  },
  applyStatus(status) {
    this.sampleLocalHashrate(status, Date.now());
    this.status = status;
    const p2p = status.p2p;
    if (p2p && !this.p2pForm.busy && !this.p2pForm.dirty) {
      this.p2pForm.publicEnabled = p2p.public_enabled === true;
      this.p2pForm.bindPort = p2p.bind_port || 9444;
      this.p2pForm.publicAddress = p2p.public_address || "";
    }
    if (!this.mining.busy) this.mining.workers = status.heartbeat_mining_workers || 1;
    this.syncLedgerBlocks();
  },
  schedulePoll() {
    clearTimeout(this.pollTimer);
    this.pollTimer = null;
    if (document.hidden) return;
    this.pollTimer = setTimeout(async () => {
      this.pollTimer = null;
      try {
        await this.refresh(true);
      } catch (error) {
        console.error("refresh failed", error);
      }
      this.schedulePoll();
    }, ozraPollDelay(this.pollFailures, this.startupWaiting()));
  },
};

