// The page: frames from the camera, a dropped file or the sample portrait go to the worker,
// which scans them with the library; the pictures, boxes, colour bar and figures come back here.
import { barValues, blend, drawBoxes, drawColourBar, putPicture } from './views.js';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);

const ui = {
  mode: 'detector', view: 'heat', layout: 'side', sizeBy: 'factor', colourScale: 'frame',
  palette: 'plasma', factor: 4, minSize: 120, scaleFactor: 1.2, stageFirst: 0, stageLast: 24,
  rangeLo: 0, rangeHi: 255, alpha: 0.6, boxes: true, near: false, nearDepth: 20, threads: 1,
};

const state = {
  worker: null, ready: false, simd: false, palettes: {}, stages: 25,
  source: null,          // 'sample' | 'image' | 'camera' | 'video'
  still: null,           // the frame of a still source: { pixels, width, height }
  busy: false, dirty: false, inFlight: 0,
  shown: [],             // completion times of recent live scans, for frames per second
  lastScan: null, scans: 0, pending: new Map(), nextId: 1,
  stream: null,
  own: new Map(),        // the user's own cascades by name
};

// --- failures -------------------------------------------------------------------------------

// `kind` 'scan' marks a failed scan, which the next good scan clears; other failures (a
// refused cascade or camera) stay until dismissed or replaced.
function showError(title, text, kind = 'other') {
  $('error').dataset.kind = kind;
  $('error-title').textContent = title;
  $('error-text').textContent = text;
  $('error').hidden = false;
}
function clearError() { $('error').hidden = true; }
$('error-close').onclick = clearError;

// --- the worker -----------------------------------------------------------------------------

function request(message, transfer = []) {
  const id = state.nextId++;
  return new Promise((resolve, reject) => {
    state.pending.set(id, { resolve, reject });
    state.worker.postMessage({ ...message, id }, transfer);
  });
}

function startWorker() {
  state.worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
  state.worker.onmessage = (e) => {
    const m = e.data;
    const p = state.pending.get(m.id);
    if (!p) return;
    state.pending.delete(m.id);
    if (m.ok) p.resolve(m);
    else p.reject(new Error(m.message));
  };
  state.worker.onerror = (e) => showError('The scanning worker stopped:', e.message || 'unknown error');
}

function libraryOptions() {
  const detector = ui.mode === 'detector';
  const o = {
    mode: ui.mode, view: ui.view, palette: ui.palette, minFaceFactor: ui.factor,
    minSize: detector && ui.sizeBy === 'size' ? ui.minSize : 0,
    scaleFactor: ui.scaleFactor, stageFirst: ui.stageFirst,
    stageLast: ui.stageLast >= state.stages - 1 ? -1 : ui.stageLast,
    colourScale: ui.colourScale,
  };
  if (state.threads) o.threads = ui.threads;
  if (ui.colourScale === 'fixed') { o.rangeLo = ui.rangeLo; o.rangeHi = ui.rangeHi; }
  return o;
}

// --- scanning -------------------------------------------------------------------------------

async function scanFrame(frame, live) {
  state.busy = true;
  state.inFlight += 1;
  const options = libraryOptions();
  const copy = new Uint8Array(frame.pixels);
  try {
    const r = await request({
      type: 'scan', pixels: copy.buffer, width: frame.width, height: frame.height, options,
      wantRaw: ui.near, nearDepth: ui.near && state.canTrace ? ui.nearDepth : 0,
    }, [copy.buffer]);
    state.scans += 1;
    state.lastScan = { ...r, options, frame: new Uint8Array(r.pixels), picture: new Uint8Array(r.picture) };
    show(state.lastScan);
    if (live) {
      const now = performance.now();
      state.shown.push(now);
      while (state.shown.length && now - state.shown[0] > 2000) state.shown.shift();
    }
    if ($('error').dataset.kind === 'scan') clearError();
  } catch (e) {
    showError('The scan failed:', e.message, 'scan');
  } finally {
    state.inFlight -= 1;
    state.busy = state.inFlight > 0;
  }
}

function show(s) {
  const { width, height } = s;
  $('pictures').className = ui.layout === 'blend' ? 'blend' : 'side';
  putPicture($('frame'), s.frame, width, height);
  const picture = ui.layout === 'blend' ? blend(s.picture, s.frame, ui.alpha) : s.picture;
  putPicture($('view'), picture, width, height);
  const near = ui.near ? s.near : [];
  const grouped = ui.boxes ? s.grouped : [];
  const traced = state.lastTrace ? [state.lastTrace.trace.window.box] : [];
  const depths = state.canTrace ? { lo: ui.nearDepth, hi: s.stages, colours: state.palettes.viridis } : null;
  drawBoxes($('view-boxes'), width, height, grouped, near, traced, depths);
  drawBoxes($('frame-boxes'), width, height, grouped, near, traced, depths);
  if (s.sizes) fillTraceSizes(s.sizes);
  $('scan-ms').textContent = s.ms.toFixed(1);
  if (s.counts) {
    $('counts').textContent = `${s.counts.accepted} windows passed, ${s.counts.rejected} rejected`;
  }
  const bar = barValues(s.options, s.range, s.stages);
  $('bar-lo').textContent = bar.lo;
  $('bar-mid').textContent = bar.mid;
  $('bar-hi').textContent = bar.hi;
  $('bar-what').textContent = bar.what;
  const viewName = s.options.view === 'depth' ? 'depth'
    : s.options.mode === 'detector' ? 'detector view' : 'heat view';
  $('view-caption').textContent = `${viewName}${ui.layout === 'blend' ? ` blended at ${ui.alpha}` : ''}, ` +
    `${width} × ${height}, ${s.grouped.length} detection${s.grouped.length === 1 ? '' : 's'}`;
}

// A still frame is scanned again whenever an option changes, a live one every frame.
function optionsChanged() {
  syncControls();
  if (state.palettes[ui.palette]) drawColourBar($('colourbar'), state.palettes[ui.palette]);
  if (!state.ready) return;
  if (state.still) {
    if (state.busy) { state.dirty = true; return; }
    scanStill();
  }
}

async function scanStill() {
  do {
    state.dirty = false;
    await scanFrame(state.still, false);
  } while (state.dirty && state.still);
}

const grab = document.createElement('canvas');
function grabVideo(video) {
  const w = video.videoWidth;
  const h = video.videoHeight;
  if (!w || !h) return null;
  if (grab.width !== w || grab.height !== h) { grab.width = w; grab.height = h; }
  const ctx = grab.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(video, 0, 0, w, h);
  return { pixels: ctx.getImageData(0, 0, w, h).data, width: w, height: h };
}

// Each new video frame goes to the worker while at most one other frame is in flight there (so
// the worker scans one while the page shows the last and grabs the next); frames that come
// while two are in flight are dropped, so the page never queues work behind the camera.
function liveLoop() {
  const video = $('video');
  if (state.source !== 'camera' && state.source !== 'video') return;
  if (state.ready && state.inFlight < 2) {
    const frame = grabVideo(video);
    if (frame) scanFrame(frame, true);
  }
  const shown = state.shown;
  if (shown.length > 1) {
    const fps = (shown.length - 1) / ((shown[shown.length - 1] - shown[0]) / 1000);
    $('fps').textContent = fps.toFixed(1);
  }
  if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(liveLoop);
  else requestAnimationFrame(liveLoop);
}

// --- sources --------------------------------------------------------------------------------

function stopVideo() {
  const video = $('video');
  if (state.stream) { for (const t of state.stream.getTracks()) t.stop(); state.stream = null; }
  video.pause();
  if (video.src) { URL.revokeObjectURL(video.src); video.removeAttribute('src'); }
  video.srcObject = null;
}

async function useStill(blob, source) {
  stopVideo();
  let bitmap;
  try {
    // The file's own samples, without colour management, so the scan sees what the tool sees.
    bitmap = await createImageBitmap(blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  } catch (e) {
    showError('This image cannot be read:', e.message || 'the browser could not decode it');
    return;
  }
  const c = new OffscreenCanvas(bitmap.width, bitmap.height);
  const ctx = c.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(bitmap, 0, 0);
  state.source = source;
  state.still = { pixels: ctx.getImageData(0, 0, bitmap.width, bitmap.height).data,
    width: bitmap.width, height: bitmap.height };
  state.shown = [];
  $('fps').textContent = '–';
  markSource();
  if (state.ready) await scanStill();
}

async function useSample() {
  const r = await fetch('portrait.png');
  if (!r.ok) { showError('The sample portrait is missing:', `${r.status} ${r.statusText}`); return; }
  await useStill(await r.blob(), 'sample');
}

async function useCamera() {
  if (!navigator.mediaDevices?.getUserMedia) {
    showError('No camera:', 'this browser offers no camera to pages (it needs https or localhost)');
    return;
  }
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      video: { width: 640, height: 480, frameRate: { ideal: 30 } }, audio: false });
  } catch (e) {
    const refused = e.name === 'NotAllowedError' || e.name === 'SecurityError';
    showError(refused ? 'The camera was refused:' : 'The camera cannot be used:',
      refused ? 'allow the camera for this page in the browser, or use the sample or a file'
        : `${e.name}: ${e.message}`);
    return;
  }
  stopVideo();
  state.stream = stream;
  await playVideo((v) => { v.srcObject = stream; }, 'camera');
}

async function useVideoFile(file) {
  stopVideo();
  await playVideo((v) => { v.src = URL.createObjectURL(file); v.loop = true; }, 'video');
}

async function playVideo(attach, source) {
  const video = $('video');
  attach(video);
  try {
    await video.play();
  } catch (e) {
    showError('The video cannot be played:', e.message || 'the browser could not decode it');
    return;
  }
  state.source = source;
  state.still = null;
  state.shown = [];
  markSource();
  liveLoop();
}

function markSource() {
  $('use-camera').classList.toggle('active', state.source === 'camera');
  $('use-sample').classList.toggle('active', state.source === 'sample');
}

// --- cascades -------------------------------------------------------------------------------

async function loadCascade(name, bytes) {
  try {
    const r = await request({ type: 'cascade', name, bytes }, [bytes]);
    state.stages = r.stages || 1;
    $('cascade-info').textContent = `${r.stages} stages, ${r.width} × ${r.height} pixel window`;
    for (const id of ['stage-first', 'stage-last']) $(id).max = String(state.stages - 1);
    $('near-depth').max = String(state.stages);
    ui.nearDepth = Math.max(1, state.stages - 5);
    $('near-depth').value = String(ui.nearDepth);
    ui.stageFirst = 0;
    ui.stageLast = state.stages - 1;
    $('stage-first').value = '0';
    $('stage-last').value = String(state.stages - 1);
    state.cascade = name;
    clearError();
    optionsChanged();
    return true;
  } catch (e) {
    showError(`The cascade ${name} cannot be used:`, e.message);
    if (state.cascade) $('cascade').value = state.cascade;
    return false;
  }
}

async function loadBundledCascade(name) {
  const r = await fetch(`cascades/${name}`);
  if (!r.ok) { showError(`The cascade ${name} is missing:`, `${r.status} ${r.statusText}`); return false; }
  return loadCascade(name, await r.arrayBuffer());
}

// A cascade of the user's own stays offered in the list, its bytes kept for choosing it again.
async function loadCascadeFile(file) {
  const bytes = await file.arrayBuffer();
  const kept = bytes.slice(0);
  if (!(await loadCascade(file.name, bytes))) return;
  state.own.set(file.name, kept);
  let option = [...$('cascade').options].find((o) => o.value === file.name && o.dataset.own);
  if (!option) {
    option = document.createElement('option');
    option.value = file.name;
    option.textContent = `${file.name} (yours)`;
    option.dataset.own = '1';
    $('cascade').append(option);
  }
  $('cascade').value = file.name;
}

// --- controls -------------------------------------------------------------------------------

function syncControls() {
  for (const seg of document.querySelectorAll('.segmented')) {
    for (const b of seg.querySelectorAll('button')) b.classList.toggle('active', ui[seg.dataset.option] === b.dataset.value);
  }
  // The depth view always spans no stage to every stage: the colour scales do not apply.
  for (const b of document.querySelectorAll('[data-option=colourScale] button')) b.disabled = ui.view === 'depth';
  $('boxes').checked = ui.boxes;
  $('near').checked = ui.near;
  $('palette').value = ui.palette;
  const sizeButton = document.querySelector('[data-option=sizeBy] [data-value=size]');
  sizeButton.disabled = ui.mode !== 'detector';
  const bySize = ui.mode === 'detector' && ui.sizeBy === 'size';
  $('factor-row').hidden = bySize;
  $('size-row').hidden = !bySize;
  $('scale-row').hidden = ui.mode !== 'detector';
  $('range-row').hidden = ui.colourScale !== 'fixed';
  $('alpha-row').hidden = ui.layout !== 'blend';
  $('factor-out').textContent = ui.factor;
  $('min-size-out').textContent = ui.minSize;
  $('scale-out').textContent = ui.scaleFactor.toFixed(2);
  $('alpha-out').textContent = ui.alpha;
  $('threads-out').textContent = ui.threads;
  $('near-depth-out').textContent = ui.nearDepth;
  $('near-depth-row').hidden = !(ui.near && state.canTrace);
  if (state.canTrace) {
    $('near-what').textContent = `windows that ran at least N stages, coloured by depth: dark ` +
      `purple ${ui.nearDepth}, yellow all ${state.stages}`;
  }
  const all = ui.stageFirst === 0 && ui.stageLast >= state.stages - 1;
  $('stages-out').textContent = all ? 'all' : `${ui.stageFirst}–${ui.stageLast}`;
}

function wireControls() {
  for (const seg of document.querySelectorAll('.segmented')) {
    seg.addEventListener('click', (e) => {
      const b = e.target.closest('button');
      if (!b || b.disabled) return;
      ui[seg.dataset.option] = b.dataset.value;
      optionsChanged();
    });
  }
  const number = (id, key, parse = Number) => {
    $(id).addEventListener('input', () => { ui[key] = parse($(id).value); optionsChanged(); });
  };
  number('factor', 'factor');
  number('min-size', 'minSize');
  number('scale', 'scaleFactor');
  number('alpha', 'alpha');
  number('threads', 'threads');
  number('near-depth', 'nearDepth');
  const stages = () => {
    let first = Number($('stage-first').value);
    let last = Number($('stage-last').value);
    if (first > last) [first, last] = [last, first];
    ui.stageFirst = first;
    ui.stageLast = last;
    optionsChanged();
  };
  $('stage-first').addEventListener('input', stages);
  $('stage-last').addEventListener('input', stages);
  const range = () => {
    const lo = Math.trunc(Number($('range-lo').value));
    const hi = Math.trunc(Number($('range-hi').value));
    if (!(lo < hi)) { showError('The fixed range is empty:', `"from" (${lo}) must be below "to" (${hi})`); return; }
    ui.rangeLo = lo;
    ui.rangeHi = hi;
    optionsChanged();
  };
  $('range-lo').addEventListener('change', range);
  $('range-hi').addEventListener('change', range);
  $('palette').addEventListener('change', () => { ui.palette = $('palette').value; optionsChanged(); });
  $('boxes').addEventListener('change', () => { ui.boxes = $('boxes').checked; optionsChanged(); });
  $('near').addEventListener('change', () => { ui.near = $('near').checked; optionsChanged(); });
  $('use-camera').onclick = useCamera;
  $('use-sample').onclick = useSample;
  $('file').onchange = () => { if ($('file').files[0]) useFile($('file').files[0]); };
  $('cascade-file').onchange = () => { if ($('cascade-file').files[0]) loadCascadeFile($('cascade-file').files[0]); };
  $('cascade').onchange = () => {
    const name = $('cascade').value;
    if ($('cascade').selectedOptions[0]?.dataset.own) loadCascade(name, state.own.get(name).slice(0));
    else loadBundledCascade(name);
  };
  document.addEventListener('dragover', (e) => { e.preventDefault(); });
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    for (const f of e.dataTransfer.files) useFile(f);
  });
  $('view').addEventListener('click', (e) => {
    const r = $('view').getBoundingClientRect();
    const x = Math.floor((e.clientX - r.left) * $('view').width / r.width);
    const y = Math.floor((e.clientY - r.top) * $('view').height / r.height);
    traceAt(x, y);
  });
}

function useFile(file) {
  if (/\.xml$/i.test(file.name) || file.type === 'text/xml' || file.type === 'application/xml') {
    loadCascadeFile(file);
  } else if (file.type.startsWith('video/')) {
    useVideoFile(file);
  } else if (file.type.startsWith('image/')) {
    useStill(file, 'image');
  } else {
    showError(`${file.name} cannot be used:`, 'drop an image, a video or a cascade XML file');
  }
}

// Tracing the window under the pointer: the library's trace of a window of the last scan there
// (a detection under the pointer, else the window nearest to a box of the chosen size), with
// its picture and each stage's numbers.
async function traceAt(x, y) {
  const s = state.lastScan;
  if (!s) return;
  if (!state.canTrace) {
    $('trace-hint').textContent = `(${x}, ${y}): tracing one window needs the library's trace API, ` +
      'which this build does not have yet.';
    return;
  }
  const size = Number($('trace-size').value) || s.sizes[0];
  try {
    const r = await request({ type: 'trace', x, y, size, width: s.width, height: s.height, stage: -1 });
    state.lastTrace = { ...r, at: { x, y } };
    showTrace(state.lastTrace);
  } catch (e) {
    showError('This window cannot be traced:', e.message);
  }
}

const fmt = (v) => (Number.isFinite(v) ? v.toFixed(3) : String(v));

function showTrace(r) {
  const t = r.trace;
  const w = t.window;
  const verdict = ['rejected', 'accepted', 'too flat to evaluate'][w.verdict] ?? 'unknown';
  const passed = t.stages.filter((st) => st.passed).length;
  let summary = `window (${w.box.x}, ${w.box.y}) ${w.box.width} × ${w.box.height}, level ${t.level} ` +
    `(scale ${t.scale.toFixed(2)}): ${verdict}, passed ${passed} of ${r.stages} stages`;
  if (w.verdict === 0 && w.stage >= 0) {
    summary += `; stage ${w.stage}: sum ${fmt(w.sum)} below threshold ${fmt(w.threshold)}`;
  }
  $('trace').hidden = false;
  $('trace-summary').textContent = summary;
  const rgba = new Uint8ClampedArray(r.pictureWidth * r.pictureHeight * 4);
  const rgb = new Uint8Array(r.picture);
  for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) {
    rgba[j] = rgb[i];
    rgba[j + 1] = rgb[i + 1];
    rgba[j + 2] = rgb[i + 2];
    rgba[j + 3] = 255;
  }
  putPicture($('trace-picture'), rgba, r.pictureWidth, r.pictureHeight);
  const rows = t.stages.map((st, i) => {
    const fired = st.nodes.filter((n) => n.fired).length;
    return `<tr class="${st.passed ? 'pass' : 'fail'}"><td>${i}</td><td>${fmt(st.sum)}</td>` +
      `<td>${fmt(st.threshold)}</td><td>${fmt(st.sum - st.threshold)}</td>` +
      `<td>${fired} of ${st.nodes.length}</td><td>${st.passed ? 'passed' : 'rejected'}</td></tr>`;
  });
  $('trace-stages').innerHTML = '<tr><th>stage</th><th>sum</th><th>threshold</th><th>margin</th>' +
    `<th>fired</th><th></th></tr>${rows.join('')}`;
  $('trace-hint').textContent = 'Click another window to trace it.';
  show(state.lastScan);
}

function fillTraceSizes(sizes) {
  const select = $('trace-size');
  const want = sizes.map(String).join(',');
  if (select.dataset.sizes === want) return;
  const keep = select.value;
  select.innerHTML = '';
  for (const size of sizes) {
    const o = document.createElement('option');
    o.value = o.textContent = String(size);
    select.append(o);
  }
  if (sizes.map(String).includes(keep)) select.value = keep;
  select.dataset.sizes = want;
}

// --- start ----------------------------------------------------------------------------------

async function start() {
  wireControls();
  syncControls();
  startWorker();
  const built = await (await fetch('build.json')).json();
  const select = $('cascade');
  for (const name of built.cascades) {
    const o = document.createElement('option');
    o.value = name;
    o.textContent = name.replace(/^haarcascade_/, '').replace(/\.xml$/, '');
    select.append(o);
  }
  const first = params.get('cascade') || 'haarcascade_frontalface_default.xml';
  select.value = first;
  if (built.threads && !self.crossOriginIsolated) {
    showError('This build needs a cross-origin isolated page:', 'its module uses threads; serve it ' +
      'with scripts/web --threads, which sends the isolation headers, or build it without threads');
    return;
  }
  let info;
  try {
    info = await request({ type: 'init', portable: params.has('portable') });
  } catch (e) {
    showError('The library did not load:', e.message);
    return;
  }
  state.simd = info.simd;
  state.canTrace = info.canTrace;
  // A module with threads runs only in a cross-origin isolated page (scripts/web --threads).
  state.threads = built.threads && self.crossOriginIsolated;
  if (state.threads) {
    const cores = navigator.hardwareConcurrency || 1;
    $('threads').max = String(cores);
    ui.threads = 1;
    $('threads').value = String(ui.threads);
    $('threads-row').hidden = false;
  }
  $('trace-hint').textContent = info.canTrace ? 'Click a window in the view to trace it.'
    : 'Tracing a window needs the library\'s trace API, which this build does not have.';
  $('trace-size-row').hidden = !info.canTrace;
  state.palettes = info.palettes;
  $('engine').textContent = `library ${info.version}, WebAssembly ${info.simd ? 'SIMD128' : 'portable'}` +
    (state.threads ? ', threads' : ', one thread');
  await loadBundledCascade(first);
  state.ready = true;
  optionsChanged();
  if (params.get('source') === 'camera') await useCamera();
  else await useSample();
}

const ready = start();

// For the browser test and for the curious: the last scan and a way to steer the page.
window.quorvane = {
  ready,
  ui,
  state,
  set(changes) { Object.assign(ui, changes); optionsChanged(); },
  useSample,
  useCamera,
  traceAt,
  fps() {
    const s = state.shown;
    return s.length > 1 ? (s.length - 1) / ((s[s.length - 1] - s[0]) / 1000) : 0;
  },
};
