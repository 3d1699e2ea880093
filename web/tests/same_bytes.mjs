// The WebAssembly module against the native tool on a real frame: every mode, view and
// palette, the colour scales, stage ranges and pyramid settings give the same bytes and the
// same grouped detections, and refused cascades the same reasons.
//
// usage: node same_bytes.mjs --tool BUILD/quorvane --frame PNG
//          --cascades DIR MODULE.js...
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { loadQuorvane } from '../quorvane_api.js';
import { nativeLoadFailure, nativeScan } from './native.mjs';
import { readPng, toRgb } from './png.mjs';

const args = process.argv.slice(2);
const flag = (name) => {
  const i = args.indexOf(name);
  if (i < 0 || i + 1 >= args.length) throw new Error(`${name} is required`);
  return args.splice(i, 2)[1];
};
const tool = flag('--tool');
const framePath = flag('--frame');
const cascades = flag('--cascades');
const modules = args;

const face = `${cascades}/haarcascades/haarcascade_frontalface_default.xml`;
// The face cascade cut short, for the XML reader's refusal.
const scratch = mkdtempSync(join(tmpdir(), 'quorvane-web-'));
const broken = join(scratch, 'broken.xml');
writeFileSync(broken, readFileSync(face).subarray(0, 5000));
const frame = readPng(framePath);
const rgb = toRgb(frame);
const { width, height } = frame;

const cases = [];
for (const mode of ['heatmap', 'detector'])
  for (const view of ['heat', 'depth'])
    for (const palette of ['plasma', 'viridis', 'nipy_spectral', 'binary'])
      cases.push({ mode, view, palette });
cases.push(
  { mode: 'heatmap', minFaceFactor: 8 },
  { mode: 'detector', minFaceFactor: 8, view: 'depth' },
  { mode: 'detector', scaleFactor: 1.1 },
  { mode: 'heatmap', colourScale: 'zero' },
  { mode: 'detector', colourScale: 'zero' },
  { mode: 'heatmap', colourScale: 'fixed', rangeLo: -200, rangeHi: 300 },
  { mode: 'detector', view: 'depth', colourScale: 'fixed', rangeLo: 2, rangeHi: 20 },
  { mode: 'heatmap', stageFirst: 3, stageLast: 7 },
  { mode: 'detector', stageFirst: 0, stageLast: 0 },
);

const refusals = [
  `${cascades}/lbpcascades/lbpcascade_frontalface.xml`,
  `${cascades}/haarcascades/haarcascade_licence_plate_rus_16stages.xml`,
];

let passed = 0;
let failed = 0;
const check = (name, ok, detail) => {
  if (ok) ++passed;
  else { ++failed; console.log(`FAIL ${name}: ${detail}`); }
};

const native = cases.map((o) => nativeScan(tool, face, rgb, width, height, o));

for (const modulePath of modules) {
  const lib = await loadQuorvane(pathToFileURL(resolve(modulePath)).href,
    { wasmBinary: readFileSync(modulePath.replace(/\.js$/, '.wasm')) });
  const label = basename(resolve(modulePath, '../..'));
  const classifier = lib.loadCascade('face.xml', readFileSync(face));
  cases.forEach((options, i) => {
    const name = `${label} ${JSON.stringify(options)}`;
    const ctx = classifier.newContext();
    try {
      ctx.set({ ...options, palette: options.palette ?? 'plasma' });
      const { picture } = ctx.scan(rgb, width, height, { format: 'rgb', outFormat: 'rgb' });
      const want = native[i].picture;
      let first = -1;
      for (let k = 0; k < want.length && first < 0; ++k) if (picture[k] !== want[k]) first = k;
      check(`${name} picture`, picture.length === want.length && first < 0,
        first < 0 ? `length ${picture.length} != ${want.length}`
          : `byte ${first} (pixel ${Math.floor(first / 3)}) is ${picture[first]}, natively ${want[first]}`);
      const boxes = ctx.boxes('grouped').map((b) => [b.x, b.y, b.width, b.height]);
      check(`${name} grouped detections`, JSON.stringify(boxes) === JSON.stringify(native[i].boxes),
        `${JSON.stringify(boxes)} != ${JSON.stringify(native[i].boxes)}`);
    } catch (e) {
      check(name, false, e.message);
    } finally {
      ctx.free();
    }
  });
  for (const path of refusals) {
    let reason = '(loaded)';
    try {
      lib.loadCascade(basename(path), readFileSync(path)).free();
    } catch (e) {
      reason = e.reason.replace(/^cannot load cascade "[^"]*": /, '');
    }
    const want = nativeLoadFailure(tool, path);
    check(`${label} refuses ${basename(path)}`, reason === want, `"${reason}" != "${want}"`);
  }
  let reason = '(loaded)';
  try {
    lib.loadCascade('broken.xml', readFileSync(broken)).free();
  } catch (e) {
    reason = e.reason.replace(/^cannot load cascade "[^"]*": /, '');
  }
  const want = nativeLoadFailure(tool, broken);
  check(`${label} refuses a cut XML file`, reason === want, `"${reason}" != "${want}"`);
  classifier.free();
}

rmSync(scratch, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
