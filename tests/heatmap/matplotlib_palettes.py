#!/usr/bin/python3
"""Writes Debian matplotlib's viridis and plasma tables, one "name index r g b" line per entry,
for palette_data_test to compare with the library's copies."""
import sys

import matplotlib

with open(sys.argv[1], "w", encoding="ascii") as out:
    for name in ("viridis", "plasma"):
        for i, rgb in enumerate(matplotlib.colormaps[name].colors):
            out.write(f"{name} {i} {rgb[0]!r} {rgb[1]!r} {rgb[2]!r}\n")
