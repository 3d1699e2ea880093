// Drawing on the page: pictures into canvases, boxes over them, the colour bar and its values.

// Puts RGBA bytes into a canvas of their size.
export function putPicture(canvas, rgba, width, height) {
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const ctx = canvas.getContext('2d');
  ctx.putImageData(new ImageData(new Uint8ClampedArray(rgba), width, height), 0, 0);
}

// The view blended over the frame, per byte round(alpha · view + (1 − alpha) · frame), as the
// tool's --overlay does.
export function blend(view, frame, alpha) {
  const out = new Uint8ClampedArray(view.length);
  const beta = 1 - alpha;
  for (let i = 0; i < view.length; i += 4) {
    out[i] = Math.round(alpha * view[i] + beta * frame[i]);
    out[i + 1] = Math.round(alpha * view[i + 1] + beta * frame[i + 1]);
    out[i + 2] = Math.round(alpha * view[i + 2] + beta * frame[i + 2]);
    out[i + 3] = 255;
  }
  return out;
}

// Boxes in frame pixels over a canvas of the frame's size: grouped detections solid, near
// misses thin and dashed (coloured by depth, shallow to deep, when `depths` gives the range
// and the palette), a traced window in orange.
export function drawBoxes(canvas, width, height, grouped, near, traced = [], depths = null) {
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, width, height);
  const line = Math.max(1, Math.round(width / 320));
  ctx.setLineDash([4 * line, 3 * line]);
  ctx.lineWidth = line;
  ctx.strokeStyle = 'rgba(120, 220, 255, 0.9)';
  const byDepth = depths && near.length && near[0].depth !== undefined
    ? [...near].sort((a, b) => a.depth - b.depth) : near;
  for (const b of byDepth) {
    if (depths && b.depth !== undefined) {
      const span = Math.max(1, depths.hi - depths.lo);
      const i = Math.max(0, Math.min(255, Math.round((b.depth - depths.lo) * 255 / span)));
      const c = depths.colours;
      ctx.strokeStyle = `rgb(${c[3 * i]}, ${c[3 * i + 1]}, ${c[3 * i + 2]})`;
    }
    ctx.strokeRect(b.x + 0.5, b.y + 0.5, b.width, b.height);
  }
  ctx.setLineDash([]);
  ctx.lineWidth = 2 * line;
  ctx.strokeStyle = 'rgb(60, 255, 90)';
  for (const b of grouped) ctx.strokeRect(b.x, b.y, b.width, b.height);
  ctx.strokeStyle = 'rgb(255, 150, 40)';
  for (const b of traced) ctx.strokeRect(b.x, b.y, b.width, b.height);
}

// The palette as a bar of 256 entries.
export function drawColourBar(canvas, colours) {
  const ctx = canvas.getContext('2d');
  const img = ctx.createImageData(256, 1);
  for (let i = 0; i < 256; ++i) {
    img.data.set([colours[3 * i], colours[3 * i + 1], colours[3 * i + 2], 255], 4 * i);
  }
  const strip = new OffscreenCanvas(256, 1);
  strip.getContext('2d').putImageData(img, 0, 0);
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(strip, 0, 0, canvas.width, canvas.height);
}

// The values at the bar's first, middle and last entries, as the library maps them.
export function barValues(options, range, stages) {
  if (options.view === 'depth') {
    return { lo: '0 stages', mid: `${(stages / 2).toFixed(1)}`, hi: `${stages} stages (all)`,
      what: 'the deepest stage reached by a window covering the pixel' };
  }
  const what = 'summed weights of the firing weak classifiers in windows covering the pixel';
  if (options.colourScale === 'fixed') {
    const mid = options.rangeLo + (options.rangeHi - options.rangeLo) * 128 / 255;
    return { lo: `≤ ${options.rangeLo}`, mid: mid.toFixed(0), hi: `≥ ${options.rangeHi}`, what };
  }
  if (!range) return { lo: '', mid: '', hi: '', what };
  if (options.colourScale === 'zero') {
    const m = Math.max(Math.abs(range.min), Math.abs(range.max));
    return { lo: `−${m}`, mid: '0', hi: `${m}`, what: `${what}; zero in the middle` };
  }
  const span = range.max - range.min;
  const step = span / 256 > 1 ? Math.ceil(span / 256) : 1;
  return {
    lo: `${range.min}`, mid: `${range.min + 128 * step}`, hi: `${range.min + 255 * step}`,
    what: `${what}; this frame: ${range.min} to ${range.max}`,
  };
}
