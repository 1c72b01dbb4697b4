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
    const controller = ozraMetricsRequests.get(this.componentKey);
    if (controller) controller.abort();
    ozraMetricsRequests.delete(this.componentKey);
    this.metricsBusy = false;
  },
  // Only the latest request applies its rows, and only while the screen is open.
  async refreshMetrics(silent = false) {
    const running = ozraMetricsRequests.get(this.componentKey);
    if (running) running.abort();
    const controller = typeof AbortController === "undefined" ? null : new AbortController();
    if (controller) ozraMetricsRequests.set(this.componentKey, controller);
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
        ozraMetricsRequests.delete(this.componentKey);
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
    const cached = ozraChartCaches.get(this.componentKey);
    if (
      cached && cached.source === source && cached.length === source.length && cached.first === source[0] &&
      cached.last === source[source.length - 1] && cached.powLimit === powLimit
    ) {
      return cached;
    }
    const blocks = source.filter((row) => Number(row.height) > 0).sort((a, b) => Number(a.height) - Number(b.height));
    const cache = { source, length: source.length, first: source[0], last: source[source.length - 1], powLimit, blocks, kinds: {} };
    ozraChartCaches.set(this.componentKey, cache);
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

