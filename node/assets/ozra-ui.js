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
    ozraMiningMethods,
    ozraP2pMethods,
    ozraSettingsMethods,
    ozraPoolMethods,
    ozraChainMethods,
    ozraPaletteMethods,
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
    this.tab = id;
    if (window.location.hash !== "#" + id) window.location.hash = id;
    if (!changed) return;
    if (id === "wallet" || id === "dashboard") this.refresh(true);
    else if (id === "pool") this.refreshPool();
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
    if (this.showSetup) this.closeSetup();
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
      throw new Error((ozraIsObject(answer) && answer.error) || path + " returned " + response.status);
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
    await this.refresh();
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

// ===== Screen: mining =====

const ozraMiningMethods = {
  // Turns the node's cumulative hash counter into a rate between two status samples.
  sampleLocalHashrate(status, sampledAt) {
    const hashes = Math.max(0, Number(status.heartbeat_hashes) || 0);
    const mining = this.mining;
    if (status.heartbeat_mining_enabled !== true) {
      mining.hashrate = 0;
    } else if (mining.hashes !== null && mining.hashes <= hashes && mining.sampledAt < sampledAt) {
      mining.hashrate = ((hashes - mining.hashes) * 1000) / (sampledAt - mining.sampledAt);
    }
    mining.hashes = hashes;
    mining.sampledAt = sampledAt;
  },
  powHashrate() {
    return this.mining.hashrate;
  },
  powHashrateLabel() {
    return this.mining.hashrate === null ? "Measuring\u2026" : ozraHashrateLabel(this.mining.hashrate);
  },
  ledgerPower() {
    return Math.max(0, Number(this.status.ledger_ticket_power) || 0);
  },
  ledgerPowerLabel() {
    return ozraAmountLabel(this.ledgerPower()) + " OZRA / Heartbeat";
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

// ===== Screen: chain =====

const ozraChainMethods = {
  // The Ledger rail: the loaded Heartbeats that carry a Ledger block, newest first.
  syncLedgerBlocks() {
    this.ledgerBlocks = this.heartbeats.filter((row) => row.has_ledger_block);
  },
  openChainView(chain) {
    this.chainView = chain;
    this.setTab("chain");
  },
  openChainBlock(block, chain) {
    this.selectedBlock = block;
    this.selectedBlockChain = chain;
    this.openChainView(chain);
  },
};

// ===== Command palette =====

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
  paletteSearch() {
    const query = this.palette.query.trim();
    this.palette.requestId += 1;
    this.palette.results = this.paletteLocalResults(query);
    this.palette.active = 0;
    this.palette.busy = false;
  },
  // Results found without asking the node, the first of each key kept, at most 12.
  paletteLocalResults(query) {
    const text = query.toLowerCase();
    const results = [];
    if (!/^(?:(h|heartbeat|l|ledger)\s*)?#?(\d{1,12})$/.test(text)) {
      for (const screen of OZRA_SCREENS) {
        if (!screen.title.toLowerCase().includes(text)) continue;
        results.push({
          key: "screen:" + screen.id,
          kind: "Screen",
          title: screen.title,
          detail: this.shortcutLabel(String(this.shortcutNumber(screen.id))),
          run: () => this.setTab(screen.id),
        });
      }
    }
    const address = this.status.wallet_receive_address;
    if (address && "copy receive address".includes(text)) {
      results.push({
        key: "copy-receive",
        kind: "Wallet",
        title: "Copy receive address",
        detail: ozraShort(address),
        run: () => this.copyWalletAddress(),
      });
    }
    const seen = new Set();
    return results.filter((result) => !seen.has(result.key) && seen.add(result.key)).slice(0, 12);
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
    OZRA_RELEASE_METADATA_URL,
    OZRA_DESKTOP_BRIDGE,
  };
} else {
  ozraCaptureDesktopToken();
  ozraApplyAppearance();
  ozraWatchSystemScheme();
  window.ozraApp = ozraApp;
}
