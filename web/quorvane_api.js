// The library's C API in JavaScript: cascades, scan contexts and their results, over the
// WebAssembly module. Used by the page's worker and by the tests under node.

export const PALETTES = { binary: 0, nipy_spectral: 1, viridis: 2, plasma: 3 };
export const MODES = { heatmap: 0, detector: 1 };
export const VIEWS = { heat: 0, depth: 1 };
export const SCALES = { frame: 0, fixed: 1, zero: 2 };
export const FORMATS = { rgb: 0, bgr: 1, rgba: 2, bgra: 3, grey: 4 };

const OPT = {
  minFaceFactor: 1, palette: 2, threads: 4, mode: 5, scaleFactor: 6, minSize: 7, view: 8,
  stageFirst: 9, stageLast: 10, colourScale: 11, rangeLo: 12, rangeHi: 13, explain: 14,
  recordWindows: 15,
};
const IMAGE_SIZE = 40;   // sizeof(QuorvaneImage) in wasm32
const BOX_SIZE = 16;     // sizeof(QuorvaneBox)
const LEVEL_SIZE = 32;   // sizeof(QuorvaneLevel)
const BYTES_PER_PIXEL = [3, 3, 4, 4, 1];
// Offsets in the trace API's structs (wasm32: 4-byte pointers, 8-byte doubles and 64-bit
// integers aligned to 8).
const TRACE_LAYOUT = {
  trace: { size: 128, window: 24, exact: 88, norm: 96, margin: 104, stage_count: 112, node_count: 116 },
  stage: { size: 32 },
  node: { size: 64 },
  window: { size: 64 },
};
// What the module's quorvane_web_trace_layout() gives for that layout (see module_main.cpp),
// including the offsets within QuorvaneWindow and QuorvaneTraceNode that trace() reads.
const TRACE_LAYOUT_PROBE = [128, 24, 88, 96, 104, 112, 116, 32, 64, 64, 40, 16, 48];

// A failure with the library's message; `reason` is the message without its "(file:line)".
export class QuorvaneError extends Error {
  get reason() { return this.message.replace(/ \([^()]*:\d+\)$/, ''); }
}

// Loads the module; `moduleUrl` is the URL of quorvane.js. The module is built for pages and
// workers: under node, pass the .wasm file's bytes as `wasmBinary`.
export async function loadQuorvane(moduleUrl, { onStderr, wasmBinary } = {}) {
  const { default: createQuorvane } = await import(moduleUrl);
  const settings = { print: () => {}, printErr: (line) => { if (onStderr) onStderr(line); } };
  if (wasmBinary) settings.wasmBinary = wasmBinary;
  const M = await createQuorvane(settings);
  return new Library(M);
}

class Library {
  constructor(M) {
    this.M = M;
    this.scratch = M._malloc(64);
  }

  // Whether this build can explain windows: it has the trace API, and its structs are laid
  // out as TRACE_LAYOUT reads them.
  canTrace() {
    const M = this.M;
    if (typeof M._quorvane_context_trace !== 'function') return false;
    if (this.traceLayoutOk === undefined) {
      const p = M._malloc(64);
      M._quorvane_web_trace_layout(p);
      const got = Array.from(M.HEAPU32.subarray(p >> 2, (p >> 2) + TRACE_LAYOUT_PROBE.length));
      M._free(p);
      this.traceLayoutOk = got.join() === TRACE_LAYOUT_PROBE.join();
      if (!this.traceLayoutOk) console.error(`the trace structs are laid out as ${got}, not ${TRACE_LAYOUT_PROBE}`);
    }
    return this.traceLayoutOk;
  }

  version() { return this.M.UTF8ToString(this.M._quorvane_version()); }

  lastError(fallback) {
    const p = this.M._quorvane_last_error();
    return p ? this.M.UTF8ToString(p) : fallback;
  }

  // Loads a cascade from its XML text (a string or bytes); `name` only labels it in messages.
  loadCascade(name, xml) {
    const bytes = typeof xml === 'string' ? new TextEncoder().encode(xml) : xml;
    const safe = String(name).replace(/[^A-Za-z0-9._-]/g, '_') || 'cascade.xml';
    const path = `/cascades/${safe}`;
    const FS = this.M.FS;
    try { FS.mkdir('/cascades'); } catch { /* already there */ }
    FS.writeFile(path, bytes);
    const p = this.withString(path, (s) => this.M._classifier_new(s));
    FS.unlink(path);
    if (!p) throw new QuorvaneError(this.lastError('the cascade could not be loaded'));
    return new Classifier(this, p);
  }

  withString(text, fn) {
    const n = this.M.lengthBytesUTF8(text) + 1;
    const p = this.M._malloc(n);
    this.M.stringToUTF8(text, p, n);
    try { return fn(p); } finally { this.M._free(p); }
  }

  // The 256 colours of a palette as 768 RGB bytes.
  paletteColours(palette) {
    const p = this.M._malloc(768);
    try {
      if (this.M._quorvane_web_palette(PALETTES[palette] ?? palette, p) !== 0)
        throw new QuorvaneError(this.lastError('unknown palette'));
      return this.M.HEAPU8.slice(p, p + 768);
    } finally { this.M._free(p); }
  }
}

class Classifier {
  constructor(lib, ptr) { this.lib = lib; this.ptr = ptr; }
  free() { if (this.ptr) this.lib.M._quorvane_classifier_free(this.ptr); this.ptr = 0; }
  newContext() {
    const p = this.lib.M._quorvane_context_new(this.ptr);
    if (!p) throw new QuorvaneError(this.lib.lastError('no scan context'));
    return new Context(this.lib, p);
  }
}

// A scan context with buffers for frames of one size, grown when a larger frame comes.
export class Context {
  constructor(lib, ptr) {
    this.lib = lib;
    this.ptr = ptr;
    this.inPtr = 0;
    this.outPtr = 0;
    this.capacity = 0;
    this.images = lib.M._malloc(2 * IMAGE_SIZE);
  }

  free() {
    const M = this.lib.M;
    if (this.ptr) M._quorvane_context_free(this.ptr);
    M._free(this.inPtr);
    M._free(this.outPtr);
    M._free(this.images);
    this.ptr = 0;
  }

  // Sets options by name: minFaceFactor, palette ('plasma'…), mode ('heatmap'|'detector'),
  // scaleFactor, minSize, view ('heat'|'depth'), stageFirst, stageLast (-1 = last),
  // colourScale ('frame'|'fixed'|'zero'), rangeLo, rangeHi, threads.
  set(options) {
    const M = this.lib.M;
    const named = { palette: PALETTES, mode: MODES, view: VIEWS, colourScale: SCALES };
    const keys = Object.keys(options);
    // LO < HI must hold after each call: when LO first fails, HI makes room first.
    if ('rangeLo' in options && 'rangeHi' in options) {
      const lo = BigInt(Math.trunc(options.rangeLo));
      const hi = BigInt(Math.trunc(options.rangeHi));
      if (M._quorvane_context_set_int(this.ptr, OPT.rangeLo, lo) !== 0
          && M._quorvane_context_set_int(this.ptr, OPT.rangeHi, hi) !== 0)
        throw new QuorvaneError(this.lib.lastError('cannot set the range'));
    }
    for (const key of keys) {
      if (!(key in OPT)) throw new QuorvaneError(`unknown option ${key}`);
      let value = options[key];
      if (named[key] && typeof value === 'string') {
        if (!(value in named[key])) throw new QuorvaneError(`${key} cannot be "${value}"`);
        value = named[key][value];
      }
      const rc = key === 'scaleFactor'
        ? M._quorvane_context_set_double(this.ptr, OPT[key], Number(value))
        : M._quorvane_context_set_int(this.ptr, OPT[key], BigInt(Math.trunc(value)));
      if (rc !== 0) throw new QuorvaneError(this.lib.lastError(`cannot set ${key}`));
    }
  }

  get(key) {
    const M = this.lib.M;
    const s = this.lib.scratch;
    if (key === 'scaleFactor') {
      if (M._quorvane_context_get_double(this.ptr, OPT[key], s) !== 0)
        throw new QuorvaneError(this.lib.lastError(`cannot get ${key}`));
      return M.HEAPF64[s >> 3];
    }
    if (M._quorvane_context_get_int(this.ptr, OPT[key], s) !== 0)
      throw new QuorvaneError(this.lib.lastError(`cannot get ${key}`));
    return Number(M.HEAP64[s >> 3]);
  }

  // Scans one frame (`pixels` in `format`, packed rows) and returns the picture in
  // `outFormat` ('rgba' by default) with the scan's time in milliseconds.
  scan(pixels, width, height, { format = 'rgba', outFormat = 'rgba' } = {}) {
    const M = this.lib.M;
    const inFmt = FORMATS[format];
    const outFmt = FORMATS[outFormat];
    const inLen = width * height * BYTES_PER_PIXEL[inFmt];
    const outLen = width * height * BYTES_PER_PIXEL[outFmt];
    if (pixels.length < inLen) throw new QuorvaneError(`a ${width} x ${height} frame needs ${inLen} bytes, not ${pixels.length}`);
    if (Math.max(inLen, outLen) > this.capacity) {
      M._free(this.inPtr);
      M._free(this.outPtr);
      this.capacity = Math.max(inLen, outLen);
      this.inPtr = M._malloc(this.capacity);
      this.outPtr = M._malloc(this.capacity);
      if (!this.inPtr || !this.outPtr) throw new QuorvaneError('out of memory for the frame');
    }
    M.HEAPU8.set(pixels.subarray(0, inLen), this.inPtr);
    this.writeImage(this.images, width, height, inFmt, this.inPtr, inLen);
    this.writeImage(this.images + IMAGE_SIZE, width, height, outFmt, this.outPtr, outLen);
    const t0 = performance.now();
    const rc = M._quorvane_context_scan(this.ptr, this.images, this.images + IMAGE_SIZE);
    const ms = performance.now() - t0;
    if (rc !== 0) throw new QuorvaneError(this.lib.lastError('the scan failed'));
    return { picture: M.HEAPU8.slice(this.outPtr, this.outPtr + outLen), width, height, ms };
  }

  writeImage(at, width, height, format, data, length) {
    const M = this.lib.M;
    M.HEAPU8.fill(0, at, at + IMAGE_SIZE);
    M.HEAPU32[at >> 2] = IMAGE_SIZE;
    M.HEAPU32[(at >> 2) + 1] = width;
    M.HEAPU32[(at >> 2) + 2] = height;
    M.HEAP32[(at >> 2) + 3] = format;
    M.HEAPU32[(at >> 2) + 8] = data;
    M.HEAPU32[(at >> 2) + 9] = length;
  }

  counts() {
    const M = this.lib.M;
    const s = this.lib.scratch;
    if (M._quorvane_context_counts(this.ptr, s, s + 4) !== 0) return null;
    return { accepted: M.HEAP32[s >> 2], rejected: M.HEAP32[(s >> 2) + 1] };
  }

  // The extremes of the last scan's drawing (or depth), read in place.
  extremes(which = 'drawing') {
    const M = this.lib.M;
    const s = this.lib.scratch;
    const p = which === 'depth' ? M._quorvane_context_depth(this.ptr, s, s + 4)
      : M._quorvane_context_drawing(this.ptr, s, s + 4);
    if (!p) return null;
    const n = M.HEAPU32[s >> 2] * M.HEAPU32[(s >> 2) + 1];
    const values = M.HEAP32.subarray(p >> 2, (p >> 2) + n);
    let min = values[0];
    let max = values[0];
    for (let i = 1; i < n; ++i) {
      const v = values[i];
      if (v < min) min = v;
      else if (v > max) max = v;
    }
    return { min, max };
  }

  // The last scan's drawing (or depth) as an Int32Array copy with its extremes.
  cells(which = 'drawing') {
    const M = this.lib.M;
    const s = this.lib.scratch;
    const p = which === 'depth' ? M._quorvane_context_depth(this.ptr, s, s + 4)
      : M._quorvane_context_drawing(this.ptr, s, s + 4);
    if (!p) return null;
    const w = M.HEAPU32[s >> 2];
    const h = M.HEAPU32[(s >> 2) + 1];
    const values = M.HEAP32.slice(p >> 2, (p >> 2) + w * h);
    let min = Infinity;
    let max = -Infinity;
    for (let i = 0; i < values.length; ++i) {
      const v = values[i];
      if (v < min) min = v;
      if (v > max) max = v;
    }
    return { values, width: w, height: h, min, max };
  }

  boxes(kind = 'grouped', minNeighbours = 3, eps = 0.2) {
    const M = this.lib.M;
    const call = (out, cap) => (kind === 'grouped'
      ? M._quorvane_context_grouped(this.ptr, minNeighbours, eps, out, cap)
      : M._quorvane_context_detections(this.ptr, out, cap));
    const n = call(0, 0);
    if (n === 0) return [];
    const p = M._malloc(n * BOX_SIZE);
    try {
      const got = Math.min(n, call(p, n));
      const boxes = [];
      for (let i = 0; i < got; ++i) {
        const b = (p >> 2) + 4 * i;
        boxes.push({ x: M.HEAP32[b], y: M.HEAP32[b + 1], width: M.HEAP32[b + 2], height: M.HEAP32[b + 3] });
      }
      return boxes;
    } finally { M._free(p); }
  }

  // The whole evaluation of the window the last scan evaluated nearest to `box` (frame
  // pixels): needs a build with the trace API and a scan with the `explain` option.
  trace(box) {
    const M = this.lib.M;
    const L = TRACE_LAYOUT;
    const t = M._malloc(L.trace.size);
    const b = M._malloc(BOX_SIZE);
    let stages = 0, nodes = 0;
    try {
      M.HEAPU8.fill(0, t, t + L.trace.size);
      M.HEAPU32[t >> 2] = L.trace.size;
      const call = (st, sc, nd, nc) => M._quorvane_context_trace(this.ptr, b, t, st, sc, nd, nc, 0, 0);
      this.writeBox(b, box);
      if (call(0, 0, 0, 0) !== 0) throw new QuorvaneError(this.lib.lastError('the window cannot be traced'));
      const stageCount = M.HEAPU32[(t + L.trace.stage_count) >> 2];
      const nodeCount = M.HEAPU32[(t + L.trace.node_count) >> 2];
      stages = M._malloc(Math.max(1, stageCount) * L.stage.size);
      nodes = M._malloc(Math.max(1, nodeCount) * L.node.size);
      if (call(stages, stageCount, nodes, nodeCount) !== 0)
        throw new QuorvaneError(this.lib.lastError('the window cannot be traced'));
      const f64 = (p) => M.HEAPF64[p >> 3];
      const i32 = (p) => M.HEAP32[p >> 2];
      const u32 = (p) => M.HEAPU32[p >> 2];
      const w = t + L.trace.window;
      const result = {
        level: u32(t + 4), windowSize: Number(M.HEAPU64[(t + 8) >> 3]), scale: f64(t + 16),
        window: {
          box: { x: i32(w), y: i32(w + 4), width: i32(w + 8), height: i32(w + 12) },
          level: u32(w + 16), x: u32(w + 20), y: u32(w + 24), depth: i32(w + 28),
          stage: i32(w + 32), sum: f64(w + 40), threshold: f64(w + 48), verdict: i32(w + 56),
        },
        exact: i32(t + L.trace.exact) !== 0, norm: f64(t + L.trace.norm),
        margin: f64(t + L.trace.margin), stages: [],
      };
      for (let i = 0; i < stageCount; ++i) {
        const p = stages + i * L.stage.size;
        const stage = { sum: f64(p), threshold: f64(p + 8), passed: i32(p + 16) !== 0, nodes: [] };
        const first = u32(p + 20);
        const count = u32(p + 24);
        for (let k = first; k < first + count; ++k) {
          const n = nodes + k * L.node.size;
          stage.nodes.push({ weak: u32(n + 4), node: u32(n + 8), fired: i32(n + 12) !== 0,
            feature: Number(M.HEAP64[(n + 16) >> 3]), value: f64(n + 24), threshold: f64(n + 32),
            leaf: i32(n + 48) ? f64(n + 40) : null, tilted: i32(n + 52) !== 0 });
        }
        result.stages.push(stage);
      }
      return result;
    } finally {
      M._free(t);
      M._free(b);
      M._free(stages);
      M._free(nodes);
    }
  }

  // The library's picture of that window: its pixels enlarged with the firing weak
  // classifiers of `stage` (-1: the stopping one), each stage's panel and the stage chart.
  explainPicture(box, stage = -1) {
    const M = this.lib.M;
    const b = M._malloc(BOX_SIZE);
    const s = this.lib.scratch;
    let rgb = 0;
    try {
      this.writeBox(b, box);
      if (M._quorvane_context_explain_picture(this.ptr, b, stage, 0, 0, s, s + 4) !== 0)
        throw new QuorvaneError(this.lib.lastError('no picture of the window'));
      const width = M.HEAPU32[s >> 2];
      const height = M.HEAPU32[(s >> 2) + 1];
      rgb = M._malloc(3 * width * height);
      if (M._quorvane_context_explain_picture(this.ptr, b, stage, rgb, 3 * width * height, s, s + 4) !== 0)
        throw new QuorvaneError(this.lib.lastError('no picture of the window'));
      return { rgb: M.HEAPU8.slice(rgb, rgb + 3 * width * height), width, height };
    } finally {
      M._free(b);
      M._free(rgb);
    }
  }

  // The windows of the last scan that ran at least `minDepth` stages (a scan with the
  // `recordWindows` option): box, depth, verdict and the stopping stage's margin.
  windows(minDepth) {
    const M = this.lib.M;
    const size = TRACE_LAYOUT.window.size;
    const n = M._quorvane_context_windows(this.ptr, minDepth, 0, 0);
    if (n === 0) return [];
    const p = M._malloc(n * size);
    try {
      const got = Math.min(n, M._quorvane_context_windows(this.ptr, minDepth, p, n));
      const out = [];
      for (let i = 0; i < got; ++i) {
        const w = p + i * size;
        const i32 = (q) => M.HEAP32[q >> 2];
        out.push({ x: i32(w), y: i32(w + 4), width: i32(w + 8), height: i32(w + 12),
          depth: i32(w + 28), verdict: i32(w + 56),
          margin: M.HEAPF64[(w + 40) >> 3] - M.HEAPF64[(w + 48) >> 3] });
      }
      return out;
    } finally { M._free(p); }
  }

  writeBox(at, box) {
    const M = this.lib.M;
    M.HEAP32[at >> 2] = box.x;
    M.HEAP32[(at >> 2) + 1] = box.y;
    M.HEAP32[(at >> 2) + 2] = box.width;
    M.HEAP32[(at >> 2) + 3] = box.height;
  }

  levels() {
    const M = this.lib.M;
    const n = M._quorvane_context_levels(this.ptr, 0, 0);
    const p = M._malloc(Math.max(1, n) * LEVEL_SIZE);
    try {
      const got = Math.min(n, M._quorvane_context_levels(this.ptr, p, n));
      const out = [];
      for (let i = 0; i < got; ++i) {
        const b = p + i * LEVEL_SIZE;
        out.push({
          windowSize: Number(M.HEAPU64[b >> 3]), scale: M.HEAPF64[(b >> 3) + 1],
          resizedWidth: M.HEAPU32[(b >> 2) + 4], resizedHeight: M.HEAPU32[(b >> 2) + 5],
          positions: Number(M.HEAPU64[(b >> 3) + 3]),
        });
      }
      return out;
    } finally { M._free(p); }
  }
}
