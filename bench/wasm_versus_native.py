#!/usr/bin/env python3
"""One-thread scan time of the WebAssembly modules (under node) over the native library (through
the Python binding), on the portrait at factors 4 and 8 in both modes: rounds alternate between
the two, each round's figure is a median of REPEAT scans, and the table gives the medians of the
rounds.

usage: bench/wasm_versus_native.py [--rounds 5] [--repeat 15]
  (after cmake --build --preset default and scripts/web --build-only)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
os.environ.setdefault("QUORVANE_LIBRARY", os.path.join(ROOT, "build", "libquorvane.so"))
sys.path.insert(0, os.path.join(ROOT, "web", "tests"))

import numpy as np  # noqa: E402
import quorvane  # noqa: E402
from png_rgb import read_png_rgb  # noqa: E402

CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
PORTRAIT = os.path.join(ROOT, "tests", "data", "astronaut_640x480.png")
CASES = [("heatmap", 4), ("heatmap", 8), ("detector", 4), ("detector", 8)]
MODULES = {"SIMD128": os.path.join(ROOT, "build-web", "quorvane.js"),
           "portable": os.path.join(ROOT, "build-web", "portable", "quorvane.js")}


def native_round(face, frame, repeat):
    out = {}
    for mode, factor in CASES:
        with quorvane.Scanner(face, threads=1, mode=mode, min_face_factor=factor) as s:
            s.scan(frame)
            times = []
            for _ in range(repeat):
                t0 = time.perf_counter()
                s.scan(frame)
                times.append((time.perf_counter() - t0) * 1000)
        out[f"{mode}:{factor}"] = statistics.median(times)
    return out


def wasm_round(module, repeat):
    run = subprocess.run(["node", os.path.join(ROOT, "bench", "wasm_scan_times.mjs"), module, PORTRAIT,
                          CASCADE, str(repeat)] + [f"{m}:{f}" for m, f in CASES],
                         capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    w, h, rgb = read_png_rgb(PORTRAIT)
    frame = np.frombuffer(rgb, np.uint8).reshape(h, w, 3)
    face = quorvane.Classifier(CASCADE)
    rounds = {"native": [], **{k: [] for k in MODULES}}
    for _ in range(args.rounds):
        rounds["native"].append(native_round(face, frame, args.repeat))
        for name, module in MODULES.items():
            rounds[name].append(wasm_round(module, args.repeat))
    print(f"load average {os.getloadavg()[0]:.1f}; medians of {args.rounds} rounds of {args.repeat} scans, ms")
    print("| mode, factor | native | WASM SIMD128 | WASM portable | SIMD128 / native | portable / native |")
    print("|---|---|---|---|---|---|")
    for mode, factor in CASES:
        key = f"{mode}:{factor}"
        med = {k: statistics.median(r[key] for r in v) for k, v in rounds.items()}
        print(f"| {mode}, {factor} | {med['native']:.2f} | {med['SIMD128']:.2f} | {med['portable']:.2f} | "
              f"{med['SIMD128'] / med['native']:.2f} | {med['portable'] / med['native']:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
