// The native tool as the reference: `quorvane stream` scans raw RGB frames with the same options.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Options in the page's names to the tool's command line.
export function toolArgs(o) {
  const args = [];
  if (o.mode) args.push('--mode', o.mode);
  if (o.view) args.push('--view', o.view);
  if (o.palette) args.push('--palette', o.palette);
  if (o.minFaceFactor) args.push('--min-face-factor', String(o.minFaceFactor));
  if (o.scaleFactor) args.push('--scale-factor', String(o.scaleFactor));
  if (o.stageFirst !== undefined) args.push('--stages', `${o.stageFirst}-${o.stageLast}`);
  if (o.colourScale === 'zero') args.push('--zero-centre');
  if (o.colourScale === 'fixed') args.push('--range', `${o.rangeLo}:${o.rangeHi}`);
  return args;
}

// Scans one RGB frame natively; returns the picture and the grouped detections.
export function nativeScan(tool, cascade, rgb, width, height, options) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvane-web-'));
  try {
    const detections = join(dir, 'detections.json');
    const run = spawnSync(tool, ['stream', '--cascade', cascade, '--size', `${width}x${height}`,
      '--quiet', '--jobs', '1', '--detections', detections, ...toolArgs(options)],
    { input: rgb, maxBuffer: 1 << 28 });
    if (run.status !== 0)
      throw new Error(`${tool} failed (${run.status}): ${run.stderr.toString().trim()}`);
    const boxes = JSON.parse(readFileSync(detections, 'utf8'))[0] ?? [];
    return { picture: new Uint8Array(run.stdout), boxes };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The tool's reason for refusing a cascade, without its own prefix.
export function nativeLoadFailure(tool, cascade) {
  const run = spawnSync(tool, ['stream', '--cascade', cascade, '--size', '64x48', '--quiet'],
    { input: Buffer.alloc(0) });
  const text = run.stderr.toString().trim();
  const marker = ': cannot load the cascade: ';
  const at = text.indexOf(marker);
  return at < 0 ? text : text.slice(at + marker.length);
}
