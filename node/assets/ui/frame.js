// ===== Frame: appearance, navigation, keyboard =====

// An "i" pop-over opens under its button. Where that would leave part of it
// outside the window, or under the fixed bars at the top and bottom, it moves
// left and, when there is room, above its button; else the page scrolls to it.
const OZRA_POPOVER_MARGIN = 8;

function ozraPlacePopover(popover) {
  if (!popover || !popover.isConnected) return;
  popover.style.left = "";
  popover.style.top = "";
  popover.style.bottom = "";
  let box = popover.getBoundingClientRect();
  if (box.width === 0) return;
  const margin = OZRA_POPOVER_MARGIN;
  const right = document.documentElement.clientWidth - margin;
  if (box.right > right) {
    const shift = Math.min(box.right - right, box.left - margin);
    popover.style.left = (parseFloat(getComputedStyle(popover).left) || 0) - shift + "px";
  }
  const bar = (selector, edge, fallback) => {
    const element = document.querySelector(selector);
    return element ? element.getBoundingClientRect()[edge] : fallback;
  };
  const top = Math.max(bar(".navbar", "bottom", 0), bar(".titlebar", "bottom", 0)) + margin;
  const bottom = bar(".statusbar", "top", window.innerHeight) - margin;
  if (box.bottom <= bottom) return;
  const anchor = popover.parentElement.getBoundingClientRect();
  const below = parseFloat(getComputedStyle(popover).top) - anchor.height;
  if (anchor.top - below - box.height >= top) {
    popover.style.top = "auto";
    popover.style.bottom = anchor.height + below + "px";
    return;
  }
  box = popover.getBoundingClientRect();
  window.scrollBy(0, Math.min(box.bottom - bottom, box.top - top));
}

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
    // A screen opens at its top, not where the one before was scrolled to.
    window.scrollTo(0, 0);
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
  // Escape closes the topmost thing that may be closed, first match only.
  closeModals() {
    if (this.palette.open) return this.closePalette();
    if (this.showLogin) return;
    if (this.selectedTransaction) return this.closeTransactionModal();
    if (this.contactModalOpen) return this.closeContactEditor();
    if (this.desktopUpdateModalOpen && !this.desktopUpdateBusy) return this.closeDesktopUpdateModal();
    if (this.pendingTransfer && !this.transfer.busy) return this.closeTransferDialog();
    if (this.showSetup) return this.closeSetup();
    if (this.tab === "chain" && this.selectedBlock) this.clearSelectedBlock();
  },
  placePopover(popover) {
    ozraPlacePopover(popover);
  },
  // Alpine.js shows elements in the next animation frame: focus after that.
  focusAfterRender(focus) {
    this.$nextTick(() => {
      if (typeof requestAnimationFrame === "function") requestAnimationFrame(focus);
      else setTimeout(focus, 16);
    });
  },
  // Runs `work` once the next frame has painted, so that it cannot hold back
  // what that frame shows.
  afterPaint(work) {
    requestAnimationFrame(() => setTimeout(work));
  },
  focusDialogs() {
    if (!this.setupReady) return;
    this.focusAfterRender(() => {
      if (this.showSetup) this.$refs.setupDialog.focus();
      else if (this.showLogin) this.$refs.unlockPassword.focus();
    });
  },
};

