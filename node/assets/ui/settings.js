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

