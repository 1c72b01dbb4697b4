// ===== Long lists drawn in slices =====

// A list of thousands of rows built in one go holds the page for most of a
// second. Such a list is drawn by the page itself into an empty container
// that Alpine.js leaves alone: each row is built once from text (never from
// markup), kept while its key and shown texts stay, and new or moved rows go
// in a few hundred per animation frame, so the page answers between frames
// and every row is in the document once the last slice ran. The style of a
// list drawn whole lets the browser skip its rows outside the window
// (content-visibility), so that a frame's work follows the rows it places
// and shows, not the list's length.

// Rows per frame adapt to the machine: fewer while frames come late (the
// rows' own style and layout, or a busy machine), more while they come on time.
const OZRA_ROWS_PER_FRAME = { least: 40, first: 150, most: 400, step: 40 };
const OZRA_FRAME_LATE_MS = 50;
const OZRA_FRAME_ON_TIME_MS = 34;
const OZRA_SLICE_BUDGET_MS = 8;
const OZRA_FIRST_SLICE_ROWS = 50;
let ozraRowsPerFrame = OZRA_ROWS_PER_FRAME.first;
let ozraLastListFrameAt = null;

// Per container: its rows by key and the drawing still to do.
const ozraDrawnLists = new WeakMap();
// Containers with rows left to place, served in the next animation frame.
const ozraUnfinishedLists = new Set();
let ozraListFrame = null;

function ozraListState(container) {
  let state = ozraDrawnLists.get(container);
  if (!state) {
    state = { rows: new Map(), job: null, whenDrawn: [], rowHeight: null };
    // Rows carry no directives, so Alpine.js's mutation observer need not look at them.
    container._x_ignoreMutationObserver = true;
    ozraDrawnLists.set(container, state);
    // A row that comes into view has its true height (the event does not
    // bubble, so the list listens as it passes down).
    const listState = state;
    container.addEventListener("contentvisibilityautostatechange", (event) => {
      if (!event.skipped && event.target.parentElement === container) ozraKeepRowHeight(container, listState, event.target);
    }, true);
  }
  return state;
}

// An element with a class and a text, both optional.
function ozraElement(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

// A button that runs `action` on a click; `own` keeps the click from the row
// around it (a row that opens something itself).
function ozraRowButton(className, text, title, action, own = false) {
  const button = ozraElement("button", className, text);
  button.type = "button";
  if (title !== undefined && title !== null && title !== "") button.title = title;
  button.addEventListener("click", (event) => {
    if (own) event.stopPropagation();
    action();
  });
  return button;
}

// A skipped row that was never shown takes the height of the list's row
// shown last: the rows of one list are alike, so the list is as long as it
// will be when every row shows, and the scroll bar does not change as rows
// come into view. The style wants the height of a row's content, without
// its padding and border.
function ozraKeepRowHeight(container, state, row) {
  const box = getComputedStyle(row);
  const edges = ["paddingTop", "paddingBottom", "borderTopWidth", "borderBottomWidth"];
  const height = row.getBoundingClientRect().height - edges.reduce((sum, edge) => sum + (parseFloat(box[edge]) || 0), 0);
  if (height > 0 && height !== state.rowHeight) {
    state.rowHeight = height;
    container.style.setProperty("--row-height", height + "px");
  }
}

// A list's rows as the lists keep them: frozen, so that Alpine.js reads them
// as they are instead of through a watched copy per row and field.
function ozraFrozenRows(rows) {
  return Object.freeze(rows.map((row) => Object.freeze(row)));
}

// Draws `items` into `container` in their order. `view(item)` gives the row's
// key and the texts it shows (a row whose texts changed is built anew);
// `build(item)` gives a new row element. Rows of keys no longer listed leave
// at once; the rest are placed from the top, the first slice right away. The
// container is aria-busy while rows are still to come.
function ozraDrawRows(container, items, view, build) {
  const state = ozraListState(container);
  const entries = [];
  const wanted = new Map();
  for (const item of items) {
    const shown = view(item);
    let key = shown.key;
    // A repeated key still gets a row of its own.
    for (let copy = 1; wanted.has(key); copy += 1) key = shown.key + "\u0000" + copy;
    wanted.set(key, shown.text);
    entries.push({ key, text: shown.text, item });
  }
  for (const [key, row] of state.rows) {
    if (wanted.get(key) !== row.text) {
      row.element.remove();
      state.rows.delete(key);
    }
  }
  state.job = { entries, index: 0, cursor: container.firstChild };
  // The first slice shares its task with whatever changed the list: a screenful.
  ozraDrawSlice(container, state, build, performance.now() + OZRA_SLICE_BUDGET_MS, OZRA_FIRST_SLICE_ROWS);
  if (state.job) {
    state.job.build = build;
    // Assistive technology, and anyone else, may wait for the whole list.
    container.setAttribute("aria-busy", "true");
    ozraUnfinishedLists.add(container);
    ozraScheduleListFrame();
  } else {
    ozraUnfinishedLists.delete(container);
  }
}

// Places rows until the deadline or the count of new or moved rows is reached.
// Rows already in place cost a comparison each. Returns the rows it moved.
function ozraDrawSlice(container, state, build, deadline, allowance) {
  const job = state.job;
  let moved = 0;
  while (job.index < job.entries.length) {
    if (moved >= allowance || (moved > 0 && moved % 25 === 0 && performance.now() > deadline)) return moved;
    const entry = job.entries[job.index];
    let row = state.rows.get(entry.key);
    if (!row) {
      row = { element: build(entry.item), text: entry.text };
      state.rows.set(entry.key, row);
    }
    if (row.element === job.cursor) {
      job.cursor = job.cursor.nextSibling;
    } else {
      container.insertBefore(row.element, job.cursor);
      moved += 1;
    }
    job.index += 1;
  }
  state.job = null;
  container.removeAttribute("aria-busy");
  const waiting = state.whenDrawn;
  state.whenDrawn = [];
  for (const callback of waiting) callback();
  return moved;
}

function ozraScheduleListFrame() {
  if (ozraListFrame !== null) return;
  const run = () => {
    ozraListFrame = null;
    const now = performance.now();
    if (ozraLastListFrameAt !== null) {
      const gap = now - ozraLastListFrameAt;
      const rows = OZRA_ROWS_PER_FRAME;
      if (gap > OZRA_FRAME_LATE_MS) ozraRowsPerFrame = Math.max(rows.least, Math.floor(ozraRowsPerFrame / 2));
      else if (gap < OZRA_FRAME_ON_TIME_MS) ozraRowsPerFrame = Math.min(rows.most, ozraRowsPerFrame + rows.step);
    }
    ozraLastListFrameAt = now;
    const deadline = now + OZRA_SLICE_BUDGET_MS;
    let allowance = ozraRowsPerFrame;
    for (const container of [...ozraUnfinishedLists]) {
      const state = ozraDrawnLists.get(container);
      // A container that left the document (its screen closed) is forgotten.
      if (!state || !state.job || !container.isConnected) {
        ozraUnfinishedLists.delete(container);
        continue;
      }
      if (allowance <= 0 || performance.now() > deadline) break;
      allowance -= ozraDrawSlice(container, state, state.job.build, deadline, allowance);
      if (!state.job) ozraUnfinishedLists.delete(container);
    }
    if (ozraUnfinishedLists.size) ozraScheduleListFrame();
    else ozraLastListFrameAt = null;
  };
  // A hidden page gets no animation frames; it draws on timers instead.
  ozraListFrame = document.hidden ? setTimeout(run, 0) : requestAnimationFrame(run);
}

// Runs `callback` once every row of the container's last drawing is placed.
function ozraWhenRowsDrawn(container, callback) {
  const state = container && ozraDrawnLists.get(container);
  if (state && state.job && container.isConnected) state.whenDrawn.push(callback);
  else callback();
}
