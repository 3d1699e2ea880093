"""Explanations of a scan: every window's fate, one window's evaluation stage by stage, and
why a box was or was not found."""

import collections
import ctypes

import numpy as np
import numpy.lib.recfunctions as rfn

from . import _native

VERDICTS = {0: "rejected", 1: "accepted", 2: "low contrast"}

# One evaluated window, laid out as QuorvaneWindow (the C struct) so the library fills the
# array directly: the box in frame pixels, the level and the position in it, the stages run
# (depth), the stage that stopped it (or the last), that stage's sum and threshold, and the
# verdict (0 rejected, 1 accepted, 2 low contrast).
WINDOW_DTYPE = np.dtype([("x", "<i4"), ("y", "<i4"), ("width", "<i4"), ("height", "<i4"),
                         ("level", "<u4"), ("level_x", "<u4"), ("level_y", "<u4"),
                         ("depth", "<i4"), ("stage", "<i4"), ("sum", "<f8"),
                         ("threshold", "<f8"), ("verdict", "<i4"), ("reserved", "<u4")],
                        align=True)
assert WINDOW_DTYPE.itemsize == ctypes.sizeof(_native.WindowStruct)

TraceStage = collections.namedtuple("TraceStage", "index sum threshold passed nodes")
TraceStage.__doc__ = """One stage of a traced window: its sum, the threshold it was compared with,
whether it passed, and the nodes its weak classifiers took."""

TraceNode = collections.namedtuple(
    "TraceNode", "stage weak node feature value threshold fired leaf tilted rects")
TraceNode.__doc__ = """One node of a weak classifier's tree as the window took it (a stump has one):
the feature's index in the file's pool (-1 when it gave none), its value as compared
(normalised in detector mode), the node's threshold, whether it fired (value at or above the
threshold), the leaf added to the stage sum when the walk ended here (else None), whether the
feature is tilted, and its rectangles (x, y, width, height, weight) in window pixels."""


def box_struct(box):
    try:
        x, y, w, h = (int(v) for v in box)
    except (TypeError, ValueError):
        raise ValueError(f"a box is (x, y, width, height), not {box!r}") from None
    return _native.BoxStruct(x, y, w, h)


def fetch_windows(fetch):
    """Windows from a two-call C function fetch(buffer, capacity) -> count."""
    n = fetch(None, 0)
    while True:
        out = np.zeros(n, WINDOW_DTYPE)
        got = fetch(out.ctypes.data if n else None, n)
        if got <= n:
            return out[:got]
        n = got


def public_windows(windows):
    """The windows without the C struct's padding field."""
    names = [n for n in WINDOW_DTYPE.names if n != "reserved"]
    return rfn.repack_fields(windows[names])


class Explanation:
    """One window's whole evaluation on the scanner's last frame, the window the scan
    evaluated nearest to the box asked for.

    level, scale, window_size: the level evaluated; box: the window in frame pixels (exact:
    whether it is the box asked for); norm: detector mode's variance normalisation; verdict:
    "accepted", "rejected" or "low contrast"; depth: stages run; stage: the stage that stopped
    it (or the last); margin: that stage's sum minus its threshold; stages: a TraceStage per stage
    run; summary: one line saying where and why it stopped."""

    def __init__(self, trace, stages, nodes, rects, stage_count, picture):
        w = trace.window
        self.level = trace.level
        self.scale = trace.scale
        self.window_size = trace.window_size
        self.box = (w.box.x, w.box.y, w.box.width, w.box.height)
        self.position = (w.x, w.y)
        self.exact = bool(trace.exact)
        self.norm = trace.norm
        self.verdict = VERDICTS.get(w.verdict, str(w.verdict))
        self.depth = w.depth
        self.stage = w.stage
        self.margin = trace.margin
        self.stage_count = stage_count
        self._picture = picture
        node_list = []
        for n in nodes:
            node_list.append(TraceNode(n.stage, n.weak, n.node, n.feature, n.value, n.threshold,
                                  bool(n.fired), n.leaf if n.leaf_taken else None,
                                  bool(n.tilted),
                                  [(r.x, r.y, r.width, r.height, r.weight)
                                   for r in rects[n.first_rect:n.first_rect + n.rect_count]]))
        self.stages = [TraceStage(i, s.sum, s.threshold, bool(s.passed),
                             node_list[s.first_node:s.first_node + s.node_count])
                       for i, s in enumerate(stages)]

    @property
    def summary(self):
        head = f"evaluated at level {self.level} (scale {self.scale:.2f}), "
        if self.verdict == "low contrast":
            return head + "too flat to evaluate: no stage ran"
        last = self.stages[-1]
        if self.verdict == "accepted":
            return (head + f"passed all {self.stage_count} stages; last stage: sum "
                    f"{last.sum:.2f} above threshold {last.threshold:.2f}")
        return (head + f"passed {self.depth - 1} of {self.stage_count} stages; stage "
                f"{self.stage}: sum {last.sum:.2f} below threshold {last.threshold:.2f}")

    def picture(self, stage=None):
        """The library's picture of this window as a uint8 (H, W, 3) RGB array: its pixels
        with the weak classifiers that fired in `stage` (default: the stage that stopped it),
        every stage's panel and the chart of sums against thresholds."""
        return self._picture(-1 if stage is None else int(stage))

    def plot(self, ax=None):
        """Every stage's sum against its threshold, passed stages green, the stopping one red
        and marked, on a matplotlib Axes (a new figure's when ax is None). Returns the Axes.
        Needs matplotlib."""
        try:
            import matplotlib.pyplot as plt
        except ImportError:
            raise ImportError("Explanation.plot() needs matplotlib") from None
        if ax is None:
            _, ax = plt.subplots(figsize=(8, 4))
        index = [s.index for s in self.stages]
        sums = [s.sum for s in self.stages]
        ax.plot(index, [s.threshold for s in self.stages], color="0.55", label="threshold")
        ax.plot(index, sums, color="0.1", label="stage sum")
        ax.scatter(index, sums, c=["tab:green" if s.passed else "tab:red" for s in self.stages],
                   zorder=3)
        if self.verdict == "rejected":
            ax.axvline(self.stage, color="tab:red", linestyle="--",
                       label=f"stage {self.stage} rejects")
        ax.set_xlabel("stage")
        ax.set_ylabel("sum")
        ax.set_title(self.summary, fontsize=9)
        ax.legend(loc="best", fontsize=8)
        return ax

    def __repr__(self):
        return (f"<quorvane.Explanation box={self.box} level={self.level} "
                f"verdict={self.verdict} depth={self.depth}>")


WhyMissed = collections.namedtuple("WhyMissed", "windows iou best")
WhyMissed.__doc__ = """The windows the scan evaluated over a box (intersection over union at
least min_iou), deepest first then by margin, as a structured array like Result.windows(),
their overlaps, and the Explanation of the first of them (None when none overlaps)."""


def draw(lib, ctx, box, stage):
    """The library's picture of the window nearest to `box` on the context's last scan."""
    b = box_struct(box)
    w, h = ctypes.c_uint32(), ctypes.c_uint32()
    if lib.quorvane_context_explain_picture(ctx, b, stage, None, 0, ctypes.byref(w),
                                            ctypes.byref(h)) != 0:
        _native.raise_last_error("drawing the explanation")
    out = np.zeros((h.value, w.value, 3), np.uint8)
    if lib.quorvane_context_explain_picture(ctx, b, stage, out.ctypes.data, out.size,
                                            ctypes.byref(w), ctypes.byref(h)) != 0:
        _native.raise_last_error("drawing the explanation")
    return out


def explain(lib, ctx, box, stage_count, draw_later):
    """The Explanation of `box` on the context's last scan. Its default picture is drawn now;
    others through draw_later(stage), which checks that the scan is still the context's."""
    b = box_struct(box)
    trace = _native.TraceStruct()
    trace.struct_size = ctypes.sizeof(trace)
    if lib.quorvane_context_trace(ctx, b, ctypes.byref(trace), None, 0, None, 0, None, 0) != 0:
        _native.raise_last_error("tracing the window")
    stages = (_native.TraceStageStruct * trace.stage_count)()
    nodes = (_native.TraceNodeStruct * trace.node_count)()
    rects = (_native.TraceRectStruct * trace.rect_count)()
    if lib.quorvane_context_trace(ctx, b, ctypes.byref(trace), stages, trace.stage_count, nodes,
                                  trace.node_count, rects, trace.rect_count) != 0:
        _native.raise_last_error("tracing the window")
    pages = {-1: draw(lib, ctx, box, -1)}

    def cached(stage):
        if stage not in pages:
            pages[stage] = draw_later(stage)
        return pages[stage]

    return Explanation(trace, stages, nodes, rects, stage_count, cached)
