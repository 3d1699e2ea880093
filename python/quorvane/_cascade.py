"""What a loaded cascade holds (its facts, stages, weak classifiers and features) and the
pictures the library draws of it: the atlas and the weight map."""

import ctypes
from dataclasses import dataclass

import numpy as np

from ._native import Image, function, raise_last_error

_c_size = ctypes.c_size_t
_c_void = ctypes.c_void_p
_p_size = ctypes.POINTER(ctypes.c_size_t)
_p_u32 = ctypes.POINTER(ctypes.c_uint32)

PALETTE_DIVERGING = 16


class _Info(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("window_width", ctypes.c_uint32),
                ("window_height", ctypes.c_uint32), ("max_nodes", ctypes.c_uint32),
                ("stage_count", ctypes.c_uint64), ("weak_count", ctypes.c_uint64),
                ("node_count", ctypes.c_uint64), ("tree_count", ctypes.c_uint64),
                ("feature_count", ctypes.c_uint64), ("tilted_feature_count", ctypes.c_uint64),
                ("tilted_weak_count", ctypes.c_uint64), ("rect_count", ctypes.c_uint64),
                ("leaf_min", ctypes.c_double), ("leaf_max", ctypes.c_double),
                ("node_threshold_min", ctypes.c_double), ("node_threshold_max", ctypes.c_double),
                ("stage_threshold_min", ctypes.c_double),
                ("stage_threshold_max", ctypes.c_double),
                ("weight_min", ctypes.c_int32), ("weight_max", ctypes.c_int32),
                ("leaves_min", ctypes.c_uint32), ("leaves_max", ctypes.c_uint32),
                ("detector_readable", ctypes.c_int32), ("reserved", ctypes.c_uint32)]


class _Stage(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
                ("weak_count", ctypes.c_uint64), ("max_weak_count", ctypes.c_uint64),
                ("threshold", ctypes.c_double)]


class _Weak(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("node_count", ctypes.c_uint32),
                ("leaf_count", ctypes.c_uint32), ("rect_count", ctypes.c_uint32),
                ("feature", ctypes.c_int64), ("threshold", ctypes.c_double),
                ("tilted", ctypes.c_int32), ("reserved", ctypes.c_uint32)]


class _Node(ctypes.Structure):
    _fields_ = [("left", ctypes.c_int32), ("right", ctypes.c_int32),
                ("feature", ctypes.c_uint64), ("threshold", ctypes.c_double)]


class _Rect(ctypes.Structure):
    _fields_ = [("x", ctypes.c_uint32), ("y", ctypes.c_uint32), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("weight", ctypes.c_int32),
                ("reserved", ctypes.c_uint32)]


class _PictureOptions(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("cell", ctypes.c_uint32),
                ("stage_first", ctypes.c_uint32), ("columns", ctypes.c_uint32),
                ("stage_last", ctypes.c_int64), ("per_weak", ctypes.c_int32),
                ("per_stage", ctypes.c_int32), ("palette", ctypes.c_int32),
                ("labels", ctypes.c_int32), ("under", ctypes.POINTER(Image))]


_SIGNATURES = {
    "quorvane_classifier_info": ([_c_void, ctypes.POINTER(_Info)], ctypes.c_int),
    "quorvane_classifier_detector_problem": ([_c_void, ctypes.c_char_p, _c_size], _c_size),
    "quorvane_classifier_stage": ([_c_void, _c_size, ctypes.POINTER(_Stage)], ctypes.c_int),
    "quorvane_classifier_weak": ([_c_void, _c_size, _c_size, ctypes.POINTER(_Weak)],
                                 ctypes.c_int),
    "quorvane_classifier_nodes": ([_c_void, _c_size, _c_size, ctypes.POINTER(_Node), _c_size,
                                   _p_size], ctypes.c_int),
    "quorvane_classifier_leaves": ([_c_void, _c_size, _c_size, ctypes.POINTER(ctypes.c_double),
                                    _c_size, _p_size], ctypes.c_int),
    "quorvane_classifier_weak_rects": ([_c_void, _c_size, _c_size, ctypes.POINTER(_Rect),
                                        _c_size, _p_size], ctypes.c_int),
    "quorvane_picture_options_init": ([ctypes.POINTER(_PictureOptions)], None),
    "quorvane_classifier_atlas_size": ([_c_void, ctypes.POINTER(_PictureOptions), _p_u32,
                                        _p_u32], ctypes.c_int),
    "quorvane_classifier_atlas": ([_c_void, ctypes.POINTER(_PictureOptions),
                                   ctypes.POINTER(Image)], ctypes.c_int),
    "quorvane_classifier_weight_map_size": ([_c_void, ctypes.POINTER(_PictureOptions), _p_u32,
                                             _p_u32], ctypes.c_int),
    "quorvane_classifier_weight_map": ([_c_void, ctypes.POINTER(_PictureOptions),
                                        ctypes.POINTER(Image)], ctypes.c_int),
    "quorvane_classifier_weight_values": ([_c_void, ctypes.POINTER(_PictureOptions),
                                           ctypes.POINTER(ctypes.c_double), _c_size, _p_size],
                                          ctypes.c_int),
}


def _fn(name):
    f = function(name)
    f.argtypes, f.restype = _SIGNATURES[name]
    return f


def _check(rc, what):
    if rc != 0:
        raise_last_error(what)


@dataclass(frozen=True)
class Node:
    """One split of a weak classifier's tree: a child above 0 is the index of the next node,
    one at or below 0 the leaf at index -child; `left` is taken below the threshold."""
    left: int
    right: int
    feature: int
    threshold: float


@dataclass(frozen=True)
class Rect:
    """A weighted rectangle in window pixels; for a tilted feature (x, y) is its top corner,
    width runs down-right and height down-left."""
    x: int
    y: int
    width: int
    height: int
    weight: int


@dataclass(frozen=True)
class WeakClassifier:
    """A weak classifier. The default scan reads its first split (`feature`, `threshold`,
    `rects`, the first two leaves); the detector reads every node."""
    feature: int           # the first split's feature index, -1 when the nodes are unreadable
    threshold: float
    tilted: bool
    rects: tuple
    nodes: tuple
    leaves: tuple


@dataclass(frozen=True)
class Stage:
    index: int
    threshold: float
    max_weak_count: int
    weak_classifiers: tuple


def _list(fn, handle, args, ctype, what):
    count = ctypes.c_size_t(0)
    _check(fn(handle, *args, None, 0, ctypes.byref(count)), what)
    items = (ctype * max(count.value, 1))()
    _check(fn(handle, *args, items, count.value, ctypes.byref(count)), what)
    return items[:count.value]


def info(handle):
    i = _Info(struct_size=ctypes.sizeof(_Info))
    _check(_fn("quorvane_classifier_info")(handle, ctypes.byref(i)), "reading the cascade")
    problem_fn = _fn("quorvane_classifier_detector_problem")
    n = problem_fn(handle, None, 0)
    problem = None
    if 0 < n < (1 << 63):
        buf = ctypes.create_string_buffer(n + 1)
        problem_fn(handle, buf, n + 1)
        problem = buf.value.decode("utf-8", "replace")
    stage_fn = _fn("quorvane_classifier_stage")
    stages = []
    for s in range(i.stage_count):
        st = _Stage(struct_size=ctypes.sizeof(_Stage))
        _check(stage_fn(handle, s, ctypes.byref(st)), "reading a stage")
        stages.append({"weak_count": st.weak_count, "max_weak_count": st.max_weak_count,
                       "threshold": st.threshold})
    names = [f[0] for f in _Info._fields_ if f[0] not in ("struct_size", "reserved")]
    d = {name: getattr(i, name) for name in names}
    d["detector_readable"] = bool(i.detector_readable)
    d["detector_problem"] = problem
    d["stages"] = stages
    return d


def stages(handle):
    stage_fn, weak_fn = _fn("quorvane_classifier_stage"), _fn("quorvane_classifier_weak")
    nodes_fn, leaves_fn = _fn("quorvane_classifier_nodes"), _fn("quorvane_classifier_leaves")
    rects_fn = _fn("quorvane_classifier_weak_rects")
    i = _Info(struct_size=ctypes.sizeof(_Info))
    _check(_fn("quorvane_classifier_info")(handle, ctypes.byref(i)), "reading the cascade")
    out = []
    for s in range(i.stage_count):
        st = _Stage(struct_size=ctypes.sizeof(_Stage))
        _check(stage_fn(handle, s, ctypes.byref(st)), "reading a stage")
        weaks = []
        for w in range(st.weak_count):
            wk = _Weak(struct_size=ctypes.sizeof(_Weak))
            _check(weak_fn(handle, s, w, ctypes.byref(wk)), "reading a weak classifier")
            nodes = _list(nodes_fn, handle, (s, w), _Node, "reading the nodes")
            leaves = _list(leaves_fn, handle, (s, w), ctypes.c_double, "reading the leaves")
            rects = _list(rects_fn, handle, (s, w), _Rect, "reading the rectangles")
            weaks.append(WeakClassifier(
                wk.feature, wk.threshold, bool(wk.tilted),
                tuple(Rect(r.x, r.y, r.width, r.height, r.weight) for r in rects),
                tuple(Node(n.left, n.right, n.feature, n.threshold) for n in nodes),
                tuple(leaves)))
        out.append(Stage(s, st.threshold, st.max_weak_count, tuple(weaks)))
    return out


def _options(stages, cell, columns, per_weak, per_stage, palette, labels, under_image):
    from ._scanner import PALETTES
    o = _PictureOptions()
    _fn("quorvane_picture_options_init")(ctypes.byref(o))
    if stages is not None:
        first, last = stages
        if first < 0 or last < first:
            raise ValueError(f"stages must be (first, last) with 0 <= first <= last, not {stages}")
        o.stage_first, o.stage_last = first, last
    o.cell = cell
    o.columns = columns
    o.per_weak = bool(per_weak)
    o.per_stage = bool(per_stage)
    if palette == "diverging":
        o.palette = PALETTE_DIVERGING
    elif palette in PALETTES:
        o.palette = PALETTES[palette]
    else:
        raise ValueError(f"palette must be one of {', '.join(PALETTES)} or diverging, "
                         f"not {palette!r}")
    o.labels = bool(labels)
    if under_image is not None:
        o.under = ctypes.pointer(under_image)
    return o


def _under(picture):
    if picture is None:
        return None, None
    picture = np.ascontiguousarray(picture)
    if picture.dtype != np.uint8 or picture.ndim not in (2, 3) or (
            picture.ndim == 3 and picture.shape[2] not in (3, 4)):
        raise ValueError("under must be a uint8 array of shape (H, W), (H, W, 3) or (H, W, 4)")
    fmt = 4 if picture.ndim == 2 else (0 if picture.shape[2] == 3 else 2)
    img = Image(ctypes.sizeof(Image), picture.shape[1], picture.shape[0], fmt, 0, 0, 0,
                picture.ctypes.data, picture.nbytes)
    return img, picture


def draw(handle, kind, **kw):
    under_image, keep = _under(kw.pop("under"))
    o = _options(under_image=under_image, **kw)
    size_fn = _fn(f"quorvane_classifier_{kind}_size")
    w, h = ctypes.c_uint32(0), ctypes.c_uint32(0)
    _check(size_fn(handle, ctypes.byref(o), ctypes.byref(w), ctypes.byref(h)), f"sizing the {kind}")
    out = np.empty((h.value, w.value, 3), np.uint8)
    img = Image(ctypes.sizeof(Image), w.value, h.value, 0, 0, 0, 0, out.ctypes.data, out.nbytes)
    _check(_fn(f"quorvane_classifier_{kind}")(handle, ctypes.byref(o), ctypes.byref(img)),
           f"drawing the {kind}")
    del keep
    return out


def weight_values(handle, window, stages, per_stage):
    o = _options(stages, 0, 0, False, per_stage, "plasma", True, None)
    fn = _fn("quorvane_classifier_weight_values")
    count = ctypes.c_size_t(0)
    _check(fn(handle, ctypes.byref(o), None, 0, ctypes.byref(count)), "reading the weights")
    out = np.empty(count.value, np.float64)
    _check(fn(handle, ctypes.byref(o), out.ctypes.data_as(ctypes.POINTER(ctypes.c_double)),
              out.size, ctypes.byref(count)), "reading the weights")
    width, height = window
    return out.reshape(-1, height, width) if per_stage else out.reshape(height, width)
