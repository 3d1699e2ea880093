"""Scan contexts: a Scanner reuses its buffers and threads across frames, reads frames in
their own layout and hands back what the scan computed besides the picture."""

import collections
import ctypes
import threading
import weakref

import numpy as np

from . import _explain
from . import _native
from ._native import QuorvaneError

PALETTES = {"binary": 0, "nipy_spectral": 1, "viridis": 2, "plasma": 3}
MODES = {"heatmap": 0, "detector": 1}
VIEWS = {"heat": 0, "depth": 1}
CHANNELS = ("RGB", "BGR", "RGBA", "BGRA")

_FORMAT_RGB, _FORMAT_BGR, _FORMAT_RGBA, _FORMAT_BGRA, _FORMAT_GREY = range(5)

_OPT_MIN_FACE_FACTOR = 1
_OPT_PALETTE = 2
_OPT_DEBUG_DUMP = 3
_OPT_THREADS = 4
_OPT_MODE = 5
_OPT_SCALE_FACTOR = 6
_OPT_MIN_SIZE = 7
_OPT_VIEW = 8
_OPT_STAGE_FIRST = 9
_OPT_STAGE_LAST = 10
_OPT_COLOUR_SCALE = 11
_OPT_RANGE_LO = 12
_OPT_RANGE_HI = 13
_OPT_EXPLAIN = 14
_OPT_RECORD_WINDOWS = 15
_SCALE_FRAME, _SCALE_FIXED, _SCALE_ZERO_CENTRE = range(3)

_INT32_MAX = 2 ** 31 - 1

Level = collections.namedtuple(
    "Level", "window_size scale resized_width resized_height positions")
Level.__doc__ = """One window size of a scan (detector mode: one pyramid level): the window side
in frame pixels, frame pixels per pixel of the resized frame, the resized frame's size and the
number of window positions evaluated."""


def _integer(name, value, low, high):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{name} must be an integer, not {value!r}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {value}")
    return int(value)


def _choice(name, value, table):
    if not isinstance(value, str) or value not in table:
        raise ValueError(f"{name} must be one of {', '.join(table)}, not {value!r}")
    return table[value]


def _stage_range(stages, first_range, last_range):
    """None (every stage), a stage index, or (first, last) with last None or -1 for the
    last stage; first and last within the library's ranges for them."""
    if stages is None:
        return 0, -1
    if isinstance(stages, (int, np.integer)) and not isinstance(stages, bool):
        first = _integer("stages", stages, *first_range)
        return first, first
    try:
        first, last = stages
    except (TypeError, ValueError):
        raise ValueError(f"stages must be None, a stage or (first, last), not {stages!r}") from None
    first = _integer("the first stage", first, *first_range)
    last = -1 if last is None else _integer("the last stage", last, *last_range)
    if last != -1 and last < first:
        raise ValueError(f"stages {first}…{last}: the last stage is before the first")
    return first, last


def _colour_scale(colour_range, zero_centre, lo_range, hi_range):
    if colour_range is not None and zero_centre:
        raise ValueError("colour_range and zero_centre are two different scales: choose one")
    if zero_centre:
        return [(_OPT_COLOUR_SCALE, _SCALE_ZERO_CENTRE)]
    if colour_range is None:
        return [(_OPT_COLOUR_SCALE, _SCALE_FRAME)]
    try:
        lo, hi = colour_range
    except (TypeError, ValueError):
        raise ValueError(f"colour_range must be (lo, hi), not {colour_range!r}") from None
    lo = _integer("colour_range's low end", lo, *lo_range)
    hi = _integer("colour_range's high end", hi, *hi_range)
    if not lo < hi:
        raise ValueError(f"colour_range ({lo}, {hi}) must have lo < hi")
    # The range first, so that a fixed scale never meets the previous frame's range.
    return [(_OPT_RANGE_LO, lo), (_OPT_RANGE_HI, hi), (_OPT_COLOUR_SCALE, _SCALE_FIXED)]


def _image(array, blue_first, for_output):
    """A QuorvaneImage over the array's own memory, or None when its layout needs a copy:
    the pixels of a row must lie next to each other; rows may be any distance apart, also
    backwards."""
    height, width = array.shape[:2]
    channels = 1 if array.ndim == 2 else array.shape[2]
    pixel_stride = array.strides[1]
    sample_stride = array.strides[2] if array.ndim == 3 else 1
    data = array.ctypes.data
    if channels == 1:
        if for_output:
            return None
        fmt = _FORMAT_GREY
        contiguous = pixel_stride == 1
    else:
        contiguous = pixel_stride == channels and sample_stride == 1
        if not contiguous and channels == 3 and pixel_stride == 3 and sample_stride == -1:
            # f[..., ::-1]: the same bytes read as the other channel order.
            contiguous, blue_first, data = True, not blue_first, data - 2
        if channels == 3:
            fmt = _FORMAT_BGR if blue_first else _FORMAT_RGB
        else:
            fmt = _FORMAT_BGRA if blue_first else _FORMAT_RGBA
    row = width * channels
    stride = array.strides[0] if height > 1 else row
    if not contiguous or abs(stride) < row or (for_output and not array.flags.writeable):
        return None
    if stride < 0:
        data += (height - 1) * stride  # the buffer starts at the picture's bottom row
    length = (height - 1) * abs(stride) + row if height and width else 0
    return _native.Image(struct_size=ctypes.sizeof(_native.Image), width=width, height=height,
                         format=fmt, stride=stride, flags=0, reserved=0, data=data,
                         length=length)


def _packed_copy(frame):
    # Channel by channel: numpy copies three- and four-byte pixels with odd strides about four
    # times faster that way than as one array.
    if frame.ndim == 2:
        return np.ascontiguousarray(frame)
    packed = np.empty(frame.shape, np.uint8)
    for c in range(frame.shape[2]):
        packed[..., c] = frame[..., c]
    return packed


def _frame_layout(frame, channels):
    """Checks a frame and returns (array, blue_first)."""
    if not isinstance(channels, str) or channels not in CHANNELS:
        raise ValueError(f"channels must be one of {', '.join(CHANNELS)}, not {channels!r}")
    frame = np.asarray(frame)
    if frame.dtype != np.uint8:
        raise ValueError(f"frame must have dtype uint8, not {frame.dtype}")
    shape_ok = frame.ndim == 2 or (frame.ndim == 3 and frame.shape[2] in (1, 3, 4))
    if not shape_ok:
        raise ValueError("frame must have shape (height, width), (height, width, 1), "
                         f"(height, width, 3) or (height, width, 4), not {frame.shape}")
    if frame.shape[0] == 0 or frame.shape[1] == 0:
        raise ValueError(f"frame has no pixels: shape {frame.shape}")
    if frame.ndim == 3 and frame.shape[2] == 3 and len(channels) == 4:
        raise ValueError(f"channels {channels} needs 4 channels, the frame has 3")
    return frame, channels.startswith("B")


class Result:
    """What one scan computed. `heat` is the picture: (H, W, 3) or, for a four-channel frame,
    (H, W, 4) with alpha 255, in the channel order the scan's `channels` names, or the
    caller's `out` array. `drawing` and `depth` are int32 (H, W) arrays: the signed values
    the picture was normalised from, and per pixel the number of stages run by the deepest
    window covering it (None when the scan did not work it out; view="depth" does). `accepted` and `rejected` count windows; `levels` lists the window
    sizes; `detections` is an int32 (N, 4) array of (x, y, width, height) boxes in frame
    pixels, the windows that passed every stage."""

    __slots__ = ("heat", "drawing", "depth", "accepted", "rejected", "levels", "detections",
                 "_scanner", "_generation")

    def grouped(self, min_neighbours=3, eps=0.2):
        """The detections grouped as OpenCV's groupRectangles does: boxes with at least
        `min_neighbours` similar boxes (similarity `eps`), each cluster averaged into one.
        min_neighbours 0 returns the detections as they are. Works on the scanner's latest
        result only: call it before the scanner's next scan."""
        min_neighbours = _integer("min_neighbours", min_neighbours, 0, _INT32_MAX)
        if not isinstance(eps, (int, float, np.floating)) or isinstance(eps, bool) \
                or not eps >= 0:
            raise ValueError(f"eps must be a number of at least 0, not {eps!r}")
        scanner = self._scanner()
        if scanner is None or scanner._generation != self._generation:
            raise QuorvaneError("grouped() works on the scanner's latest result only; "
                                "this result's scanner has scanned again or is gone")
        return scanner._grouped(min_neighbours, float(eps))

    def _latest(self, what):
        scanner = self._scanner()
        if scanner is None or scanner._generation != self._generation:
            raise QuorvaneError(f"{what}() works on the scanner's latest result only; "
                                "this result's scanner has scanned again or is gone")
        return scanner

    def confidences(self, min_neighbours=3, eps=0.2):
        """The detections with the confidences OpenCV's detectMultiScale3 gives with
        outputRejectLevels=True, as its three arrays: boxes (N, 4) int32, levels (N,) int32
        (stages passed) and weights (N,) float64 (the last stage's sum). Grouped as grouped()
        groups them, each group taking its highest level and that level's largest weight;
        min_neighbours 0 gives the raw detections. Needs a scanner made with explain=True;
        works on its latest result only."""
        min_neighbours = _integer("min_neighbours", min_neighbours, 0, _INT32_MAX)
        if not isinstance(eps, (int, float, np.floating)) or isinstance(eps, bool) \
                or not eps >= 0:
            raise ValueError(f"eps must be a number of at least 0, not {eps!r}")
        return self._latest("confidences")._confidences(min_neighbours, float(eps))

    def windows(self, min_depth=0):
        """Every window the scan evaluated that ran at least `min_depth` stages, in scan
        order, as a NumPy structured array with the fields x, y, width, height (frame
        pixels), level, level_x, level_y (position in the level), depth (stages run), stage
        (the one that stopped it, or the last), sum, threshold (that stage's) and verdict
        (0 rejected, 1 accepted, 2 low contrast). Needs a scanner made with
        record_windows=True; works on its latest result only."""
        min_depth = _integer("min_depth", min_depth, -_INT32_MAX, _INT32_MAX)
        return self._latest("windows")._windows(min_depth)

    def skipped(self):
        """Per level (as in `levels`), the positions of the detector's step grid it passed
        over because the window before them failed the first stage, a uint64 array (zeros in
        heatmap mode). Needs record_windows=True; works on the scanner's latest result only."""
        return self._latest("skipped")._skipped()

    def __repr__(self):
        h, w = self.drawing.shape
        return (f"<quorvane.Result {w}x{h} accepted={self.accepted} rejected={self.rejected} "
                f"detections={len(self.detections)}>")


class Scanner:
    """A scan context: made from a Classifier, reused for any number of frames, freed by
    close(), the end of a with block or the garbage collector. It keeps its scratch buffers
    (sized for the largest frame so far) and its worker threads between frames.

    threads: 1 = the calling thread only, 0 = one per core, N. min_face_factor: the first
    window side is H // min_face_factor. palette: one of PALETTES. mode: "heatmap" (the
    cascade as a picture, Classifier.scan's bytes) or "detector" (the cascade as OpenCV's
    detector evaluates it), with scale_factor its pyramid step and min_size its smallest
    window side in pixels (0: H // min_face_factor). view: "heat" or "depth". stages: paint
    only the weak classifiers of one stage or of (first, last). colour_range: a fixed
    (lo, hi) scale; zero_centre: zero at the palette's middle. debug: save each frame as
    /tmp/last_frame<N>.png first.

    One scanner is used by one thread at a time (calls from others wait); many scanners may
    share one Classifier.
    """

    def __init__(self, classifier, threads=1, min_face_factor=4, palette="plasma",
                 mode="heatmap", scale_factor=1.2, view="heat", stages=None,
                 colour_range=None, zero_centre=False, *, debug=False, min_size=0,
                 explain=False, record_windows=False):
        handle = getattr(classifier, "_handle", None)
        if handle is None:
            raise ValueError("Scanner needs an open Classifier")
        lib = _native.library()
        new = _native.function("quorvane_context_new")
        self._lock = threading.Lock()
        self._generation = 0
        self._ctx = None
        self._limits = None
        ctx = new(handle)
        if not ctx:
            _native.raise_last_error("making a scan context")
        self._lib = lib
        self._ctx = ctx
        self._finalizer = weakref.finalize(self, lib.quorvane_context_free, ctx)
        # Keeps the classifier alive for as long as the context may read it.
        self._classifier = classifier
        classifier._scanners.add(self)
        self.configure(threads=threads, min_face_factor=min_face_factor, palette=palette,
                       mode=mode, scale_factor=scale_factor, view=view, stages=stages,
                       colour_range=colour_range, zero_centre=zero_centre, debug=debug,
                       min_size=min_size, explain=explain, record_windows=record_windows)

    def close(self):
        """Stops the threads and frees the context now. Idempotent."""
        with self._lock:
            self._finalizer()
            self._ctx = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _open(self):
        if self._ctx is None:
            raise ValueError("the Scanner is closed")
        return self._ctx

    def configure(self, **options):
        """Changes options between frames; takes the keywords of the constructor. All are
        checked before any is set. colour_range and zero_centre are one choice: giving
        either sets both."""
        ints, doubles = [], []
        limits = self._ranges()
        for name, value in options.items():
            if name == "threads":
                ints.append((_OPT_THREADS, _integer(name, value, *limits[_OPT_THREADS])))
            elif name == "min_face_factor":
                # The library takes 0 but fails every scan with it: refused here at once.
                lowest, highest = limits[_OPT_MIN_FACE_FACTOR]
                ints.append((_OPT_MIN_FACE_FACTOR, _integer(name, value, max(lowest, 1), highest)))
            elif name == "palette":
                ints.append((_OPT_PALETTE, _choice(name, value, PALETTES)))
            elif name == "mode":
                ints.append((_OPT_MODE, _choice(name, value, MODES)))
            elif name == "view":
                ints.append((_OPT_VIEW, _choice(name, value, VIEWS)))
            elif name == "scale_factor":
                if isinstance(value, bool) or not isinstance(value, (int, float, np.floating)) \
                        or not value > 1 or value == float("inf"):
                    raise ValueError(f"scale_factor must be a number above 1, not {value!r}")
                doubles.append((_OPT_SCALE_FACTOR, float(value)))
            elif name == "min_size":
                ints.append((_OPT_MIN_SIZE, _integer(name, value, *limits[_OPT_MIN_SIZE])))
            elif name == "debug":
                ints.append((_OPT_DEBUG_DUMP, int(bool(value))))
            elif name == "explain":
                ints.append((_OPT_EXPLAIN, int(bool(value))))
            elif name == "record_windows":
                ints.append((_OPT_RECORD_WINDOWS, int(bool(value))))
            elif name == "stages":
                first, last = _stage_range(value, limits[_OPT_STAGE_FIRST],
                                           limits[_OPT_STAGE_LAST])
                ints += [(_OPT_STAGE_FIRST, first), (_OPT_STAGE_LAST, last)]
            elif name in ("colour_range", "zero_centre"):
                continue
            else:
                raise TypeError(f"configure() got an unknown option {name!r}")
        if "colour_range" in options or "zero_centre" in options:
            ints += _colour_scale(options.get("colour_range"),
                                  options.get("zero_centre", False),
                                  limits[_OPT_RANGE_LO], limits[_OPT_RANGE_HI])
        # The first stage goes first: only the library knows the cascade's stages, and one past
        # its last is refused before any other option has changed.
        ints.sort(key=lambda item: item[0] != _OPT_STAGE_FIRST)
        with self._lock:
            ctx = self._open()
            for key, value in ints:
                if self._lib.quorvane_context_set_int(ctx, key, value) != 0:
                    if key == _OPT_STAGE_FIRST:
                        raise ValueError(f"stages: {_native.last_error_text()}")
                    _native.raise_last_error("setting an option")
            for key, value in doubles:
                if self._lib.quorvane_context_set_double(ctx, key, value) != 0:
                    _native.raise_last_error("setting an option")

    def _ranges(self):
        """The library's range of every integer option, asked once per scanner."""
        if self._limits is None:
            limits = {}
            with self._lock:
                ctx = self._open()
                for key in (_OPT_THREADS, _OPT_MIN_FACE_FACTOR, _OPT_MIN_SIZE, _OPT_STAGE_FIRST,
                            _OPT_STAGE_LAST, _OPT_RANGE_LO, _OPT_RANGE_HI):
                    lowest, highest = ctypes.c_int64(), ctypes.c_int64()
                    if self._lib.quorvane_context_option_range(
                            ctx, key, ctypes.byref(lowest), ctypes.byref(highest)) != 0:
                        _native.raise_last_error("reading an option's range")
                    limits[key] = (lowest.value, highest.value)
            self._limits = limits
        return self._limits

    @property
    def options(self):
        """The options as the library holds them."""
        with self._lock:
            ctx = self._open()
            ints = {}
            for name, key in (("threads", _OPT_THREADS), ("min_face_factor", _OPT_MIN_FACE_FACTOR),
                              ("palette", _OPT_PALETTE), ("mode", _OPT_MODE),
                              ("view", _OPT_VIEW), ("min_size", _OPT_MIN_SIZE),
                              ("debug", _OPT_DEBUG_DUMP), ("stage_first", _OPT_STAGE_FIRST),
                              ("stage_last", _OPT_STAGE_LAST),
                              ("colour_scale", _OPT_COLOUR_SCALE), ("range_lo", _OPT_RANGE_LO),
                              ("range_hi", _OPT_RANGE_HI), ("explain", _OPT_EXPLAIN),
                              ("record_windows", _OPT_RECORD_WINDOWS)):
                value = ctypes.c_int64()
                if self._lib.quorvane_context_get_int(ctx, key, ctypes.byref(value)) != 0:
                    _native.raise_last_error("reading an option")
                ints[name] = value.value
            scale = ctypes.c_double()
            if self._lib.quorvane_context_get_double(ctx, _OPT_SCALE_FACTOR,
                                                     ctypes.byref(scale)) != 0:
                _native.raise_last_error("reading an option")
        names = lambda table, v: next((k for k, n in table.items() if n == v), v)
        colour = ints.pop("colour_scale")
        lo, hi = ints.pop("range_lo"), ints.pop("range_hi")
        return dict(
            threads=ints["threads"], min_face_factor=ints["min_face_factor"],
            palette=names(PALETTES, ints["palette"]), mode=names(MODES, ints["mode"]),
            scale_factor=scale.value, view=names(VIEWS, ints["view"]),
            stages=(ints["stage_first"], ints["stage_last"]),
            colour_range=(lo, hi) if colour == _SCALE_FIXED else None,
            zero_centre=colour == _SCALE_ZERO_CENTRE, debug=bool(ints["debug"]),
            min_size=ints["min_size"], explain=bool(ints["explain"]),
            record_windows=bool(ints["record_windows"]))

    @property
    def memory(self):
        """The bytes the context holds now: scratch buffers, results, threads' buffers."""
        with self._lock:
            return int(self._lib.quorvane_context_memory(self._open()))

    def scan(self, frame, out=None, channels="RGB"):
        """Scans `frame`, a uint8 array of shape (H, W) or (H, W, 1) (grey), (H, W, 3) or
        (H, W, 4), with any strides, and returns a Result.

        `channels` names the order of a colour frame's channels: "RGB", "BGR", "RGBA" or
        "BGRA" ("RGB" and "BGR" also name four-channel frames; alpha is ignored). The
        library reads the frame in place when each row's pixels lie next to each other,
        whatever the distance between rows (also negative, as in frame[::-1]); other
        layouts are copied first. `out`, when given, is a writable uint8 (H, W, 3) or
        (H, W, 4) array that receives the picture in the frame's channel order (and alpha
        255) and becomes the result's `heat`; it may be the frame itself.
        """
        frame, blue_first = _frame_layout(frame, channels)
        height, width = frame.shape[:2]
        source = _image(frame, blue_first, for_output=False)
        if source is None:
            frame = _packed_copy(frame)
            source = _image(frame, blue_first, for_output=False)
        depth = 4 if frame.ndim == 3 and frame.shape[2] == 4 else 3
        if out is None:
            heat = target = np.empty((height, width, depth), np.uint8)
        else:
            heat = out
            if not isinstance(out, np.ndarray) or out.dtype != np.uint8 \
                    or out.shape not in ((height, width, 3), (height, width, 4)):
                raise ValueError(f"out must be a uint8 array of shape ({height}, {width}, 3) "
                                 f"or ({height}, {width}, 4)")
            if not out.flags.writeable:
                raise ValueError("out is read-only")
            target = out
        picture = _image(target, blue_first, for_output=True)
        if picture is None:
            target = np.empty(out.shape, np.uint8)
            picture = _image(target, blue_first, for_output=True)
        with self._lock:
            ctx = self._open()
            self._generation += 1
            if self._lib.quorvane_context_scan(ctx, ctypes.byref(source),
                                               ctypes.byref(picture)) != 0:
                _native.raise_last_error("scanning")
            result = self._collect(ctx)
            mode = ctypes.c_int64()
            if self._lib.quorvane_context_get_int(ctx, _OPT_MODE, ctypes.byref(mode)) != 0:
                _native.raise_last_error("reading an option")
        if not result.levels and mode.value == MODES["detector"]:
            # In heatmap mode the library refuses such a frame; the detector's pyramid just has
            # no level for it. Both modes say so the same way.
            raise QuorvaneError(f"the {width} x {height} frame is too small for the first "
                                "window: no window size fits (a larger min_face_factor or a "
                                "smaller min_size starts smaller)")
        if target is not heat:
            for c in range(heat.shape[2]):
                heat[..., c] = target[..., c]
        result.heat = heat
        return result

    def _collect(self, ctx):
        lib = self._lib
        result = Result()
        result._scanner = weakref.ref(self)
        result._generation = self._generation
        result.drawing = self._plane(lib.quorvane_context_drawing, ctx)
        result.depth = self._plane(lib.quorvane_context_depth, ctx)
        accepted, rejected = ctypes.c_int32(), ctypes.c_int32()
        if lib.quorvane_context_counts(ctx, ctypes.byref(accepted), ctypes.byref(rejected)) != 0:
            _native.raise_last_error("reading the counts")
        result.accepted, result.rejected = accepted.value, rejected.value
        n = lib.quorvane_context_levels(ctx, None, 0)
        levels = (_native.LevelStruct * n)()
        n = min(n, lib.quorvane_context_levels(ctx, levels, n))
        result.levels = [Level(l.window_size, l.scale, l.resized_width, l.resized_height,
                               l.positions) for l in levels[:n]]
        result.detections = self._boxes(
            lambda buf, cap: lib.quorvane_context_detections(ctx, buf, cap))
        return result

    @staticmethod
    def _plane(getter, ctx):
        width, height = ctypes.c_uint32(), ctypes.c_uint32()
        cells = getter(ctx, ctypes.byref(width), ctypes.byref(height))
        if not cells:
            return None
        shape = (height.value, width.value)
        if 0 in shape:
            return np.zeros(shape, np.int32)
        return np.ctypeslib.as_array(cells, shape).copy()

    @staticmethod
    def _boxes(fetch):
        n = fetch(None, 0)
        while True:
            boxes = np.empty((n, 4), np.int32)
            got = fetch(boxes.ctypes.data if n else None, n)
            if got <= n:
                return boxes[:got]
            n = got

    def _grouped(self, min_neighbours, eps):
        with self._lock:
            ctx = self._open()
            return self._boxes(lambda buf, cap: self._lib.quorvane_context_grouped(
                ctx, min_neighbours, eps, buf, cap))

    def _confidences(self, min_neighbours, eps):
        with self._lock:
            ctx = self._open()
            n = self._lib.quorvane_context_confidences(ctx, min_neighbours, eps, None, None,
                                                       None, 0)
            if n == 0 and _native.last_error_text():
                _native.raise_last_error("reading the confidences")
            boxes = np.zeros((n, 4), np.int32)
            levels = np.zeros(n, np.int32)
            weights = np.zeros(n, np.float64)
            if n:
                self._lib.quorvane_context_confidences(ctx, min_neighbours, eps,
                                                       boxes.ctypes.data, levels.ctypes.data,
                                                       weights.ctypes.data, n)
            return boxes, levels, weights

    def _windows(self, min_depth):
        with self._lock:
            ctx = self._open()

            def fetch(buf, cap):
                n = self._lib.quorvane_context_windows(ctx, min_depth, buf, cap)
                if n == 0 and _native.last_error_text():
                    _native.raise_last_error("reading the windows")
                return n
            return _explain.public_windows(_explain.fetch_windows(fetch))

    def _skipped(self):
        with self._lock:
            ctx = self._open()
            n = self._lib.quorvane_context_skipped(ctx, None, 0)
            if n == 0 and _native.last_error_text():
                _native.raise_last_error("reading the skipped counts")
            out = np.zeros(n, np.uint64)
            if n:
                self._lib.quorvane_context_skipped(ctx, out.ctypes.data, n)
            return out

    def _stage_count(self):
        return int(self._classifier.info()["stage_count"])

    def _explain(self, ctx, box):
        # Called with the lock held; later pictures take it again and check the scan.
        generation = self._generation

        def draw_later(stage):
            with self._lock:
                if self._ctx is None or self._generation != generation:
                    raise QuorvaneError("the scanner has scanned again or is closed since "
                                        "this explanation was made")
                return _explain.draw(self._lib, self._ctx, box, stage)
        return _explain.explain(self._lib, ctx, box, self._stage_count(), draw_later)

    def explain(self, box):
        """The whole evaluation of the window the last scan evaluated nearest to `box`
        ((x, y, width, height) in frame pixels; in detector mode the nearest level and
        position the detector evaluates, in heatmap mode the box must have a scanned
        window size): an Explanation with .stages, .level, .verdict, .summary, .picture()
        and .plot(ax=None). Needs a scanner made with explain=True."""
        with self._lock:
            return self._explain(self._open(), box)

    def why_missed(self, box, min_iou=0.5):
        """Why a box that should be an object (a face someone marks) was or was not found:
        the windows the last scan evaluated over it (intersection over union at least
        min_iou), deepest first, with their overlaps, and the first of them explained. A
        WhyMissed (windows, iou, best). Needs a scanner made with explain=True."""
        if isinstance(min_iou, bool) or not isinstance(min_iou, (int, float, np.floating)) \
                or not 0 < min_iou <= 1:
            raise ValueError(f"min_iou must be a number above 0 and at most 1, not {min_iou!r}")
        b = _explain.box_struct(box)
        with self._lock:
            ctx = self._open()
            n = self._lib.quorvane_context_why_missed(ctx, b, float(min_iou), None, None, 0)
            if n == 0 and _native.last_error_text():
                _native.raise_last_error("finding the windows over the box")
            windows = np.zeros(n, _explain.WINDOW_DTYPE)
            iou = np.zeros(n, np.float64)
            if n:
                got = self._lib.quorvane_context_why_missed(ctx, b, float(min_iou),
                                                            windows.ctypes.data,
                                                            iou.ctypes.data, n)
                windows, iou = windows[:got], iou[:got]
            best = None
            if len(windows):
                w = windows[0]
                best = self._explain(ctx, (int(w["x"]), int(w["y"]), int(w["width"]),
                                           int(w["height"])))
        return _explain.WhyMissed(_explain.public_windows(windows), iou, best)
