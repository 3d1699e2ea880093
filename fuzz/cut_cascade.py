#!/usr/bin/env python3
"""Cuts an OpenCV boosted-Haar cascade down to a small fuzz seed.

Keeps the first STAGES stages with at most WEAK weak classifiers each and only the features
they use, renumbered, so that the seed still loads and scans but costs little per execution.
Everything before the document element (the declaration and the licence comment) is kept as
it is.

usage: cut_cascade.py IN.xml OUT.xml [STAGES [WEAK]]
"""
import sys
import xml.etree.ElementTree as ET


def main():
    src, dst = sys.argv[1], sys.argv[2]
    n_stages = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    n_weak = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    root = ET.parse(src).getroot()
    cascade = root.find("cascade")
    features = cascade.find("features")
    pool = list(features)
    stages = cascade.find("stages")
    used = {}
    for stage in list(stages)[n_stages:]:
        stages.remove(stage)
    for stage in stages:
        weak_el = stage.find("weakClassifiers")
        for weak in list(weak_el)[n_weak:]:
            weak_el.remove(weak)
        stage.find("maxWeakCount").text = str(len(weak_el))
        for weak in weak_el:
            nodes = weak.find("internalNodes")
            values = nodes.text.split()
            index = int(values[2])
            values[2] = str(used.setdefault(index, len(used)))
            nodes.text = " ".join(values)
    for f in pool:
        features.remove(f)
    for index, _ in sorted(used.items(), key=lambda kv: kv[1]):
        features.append(pool[index])
    num = cascade.find("stageNum")
    if num is not None:
        num.text = str(len(stages))
    ET.indent(root, space=" ")
    text = open(src, encoding="utf-8").read()
    prolog = text[: text.index("<" + root.tag)]
    with open(dst, "w", encoding="utf-8") as out:
        out.write(prolog + ET.tostring(root, encoding="unicode") + "\n")


if __name__ == "__main__":
    main()
