// One batch of scans in the WebAssembly module under node, one thread: prints the median time
// in milliseconds of each (mode, factor) as JSON. Used by wasm_versus_native.py.
//
// usage: node wasm_scan_times.mjs MODULE.js PNG CASCADE REPEAT MODE:FACTOR...
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { loadQuorvane } from '../web/quorvane_api.js';
import { readPng, toRgb } from '../web/tests/png.mjs';

const [modulePath, png, cascade, repeat, ...cases] = process.argv.slice(2);
const lib = await loadQuorvane(pathToFileURL(resolve(modulePath)).href,
  { wasmBinary: readFileSync(modulePath.replace(/\.js$/, '.wasm')) });
const frame = readPng(png);
const rgb = toRgb(frame);
const classifier = lib.loadCascade('cascade.xml', readFileSync(cascade));
const out = {};
for (const c of cases) {
  const [mode, factor] = c.split(':');
  const ctx = classifier.newContext();
  ctx.set({ mode, minFaceFactor: Number(factor) });
  ctx.scan(rgb, frame.width, frame.height, { format: 'rgb', outFormat: 'rgb' });
  const times = [];
  for (let i = 0; i < Number(repeat); ++i)
    times.push(ctx.scan(rgb, frame.width, frame.height, { format: 'rgb', outFormat: 'rgb' }).ms);
  times.sort((a, b) => a - b);
  out[c] = times[times.length >> 1];
  ctx.free();
}
console.log(JSON.stringify(out));
