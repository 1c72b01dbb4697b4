// ===== Initial setup, unlock and the recovery phrase =====

const ozraSetupMethods = {
  prepareSetup() {
    if (this.setupReady || !ozraValidInstanceId(this.status.node_instance_id)) return;
    this.setupReady = true;
    this.showSetup = !this.setupCompleted();
    this.syncLoginVisibility();
  },
  setupFlagKey() {
    return OZRA_SETUP_FLAG_PREFIX + this.status.node_instance_id;
  },
  setupCompleted() {
    if (!ozraValidInstanceId(this.status.node_instance_id)) return false;
    try {
      return window.localStorage.getItem(this.setupFlagKey()) === "true";
    } catch (_) {
      return false;
    }
  },
  completeSetup() {
    try {
      window.localStorage.setItem(this.setupFlagKey(), "true");
    } catch (_) {
      // Setup shows again next time.
    }
    this.forgetRecoveryPhrase();
    this.showSetup = false;
    this.setupStep = 1;
    this.setTab("dashboard");
    this.notify("Setup complete");
    this.syncLoginVisibility();
  },
  resetSetup() {
    this.setupStep = 1;
    this.showSetup = true;
  },
  closeSetup() {
    if (!this.setupCompleted()) return;
    this.forgetRecoveryPhrase();
    this.showSetup = false;
    this.setupStep = 1;
    this.syncLoginVisibility();
  },
  nextSetupStep() {
    this.setupStep = Math.min(3, this.setupStep + 1);
  },
  previousSetupStep() {
    this.setupStep = Math.max(1, this.setupStep - 1);
  },
  recoveryPhraseWaiting() {
    return this.walletAccess.phase === "backup" || this.walletAccess.phase === "confirm";
  },
  canContinueSetup() {
    if (this.setupStep !== 2) return true;
    return this.status.wallet_unlocked === true && !this.recoveryPhraseWaiting();
  },
  setupNetworkTitle() {
    if (!this.peersLoaded) return "Loading peers";
    if (this.peers.length === 0) return "Looking for peers";
    if (this.syncing()) return "Synchronizing";
    return "Connected to ozra";
  },
  syncLoginVisibility() {
    if (this.walletAccess.mode === "backup" && this.status.wallet_unlocked !== true) {
      this.forgetRecoveryPhrase();
      this.walletAccess.mode = "";
    }
    const show =
      this.setupReady && !this.showSetup && this.status.wallet_exists === true && this.status.wallet_unlocked !== true;
    if (show && !this.showLogin) {
      this.selectWalletMode("");
      if (this.palette.open) this.closePalette(false);
    }
    this.showLogin = show;
  },
  walletNeedsCreation() {
    return this.status.wallet_exists !== true;
  },
  selectWalletMode(mode) {
    this.walletAccess.mode = mode;
    this.walletAccess.phase = "credentials";
    this.walletAccess.password = "";
    this.walletAccess.confirmation = "";
    this.walletAccess.recoveryInput = "";
  },
  startWalletBackup() {
    this.walletAccess.mode = "backup";
  },
  walletActionLabel() {
    const restoring = this.walletAccess.mode === "restore";
    if (this.walletAccess.busy) {
      if (restoring) return "Restoring wallet\u2026";
      return this.walletNeedsCreation() ? "Creating wallet\u2026" : "Unlocking wallet\u2026";
    }
    if (!this.walletNeedsCreation()) return "Unlock wallet";
    return restoring ? "Restore wallet" : "Create wallet";
  },
  // The first failed check in the order the form promises, or null.
  walletAccessRefusal(creating) {
    const access = this.walletAccess;
    if (creating && access.mode !== "create" && access.mode !== "restore") {
      return "Choose whether to create or restore a wallet";
    }
    if (creating && access.mode !== "backup" && ozraCodePointLength(access.password) < 10) {
      return "Use a wallet password of at least 10 characters";
    }
    if (access.password === "") return "Enter your wallet password";
    if (creating && access.confirmation !== access.password) return "The wallet passwords do not match";
    if (access.mode === "restore" && ozraNormalizePhrase(access.recoveryInput).split(" ").length !== 24) {
      return "Enter the complete 24-word recovery phrase";
    }
    return null;
  },
  async accessWallet() {
    const access = this.walletAccess;
    if (access.busy) return;
    const creating = this.walletNeedsCreation();
    const refusal = this.walletAccessRefusal(creating);
    if (refusal) {
      this.notify(refusal, "error");
      return;
    }
    access.busy = true;
    let action = "unlock";
    if (access.mode === "backup" && this.status.wallet_unlocked === true) action = "backup";
    else if (creating) action = access.mode;
    const body = { password: access.password, action };
    if (action === "restore") body.recovery_phrase = ozraNormalizePhrase(access.recoveryInput);
    try {
      const answer = await this.postJson("/api/wallet", body);
      access.password = "";
      access.confirmation = "";
      access.recoveryInput = "";
      if (answer.recovery_phrase) {
        access.recoveryPhrase = String(answer.recovery_phrase);
        access.phase = "backup";
      } else {
        access.phase = "complete";
      }
      if (action !== "backup") this.status = Object.assign({}, this.status, { wallet_unlocked: true });
      this.syncLoginVisibility();
      await this.refresh(true);
      this.notify(this.walletAccessMessage(action, answer));
    } catch (error) {
      this.notify(error.message, "error");
    } finally {
      access.busy = false;
    }
  },
  walletAccessMessage(action, answer) {
    if (action === "backup") return "Recovery phrase ready \u2014 save it safely";
    if (action === "restore") return "Wallet restored and encrypted";
    if (answer.created === true) return "Wallet created \u2014 save your recovery phrase";
    return "Wallet unlocked";
  },
  recoveryWords() {
    return this.walletAccess.recoveryPhrase.split(/\s+/).filter(Boolean);
  },
  randomWordIndices(count, total) {
    const random32 = () => window.crypto.getRandomValues(new Uint32Array(1))[0];
    return ozraRandomWordIndices(count, total, random32);
  },
  startRecoveryCheck() {
    const total = this.recoveryWords().length || 24;
    this.walletAccess.confirmationIndices = this.randomWordIndices(3, total);
    this.walletAccess.confirmationWords = ["", "", ""];
    this.walletAccess.phase = "confirm";
  },
  verifyRecoveryPhrase() {
    const words = this.recoveryWords();
    const access = this.walletAccess;
    const matches = access.confirmationIndices.every(
      (position, slot) => String(access.confirmationWords[slot] || "").trim().toLowerCase() === words[position - 1],
    );
    if (!matches) {
      this.notify("Those words do not match your recovery phrase", "error");
      return;
    }
    this.forgetRecoveryPhrase();
    access.phase = "complete";
    access.mode = "";
    this.notify("Recovery phrase confirmed");
  },
  // The phrase and the typed check words leave the component (and so the page).
  forgetRecoveryPhrase() {
    this.walletAccess.recoveryPhrase = "";
    this.walletAccess.confirmationWords = ["", "", ""];
    if (this.walletAccess.phase === "backup" || this.walletAccess.phase === "confirm") {
      this.walletAccess.phase = "credentials";
    }
  },
};

