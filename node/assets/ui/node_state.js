// ===== Node-state labels (dashboard, status bar, setup) =====

const ozraNodeStateMethods = {
  syncTarget() {
    const local = Number(this.status.heartbeat_height) || 0;
    const best = this.peers.reduce((high, peer) => Math.max(high, Number(peer.heartbeat_height) || 0), 0);
    return best > local + 1 ? best : null;
  },
  syncing() {
    return this.syncTarget() !== null || this.peers.some((peer) => peer.syncing === true);
  },
  syncPercent() {
    const target = this.syncTarget();
    if (target === null) return 100;
    return Math.min(99, Math.floor((100 * (Number(this.status.heartbeat_height) || 0)) / target));
  },
  syncingLabel() {
    return this.syncTarget() === null ? "Syncing" : "Syncing " + this.syncPercent() + "%";
  },
  networkLabel() {
    if (!this.status.network) return "Connecting";
    if (!this.peersLoaded) return this.peersError ? "Unavailable" : "Loading";
    if (this.syncing()) return this.syncingLabel();
    return this.peers.length ? "Connected" : "Isolated";
  },
  networkDetail() {
    if (!this.status.network) return "Waiting for the local node to respond.";
    if (!this.peersLoaded) {
      return this.peersError
        ? "The local node did not return its peer list. Retrying in the background."
        : "Loading the peer list from the local node.";
    }
    const count = this.peers.length;
    if (count === 0) return "No peers yet. The node keeps retrying its configured peers; you can still use it on your own.";
    const target = this.syncTarget();
    if (target !== null) {
      return "Synchronizing Heartbeat " + (Number(this.status.heartbeat_height) || 0) + " of " + target + ". Blocks appear as they arrive.";
    }
    if (this.syncing()) return "Fetching blocks from the network. Blocks appear as they arrive.";
    return count + " peer" + (count > 1 ? "s" : "") + " connected. Blocks and transactions arrive automatically.";
  },
  networkHeight() {
    if (!this.peers.length) return null;
    const best = this.peers.reduce((high, peer) => Math.max(high, Number(peer.heartbeat_height) || 0), 0);
    return Math.max(best, Number(this.status.heartbeat_height) || 0);
  },
  syncLabel() {
    if (!this.status.network) return "Waiting";
    if (!this.peersLoaded) return this.peersError ? "Unavailable" : "Loading";
    if (!this.peers.length) return "No peers";
    return this.syncing() ? this.syncingLabel() : "Up to date";
  },
  networkTileDetail() {
    if (!this.status.network) return "Waiting for the local node";
    if (!this.peersLoaded) return this.peersError ? "Peer list unavailable" : "Loading peers";
    const count = this.peers.length;
    if (!count) return "No peers connected";
    return count + (count === 1 ? " peer" : " peers") + (this.syncing() ? "" : " \u00b7 up to date");
  },
  heartbeatAgeLabel() {
    return this.syncing() ? this.syncingLabel() : this.blockAgeLabel(this.heartbeats[0], "No Heartbeats");
  },
  ledgerAgeLabel() {
    return this.syncing() ? this.syncingLabel() : this.blockAgeLabel(this.ledgerBlocks[0], "No Ledger blocks");
  },
  pendingCount() {
    return (Number(this.status.pending_ledger_transactions) || 0) + (Number(this.status.pending_mining_tickets) || 0);
  },
};

