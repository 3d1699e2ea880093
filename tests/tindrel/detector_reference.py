"""OpenCV's answers for the detector tests, run with Debian's /usr/bin/python3 and python3-opencv.

Raw files: three little-endian uint32 (width, height, channels), then the samples row by row.
Exit status 3 when cv2 cannot be imported, so the tests can skip.
"""
import struct
import sys

try:
    import cv2
    import numpy as np
except ImportError:
    sys.exit(3)

cv2.ocl.setUseOpenCL(False)


def read_raw(path):
    with open(path, "rb") as f:
        w, h, c = struct.unpack("<3I", f.read(12))
        a = np.frombuffer(f.read(), dtype=np.uint8).reshape(h, w, c)
    return a[:, :, 0] if c == 1 else a


def write_raw(path, a, dtype):
    a = np.ascontiguousarray(a, dtype=dtype)
    h, w = a.shape[:2]
    c = a.shape[2] if a.ndim == 3 else 1
    with open(path, "wb") as f:
        f.write(struct.pack("<3I", w, h, c))
        f.write(a.tobytes())


def print_boxes(boxes):
    for x, y, w, h in np.asarray(boxes).reshape(-1, 4).tolist():
        print(x, y, w, h)


def scan_clip(cascade, clip, step, scale, factors):
    """Every step-th frame of the clip, binary on standard output: uint32 frame number, width,
    height, min size, then
    three box lists (raw windows, those grouped by cv2.groupRectangles, detectMultiScale's
    grouped boxes), each a uint32 count and int32 x, y, w, h per box, then the RGB pixels.
    Frame i uses min size height // factors[i % len(factors)]."""
    cap = cv2.VideoCapture(clip)
    if not cap.isOpened():
        sys.exit(1)
    out = sys.stdout.buffer
    i = 0
    while True:
        ok, bgr = cap.read()
        if not ok:
            break
        if i % step != 0:
            i += 1
            continue
        h, w = bgr.shape[:2]
        side = h // factors[i % len(factors)]
        size = (side, side)
        raw = np.asarray(cascade.detectMultiScale(bgr, scaleFactor=scale, minNeighbors=0,
                                                  minSize=size)).reshape(-1, 4)
        grouped, _ = cv2.groupRectangles(raw.tolist(), 3, 0.2)
        detected = cascade.detectMultiScale(bgr, scaleFactor=scale, minNeighbors=3, minSize=size)
        out.write(struct.pack("<4I", i, w, h, side))
        for boxes in (raw, grouped, detected):
            boxes = np.asarray(boxes, dtype=np.int32).reshape(-1, 4)
            out.write(struct.pack("<I", len(boxes)))
            out.write(boxes.astype("<i4").tobytes())
        out.write(np.ascontiguousarray(cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB)).tobytes())
        i += 1
    out.flush()


def main(cmd, *args):
    if cmd == "grey":  # RGB in, grey out
        write_raw(args[1], cv2.cvtColor(read_raw(args[0]), cv2.COLOR_RGB2GRAY), np.uint8)
    elif cmd == "resize":
        out = cv2.resize(read_raw(args[0]), (int(args[1]), int(args[2])),
                         interpolation=cv2.INTER_LINEAR_EXACT)
        write_raw(args[3], out, np.uint8)
    elif cmd == "tilted":
        _, _, tilted = cv2.integral3(read_raw(args[0]))
        write_raw(args[1], tilted.astype(np.uint32).view(np.uint8).reshape(tilted.shape[0], -1),
                  np.uint8)
    elif cmd == "detect":  # cascade, image, min neighbours, min size [, scale factor]
        c = cv2.CascadeClassifier(args[0])
        img = cv2.imread(args[1])
        scale = float(args[4]) if len(args) > 4 else 1.2
        print_boxes(c.detectMultiScale(img, scaleFactor=scale, minNeighbors=int(args[2]),
                                       minSize=(int(args[3]), int(args[3]))))
    elif cmd == "video":  # cascade, clip, frame step, scale factor, min-face factor...
        scan_clip(cv2.CascadeClassifier(args[0]), args[1], int(args[2]), float(args[3]),
                  [int(a) for a in args[4:]])
    elif cmd == "decode":  # image or video file, frame index, raw RGB out
        if args[0].endswith(".avi"):
            video = cv2.VideoCapture(args[0])
            video.set(cv2.CAP_PROP_POS_FRAMES, int(args[1]))
            ok, img = video.read()
            if not ok:
                sys.exit(4)
        else:
            img = cv2.imread(args[0])
        write_raw(args[2], cv2.cvtColor(img, cv2.COLOR_BGR2RGB), np.uint8)
    elif cmd == "confidences":  # cascade, raw RGB, min neighbours, min size, scale factor
        c = cv2.CascadeClassifier(args[0])
        img = cv2.cvtColor(read_raw(args[1]), cv2.COLOR_RGB2BGR)
        boxes, levels, weights = c.detectMultiScale3(
            img, scaleFactor=float(args[4]), minNeighbors=int(args[2]),
            minSize=(int(args[3]), int(args[3])), outputRejectLevels=True)
        for b, l, w in zip(np.asarray(boxes).reshape(-1, 4).tolist(),
                           np.asarray(levels).ravel().tolist(), np.asarray(weights).ravel().tolist()):
            print(*b, l, repr(float(w)))
    elif cmd == "group":  # boxes file, min neighbours, eps
        rects = [list(map(int, line.split())) for line in open(args[0]) if line.strip()]
        grouped, _ = cv2.groupRectangles(rects, int(args[1]), float(args[2]))
        print_boxes(grouped)
    else:
        sys.exit(2)


if __name__ == "__main__":
    main(*sys.argv[1:])
