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

