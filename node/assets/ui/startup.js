// ===== Start-up =====

const ozraStartupMethods = {
  async init() {
    this.captureDesktopToken();
    this.tokenStored = Boolean(this.storedOperatorToken());
    this.tab = this.tabFromHash();
    this.chainDefaultSelectionPending = this.tab === "chain";
    window.addEventListener("hashchange", () => this.setTab(this.tabFromHash()));
    window.addEventListener("ozra-appearance", () => {
      this.accent = ozraEffectiveAccent();
    });
    window.addEventListener("keydown", (event) => this.handleKeydown(event));
    window.addEventListener("keyup", (event) => this.handleKeyup(event));
    window.addEventListener("blur", () => {
      this.shortcutKeyHeld = false;
    });
    document.addEventListener("visibilitychange", async () => {
      if (document.hidden) return;
      await this.refresh(true);
      this.schedulePoll();
    });
    this.focusAfterRender(() => this.startupWaiting() && this.$refs.startupDialog.focus());
    this.loadContacts();
    this.metricsRange = ozraMetricsRange(this.metricsRange);
    await this.refresh();
    this.startScreens();
    this.initialized = true;
    this.prepareSetup();
    this.schedulePoll();
    this.$watch("showSetup", (shown) => shown && this.focusDialogs());
    this.$watch("showLogin", (shown) => shown && this.focusDialogs());
    this.focusDialogs();
    this.checkLatestRelease().finally(() => this.scheduleReleaseCheck());
  },
  startupWaiting() {
    return !this.setupReady && !this.startupDismissed;
  },
  async retryStartup() {
    await this.refresh(true);
    this.schedulePoll();
  },
};

