// Runs the scans off the page's thread: loads the module (SIMD128 where the browser has it),
// keeps one cascade with one scan context, and answers each frame with the picture and what
// the page draws around it.
import { loadQuorvane } from './quorvane_api.js';

// The smallest module that uses a SIMD128 instruction: valid only where SIMD128 runs.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1,
  0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11]);

let lib = null;
let classifier = null;
let context = null;
let stageCount = 0;
let applied = '';

async function init({ portable }) {
  const simd = !portable && WebAssembly.validate(SIMD_PROBE);
  const url = new URL(simd ? './quorvane.js' : './portable/quorvane.js', import.meta.url).href;
  lib = await loadQuorvane(url);
  const palettes = {};
  for (const p of ['plasma', 'viridis', 'nipy_spectral', 'binary']) palettes[p] = lib.paletteColours(p);
  return { simd, version: lib.version(), palettes, canTrace: lib.canTrace() };
}

function loadCascade({ name, bytes }) {
  const next = lib.loadCascade(name, new Uint8Array(bytes));
  let nextContext;
  try {
    nextContext = next.newContext();
  } catch (e) {
    next.free();
    throw e;
  }
  if (context) context.free();
  if (classifier) classifier.free();
  classifier = next;
  context = nextContext;
  applied = '';
  const text = new TextDecoder().decode(bytes);
  stageCount = (text.match(/<stageThreshold>/g) || []).length;
  const side = (tag) => Number(text.match(new RegExp(`<${tag}>\\s*(\\d+)\\s*</${tag}>`))?.[1] ?? 0);
  return { name, stages: stageCount, width: side('width'), height: side('height') };
}

function scan({ pixels, width, height, options, wantRaw, nearDepth }) {
  if (!context) throw new Error('no cascade is loaded');
  const key = JSON.stringify([options, Boolean(nearDepth)]);
  if (key !== applied) {
    applied = '';
    // With the trace API, every scan keeps what explaining one of its windows needs, and
    // records every window's fate while near misses are shown.
    context.set(lib.canTrace() ? { ...options, explain: 1, recordWindows: nearDepth ? 1 : 0 }
      : options);
    applied = key;
  }
  const frame = new Uint8Array(pixels);
  const { picture, ms } = context.scan(frame, width, height, { format: 'rgba', outFormat: 'rgba' });
  const range = options.view === 'depth' ? null : context.extremes('drawing');
  const grouped = context.boxes('grouped');
  // Near misses: the windows that got at least nearDepth stages deep where the library
  // records windows, else the raw detections before grouping.
  const near = nearDepth && lib.canTrace() ? context.windows(nearDepth)
    : wantRaw ? context.boxes('raw') : [];
  return {
    picture: picture.buffer, pixels, width, height, ms,
    counts: context.counts(),
    range,
    stages: stageCount,
    sizes: context.levels().map((l) => l.windowSize),
    grouped, near,
  };
}

// The window under (x, y) in the last scan: the detection (a window that passed every stage)
// whose centre is nearest when the point is inside one, else the window nearest to a
// `size`-pixel box centred there.
function trace({ x, y, size, width, height, stage }) {
  if (!context) throw new Error('no cascade is loaded');
  if (!lib.canTrace()) throw new Error("this build of the library has no trace API");
  const centre = (b) => (b.x + b.width / 2 - x) ** 2 + (b.y + b.height / 2 - y) ** 2;
  const under = context.boxes('raw')
    .filter((b) => x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height)
    .sort((a, b) => centre(a) - centre(b));
  const side = Math.min(size, width, height);
  const box = under.length ? under[0] : {
    x: Math.max(0, Math.min(width - side, Math.round(x - side / 2))),
    y: Math.max(0, Math.min(height - side, Math.round(y - side / 2))),
    width: side, height: side,
  };
  const t = context.trace(box);
  const picture = context.explainPicture(box, stage ?? -1);
  return { box, trace: t, picture: picture.rgb.buffer, pictureWidth: picture.width,
    pictureHeight: picture.height, levels: context.levels(), stages: stageCount };
}

self.onmessage = async (event) => {
  const m = event.data;
  try {
    let reply;
    if (m.type === 'init') reply = await init(m);
    else if (m.type === 'cascade') reply = loadCascade(m);
    else if (m.type === 'scan') reply = scan(m);
    else if (m.type === 'trace') reply = trace(m);
    else throw new Error(`unknown request ${m.type}`);
    const transfer = m.type === 'scan' ? [reply.picture, reply.pixels]
      : m.type === 'trace' ? [reply.picture] : [];
    self.postMessage({ type: m.type, id: m.id, ok: true, ...reply }, transfer);
  } catch (e) {
    self.postMessage({ type: m.type, id: m.id, ok: false, message: e.reason ?? e.message ?? String(e) });
  }
};
