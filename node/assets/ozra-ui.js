// The node's management page: one Alpine.js component, `ozraApp`, and the
// page constants. Loaded as a classic script before Alpine.js; under Node.js
// (tests) it exports its pure helpers instead of touching a document.
"use strict";

// ===== Constants =====

// The global that the desktop shell injects into its window: an object with
// `invoke(command, args)` returning a Promise and, optionally, `open(url)`.
const OZRA_DESKTOP_BRIDGE = "ozraDesktop";
const OZRA_REQUEST_TIMEOUT_MS = 20000;
// Put in by the build; the page's content-security policy admits the same origin.
const OZRA_RELEASE_ORIGIN = "@OZRA_RELEASE_ORIGIN@";
const OZRA_DOWNLOADS_URL = OZRA_RELEASE_ORIGIN + "/downloads/";
const OZRA_RELEASE_METADATA_URL = OZRA_RELEASE_ORIGIN + "/downloads/latest.json";
const OZRA_RELEASE_CHECK_INTERVAL_MS = 30 * 60 * 1000;
// How long the page waits for the desktop shell to replace it after an update
// install or a network switch before it gives the controls back.
const OZRA_DESKTOP_INSTALL_TIMEOUT_MS = 10 * 60 * 1000;
const OZRA_DESKTOP_SWITCH_TIMEOUT_MS = 2 * 60 * 1000;
const OZRA_NETWORKS = ["ozra-mainnet", "ozra-testnet"];
const OZRA_NOTIFICATION_MS = 4500;
const OZRA_STARTUP_POLL_MS = 3000;
const OZRA_BASE_UNITS = 100000000n;
const OZRA_MAX_MONEY = 4207680100000000n;

const OZRA_DEFAULT_THEME = "system";
const OZRA_THEMES = [
  { id: "system", label: "System" },
  { id: "light", label: "Light" },
  { id: "dark", label: "Dark" },
];
const OZRA_DEFAULT_ACCENTS = { light: "orange", dark: "lime" };
const OZRA_ACCENTS = [
  { id: "lime", label: "Lime", light: "#4a7a12", dark: "#d5f55f" },
  { id: "orange", label: "Orange", light: "#c4381b", dark: "#ff6a13" },
  { id: "magenta", label: "Magenta", light: "#b72d6e", dark: "#ff5fa2" },
  { id: "cobalt", label: "Cobalt", light: "#2f5bd3", dark: "#6b98ff" },
  { id: "bone", label: "Bone", light: "#4a4740", dark: "#e8e2cc" },
];
// The screens in shortcut order, with their titles and tab icons (SVG paths).
const OZRA_SCREENS = [
  { id: "dashboard", title: "Dashboard", icon: "M4 13h6V4H4zM14 20h6v-9h-6zM14 4h6v4h-6zM4 17h6v3H4z" },
  { id: "wallet", title: "Wallet", icon: "M3 7h16a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H3zM3 7V5a1 1 0 0 1 1-1h12M16 13h2" },
  { id: "mining", title: "Mining", icon: "M14 4l6 6M4 20l9-9M11 6l7 7M9 8l7 7" },
  { id: "pool", title: "Pool", icon: "M3 17c3 0 3-2 6-2s3 2 6 2 3-2 6-2M3 11c3 0 3-2 6-2s3 2 6 2 3-2 6-2" },
  { id: "p2p", title: "P2P", icon: "M6 6h.01M18 6h.01M12 18h.01M6 6l6 12 6-12H6" },
  { id: "chain", title: "Chain", icon: "M9 15l6-6M10 6l2-2a4 4 0 0 1 6 6l-2 2M14 18l-2 2a4 4 0 0 1-6-6l2-2" },
  { id: "metrics", title: "Metrics", icon: "M4 20V10M10 20V4M16 20v-7M22 20H2" },
  { id: "settings", title: "Settings", icon: "" },
];
const OZRA_SETUP_FLAG_PREFIX = "ozraSetupComplete:";
const OZRA_TOKEN_KEY = "ozraOperatorToken";

// ===== Shared helpers (pure; Node.js tests load them) =====

// Base units as OZRA text: whole coins, then up to 8 decimals without trailing zeros.
function ozraAmountLabel(value) {
  let number = Number(value);
  if (!Number.isFinite(number)) number = 0;
  number = Math.max(0, Math.round(number));
  const units = BigInt(number);
  const whole = units / OZRA_BASE_UNITS;
  const rest = units % OZRA_BASE_UNITS;
  if (rest === 0n) return whole.toString();
  return whole.toString() + "." + rest.toString().padStart(8, "0").replace(/0+$/, "");
}

function ozraSignedAmountLabel(value) {
  const number = Number(value);
  if (Number.isFinite(number) && number < 0) return "\u2212" + ozraAmountLabel(-number);
  return "+" + ozraAmountLabel(Number.isFinite(number) ? number : 0);
}

// OZRA text as base units, in integer arithmetic only; amounts above the
// coin supply are refused like malformed text.
function ozraParseAmount(value, message = "Enter a valid amount") {
  const text = (value === null || value === undefined ? "" : String(value)).trim().replace(",", ".");
  const match = /^(\d+)(?:\.(\d{0,8}))?$/.exec(text);
  if (!match) throw new Error(message);
  const units = BigInt(match[1]) * OZRA_BASE_UNITS + BigInt((match[2] || "").padEnd(8, "0"));
  if (units > OZRA_MAX_MONEY) throw new Error(message);
  return Number(units);
}

function ozraShort(value) {
  if (value === null || value === undefined || value === "") return "-";
  const text = String(value);
  return text.length > 18 ? text.slice(0, 9) + "\u2026" + text.slice(-7) : text;
}

function ozraTimeLabel(timestamp) {
  const seconds = Number(timestamp);
  if (timestamp === null || timestamp === undefined || timestamp === "" || !Number.isFinite(seconds)) return "-";
  return new Date(seconds * 1000).toLocaleString();
}

function ozraBlockAgeLabel(block, emptyLabel = "No blocks", nowMs = Date.now()) {
  if (!block || Number(block.height) === 0) return emptyLabel;
  const age = Math.max(0, Math.round(nowMs / 1000 - Number(block.timestamp)));
  if (age < 60) return age + " s ago";
  if (age < 3600) return Math.floor(age / 60) + " min ago";
  return Math.floor(age / 3600) + " h ago";
}

function ozraHashrateLabel(value) {
  if (value === null || value === undefined) return "\u2014";
  let rate = Number(value);
  if (!Number.isFinite(rate)) return "\u2014";
  rate = Math.max(0, rate);
  if (rate === 0) return "0 H/s";
  const units = ["H/s", "kH/s", "MH/s", "GH/s", "TH/s", "PH/s"];
  let unit = 0;
  while (rate >= 1000 && unit < units.length - 1) {
    rate /= 1000;
    unit += 1;
  }
  const decimals = rate >= 100 ? 0 : rate >= 10 ? 1 : 2;
  return rate.toFixed(decimals) + " " + units[unit];
}

function ozraPercentLabel(fraction) {
  const p = Number(fraction) * 100;
  if (!Number.isFinite(p) || p <= 0) return "0%";
  if (p < 0.01) return "< 0.01%";
  if (p >= 100) return "100%";
  if (p >= 99.995) return "> 99.99%";
  if (p >= 10) return p.toFixed(1) + "%";
  return p.toPrecision(2) + "%";
}

function ozraRatioLabel(value) {
  const number = Number(value);
  if (value === null || value === undefined || !Number.isFinite(number)) return "\u2014";
  if (number > 0 && number < 0.0001) return "< 0.0001";
  if (number > 0 && number < 0.01) return number.toPrecision(2);
  if (number >= 100) return Math.round(number).toLocaleString("en-US");
  if (number >= 10) return number.toFixed(1);
  return number.toFixed(2);
}

const OZRA_DURATION_UNITS = [
  { unit: "y", seconds: 31536000 },
  { unit: "d", seconds: 86400 },
  { unit: "h", seconds: 3600 },
  { unit: "min", seconds: 60 },
  { unit: "s", seconds: 1 },
];

function ozraApproxDurationLabel(seconds) {
  const value = Number(seconds);
  if (seconds === null || seconds === undefined || !Number.isFinite(value) || value < 0) return "\u2014";
  if (value < 1) return "< 1 s";
  const index = OZRA_DURATION_UNITS.findIndex((entry) => value >= entry.seconds);
  const { unit, seconds: size } = OZRA_DURATION_UNITS[index];
  const whole = Math.floor(value / size);
  if (unit === "y" && whole > 999) return "> 999 y";
  let label = "\u2248 " + whole + " " + unit;
  const next = OZRA_DURATION_UNITS[index + 1];
  if (whole < 10 && next) {
    const rest = Math.floor((value - whole * size) / next.seconds);
    if (rest !== 0) label += " " + rest + " " + next.unit;
  }
  return label;
}

// "" for an empty body, the JSON value, else {error: text} so that a plain
// text error answer is shown as it came.
function ozraParseResponseText(text) {
  if (text === "") return {};
  try {
    return JSON.parse(text);
  } catch (_) {
    return { error: text };
  }
}

function ozraIsObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function ozraTabFromHash(hash) {
  const id = String(hash || "").replace(/^#\/?/, "");
  return OZRA_SCREENS.some((screen) => screen.id === id) ? id : "dashboard";
}

// The operator token a desktop launcher put in the fragment, or null.
function ozraTokenFromFragment(hash) {
  const match = /(?:^#|&)operator-token=([^&]+)/.exec(String(hash || ""));
  if (!match) return null;
  try {
    return decodeURIComponent(match[1]);
  } catch (_) {
    return null;
  }
}

function ozraCodePointLength(text) {
  return Array.from(String(text)).length;
}

// Trimmed, lower-cased, single spaces: the phrase as the node expects it.
function ozraNormalizePhrase(text) {
  return String(text || "").trim().toLowerCase().split(/\s+/).filter(Boolean).join(" ");
}

function ozraValidInstanceId(id) {
  return typeof id === "string" && /^[0-9a-f]{32}$/.test(id);
}

// `count` distinct 1-based positions below `total`, ascending; `random32`
// gives one 32-bit value from a cryptographic source.
function ozraRandomWordIndices(count, total, random32) {
  const picked = new Set();
  while (picked.size < Math.min(count, total)) picked.add(1 + (random32() % total));
  return Array.from(picked).sort((a, b) => a - b);
}

function ozraNormalizeVersion(version) {
  return (version === null || version === undefined ? "" : String(version)).trim().replace(/^[vV]/, "");
}

// A release version as the release host may write it: digits and points,
// then an optional pre-release suffix.
function ozraLooksLikeVersion(version) {
  return /^\d{1,9}(\.\d{1,9}){0,5}(-[0-9A-Za-z.-]{1,40})?$/.test(version);
}

function ozraVersionParts(version) {
  return ozraNormalizeVersion(version).split("-")[0].split(".").map((part) => {
    const digits = /^\d+/.exec(part);
    return digits ? Number(digits[0]) : 0;
  });
}

function ozraCompareVersions(left, right) {
  const a = ozraVersionParts(left);
  const b = ozraVersionParts(right);
  for (let i = 0; i < Math.max(3, a.length, b.length); i += 1) {
    const difference = (a[i] || 0) - (b[i] || 0);
    if (difference !== 0) return difference;
  }
  return 0;
}

// The metadata's download address when it is an https address on the release
// host, else the release host's own download page.
function ozraReleaseUrl(url) {
  try {
    const parsed = new URL(String(url));
    if (parsed.protocol === "https:" && parsed.origin === OZRA_RELEASE_ORIGIN) return parsed.href;
  } catch (_) {
    // Not an address.
  }
  return OZRA_DOWNLOADS_URL;
}

// A pool fee typed in percent as basis points (1 % = 100), in integer
// arithmetic: the first "," read as ".", at most two decimals that are not
// zero, 0 to 100 %. Null for anything else.
function ozraParseFeeBasisPoints(text) {
  const match = /^(\d*)(?:\.(\d*))?$/.exec(String(text === null || text === undefined ? "" : text).trim().replace(",", "."));
  if (!match || (match[1] === "" && !match[2])) return null;
  const decimals = match[2] || "";
  if (/[^0]/.test(decimals.slice(2))) return null;
  const digits = match[1].replace(/^0+/, "");
  if (digits.length > 3) return null;
  const whole = Number(digits || "0");
  const points = whole * 100 + Number(decimals.slice(0, 2).padEnd(2, "0"));
  return points <= 10000 ? points : null;
}

function ozraShareDifficultyLabel(value) {
  let number = Number(value);
  if (value === null || value === undefined || !Number.isFinite(number) || number <= 0) return "\u2014";
  if (number < 1) return number.toPrecision(3);
  const suffixes = ["", "k", "M", "G", "T", "P", "E"];
  let index = 0;
  while (number >= 1000 && index < suffixes.length - 1) {
    number /= 1000;
    index += 1;
  }
  return (number >= 100 || index === 0 ? Math.round(number).toString() : number.toFixed(1)) + suffixes[index];
}

// Basis points as a percent text without trailing zeros (250 gives 2.5%).
function ozraPoolFeeLabel(points) {
  const value = Math.max(0, Math.round(Number(points) || 0));
  const whole = Math.floor(value / 100);
  const rest = String(value % 100).padStart(2, "0").replace(/0+$/, "");
  return (rest ? whole + "." + rest : String(whole)) + "%";
}

// Backing off after failed status requests: 5, 10, 20, 40, then 60 s.
function ozraPollDelay(failures, startupWaiting) {
  if (startupWaiting) return OZRA_STARTUP_POLL_MS;
  return Math.min(60000, 5000 * 2 ** failures);
}

// ===== Appearance (applied before Alpine.js mounts) =====

// Choices that browser storage refused to keep, for the life of the page.
const ozraAppearanceChoices = { ozraTheme: null, ozraAccent: null };

function ozraStored(key, options, fallback) {
  if (ozraAppearanceChoices[key]) return ozraAppearanceChoices[key];
  try {
    const value = window.localStorage.getItem(key);
    return options.some((option) => option.id === value) ? value : fallback;
  } catch (_) {
    return fallback;
  }
}

function ozraStoredTheme() {
  return ozraStored("ozraTheme", OZRA_THEMES, OZRA_DEFAULT_THEME);
}

function ozraSystemPrefersDark() {
  try {
    return Boolean(window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
  } catch (_) {
    return false;
  }
}

function ozraResolvedTheme() {
  const theme = ozraStoredTheme();
  if (theme === "system") return ozraSystemPrefersDark() ? "dark" : "light";
  return theme;
}

function ozraEffectiveAccent() {
  return ozraStored("ozraAccent", OZRA_ACCENTS, OZRA_DEFAULT_ACCENTS[ozraResolvedTheme()]);
}

function ozraApplyAppearance() {
  const theme = ozraResolvedTheme();
  const root = document.documentElement;
  root.dataset.theme = theme;
  root.dataset.accent = ozraEffectiveAccent();
  const light = document.getElementById("ozra-theme-light");
  const dark = document.getElementById("ozra-theme-dark");
  if (light) light.disabled = theme !== "light";
  if (dark) dark.disabled = theme !== "dark";
}

function ozraWatchSystemScheme() {
  try {
    const query = window.matchMedia("(prefers-color-scheme: dark)");
    query.addEventListener("change", () => {
      ozraApplyAppearance();
      window.dispatchEvent(new Event("ozra-appearance"));
    });
  } catch (_) {
    // No media queries: the stored or light theme stays.
  }
}

// ===== Operator token (captured before Alpine.js starts) =====

// Where session storage refuses the token, it lives here for the page's life.
let ozraMemoryToken = "";

function ozraSessionToken() {
  try {
    return window.sessionStorage.getItem(OZRA_TOKEN_KEY) || "";
  } catch (_) {
    return "";
  }
}

function ozraStoredOperatorToken() {
  return ozraSessionToken() || ozraMemoryToken;
}

function ozraForgetOperatorToken() {
  ozraMemoryToken = "";
  try {
    window.sessionStorage.removeItem(OZRA_TOKEN_KEY);
  } catch (_) {
    // Nothing was stored there.
  }
}

// Takes a token handed over in the fragment and removes the whole fragment
// from the address, so that it stays neither there nor in the history.
function ozraCaptureDesktopToken() {
  const hash = window.location.hash;
  const token = ozraTokenFromFragment(hash);
  if (token === null && !/(?:^#|&)operator-token=/.test(hash)) return;
  if (token) {
    try {
      window.sessionStorage.setItem(OZRA_TOKEN_KEY, token);
    } catch (_) {
      ozraMemoryToken = token;
    }
  }
  try {
    window.history.replaceState(window.history.state, "", window.location.pathname + window.location.search);
  } catch (_) {
    window.location.hash = "";
  }
}

// Per component: the running refresh, the queued one and whether every
// request for the queued one was silent.
const ozraRefreshRequests = new WeakMap();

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
      lastUpdated: null,
      pollTimer: null,
      pollFailures: 0,
      initialized: false,
      operatorToken: "",
      tokenStored: false,
      flash: null,
      flashTimer: null,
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
      heartbeatPage: { limit: 100, busy: false, hasMore: true },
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

// ===== Frame: appearance, navigation, keyboard =====

const ozraFrameMethods = {
  themeOptions() {
    return OZRA_THEMES;
  },
  accentOptions() {
    return OZRA_ACCENTS;
  },
  // Reads `theme` so that the swatches follow a theme change.
  accentSwatch(option) {
    const resolved = this.theme === "system" ? (ozraSystemPrefersDark() ? "dark" : "light") : this.theme;
    return option[resolved];
  },
  setTheme(id) {
    if (!OZRA_THEMES.some((option) => option.id === id)) return;
    this.theme = id;
    try {
      window.localStorage.setItem("ozraTheme", id);
    } catch (_) {
      ozraAppearanceChoices.ozraTheme = id;
    }
    ozraApplyAppearance();
    this.accent = ozraEffectiveAccent();
  },
  setAccent(id) {
    if (!OZRA_ACCENTS.some((option) => option.id === id)) return;
    try {
      window.localStorage.setItem("ozraAccent", id);
    } catch (_) {
      ozraAppearanceChoices.ozraAccent = id;
    }
    this.accent = id;
    ozraApplyAppearance();
  },
  tabs() {
    return OZRA_SCREENS.map((screen) => screen.id);
  },
  navigationTabs() {
    return OZRA_SCREENS.filter((screen) => screen.id !== "settings");
  },
  tabFromHash() {
    return ozraTabFromHash(window.location.hash);
  },
  setTab(id) {
    if (!this.tabs().includes(id)) return;
    const changed = this.tab !== id;
    const previous = this.tab;
    this.tab = id;
    if (window.location.hash !== "#" + id) window.location.hash = id;
    if (!changed) return;
    if (id === "wallet" || id === "dashboard") this.refresh(true);
    else if (id === "pool") this.refreshPool();
    this.screenOpened(id, previous);
  },
  pageTitle(id = this.tab) {
    const screen = OZRA_SCREENS.find((entry) => entry.id === id);
    return screen ? screen.title : "ozra";
  },
  networkName() {
    return this.status.network_name || this.status.network || "";
  },
  macPlatform() {
    return /Mac|iPhone|iPad/.test(navigator.platform || "");
  },
  shortcutModifier(event) {
    return this.macPlatform() ? event.metaKey : event.ctrlKey;
  },
  shortcutLabel(key) {
    return this.macPlatform() ? "\u2318" + key : "Ctrl " + key;
  },
  shortcutNumber(id) {
    return this.tabs().indexOf(id) + 1;
  },
  shortcutsAvailable() {
    if (this.startupWaiting()) return false;
    if (this.setupReady && (this.showSetup || this.showLogin)) return false;
    return !(
      this.palette.open ||
      this.contactModalOpen ||
      this.desktopUpdateModalOpen ||
      this.pendingTransfer ||
      this.selectedTransaction
    );
  },
  handleKeydown(event) {
    if (event.key === "Escape") {
      this.closeModals();
      return;
    }
    const modifier = this.shortcutModifier(event);
    if (modifier && (event.key === "k" || event.key === "K") && !event.altKey && !event.shiftKey) {
      if (this.palette.open) {
        event.preventDefault();
        this.closePalette();
      } else if (this.shortcutsAvailable()) {
        event.preventDefault();
        this.openPalette();
      }
      return;
    }
    if (event.key === "Meta" || event.key === "Control") {
      this.shortcutKeyHeld = Boolean(modifier) && this.shortcutsAvailable();
      return;
    }
    if (!modifier || event.altKey || event.shiftKey || !this.shortcutsAvailable()) return;
    const code = /^Digit([1-9])$/.exec(event.code || "");
    const digit = code ? Number(code[1]) : /^[1-9]$/.test(event.key) ? Number(event.key) : 0;
    if (digit >= 1 && digit <= 8) {
      event.preventDefault();
      this.setTab(this.tabs()[digit - 1]);
    }
  },
  handleKeyup(event) {
    if (!this.shortcutModifier(event)) this.shortcutKeyHeld = false;
  },
  closeModals() {
    if (this.palette.open) {
      this.closePalette();
      return;
    }
    if (this.showLogin) return;
    if (this.desktopUpdateModalOpen && !this.desktopUpdateBusy) {
      this.closeDesktopUpdateModal();
      return;
    }
    if (this.showSetup) {
      this.closeSetup();
      return;
    }
    this.closeScreenDialogs();
  },
  // Alpine.js shows elements in the next animation frame: focus after that.
  focusAfterRender(focus) {
    this.$nextTick(() => {
      if (typeof requestAnimationFrame === "function") requestAnimationFrame(focus);
      else setTimeout(focus, 16);
    });
  },
  focusDialogs() {
    if (!this.setupReady) return;
    this.focusAfterRender(() => {
      if (this.showSetup) this.$refs.setupDialog.focus();
      else if (this.showLogin) this.$refs.unlockPassword.focus();
    });
  },
};

// ===== Requests, operator token, permissions, notifications =====

const ozraRequestMethods = {
  headers(management = false) {
    const headers = { Accept: "application/json" };
    if (!management) return headers;
    headers["Content-Type"] = "application/json";
    const token = this.storedOperatorToken();
    if (token) headers.Authorization = "Bearer " + token;
    return headers;
  },
  async readResponse(path, signal) {
    if (typeof AbortController === "undefined") {
      const response = await fetch(path, { headers: this.headers(), cache: "no-store" });
      return { response, text: await response.text() };
    }
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, OZRA_REQUEST_TIMEOUT_MS);
    const forward = () => controller.abort();
    if (signal) {
      if (signal.aborted) controller.abort();
      else signal.addEventListener("abort", forward, { once: true });
    }
    try {
      const response = await fetch(path, { headers: this.headers(), cache: "no-store", signal: controller.signal });
      const text = await response.text();
      return { response, text };
    } catch (error) {
      if (timedOut) {
        throw new Error(path + " did not answer within " + OZRA_REQUEST_TIMEOUT_MS / 1000 + " seconds");
      }
      throw error;
    } finally {
      clearTimeout(timer);
      if (signal) signal.removeEventListener("abort", forward);
    }
  },
  parseResponseText(text) {
    return ozraParseResponseText(text);
  },
  async responseJson(response) {
    return ozraParseResponseText(await response.text());
  },
  async getJson(path, signal) {
    const { response, text } = await this.readResponse(path, signal);
    const body = ozraParseResponseText(text);
    if (!response.ok) {
      const error = new Error((ozraIsObject(body) && body.error) || path + " returned " + response.status);
      error.status = response.status;
      throw error;
    }
    return body;
  },
  async getCheckedJson(path, valid) {
    const { response, text } = await this.readResponse(path);
    let body;
    let parsed = false;
    if (text !== "") {
      try {
        body = JSON.parse(text);
        parsed = true;
      } catch (_) {
        parsed = false;
      }
    }
    if (!response.ok) {
      const error = new Error((parsed && ozraIsObject(body) && body.error) || text || path + " returned " + response.status);
      error.status = response.status;
      throw error;
    }
    if (!parsed || !valid(body)) {
      console.error("unexpected response", path, response.status, text.slice(0, 300));
      throw new Error(path + " returned an unexpected response");
    }
    return body;
  },
  async postJson(path, body) {
    const headers = this.headers(true);
    const response = await fetch(path, { method: "POST", headers, body: JSON.stringify(body), cache: "no-store" });
    const answer = ozraParseResponseText(await response.text());
    if (!response.ok) {
      // A token the node no longer accepts is dropped so that the form asks again.
      if (response.status === 401 && headers.Authorization) this.dropOperatorToken();
      const error = new Error((ozraIsObject(answer) && answer.error) || path + " returned " + response.status);
      error.status = response.status;
      throw error;
    }
    return answer;
  },
  captureDesktopToken() {
    ozraCaptureDesktopToken();
  },
  storedOperatorToken() {
    return ozraStoredOperatorToken();
  },
  hasOperatorToken() {
    return this.tokenStored;
  },
  dropOperatorToken() {
    ozraForgetOperatorToken();
    this.tokenStored = false;
    if (this.setupReady) this.syncLoginVisibility();
  },
  saveOperatorToken() {
    const token = this.operatorToken.trim();
    if (token.length < 32) {
      this.notify("An operator token has at least 32 characters", "error");
      return;
    }
    try {
      window.sessionStorage.setItem(OZRA_TOKEN_KEY, token);
    } catch (_) {
      this.notify("Session storage is unavailable in this browser", "error");
      return;
    }
    this.operatorToken = "";
    this.tokenStored = true;
    this.notify("Operator token saved for this browser session");
    this.refresh(true);
  },
  tokenFormOffered() {
    return this.status.management_requires_token === true && !this.tokenStored;
  },
  browserCanManage() {
    return (
      this.status.management_enabled === true && (this.status.management_requires_token !== true || this.tokenStored)
    );
  },
  canManage() {
    return this.browserCanManage() && this.status.wallet_unlocked === true;
  },
  notify(message, kind = "success") {
    clearTimeout(this.flashTimer);
    this.flash = { message: String(message), kind };
    this.flashTimer = setTimeout(() => {
      this.flash = null;
      this.flashTimer = null;
    }, OZRA_NOTIFICATION_MS);
  },
};

// ===== Refresh loop and polling =====

const ozraRefreshMethods = {
  refresh(silent = false) {
    let record = ozraRefreshRequests.get(this);
    if (!record) {
      record = { running: null, again: null, silent: true };
      ozraRefreshRequests.set(this, record);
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
    try {
      if (status.status === "rejected") throw status.reason;
      this.applyStatus(status.value);
      if (this.tab === "pool") await this.refreshPool();
      this.lastUpdated = Date.now();
      this.pollFailures = 0;
    } catch (error) {
      this.pollFailures = Math.min(4, this.pollFailures + 1);
      failures.unshift(error);
    }
    await this.refreshScreens(heads);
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
      await this.refresh(true);
      this.schedulePoll();
    }, ozraPollDelay(this.pollFailures, this.startupWaiting()));
  },
};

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

// ===== Screen: dashboard =====

const ozraDashboardMethods = {
  dashboardHeartbeats() {
    return this.heartbeats.slice(0, 60);
  },
  minedByWallet(block) {
    const key = this.status.wallet_public_key;
    return Boolean(key) && String(block.miner_public_key || "").toLowerCase() === String(key).toLowerCase();
  },
  pulseKind(block) {
    if (block.has_ledger_block) return "ledger";
    return this.minedByWallet(block) ? "mined" : "plain";
  },
  pulseTitle(block) {
    const parts = ["Heartbeat #" + block.height, this.blockAgeLabel(block, "Genesis")];
    if (block.has_ledger_block) parts.push("Ledger block");
    if (this.minedByWallet(block)) parts.push("mined by you");
    return parts.join(" \u00b7 ");
  },
  openPulseBlock(block) {
    this.openChainBlock(block, block.has_ledger_block ? "ledger" : "heartbeat");
  },
  countLabel(count, singular, plural) {
    return count + " " + (count === 1 ? singular : plural);
  },
  mempoolTileDetail() {
    const transactions = Number(this.status.pending_ledger_transactions) || 0;
    const tickets = Number(this.status.pending_mining_tickets) || 0;
    return this.countLabel(transactions, "transaction", "transactions") + " \u00b7 " + this.countLabel(tickets, "ticket", "tickets");
  },
  // The six status tiles, in their order, with the screen each opens.
  dashboardTiles() {
    const status = this.status;
    const miningOn = status.heartbeat_mining_enabled === true;
    const ledgerOn = status.ledger_mining_enabled === true || this.ledgerPower() > 0;
    return [
      { id: "heartbeat", label: "Heartbeat chain", value: "#" + (status.heartbeat_height || 0), detail: this.heartbeatAgeLabel(), open: () => this.openChainView("heartbeat") },
      { id: "ledger", label: "Ledger chain", value: "#" + (status.ledger_blocks || 0), detail: this.ledgerAgeLabel(), open: () => this.openChainView("ledger") },
      { id: "network", label: "Network", value: this.networkLabel(), detail: this.networkTileDetail(), open: () => this.setTab("p2p") },
      { id: "heartbeatMining", label: "Heartbeat mining", value: miningOn ? this.powHashrateLabel() : "Off", detail: "Proof of Work", open: () => this.setTab("mining") },
      {
        id: "ledgerMining",
        label: "Ledger mining",
        value: ledgerOn ? this.ledgerPowerLabel() : "Off",
        detail: status.ledger_mining_enabled === true ? "Proof of Expenditure \u00b7 continuous" : "Proof of Expenditure \u00b7 manual",
        open: () => this.setTab("mining"),
      },
      { id: "mempool", label: "Mempool", value: this.pendingCount() + " pending", detail: this.mempoolTileDetail(), open: () => this.setTab("chain") },
    ];
  },
  dashboardState(tile) {
    const status = this.status;
    if (!status.network) return "warn";
    if (tile === "heartbeatMining") return status.heartbeat_mining_enabled === true ? "good" : "idle";
    if (tile === "ledgerMining") return status.ledger_mining_enabled === true || this.ledgerPower() > 0 ? "good" : "idle";
    if (tile === "mempool") return this.pendingCount() > 0 ? "good" : "idle";
    if (tile === "network") {
      if (!this.peersLoaded) return this.peersError ? "warn" : "idle";
      return this.peers.length && !this.syncing() ? "good" : "warn";
    }
    if (this.syncing()) return "warn";
    if (tile === "ledger") return Number(status.ledger_blocks) > 0 ? "good" : "idle";
    if (tile === "heartbeat") {
      const newest = this.heartbeats[0];
      if (!newest || Number(newest.height) === 0) return "warn";
      const age = Date.now() / 1000 - Number(newest.timestamp);
      return age > 600 ? "bad" : age > 180 ? "warn" : "good";
    }
    return "good";
  },
  statusNetworkState() {
    const label = this.networkLabel();
    return label === "Connected" ? "good" : label === "Loading" ? "" : "warn";
  },
  miningStatusLabel() {
    const kinds = [];
    if (this.status.heartbeat_mining_enabled === true) kinds.push("Heartbeat");
    if (this.status.ledger_mining_enabled === true) kinds.push("Ledger");
    return "Mining " + (kinds.length ? kinds.join(" + ") : "off");
  },
};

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

// ===== Screen: settings, releases, network menu, desktop bridge =====

function ozraDesktopBridge() {
  const bridge = typeof window !== "undefined" ? window[OZRA_DESKTOP_BRIDGE] : undefined;
  return bridge && typeof bridge.invoke === "function" ? bridge : null;
}

function ozraErrorText(error, fallback) {
  if (error && typeof error.message === "string" && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return fallback;
}

const ozraSettingsMethods = {
  desktopBridgePresent() {
    return ozraDesktopBridge() !== null;
  },
  normalizeVersion: ozraNormalizeVersion,
  versionParts: ozraVersionParts,
  compareVersions: ozraCompareVersions,
  updateAvailable() {
    const running = ozraNormalizeVersion(this.status.app_version);
    const latest = ozraNormalizeVersion(this.latestReleaseLabel());
    return Boolean(running && latest) && running !== latest && ozraCompareVersions(latest, running) > 0;
  },
  appVersionLabel() {
    return "v" + (ozraNormalizeVersion(this.status.app_version) || "0.0.0");
  },
  latestReleaseLabel() {
    return this.latestRelease ? this.latestRelease.tag : "";
  },
  versionPanelTitle() {
    if (this.desktopUpdateBusy) return "Installing update";
    if (this.updateAvailable()) return "Update available: " + this.latestRelease.tag;
    if (this.releaseCheckState === "failed") return this.releaseCheckError || "Could not check latest release";
    if (this.releaseCheckState === "checking") return "Checking latest release";
    return "ozra is up to date";
  },
  async readReleaseMetadata() {
    const controller = typeof AbortController === "undefined" ? null : new AbortController();
    const timer = controller && setTimeout(() => controller.abort(), OZRA_REQUEST_TIMEOUT_MS);
    try {
      const response = await fetch(OZRA_RELEASE_METADATA_URL, {
        cache: "no-store",
        credentials: "omit",
        headers: { Accept: "application/json" },
        signal: controller ? controller.signal : undefined,
      });
      if (!response.ok) throw new Error("Release check failed (" + response.status + ")");
      return await response.json();
    } catch (error) {
      if (controller && controller.signal.aborted) {
        throw new Error(OZRA_RELEASE_METADATA_URL + " did not answer within " + OZRA_REQUEST_TIMEOUT_MS / 1000 + " seconds");
      }
      throw error;
    } finally {
      clearTimeout(timer);
    }
  },
  async desktopUpdateVersion() {
    const bridge = ozraDesktopBridge();
    if (!bridge) return null;
    try {
      const answer = await bridge.invoke("check_desktop_update");
      return answer === null || answer === undefined ? null : ozraNormalizeVersion(answer);
    } catch (_) {
      return null;
    }
  },
  async checkLatestRelease() {
    if (this.releaseCheckState === "checking") return;
    this.releaseCheckState = "checking";
    this.releaseCheckError = null;
    try {
      const metadata = await this.readReleaseMetadata();
      const fields = ozraIsObject(metadata) ? metadata : {};
      const text = (value) => (typeof value === "string" || typeof value === "number" ? String(value) : "");
      const version = ozraNormalizeVersion(text(fields.tag) || text(fields.version));
      if (!version) throw new Error("Release metadata is missing a version");
      if (!ozraLooksLikeVersion(version)) throw new Error("Release metadata has an invalid version");
      const desktop = await this.desktopUpdateVersion();
      this.latestRelease = { tag: "v" + version, url: ozraReleaseUrl(fields.url), desktopReady: desktop === version };
      this.releaseCheckState = "done";
    } catch (error) {
      this.releaseCheckError = ozraErrorText(error, "Release check failed");
      this.releaseCheckState = "failed";
    }
  },
  scheduleReleaseCheck() {
    clearTimeout(this.releaseCheckTimer);
    this.releaseCheckTimer = setTimeout(async () => {
      try {
        await this.checkLatestRelease();
      } finally {
        this.scheduleReleaseCheck();
      }
    }, OZRA_RELEASE_CHECK_INTERVAL_MS);
  },
  async openLatestRelease() {
    const bridge = ozraDesktopBridge();
    if (this.updateAvailable() && this.latestRelease.desktopReady && bridge) {
      this.desktopUpdateModalOpen = true;
      return;
    }
    const url = this.latestRelease ? this.latestRelease.url : OZRA_DOWNLOADS_URL;
    if (bridge && typeof bridge.open === "function") {
      try {
        await bridge.open(url);
        return;
      } catch (_) {
        // Falls back to a browser tab.
      }
    }
    window.open(url, "_blank", "noopener,noreferrer");
  },
  async installDesktopUpdate() {
    const bridge = ozraDesktopBridge();
    if (!bridge || this.desktopUpdateBusy) return;
    this.desktopUpdateBusy = true;
    const fail = (message) => {
      clearTimeout(timer);
      if (!this.desktopUpdateBusy) return;
      this.desktopUpdateBusy = false;
      this.desktopUpdateModalOpen = false;
      this.notify(message, "error");
    };
    const timer = setTimeout(
      () => fail("The desktop app did not finish installing the update; try again"),
      OZRA_DESKTOP_INSTALL_TIMEOUT_MS,
    );
    try {
      await bridge.invoke("install_desktop_update");
    } catch (error) {
      fail(ozraErrorText(error, "Desktop update failed"));
    }
  },
  closeDesktopUpdateModal() {
    if (!this.desktopUpdateBusy) this.desktopUpdateModalOpen = false;
  },
  async switchNetwork(select) {
    const current = this.networkName();
    const target = select.value;
    if (target === current || this.networkSwitching) {
      select.value = this.networkSwitching || current;
      return;
    }
    const short = target.replace(/^ozra-/, "");
    const bridge = ozraDesktopBridge();
    if (!bridge) {
      select.value = current;
      this.notify("This node runs on " + current + ". Start it with --network " + short + " to use " + target + ".", "error");
      return;
    }
    this.networkSwitching = target;
    const fail = (message) => {
      clearTimeout(timer);
      if (this.networkSwitching !== target) return;
      this.networkSwitching = null;
      select.value = current;
      this.notify(message, "error");
    };
    const timer = setTimeout(
      () => fail("The desktop app did not finish switching to " + target + "; try again"),
      OZRA_DESKTOP_SWITCH_TIMEOUT_MS,
    );
    try {
      await bridge.invoke("switch_desktop_network", { network: short });
    } catch (error) {
      fail(ozraErrorText(error, "Switching network failed"));
    }
  },
  networkOptions() {
    return OZRA_NETWORKS;
  },
  async saveP2pSettings() {
    const form = this.p2pForm;
    const port = Number(form.bindPort);
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
      this.notify("P2P port must be between 1 and 65535", "error");
      return;
    }
    form.busy = true;
    try {
      const address = String(form.publicAddress || "").trim();
      const view = await this.postJson("/api/settings/p2p", {
        public_enabled: form.publicEnabled === true,
        bind_port: port,
        public_address: address || null,
      });
      this.status = Object.assign({}, this.status, { p2p: view });
      form.publicEnabled = view.public_enabled === true;
      form.bindPort = view.bind_port;
      form.publicAddress = view.public_address || "";
      form.dirty = false;
      this.notify(view.restart_required ? "Saved \u2014 restart ozra to apply the listener change" : "Public-node settings saved");
    } catch (error) {
      this.notify(error.message, "error");
    } finally {
      form.busy = false;
    }
  },
};

// ===== Wallet screen =====

const OZRA_CONTACTS_KEY = "ozraContacts";
const OZRA_CONTACT_NAME_MAX = 40;
const OZRA_ACTIVITY_STEP = 25;
const OZRA_UTXO_PAGE = 200;
const OZRA_UTXO_MAX_ROWS = 1000;
const OZRA_ACTIVITY_KINDS = {
  sent: { type: "transfers", label: "Sent", code: "TX", sign: "\u2212" },
  received: { type: "transfers", label: "Received", code: "TX", sign: "+" },
  self: { type: "transfers", label: "To yourself", code: "TX", sign: "+" },
  ticket: { type: "tickets", label: "Mining ticket", code: "TI", sign: "\u2212" },
  heartbeat_reward: { type: "heartbeatRewards", label: "Heartbeat reward", code: "HR", sign: "+" },
  ledger_reward: { type: "ledgerRewards", label: "Ledger reward", code: "LR", sign: "+" },
};

function ozraIsAddress(text) {
  return typeof text === "string" && /^[0-9a-f]{64}$/.test(text);
}

// Cut by code point so that a name never ends inside a surrogate pair.
function ozraContactLabel(name) {
  return Array.from(String(name === null || name === undefined ? "" : name).trim())
    .slice(0, OZRA_CONTACT_NAME_MAX)
    .join("");
}

function ozraActivityKey(item) {
  const height = item.heartbeat_height === null || item.heartbeat_height === undefined ? "" : item.heartbeat_height;
  return item.kind + ":" + item.id + ":" + height;
}

function ozraUniqueActivity(items) {
  const seen = new Set();
  return items.filter((item) => {
    const key = ozraActivityKey(item);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

// The held activity with a page merged in by item key: a first page replaces
// the head and keeps a deeper history of the same wallet below its cursor; an
// appended page extends the list. Returns the new activity and page depth.
function ozraMergeActivityPage(held, depth, page, append) {
  if (!held || !append) {
    const preserve = Boolean(held) && depth > 1 && held.public_key === page.public_key;
    const cursor = page.next_before_height;
    const older =
      preserve && cursor !== null && cursor !== undefined
        ? (held.confirmed || []).filter((item) => Number(item.heartbeat_height) < Number(cursor))
        : [];
    const confirmed = ozraUniqueActivity((page.confirmed || []).concat(older));
    const next = preserve ? held.next_before_height : page.next_before_height;
    return { activity: { ...page, confirmed, next_before_height: next }, depth: preserve ? depth : 1 };
  }
  const keys = new Set((held.confirmed || []).map(ozraActivityKey));
  const added = ozraUniqueActivity((page.confirmed || []).filter((item) => !keys.has(ozraActivityKey(item))));
  return {
    activity: { ...held, confirmed: (held.confirmed || []).concat(added), next_before_height: page.next_before_height },
    depth: depth + 1,
  };
}

const ozraWalletMethods = {
  // --- Send form, review and confirmation
  transferLimitMessage(limit) {
    return (
      "One transaction can spend at most " + limit.inputs + " outputs, holding " + ozraAmountLabel(limit.value) +
      " OZRA with the fee. Send the rest in another transaction, or let continuous Ledger mining consolidate small outputs first."
    );
  },
  transferLimit() {
    const limit = this.status.wallet_transfer_limit;
    return ozraIsObject(limit) ? limit : null;
  },
  reviewTransaction() {
    if (!this.canManage() || this.transfer.busy) return;
    try {
      const recipient = String(this.transfer.recipient).trim().toLowerCase();
      if (!ozraIsAddress(recipient)) throw new Error("The recipient must be a 64-character address");
      const amount = ozraParseAmount(this.transfer.amount, "Enter an amount");
      if (amount === 0) throw new Error("Enter an amount above zero");
      const fee = ozraParseAmount(this.transfer.fee);
      const spendable = Number(this.status.wallet_spendable_balance) || 0;
      if (amount + fee > spendable) throw new Error("Amount plus fee exceeds the spendable balance");
      const limit = this.transferLimit();
      if (limit && amount + fee > Number(limit.value)) throw new Error(this.transferLimitMessage(limit));
      this.pendingTransfer = { recipient, amount, fee, remaining: spendable - amount - fee };
      this.focusAfterRender(() => this.$refs.transferDialog && this.$refs.transferDialog.focus());
    } catch (error) {
      this.notify(error.message, "error");
    }
  },
  closeTransferDialog() {
    if (!this.transfer.busy) this.pendingTransfer = null;
  },
  // The POST leaves once per confirmation: `transfer.busy` is set before the
  // first await, so a second click finds it set.
  async confirmTransaction() {
    const pending = this.pendingTransfer;
    if (!pending || !this.canManage() || this.transfer.busy) return;
    this.transfer.busy = true;
    try {
      const body = { recipient: pending.recipient, amount: pending.amount, fee: pending.fee };
      const answer = await this.postJson("/api/ledger-transactions", body);
      if (!ozraIsObject(answer) || !/^[0-9a-f]{64}$/.test(String(answer.id)) || !Number.isSafeInteger(answer.fee)) {
        this.transferOutcomeUnknown("its answer was not understood");
        return;
      }
      this.notify("Ledger transaction " + ozraShort(answer.id) + " submitted");
      this.pendingTransfer = null;
      this.transfer.recipient = "";
      this.transfer.amount = "";
      this.refresh(true);
    } catch (error) {
      // Without an HTTP status the request may have reached the node: never
      // invite a second payment before the activity has been looked at.
      if (error && error.status === undefined) this.transferOutcomeUnknown((error && error.message) || String(error));
      else this.notify(error.message, "error");
    } finally {
      this.transfer.busy = false;
    }
  },
  transferOutcomeUnknown(reason) {
    this.pendingTransfer = null;
    this.notify(
      "The node did not confirm this transfer (" + reason + "). Check Activity before sending again.",
      "error",
    );
    this.refresh(true);
  },
  useMaximumAmount() {
    try {
      const entered = ozraParseAmount(this.transfer.fee);
      const limit = this.transferLimit();
      const fee = Math.max(entered, limit ? Number(limit.minimum_fee) || 0 : 0);
      const spendable = Number(this.status.wallet_spendable_balance) || 0;
      const available = limit ? Number(limit.value) || 0 : spendable;
      const maximum = available - fee;
      if (maximum <= 0) throw new Error("The spendable balance does not cover the fee");
      this.transfer.amount = ozraAmountLabel(maximum);
      if (fee > entered) {
        this.transfer.fee = ozraAmountLabel(fee);
        this.notify("Fee raised to " + ozraAmountLabel(fee) + " OZRA, the relay minimum for spending " + limit.inputs + " outputs");
      }
      if (available < spendable) this.notify(this.transferLimitMessage(limit));
    } catch (error) {
      this.notify(error.message, "error");
    }
  },
  pickContact(address) {
    if (address) this.transfer.recipient = address;
    else if (this.contactName(this.transfer.recipient)) this.transfer.recipient = "";
  },

  // --- Contacts (this browser only)
  loadContacts() {
    let list = [];
    try {
      const parsed = JSON.parse(window.localStorage.getItem(OZRA_CONTACTS_KEY) || "[]");
      if (Array.isArray(parsed)) list = parsed;
    } catch (_) {
      list = [];
    }
    this.contacts = list
      .filter((entry) => ozraIsObject(entry) && ozraIsAddress(entry.address))
      .map((entry) => ({ name: ozraContactLabel(entry.name), address: entry.address }));
  },
  saveContacts() {
    try {
      window.localStorage.setItem(OZRA_CONTACTS_KEY, JSON.stringify(this.contacts));
    } catch (_) {
      // Contacts are a convenience of this browser; without storage they last for the page.
    }
  },
  sortContacts(list) {
    return list.slice().sort((a, b) => a.name.localeCompare(b.name));
  },
  checkedContact(name, address, ignoreAddress) {
    const key = String(address === null || address === undefined ? "" : address).trim().toLowerCase();
    const label = ozraContactLabel(name);
    if (!label) throw new Error("Give the contact a name");
    if (!ozraIsAddress(key)) throw new Error("A contact needs a 64-character address");
    if (this.contacts.some((contact) => contact.address === key && contact.address !== ignoreAddress)) {
      throw new Error("That address is already a contact");
    }
    return { name: label, address: key };
  },
  addContact(name = this.contactForm.name, address = this.contactForm.address) {
    try {
      const contact = this.checkedContact(name, address, null);
      this.contacts = this.sortContacts(this.contacts.concat([contact]));
      this.saveContacts();
      this.contactForm = { name: "", address: "" };
      this.notify("Saved " + contact.name);
    } catch (error) {
      this.notify(error.message, "error");
    }
  },
  openContactEditor(address) {
    const key = String(address === null || address === undefined ? "" : address).trim().toLowerCase();
    if (!ozraIsAddress(key)) return;
    const contact = this.contacts.find((entry) => entry.address === key);
    this.contactEditingAddress = contact ? contact.address : null;
    this.contactForm = { name: contact ? contact.name : "", address: key };
    this.contactModalOpen = true;
    this.focusAfterRender(() => this.$refs.contactName && this.$refs.contactName.focus());
  },
  saveContactEditor() {
    try {
      const editing = this.contactEditingAddress;
      const contact = this.checkedContact(this.contactForm.name, this.contactForm.address, editing);
      const others = this.contacts.filter((entry) => entry.address !== editing);
      this.contacts = this.sortContacts(others.concat([contact]));
      this.saveContacts();
      this.closeContactEditor();
      this.notify("Saved " + contact.name);
    } catch (error) {
      this.notify(error.message, "error");
    }
  },
  closeContactEditor() {
    this.contactModalOpen = false;
    this.contactEditingAddress = null;
    this.contactForm = { name: "", address: "" };
  },
  removeContact(address) {
    this.contacts = this.contacts.filter((entry) => entry.address !== address);
    this.saveContacts();
    if (this.contactModalOpen && this.contactEditingAddress === address) this.closeContactEditor();
  },
  contactName(address) {
    const contact = this.contacts.find((entry) => entry.address === address);
    return contact ? contact.name : "";
  },
  useRecipient(address) {
    this.transfer.recipient = address;
    this.setTab("wallet");
    this.notify("Recipient filled in");
  },

  // --- Activity
  activityKind(item) {
    return OZRA_ACTIVITY_KINDS[item.kind] || { type: "transfers", label: String(item.kind), code: "TX", sign: "\u2212" };
  },
  activityItems() {
    if (!this.activity) return [];
    const pending = (this.activity.pending || []).map((item) => ({ ...item, pending: true }));
    const confirmed = (this.activity.confirmed || []).map((item) => ({ ...item, pending: false }));
    return pending.concat(confirmed);
  },
  applyActivityPage(page, append) {
    if (!ozraIsObject(page)) return;
    const merged = ozraMergeActivityPage(this.activity, this.activityPageDepth, page, append);
    this.activity = merged.activity;
    this.activityPageDepth = merged.depth;
  },
  activityType(item) {
    return this.activityKind(item).type;
  },
  activityLabel(item) {
    return this.activityKind(item).label;
  },
  activityCode(item) {
    return this.activityKind(item).code;
  },
  activitySign(item) {
    return this.activityKind(item).sign;
  },
  activityMetaLabel(item) {
    if (item.pending) return "Waiting for confirmation";
    const parts = [];
    if (item.heartbeat_height !== null && item.heartbeat_height !== undefined) parts.push("Heartbeat #" + item.heartbeat_height);
    if (item.timestamp !== null && item.timestamp !== undefined) parts.push(ozraTimeLabel(item.timestamp));
    return parts.length ? parts.join(" \u00b7 ") : "Confirmed";
  },
  filteredActivityItems() {
    return this.activityItems().filter((item) => this.activityFilters[this.activityType(item)]);
  },
  visibleActivityItems() {
    return this.filteredActivityItems().slice(0, this.activityVisibleCount);
  },
  activityHasMore() {
    if (!this.activity) return false;
    const cursor = this.activity.next_before_height;
    return this.filteredActivityItems().length > this.activityVisibleCount || (cursor !== null && cursor !== undefined);
  },
  activityFiltersChanged() {
    this.activityVisibleCount = OZRA_ACTIVITY_STEP;
    this.recheckActivitySentinel();
  },
  observeActivitySentinel(element) {
    if (typeof IntersectionObserver === "undefined") {
      this.activityVisibleCount = Infinity;
      return;
    }
    if (this.activityObserver) this.activityObserver.disconnect();
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) this.loadMoreActivity();
      },
      { root: element.parentElement, rootMargin: "160px" },
    );
    observer.element = element;
    observer.observe(element);
    this.activityObserver = observer;
  },
  recheckActivitySentinel(delay = 0) {
    const observer = this.activityObserver;
    if (!observer) return;
    const again = () => {
      if (this.activityObserver !== observer) return;
      observer.unobserve(observer.element);
      observer.observe(observer.element);
    };
    if (delay > 0) setTimeout(again, delay);
    else this.$nextTick(again);
  },
  async loadMoreActivity() {
    if (!this.activity) return;
    if (this.filteredActivityItems().length > this.activityVisibleCount) {
      this.activityVisibleCount += OZRA_ACTIVITY_STEP;
      this.recheckActivitySentinel();
      return;
    }
    const cursor = this.activity.next_before_height;
    if (cursor === null || cursor === undefined || this.activityBusy) return;
    const publicKey = this.activity.public_key;
    const shown = this.filteredActivityItems().length;
    this.activityBusy = true;
    let delay = 0;
    try {
      const page = await this.getJson("/api/wallet/activity?before_height=" + encodeURIComponent(cursor));
      if (this.activity && this.activity.public_key === publicKey && this.activity.next_before_height === cursor) {
        this.applyActivityPage(page, true);
        if (this.filteredActivityItems().length > shown) {
          this.activityVisibleCount = Math.max(this.activityVisibleCount, shown + OZRA_ACTIVITY_STEP);
        }
      }
    } catch (error) {
      this.notify(error.message, "error");
      delay = 5000;
    } finally {
      this.activityBusy = false;
      this.recheckActivitySentinel(delay);
    }
  },
  async refreshWalletScreen() {
    if (this.tab !== "wallet" || !this.status.wallet_public_key) return;
    try {
      this.applyActivityPage(await this.getJson("/api/wallet/activity"), false);
    } catch (error) {
      console.error("activity refresh failed", error);
    }
    if (this.walletView === "utxos" && this.utxoPageKey !== this.utxoStatusKey()) await this.loadUtxos(false);
  },

  // --- Unspent outputs
  openUtxos() {
    this.walletView = "utxos";
    this.utxoPage = null;
    this.utxoPageKey = null;
    this.loadUtxos(false);
  },
  utxoStatusKey() {
    const s = this.status;
    return s.wallet_public_key + ":" + s.tip_hash + ":" + s.wallet_spendable_utxos;
  },
  async loadUtxos(more) {
    if (this.utxosLoading) {
      if (!this.utxoPage) this.utxosBusy = true;
      return;
    }
    const held = this.utxoPage;
    if (more && (!held || held.next_offset === null || held.next_offset === undefined)) return;
    const key = this.utxoStatusKey();
    this.utxosLoading = true;
    if (!held) this.utxosBusy = true;
    try {
      if (more) {
        const page = await this.getJson("/api/wallet/utxos?offset=" + encodeURIComponent(held.next_offset));
        if (page.tip_hash === held.tip_hash && page.public_key === held.public_key) {
          this.utxoPage = { ...page, utxos: held.utxos.concat(page.utxos || []) };
          this.utxoPageKey = key;
          return;
        }
      }
      const heldRows = held ? held.utxos.length : 0;
      const rows = Math.min(OZRA_UTXO_MAX_ROWS, Math.max(OZRA_UTXO_PAGE, heldRows + (more ? OZRA_UTXO_PAGE : 0)));
      const page = await this.getJson("/api/wallet/utxos?limit=" + rows);
      this.utxoPage = { ...page, utxos: page.utxos || [] };
      this.utxoPageKey = key;
    } catch (error) {
      if (more || !held) this.notify(error.message, "error");
    } finally {
      this.utxosLoading = false;
      this.utxosBusy = false;
    }
  },
  utxoHeadLabel() {
    const spendable = Number(this.status.wallet_spendable_utxos) || 0;
    const total = Number(this.status.wallet_utxos) || 0;
    return spendable === total ? "Output" : "Output \u00b7 " + spendable + " of " + total + " spendable now";
  },

  // --- Wallet addresses
  async openWalletAddresses() {
    this.walletView = "addresses";
    if (this.walletAddressesBusy) return;
    this.walletAddresses = null;
    this.walletAddressesError = null;
    this.walletAddressesBusy = true;
    try {
      const answer = await this.postJson("/api/wallet/addresses", {});
      this.walletAddresses = ozraIsObject(answer) && Array.isArray(answer.addresses) ? answer.addresses : [];
    } catch (error) {
      this.walletAddressesError = error.message;
      this.notify(error.message, "error");
    } finally {
      this.walletAddressesBusy = false;
    }
  },
  relevantWalletAddresses() {
    return (this.walletAddresses || []).filter((row) => row.kind === "mining" || row.used || row.current);
  },
  visibleWalletAddresses() {
    return this.walletAddressFilter === "all" ? this.walletAddresses || [] : this.relevantWalletAddresses();
  },
  walletAddressLabel(item) {
    if (item.kind === "mining") return "Mining address";
    return (item.kind === "change" ? "Change" : "Receive") + " #" + (Number(item.index) + 1);
  },

  // --- Password change (its row sits on the Settings screen)
  async changeWalletPassword() {
    const form = this.passwordForm;
    if (form.busy) return;
    if (ozraCodePointLength(form.next) < 10) {
      this.notify("Use a new password of at least 10 characters", "error");
      return;
    }
    if (form.next !== form.confirmation) {
      this.notify("The new passwords do not match", "error");
      return;
    }
    form.busy = true;
    try {
      await this.postJson("/api/wallet", { action: "change_password", password: form.current, new_password: form.next });
      form.current = "";
      form.next = "";
      form.confirmation = "";
      this.notify("Wallet password changed");
    } catch (error) {
      this.notify(error.message, "error");
    } finally {
      form.busy = false;
    }
  },
};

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

// ===== Metrics screen =====

const OZRA_CHART_MAX_POINTS = 300;
const OZRA_CHART_WIDTH = 300;
const OZRA_CHART_HEIGHT = 148;
const OZRA_PLOT = { left: 6, right: 294, top: 10, bottom: 132 };
const OZRA_INTERVAL_TARGET_S = 60;
const OZRA_METRICS_RANGES = [100, 1000, "all"];
// Per component, outside Alpine.js's reactive data.
const ozraChartCaches = new WeakMap();
const ozraMetricsRequests = new WeakMap();

function ozraNiceTickStep(value) {
  if (!Number.isFinite(value) || value <= 0) return 1;
  const e = 10 ** Math.floor(Math.log10(value));
  const f = value / e;
  return e * (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10);
}

function ozraNiceTicks(minValue, maxValue, maxTicks = 5) {
  if (!Number.isFinite(minValue) || !Number.isFinite(maxValue)) return [];
  const step = ozraNiceTickStep((maxValue - minValue) / Math.max(1, maxTicks - 1));
  const start = Math.floor(minValue / step) * step;
  const end = Math.ceil(maxValue / step) * step;
  const decimals = Math.max(0, Math.ceil(-Math.log10(step)) + 2);
  const ticks = [];
  for (let tick = start; tick <= end + step / 2 && ticks.length < 9; tick += step) {
    ticks.push(Number(tick.toFixed(decimals)));
  }
  return ticks;
}

// At most 300 points: the first and last, and each bucket's lowest and highest.
function ozraThinSeries(points, maxPoints = OZRA_CHART_MAX_POINTS) {
  if (points.length <= maxPoints) return points;
  const buckets = Math.floor((maxPoints - 2) / 2);
  const inner = points.slice(1, -1);
  const size = Math.ceil(inner.length / buckets);
  const kept = [points[0]];
  for (let start = 0; start < inner.length; start += size) {
    const bucket = inner.slice(start, start + size);
    let low = bucket[0];
    let high = bucket[0];
    for (const point of bucket) {
      if (point.y < low.y) low = point;
      if (point.y > high.y) high = point;
    }
    if (low === high) kept.push(low);
    else kept.push(...(low.x < high.x ? [low, high] : [high, low]));
  }
  kept.push(points[points.length - 1]);
  return kept;
}

function ozraChartBounds(kind, series) {
  if (!series.length) return null;
  const ys = series.map((point) => point.y);
  const minimum = Math.min(...ys);
  const maximum = Math.max(...ys);
  let low = kind === "interval" ? 0 : minimum;
  let high = kind === "interval" ? Math.min(600, Math.max(120, maximum)) : Math.max(maximum, low);
  if (high === low) {
    high += 1;
    low = Math.max(0, low - 1);
  }
  const ticks = ozraNiceTicks(low, high, 5);
  if (ticks.length) {
    low = ticks[0];
    high = ticks[ticks.length - 1];
  }
  return { minX: series[0].x, maxX: series[series.length - 1].x, low, high, ticks };
}

function ozraChartPoint(bounds, point) {
  const width = OZRA_PLOT.right - OZRA_PLOT.left;
  const height = OZRA_PLOT.bottom - OZRA_PLOT.top;
  const x = OZRA_PLOT.left + ((point.x - bounds.minX) / Math.max(1, bounds.maxX - bounds.minX)) * width;
  const y = OZRA_PLOT.bottom - ((Math.min(point.y, bounds.high) - bounds.low) / (bounds.high - bounds.low)) * height;
  return { x, y };
}

// Difficulty relative to the proof-of-work limit, three decimals, on BigInt.
function ozraRelativeDifficulty(limit, target) {
  if (!/^[0-9a-fA-F]{1,64}$/.test(String(limit)) || !/^[0-9a-fA-F]{1,64}$/.test(String(target))) return null;
  let t = BigInt("0x" + target);
  if (t === 0n) t = 1n;
  return Number((BigInt("0x" + limit) * 1000n) / t) / 1000;
}

function ozraMedian(values) {
  if (!values.length) return null;
  const sorted = values.slice().sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function ozraTrimmedDecimal(value, decimals) {
  return value.toFixed(decimals).replace(/\.0+$/, "").replace(/(\.\d*?)0+$/, "$1").replace(/\.$/, "");
}

function ozraCompactNumber(value) {
  const number = Number(value);
  if (value === null || value === undefined || !Number.isFinite(number)) return "-";
  const suffixes = [[1e12, "T"], [1e9, "B"], [1e6, "M"], [1e3, "k"]];
  for (const [threshold, suffix] of suffixes) {
    if (Math.abs(number) >= threshold) {
      const scaled = number / threshold;
      return ozraTrimmedDecimal(scaled, Math.abs(scaled) < 10 ? 1 : 0) + suffix;
    }
  }
  return Number.isInteger(number) ? String(number) : ozraTrimmedDecimal(number, 2);
}

function ozraBytesLabel(value) {
  const bytes = Math.max(0, Number(value) || 0);
  if (bytes < 1024) return Math.round(bytes) + " B";
  if (bytes < 1024 ** 2) return (bytes / 1024).toFixed(1) + " KiB";
  if (bytes < 1024 ** 3) return (bytes / 1024 ** 2).toFixed(1) + " MiB";
  return (bytes / 1024 ** 3).toFixed(2) + " GiB";
}

function ozraCompactBytesLabel(value) {
  const bytes = Math.max(0, Number(value) || 0);
  for (const [size, unit] of [[1024 ** 3, "GiB"], [1024 ** 2, "MiB"], [1024, "KiB"]]) {
    if (bytes >= size) {
      const scaled = bytes / size;
      return ozraTrimmedDecimal(scaled, scaled < 10 ? 1 : 0) + unit;
    }
  }
  return Math.round(bytes) + "B";
}

const OZRA_CHARTS = [
  { kind: "interval", title: "Heartbeat interval", value: (v) => Math.round(v) + " s", axis: (v) => ozraCompactNumber(v) + "s" },
  {
    kind: "difficulty", title: "Proof-of-work difficulty",
    value: (v) => (v >= 100 ? Math.round(v).toLocaleString("en-US") : v.toFixed(2)) + "\u00d7", axis: (v) => ozraCompactNumber(v) + "\u00d7",
  },
  { kind: "transactions", title: "Cumulative ledger transactions", field: "cumulative_ledger_transactions", count: true },
  { kind: "chainBytes", title: "Compact chain size", field: "chain_bytes", value: ozraBytesLabel, axis: ozraCompactBytesLabel },
  { kind: "heartbeatBytes", title: "Heartbeat size", field: "heartbeat_bytes", value: ozraBytesLabel, axis: ozraCompactBytesLabel },
  { kind: "tickets", title: "Mining tickets", field: "active_tickets", count: true },
  { kind: "ticketBudget", title: "Ticket budget", field: "ticket_weight", coins: true },
  { kind: "supply", title: "Total OZRA supply", field: "minted", coins: true },
  { kind: "utxos", title: "UTXO set size", field: "utxos", count: true },
  { kind: "ledgerBlocks", title: "Cumulative Ledger blocks", field: "ledger_blocks", count: true },
].map((chart) => {
  if (chart.count) {
    return { ...chart, value: (v) => Math.round(v).toLocaleString("en-US"), axis: ozraCompactNumber };
  }
  if (chart.coins) {
    return { ...chart, value: (v) => ozraAmountLabel(v) + " OZRA", axis: (v) => ozraCompactNumber(v / 1e8) };
  }
  return chart;
});

// Points {x: height, y} oldest first for one chart kind; heights above 0 only.
function ozraChartSeries(kind, blocks, powLimit) {
  const chart = OZRA_CHARTS.find((entry) => entry.kind === kind);
  if (kind === "interval") {
    const points = [];
    blocks.forEach((row, index) => {
      let y = row.interval_seconds;
      if ((y === null || y === undefined) && index > 0) y = Number(row.timestamp) - Number(blocks[index - 1].timestamp);
      if (y !== null && y !== undefined && Number.isFinite(Number(y))) points.push({ x: Number(row.height), y: Number(y) });
    });
    return points;
  }
  if (kind === "difficulty") {
    if (!powLimit) return [];
    return blocks
      .map((row) => ({ x: Number(row.height), y: ozraRelativeDifficulty(powLimit, row.target) }))
      .filter((point) => point.y !== null);
  }
  return blocks.map((row) => ({ x: Number(row.height), y: Number(row[chart.field]) || 0 }));
}

const ozraMetricsMethods = {
  metricsPath() {
    return this.metricsRange === "all" ? "/api/metrics" : "/api/metrics?limit=" + this.metricsRange;
  },
  cancelMetricsRefresh() {
    this.metricsRequestId += 1;
    const controller = ozraMetricsRequests.get(this);
    if (controller) controller.abort();
    ozraMetricsRequests.delete(this);
    this.metricsBusy = false;
  },
  // Only the latest request applies its rows, and only while the screen is open.
  async refreshMetrics(silent = false) {
    const running = ozraMetricsRequests.get(this);
    if (running) running.abort();
    const controller = typeof AbortController === "undefined" ? null : new AbortController();
    if (controller) ozraMetricsRequests.set(this, controller);
    this.metricsRequestId += 1;
    const id = this.metricsRequestId;
    this.metricsBusy = true;
    try {
      const rows = await this.getJson(this.metricsPath(), controller ? controller.signal : undefined);
      if (id === this.metricsRequestId && this.tab === "metrics") this.metricsRows = Array.isArray(rows) ? rows : [];
    } catch (error) {
      const aborted = controller && controller.signal.aborted;
      if (!aborted && !silent && id === this.metricsRequestId) this.notify(error.message, "error");
    } finally {
      if (id === this.metricsRequestId) {
        ozraMetricsRequests.delete(this);
        this.metricsBusy = false;
      }
    }
  },
  setMetricsRange(range) {
    this.metricsRange = range === 1000 || range === "1000" ? 1000 : range === "all" ? "all" : 100;
    this.chartHover = null;
    try {
      window.localStorage.setItem("ozraMetricsRange", String(this.metricsRange));
    } catch (_) {
      // The range then lasts for this page only.
    }
    this.refreshMetrics(false);
  },
  metricsRanges() {
    return OZRA_METRICS_RANGES;
  },
  metricsLatest() {
    return this.metricsRows[0] || this.heartbeats[0] || {};
  },
  metricsCharts() {
    return OZRA_CHARTS;
  },
  chartCache() {
    const source = this.metricsRows.length ? this.metricsRows : this.heartbeats;
    const powLimit = this.status.pow_limit || null;
    const cached = ozraChartCaches.get(this);
    if (
      cached && cached.source === source && cached.length === source.length && cached.first === source[0] &&
      cached.last === source[source.length - 1] && cached.powLimit === powLimit
    ) {
      return cached;
    }
    const blocks = source.filter((row) => Number(row.height) > 0).sort((a, b) => Number(a.height) - Number(b.height));
    const cache = { source, length: source.length, first: source[0], last: source[source.length - 1], powLimit, blocks, kinds: {} };
    ozraChartCaches.set(this, cache);
    return cache;
  },
  chartEntry(kind) {
    const cache = this.chartCache();
    if (!cache.kinds[kind]) cache.kinds[kind] = {};
    return cache.kinds[kind];
  },
  chartSeries(kind) {
    const entry = this.chartEntry(kind);
    if (!entry.series) entry.series = ozraChartSeries(kind, this.chartCache().blocks, this.chartCache().powLimit);
    return entry.series;
  },
  chartBounds(kind) {
    const entry = this.chartEntry(kind);
    if (entry.bounds === undefined) entry.bounds = ozraChartBounds(kind, this.chartSeries(kind));
    return entry.bounds;
  },
  chartPoint(kind, point) {
    return ozraChartPoint(this.chartBounds(kind), point);
  },
  chartDisplaySeries(kind) {
    return ozraThinSeries(this.chartSeries(kind));
  },
  chartPolyline(kind) {
    const entry = this.chartEntry(kind);
    if (entry.polyline === undefined) {
      const bounds = this.chartBounds(kind);
      entry.polyline = bounds
        ? this.chartDisplaySeries(kind)
            .map((point) => {
              const p = ozraChartPoint(bounds, point);
              return p.x.toFixed(1) + "," + p.y.toFixed(1);
            })
            .join(" ")
        : "";
    }
    return entry.polyline;
  },
  chartTargetY(kind) {
    const bounds = this.chartBounds(kind);
    if (kind !== "interval" || !bounds) return null;
    return ozraChartPoint(bounds, { x: bounds.minX, y: OZRA_INTERVAL_TARGET_S }).y;
  },
  chartTicks(kind) {
    const bounds = this.chartBounds(kind);
    return bounds ? bounds.ticks.slice().reverse() : [];
  },
  chartTickStyle(kind, value) {
    const y = ozraChartPoint(this.chartBounds(kind), { x: 0, y: value }).y;
    return { top: ((y / OZRA_CHART_HEIGHT) * 100).toFixed(2) + "%" };
  },
  chartGridPath(kind) {
    const bounds = this.chartBounds(kind);
    if (!bounds) return "";
    return bounds.ticks
      .map((tick) => "M6 " + ozraChartPoint(bounds, { x: bounds.minX, y: tick }).y.toFixed(1) + "H294")
      .join("");
  },
  chartDefinition(kind) {
    return OZRA_CHARTS.find((chart) => chart.kind === kind);
  },
  chartValueLabel(kind, value) {
    return value === null || value === undefined ? "-" : this.chartDefinition(kind).value(Number(value));
  },
  chartAxisValueLabel(kind, value) {
    return value === null || value === undefined ? "-" : this.chartDefinition(kind).axis(Number(value));
  },
  compactBytesLabel: ozraCompactBytesLabel,
  compactNumber: ozraCompactNumber,
  bytesLabel: ozraBytesLabel,
  niceTicks: ozraNiceTicks,
  niceTickStep: ozraNiceTickStep,
  chartLatest(kind) {
    const series = this.chartSeries(kind);
    return series.length ? this.chartValueLabel(kind, series[series.length - 1].y) : "-";
  },
  hoverChart(kind, event) {
    const series = this.chartSeries(kind);
    const bounds = this.chartBounds(kind);
    if (!series.length || !bounds) return;
    const box = event.currentTarget.getBoundingClientRect();
    const plotLeft = box.left + (box.width * OZRA_PLOT.left) / OZRA_CHART_WIDTH;
    const plotWidth = (box.width * (OZRA_PLOT.right - OZRA_PLOT.left)) / OZRA_CHART_WIDTH;
    const ratio = Math.min(1, Math.max(0, (event.clientX - plotLeft) / plotWidth));
    const wanted = bounds.minX + ratio * (bounds.maxX - bounds.minX);
    let best = series[0];
    for (const point of series) if (Math.abs(point.x - wanted) < Math.abs(best.x - wanted)) best = point;
    const p = ozraChartPoint(bounds, best);
    this.chartHover = { kind, point: best, left: (p.x / OZRA_CHART_WIDTH) * 100, top: (p.y / OZRA_CHART_HEIGHT) * 100 };
  },
  chartTooltip(kind) {
    const hover = this.chartHover;
    return hover && hover.kind === kind ? "#" + hover.point.x + " \u00b7 " + this.chartValueLabel(kind, hover.point.y) : "";
  },
  averageHeartbeatSeconds() {
    const cache = this.chartCache();
    if (cache.median === undefined) cache.median = ozraMedian(this.chartSeries("interval").map((point) => point.y));
    return cache.median;
  },
  averageHeartbeatLabel() {
    const median = this.averageHeartbeatSeconds();
    if (median === null) return "-";
    return (median < 10 ? median.toFixed(1) : Math.round(median).toString()) + " s";
  },
  heartbeatIntervalShare() {
    const median = this.averageHeartbeatSeconds();
    return median === null ? 0 : Math.min(100, (median / 120) * 100);
  },
  ledgerFraction() {
    const rows = this.metricsRows.length ? this.metricsRows : this.heartbeats;
    if (!rows.length) return null;
    return rows.filter((row) => row.has_ledger_block).length / rows.length;
  },
  ledgerShare() {
    const fraction = this.ledgerFraction();
    return fraction === null ? 0 : Math.min(100, fraction * 500);
  },
  ledgerShareLabel() {
    const fraction = this.ledgerFraction();
    return fraction === null ? "-" : (fraction * 100).toFixed(1) + "%";
  },
};

// ===== Command palette =====

const OZRA_PALETTE_NUMBER = /^(?:(h|heartbeat|l|ledger)\s*)?#?(\d{1,12})$/;
const OZRA_PALETTE_LIMIT = 12;

// The first result of each key, at most 12.
function ozraUniqueResults(results, limit = Infinity) {
  const seen = new Set();
  return results.filter((result) => !seen.has(result.key) && seen.add(result.key)).slice(0, limit);
}

const ozraPaletteMethods = {
  openPalette() {
    this.palette.trigger = document.activeElement;
    this.shortcutKeyHeld = false;
    this.palette.open = true;
    this.palette.query = "";
    this.paletteSearch();
    this.focusAfterRender(() => this.$refs.paletteInput.focus());
  },
  closePalette(restoreFocus = true) {
    const trigger = this.palette.trigger;
    this.palette.open = false;
    this.palette.busy = false;
    this.palette.requestId += 1;
    this.palette.trigger = null;
    if (restoreFocus && trigger && typeof trigger.focus === "function") trigger.focus();
  },
  paletteMove(delta) {
    const count = this.palette.results.length;
    if (!count) return;
    this.palette.active = (this.palette.active + delta + count) % count;
    const row = document.getElementById("palette-result-" + this.palette.active);
    if (row) row.scrollIntoView({ block: "nearest" });
  },
  async paletteRun(index) {
    const result = this.palette.results[index];
    if (!result) return;
    this.closePalette();
    this.paletteNavigation += 1;
    try {
      await result.run();
    } catch (error) {
      this.notify((error && error.message) || String(error), "error");
    }
  },
  // Local matches at once; a full hash also asks the node, and only the
  // latest search may show its answer.
  async paletteSearch() {
    const query = this.palette.query.trim();
    this.palette.requestId += 1;
    const id = this.palette.requestId;
    const local = this.paletteLocalResults(query);
    this.palette.results = local;
    this.palette.active = 0;
    const hex = query.toLowerCase().replace(/^0x/, "");
    if (!/^[0-9a-f]{64}$/.test(hex)) {
      this.palette.busy = false;
      return;
    }
    this.palette.busy = true;
    const found = await this.paletteHashResults(hex);
    if (id !== this.palette.requestId) return;
    this.palette.busy = false;
    this.palette.results = ozraUniqueResults(found.concat(local));
  },
  paletteNumberResults(match) {
    const word = match[1] || "";
    const value = Number(match[2]);
    const results = [];
    if (!word.startsWith("l") && value <= (Number(this.status.heartbeat_height) || 0)) {
      results.push({
        key: "heartbeat:" + value, kind: "Heartbeat", title: "Heartbeat #" + value, detail: "Open in Chain",
        run: () => this.openHeartbeatHeight(value),
      });
    }
    if (!word.startsWith("h") && value >= 1 && value <= (Number(this.status.ledger_blocks) || 0)) {
      results.push({
        key: "ledger:" + value, kind: "Ledger", title: "Ledger block #" + value, detail: "Open in Chain",
        run: () => this.openLedgerHeight(value),
      });
    }
    return results;
  },
  palettePrefixResults(prefix) {
    const results = [];
    for (const block of this.heartbeats) {
      if (!String(block.block_hash).startsWith(prefix)) continue;
      results.push({
        key: "heartbeat:" + block.height, kind: "Heartbeat", title: "Heartbeat #" + block.height,
        detail: ozraShort(block.block_hash), run: () => this.openChainBlock(block, "heartbeat"),
      });
    }
    for (const item of this.mempoolItems()) {
      if (!String(item.id).startsWith(prefix)) continue;
      results.push({
        key: "pending:" + item.id, kind: "Pending", title: item.kind + " \u00b7 " + ozraAmountLabel(item.amount) + " OZRA",
        detail: ozraShort(item.id), run: () => this.openMempoolModal(item),
      });
    }
    for (const item of this.activityItems()) {
      if (!String(item.id).startsWith(prefix)) continue;
      results.push({
        key: "activity:" + item.pending + ":" + item.kind + ":" + item.id, kind: "Wallet",
        title: this.activityLabel(item) + " \u00b7 " + this.activitySign(item) + ozraAmountLabel(item.amount) + " OZRA",
        detail: ozraShort(item.id), run: () => this.openActivityModal(item),
      });
    }
    return results;
  },
  paletteAddressResults(address) {
    const results = [];
    if (!this.contactName(address)) {
      results.push({
        key: "address:send:" + address, kind: "Address", title: "Send to this address", detail: ozraShort(address),
        run: () => this.useRecipient(address),
      });
      results.push({
        key: "address:contact:" + address, kind: "Address", title: "Save as contact", detail: ozraShort(address),
        run: () => this.openContactEditor(address),
      });
    }
    results.push({
      key: "address:copy:" + address, kind: "Copy", title: "Copy to clipboard", detail: ozraShort(address),
      run: () => this.copyValue(address, "Copied"),
    });
    return results;
  },
  paletteLocalResults(query) {
    const text = query.toLowerCase();
    const number = OZRA_PALETTE_NUMBER.exec(text);
    const prefix = text.replace(/^0x/, "");
    const isHex = /^[0-9a-f]{6,64}$/.test(prefix);
    let results = number ? this.paletteNumberResults(number) : [];
    if (isHex) results = results.concat(this.palettePrefixResults(prefix));
    if (text && !number) {
      for (const contact of this.contacts) {
        if (!contact.name.toLowerCase().includes(text) && !(isHex && contact.address.startsWith(prefix))) continue;
        results.push({
          key: "contact:" + contact.address, kind: "Contact", title: contact.name, detail: "Send to " + ozraShort(contact.address),
          run: () => this.useRecipient(contact.address),
        });
      }
    }
    if (/^[0-9a-f]{64}$/.test(prefix)) results = results.concat(this.paletteAddressResults(prefix));
    if (!number) results = results.concat(this.paletteScreenResults(text));
    const address = this.status.wallet_receive_address;
    if (address && "copy receive address".includes(text)) {
      results.push({
        key: "copy-receive", kind: "Wallet", title: "Copy receive address", detail: ozraShort(address),
        run: () => this.copyWalletAddress(),
      });
    }
    return ozraUniqueResults(results, OZRA_PALETTE_LIMIT);
  },
  paletteScreenResults(text) {
    return OZRA_SCREENS.filter((screen) => screen.title.toLowerCase().includes(text)).map((screen) => ({
      key: "screen:" + screen.id, kind: "Screen", title: screen.title,
      detail: this.shortcutLabel(String(this.shortcutNumber(screen.id))), run: () => this.setTab(screen.id),
    }));
  },
  // Both lookups at once; a failure of either is ignored.
  async paletteHashResults(hex) {
    const [block, pending] = await Promise.allSettled([
      this.getJson("/api/blocks/" + hex),
      this.getJson("/api/mempool/" + hex),
    ]);
    const results = [];
    if (block.status === "fulfilled" && ozraIsObject(block.value) && block.value.height !== undefined) {
      const height = Number(block.value.height);
      results.push({
        key: "heartbeat:" + height, kind: "Heartbeat", title: "Heartbeat #" + height, detail: "Block hash",
        run: () => this.openHeartbeatHeight(height),
      });
      if (block.value.ledger) {
        results.push({
          key: "ledger-at:" + height, kind: "Ledger", title: "Ledger block in Heartbeat #" + height, detail: "Block hash",
          run: () => this.openHeartbeatHeight(height, "ledger"),
        });
      }
    }
    const answer = pending.status === "fulfilled" ? pending.value : null;
    if (ozraIsObject(answer) && (answer.total_output !== undefined || answer.budget !== undefined)) {
      const ticket = answer.budget !== undefined;
      const kind = ticket ? "Mining ticket" : "Ledger transaction";
      const amount = ticket ? answer.budget : answer.total_output;
      results.push({
        key: "pending:" + hex, kind: "Pending", title: kind + " \u00b7 " + ozraAmountLabel(amount) + " OZRA", detail: "In the mempool",
        run: () => this.openTransactionModal({ ...answer, id: hex, kind, amount }, "Mempool"),
      });
    }
    return results;
  },
  // Opens the block once found, unless another navigation or screen came first.
  async navigateWhenFound(lookup, chain) {
    this.paletteNavigation += 1;
    const navigation = this.paletteNavigation;
    const screen = this.tab;
    const stale = () => navigation !== this.paletteNavigation || screen !== this.tab;
    const summary = await lookup();
    if (stale()) return;
    let block = summary;
    if (!this.heartbeats.some((entry) => entry.block_hash === summary.block_hash)) {
      block = await this.loadHeartbeatWindow(summary);
      if (stale()) return;
    }
    await this.openChainBlock(block, chain);
  },
  openHeartbeatHeight(height, chain = "heartbeat") {
    const loaded = this.heartbeats.find((block) => Number(block.height) === Number(height));
    return this.navigateWhenFound(() => (loaded ? Promise.resolve(loaded) : this.heartbeatSummaryAt(height)), chain);
  },
  openLedgerHeight(number) {
    if (!this.heartbeats.some((block) => block.has_ledger_block && Number(block.ledger_blocks) === number)) {
      this.notify("Looking up Ledger block #" + number + "\u2026");
    }
    return this.navigateWhenFound(() => this.ledgerHeartbeat(number), "ledger");
  },
};

// ===== Screen hooks: wallet, mining, chain and metrics =====

// The stored range as the page uses it: the number 1000, "all", else 100.
function ozraMetricsRange(value) {
  return value === 1000 || value === "1000" ? 1000 : value === "all" ? "all" : 100;
}

const ozraScreenHookMethods = {
  startScreens() {
    this.quoteTicket(true);
    if (this.tab === "metrics") this.refreshMetrics();
    if (this.tab === "mining") this.refreshMiningSummary(true);
  },
  screenOpened(id, previous) {
    if (previous === "metrics") this.cancelMetricsRefresh();
    if (id === "metrics") this.refreshMetrics();
    if (id === "mining") this.refreshMiningSummary(true);
    if (id === "chain") {
      this.chainDefaultSelectionPending = true;
      this.selectDefaultChainBlock();
      this.$nextTick(() => this.ensureChainRailScrollable(this.chainView));
    }
  },
  screenHeads() {
    const head = (list) => (list.length ? list[0].block_hash : null);
    return {
      tip: this.status.tip_hash,
      rails: {
        heartbeat: { state: this.chainRailState("heartbeat"), head: head(this.heartbeats) },
        ledger: { state: this.chainRailState("ledger"), head: head(this.ledgerBlocks) },
      },
    };
  },
  async refreshScreens(heads) {
    await this.refreshWalletScreen();
    await this.refreshMiningScreen(heads.tip);
    this.refreshChainScreen();
    for (const [reference, before] of Object.entries(heads.rails)) {
      const list = this.railEntries(reference);
      this.scheduleChainHeadSlide(reference, before.state, before.head, list.length ? list[0].block_hash : null);
    }
    if (this.tab === "metrics") await this.refreshMetrics(true);
  },
  // Escape closes the topmost dialog of these screens, then the block details.
  closeScreenDialogs() {
    if (this.selectedTransaction) this.closeTransactionModal();
    else if (this.contactModalOpen) this.closeContactEditor();
    else if (this.pendingTransfer) this.closeTransferDialog();
    else if (this.tab === "chain" && this.selectedBlock) this.clearSelectedBlock();
  },
};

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

// ===== Start =====

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    ozraAmountLabel,
    ozraSignedAmountLabel,
    ozraParseAmount,
    ozraShort,
    ozraBlockAgeLabel,
    ozraHashrateLabel,
    ozraPercentLabel,
    ozraRatioLabel,
    ozraApproxDurationLabel,
    ozraParseResponseText,
    ozraTabFromHash,
    ozraTokenFromFragment,
    ozraNormalizePhrase,
    ozraCodePointLength,
    ozraRandomWordIndices,
    ozraPollDelay,
    ozraNormalizeVersion,
    ozraCompareVersions,
    ozraLooksLikeVersion,
    ozraReleaseUrl,
    ozraParseFeeBasisPoints,
    ozraShareDifficultyLabel,
    ozraPoolFeeLabel,
    ozraContactLabel,
    ozraMergeActivityPage,
    ozraWorkPerHeartbeat,
    ozraNormalizedWorkers,
    ozraSampleHashrate,
    ozraNiceMeterMaximum,
    ozraTransactionOutputs,
    ozraTransactionTotals,
    ozraNiceTicks,
    ozraThinSeries,
    ozraChartBounds,
    ozraChartPoint,
    ozraRelativeDifficulty,
    ozraCompactNumber,
    ozraBytesLabel,
    ozraCompactBytesLabel,
    ozraMetricsRange,
    OZRA_RELEASE_METADATA_URL,
    OZRA_DESKTOP_BRIDGE,
  };
} else {
  ozraCaptureDesktopToken();
  ozraApplyAppearance();
  ozraWatchSystemScheme();
  window.ozraApp = ozraApp;
}
