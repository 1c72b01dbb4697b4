// ===== Screen: P2P =====

const ozraP2pMethods = {
  async changePeer(action, address) {
    if (!this.browserCanManage() || this.peerForm.busy) return;
    const trimmed = String(address || "").trim();
    this.peerForm.busy = true;
    try {
      const targets = await this.postJson("/api/peers", { action, address: trimmed });
      if (Array.isArray(targets)) this.peerTargets = targets;
      if (action === "add") this.peerForm.address = "";
      this.notify(action === "add" ? "Connecting to " + trimmed : "Removed " + trimmed);
    } catch (error) {
      this.notify(error.message, "error");
    } finally {
      this.peerForm.busy = false;
    }
  },
  peerTargetState(target) {
    if (target.connected) return "Connected";
    return target.last_attempt !== null && target.last_attempt !== undefined ? "Retrying" : "Waiting";
  },
  peerSourceLabel(source) {
    if (source === "startup") return "Command line";
    return source === "discovered" ? "Discovered" : "Added";
  },
};

