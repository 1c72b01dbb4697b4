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
    const { pending, confirmed } = merged.activity;
    this.activity = {
      ...merged.activity,
      pending: Array.isArray(pending) ? ozraFrozenRows(pending) : pending,
      confirmed: ozraFrozenRows(confirmed),
    };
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
  drawActivityRows(container) {
    ozraDrawRows(container, this.visibleActivityItems(), (item) => ({
      key: (item.pending ? "p:" : "c:") + ozraActivityKey(item),
      text: JSON.stringify(item) + (item.counterparty ? "\u0000" + this.contactName(item.counterparty) : ""),
    }), (item) => this.activityRow(item));
  },
  activityRow(item) {
    const kind = this.activityKind(item);
    const open = () => this.openActivityModal(item);
    const row = ozraElement("div", "activity-row");
    row.addEventListener("click", open);
    const dot = ozraElement("span", "type-dot " + kind.type + (item.pending ? " pending" : ""), kind.code);
    dot.title = kind.label;
    dot.setAttribute("aria-label", kind.label);
    const opener = ozraRowButton("activity-open", undefined, null, open, true);
    opener.append(ozraElement("strong", "", kind.label));
    const meta = ozraElement("span", "activity-meta");
    if (item.counterparty) {
      const name = this.contactName(item.counterparty);
      const party = ozraElement("span");
      party.append(
        ozraElement("span", "", item.kind === "received" ? "From " : "To "),
        ozraRowButton("text-btn", name || ozraShort(item.counterparty), name ? "Edit contact" : "Add contact",
          () => this.openContactEditor(item.counterparty), true),
        " \u00b7 ",
      );
      meta.append(party);
    }
    meta.append(
      ozraElement("span", "", this.activityMetaLabel(item)),
      " \u00b7 ",
      ozraRowButton("text-btn mono", ozraShort(item.id), item.id, () => this.copyValue(item.id, "Transaction ID copied"), true),
    );
    const main = ozraElement("span", "activity-main");
    main.append(opener, meta);
    const amount = ozraElement("span", "activity-amount");
    amount.append(
      ozraElement("strong", kind.sign === "+" ? "positive" : "", kind.sign + ozraAmountLabel(item.amount) + " OZRA"),
      ozraElement("small", "", item.pending ? "Pending" : "Confirmed"),
    );
    row.append(dot, main, amount);
    return row;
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
    // The marker is looked at once the rows above it are all in place.
    const rows = observer.element.parentElement && observer.element.parentElement.querySelector(".activity-rows");
    const drawn = () => ozraWhenRowsDrawn(rows, again);
    if (delay > 0) setTimeout(drawn, delay);
    else this.$nextTick(drawn);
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
          this.utxoPage = { ...page, utxos: ozraFrozenRows(held.utxos.concat(page.utxos || [])) };
          this.utxoPageKey = key;
          return;
        }
      }
      const heldRows = held ? held.utxos.length : 0;
      const rows = Math.min(OZRA_UTXO_MAX_ROWS, Math.max(OZRA_UTXO_PAGE, heldRows + (more ? OZRA_UTXO_PAGE : 0)));
      const page = await this.getJson("/api/wallet/utxos?limit=" + rows);
      this.utxoPage = { ...page, utxos: ozraFrozenRows(page.utxos || []) };
      this.utxoPageKey = key;
    } catch (error) {
      if (more || !held) this.notify(error.message, "error");
    } finally {
      this.utxosLoading = false;
      this.utxosBusy = false;
    }
  },
  drawUtxoRows(container) {
    ozraDrawRows(container, this.utxoPage ? this.utxoPage.utxos : [], (utxo) => ({
      key: utxo.transaction_id + ":" + utxo.output_index,
      text: JSON.stringify(utxo),
    }), (utxo) => {
      const outpoint = utxo.transaction_id + ":" + utxo.output_index;
      const row = ozraElement("li", "row");
      const main = ozraElement("span", "row-main mono small", outpoint);
      main.title = outpoint;
      row.append(main);
      if (utxo.reserved === true) row.append(ozraElement("span", "pill amber", "Reserved"));
      row.append(ozraElement("span", "", ozraAmountLabel(utxo.value) + " OZRA"));
      return row;
    });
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
      this.walletAddresses = ozraFrozenRows(ozraIsObject(answer) && Array.isArray(answer.addresses) ? answer.addresses : []);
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
  drawWalletAddressRows(container) {
    // Hidden, the view holds no rows: the browser would go on watching every
    // skipped one, and the tab asks for the list anew anyway.
    const shown = this.walletView === "addresses" ? this.visibleWalletAddresses() : [];
    ozraDrawRows(container, shown, (item) => ({
      key: item.kind + ":" + item.index + ":" + item.address,
      text: JSON.stringify(item),
    }), (item) => {
      const main = ozraElement("span", "row-main");
      main.append(ozraElement("strong", "", this.walletAddressLabel(item)));
      if (item.current) main.append(ozraElement("span", "pill", "Current"));
      if (item.used) main.append(ozraElement("span", "pill", "Used"));
      const address = ozraElement("span", "mono small", item.address);
      if (item.address !== undefined && item.address !== null) address.title = item.address;
      main.append(address);
      const row = ozraElement("li", "row");
      row.append(main, ozraRowButton("btn", "Copy", null, () => this.copyValue(item.address, "Address copied")));
      return row;
    });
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

