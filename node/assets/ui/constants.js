// The node's management page: one Alpine.js component, `ozraApp`, and the
// page constants. Loaded as a classic script before Alpine.js; under Node.js
// (tests) it exports its pure helpers instead of touching a document.
"use strict";

// ===== Constants =====

// The global that the desktop shell injects into its window: an object with
// `invoke(command, args)` returning a Promise and, optionally, `open(url)`.
const OZRA_DESKTOP_BRIDGE = "ozraDesktop";
const OZRA_REQUEST_TIMEOUT_MS = 20000;
// Heartbeats per page of GET /api/heartbeats, the first page being the refresh's.
const OZRA_HEARTBEAT_PAGE_LIMIT = 100;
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

