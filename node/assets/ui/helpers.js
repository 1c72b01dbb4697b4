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

