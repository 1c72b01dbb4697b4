// ===== The component =====

function ozraApp() {
  return Object.assign(
    {
      // Frame
      tab: "dashboard",
      accent: ozraEffectiveAccent(),
      theme: ozraStoredTheme(),
      shortcutKeyHeld: false,
      // Refresh loop and request layer
      status: {},
      peers: [],
      peersLoaded: false,
      peersError: false,
      peerTargets: [],
      mempool: { ledger_transactions: [], mining_tickets: [] },
      heartbeats: [],
      pulseBarsShown: false,
      pulseBarsPending: false,
      lastUpdated: null,
      pollTimer: null,
      pollFailures: 0,
      initialized: false,
      operatorToken: "",
      tokenStored: false,
      flash: null,
      flashTimer: null,
      // The key of this component in the per-component maps. Alpine.js gives
      // every expression its own proxy of the component, so `this` differs
      // from caller to caller; a frozen object is never wrapped and stays one.
      componentKey: Object.freeze({}),
      // Start-up, unlock and setup
      showSetup: false,
      showLogin: false,
      setupStep: 1,
      setupReady: false,
      startupDismissed: false,
      walletAccess: ozraFreshWalletAccess(),
      // Wallet password form
      passwordForm: { current: "", next: "", confirmation: "", busy: false },
      // Settings, releases and desktop bridge
      p2pForm: { publicEnabled: false, bindPort: 9444, publicAddress: "", busy: false, dirty: false },
      latestRelease: null,
      releaseCheckState: "idle",
      releaseCheckError: null,
      releaseCheckTimer: null,
      desktopUpdateModalOpen: false,
      desktopUpdateBusy: false,
      networkSwitching: null,
      // Command palette
      palette: { open: false, query: "", results: [], active: 0, busy: false, requestId: 0, trigger: null },
      paletteNavigation: 0,
      // Pool
      pool: null,
      poolError: false,
      poolForm: { enabled: false, port: 3333, feePercent: "0", busy: false, dirty: false },
      // P2P
      peerForm: { address: "", busy: false },
      // Wallet screen
      activity: null,
      activityVisibleCount: 25,
      activityBusy: false,
      activityPageDepth: 0,
      activityObserver: null,
      activityFilters: { transfers: true, tickets: true, heartbeatRewards: true, ledgerRewards: true },
      walletView: "activity",
      utxosBusy: false,
      utxosLoading: false,
      utxoPage: null,
      utxoPageKey: null,
      walletAddresses: null,
      walletAddressesBusy: false,
      walletAddressesError: null,
      walletAddressFilter: "used",
      contacts: [],
      contactForm: { name: "", address: "" },
      contactModalOpen: false,
      contactEditingAddress: null,
      transfer: { recipient: "", amount: "", fee: "0.00001", busy: false },
      pendingTransfer: null,
      // Mining screen
      mining: { busy: false, workers: 1, message: "Heartbeat mining is off", hashes: null, sampledAt: null, hashrate: null },
      ticket: { budget: "", duration: 10, fee: "0.00000001", quote: null, continuousQuote: null, busy: false, continuousBusy: false },
      miningSummary: null,
      miningSummaryBusy: false,
      miningInfo: null,
      miningSummaryWindow: ozraStored("ozraMiningWindow", [{ id: "hour" }, { id: "day" }, { id: "week" }, { id: "all" }], "day"),
      // Chain explorer
      ledgerBlocks: [],
      chainView: "ledger",
      heartbeatPage: { limit: OZRA_HEARTBEAT_PAGE_LIMIT, busy: false, hasMore: true },
      selectedTransaction: null,
      transactionModalTrigger: null,
      selectedBlock: null,
      selectedBlockDetail: null,
      selectedBlockChain: null,
      selectedBlockFollowsLatest: false,
      chainDefaultSelectionPending: false,
      blockDetailBusy: false,
      blockDetailRequestId: 0,
      // Metrics
      metricsRows: [],
      metricsBusy: false,
      metricsRequestId: 0,
      metricsRange: ozraStored("ozraMetricsRange", [{ id: "1000" }, { id: "all" }], "100"),
      chartHover: null,
    },
    ozraFrameMethods,
    ozraRequestMethods,
    ozraRefreshMethods,
    ozraStartupMethods,
    ozraSetupMethods,
    ozraNodeStateMethods,
    ozraDashboardMethods,
    ozraP2pMethods,
    ozraSettingsMethods,
    ozraPoolMethods,
    ozraPaletteMethods,
    ozraWalletMethods,
    ozraMiningMethods,
    ozraChainMethods,
    ozraMetricsMethods,
    ozraScreenHookMethods,
    ozraFormatMethods,
  );
}

function ozraFreshWalletAccess() {
  return {
    mode: "",
    phase: "credentials",
    password: "",
    confirmation: "",
    recoveryInput: "",
    recoveryPhrase: "",
    confirmationWords: ["", "", ""],
    confirmationIndices: [2, 11, 20],
    busy: false,
  };
}

