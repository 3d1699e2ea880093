"""Heatmaps of where a Haar cascade's weak classifiers fire, through libquorvane's C API.

    import numpy as np, quorvane
    with quorvane.Classifier("haarcascade_frontalface_default.xml") as face:
        heat = face.scan(frame)            # frame: uint8 array of shape (H, W, 3), RGB
        with quorvane.Scanner(face, threads=0) as scanner:   # all cores, buffers kept
            result = scanner.scan(frame)   # .heat, .drawing, .accepted, .detections, ...

The shared library is looked for next to this package, then at the path in the environment
variable QUORVANE_LIBRARY (a relative path is taken from the current folder), then where
`cmake --install` put it when it installed this package, then by the loader as
libquorvane.so.0, then in the libdir that `pkg-config --variable=libdir quorvane` names.
"""

import atexit
import logging
import os
import weakref

import numpy as np

from ._native import QuorvaneError, library_path
from ._native import LOG_FN as _LOG_FN
from ._native import library as _library
from ._native import raise_last_error as _raise_last_error
from ._native import last_error_text as _last_error_text
from ._scanner import Level, Result, Scanner, PALETTES
from ._explain import Explanation, TraceStage, TraceNode, WhyMissed
from . import _cascade
from ._cascade import Node, Rect, Stage, WeakClassifier

__all__ = ["Classifier", "Scanner", "Result", "Level", "QuorvaneError", "PALETTES",
           "Stage", "WeakClassifier", "Node", "Rect", "Explanation", "TraceStage",
           "TraceNode", "WhyMissed",
           "enable_logging", "disable_logging", "library_version", "library_path"]

# Library levels QUORVANE_LOG_ERROR…TRACE and the logging levels they become.
_TO_PYTHON_LEVEL = {1: logging.ERROR, 2: logging.WARNING, 3: logging.INFO, 4: logging.DEBUG,
                    5: logging.DEBUG - 5}


def library_version():
    """The loaded library's version, "MAJOR.MINOR.PATCH"."""
    return _library().quorvane_version().decode()


class Classifier:
    """A loaded cascade. Scans may run on several threads at once with one classifier."""

    def __init__(self, path):
        lib = _library()
        handle = lib.classifier_new(os.fsencode(path))
        if not handle:
            _raise_last_error("loading the cascade")
        self._lib = lib
        self._handle = handle
        # Scanners borrow the handle; closing the classifier closes them first.
        self._scanners = weakref.WeakSet()
        self._finalizer = weakref.finalize(self, lib.quorvane_classifier_free, handle)

    def close(self):
        """Frees the classifier now rather than when the object goes away, closing the
        Scanners made from it first. Idempotent."""
        for scanner in list(self._scanners):
            scanner.close()
        self._finalizer()
        self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def scan(self, frame, min_face_factor=4, palette="plasma", debug=False):
        """Returns the heatmap of `frame`, a uint8 array of shape (H, W, 3) in RGB order, as a
        new array of the same shape.

        The first window side is H // min_face_factor; a larger factor finds smaller objects
        and costs more. `palette` is one of PALETTES. With `debug`, the library first saves
        the frame as /tmp/last_frame<N>.png.
        """
        if self._handle is None:
            raise ValueError("scan on a closed Classifier")
        frame = np.asarray(frame)
        if frame.dtype != np.uint8:
            raise ValueError(f"frame must have dtype uint8, not {frame.dtype}")
        if frame.ndim != 3 or frame.shape[2] != 3:
            raise ValueError(f"frame must have shape (height, width, 3), not {frame.shape}")
        if isinstance(min_face_factor, bool) or not isinstance(min_face_factor, (int, np.integer)):
            raise ValueError(f"min_face_factor must be an integer, not {min_face_factor!r}")
        if not 1 <= min_face_factor <= 0xFFFFFFFF:
            raise ValueError(f"min_face_factor must be from 1 to 2**32 - 1, not {min_face_factor}")
        if palette not in PALETTES:
            raise ValueError(f"palette must be one of {', '.join(PALETTES)}, not {palette!r}")
        frame = np.ascontiguousarray(frame)
        height, width = frame.shape[:2]
        out = np.empty_like(frame)
        self._lib.quorvane_scan_image_palette(
            self._handle, width, height, frame.ctypes.data, out.ctypes.data, frame.nbytes,
            int(min_face_factor), bool(debug), PALETTES[palette])
        if _last_error_text() is not None:
            _raise_last_error("scanning")
        return out

    def _open_handle(self):
        if self._handle is None:
            raise ValueError("the Classifier is closed")
        return self._handle

    def info(self):
        """The cascade's facts as a dict: window_width and window_height, stage_count,
        weak_count, node_count, tree_count (weak classifiers with more than one node),
        max_nodes, feature_count, tilted_feature_count, tilted_weak_count, rect_count, the
        ranges leaf_min/max, node_threshold_min/max, stage_threshold_min/max, weight_min/max,
        leaves_min/max (leaves per weak classifier), detector_readable with detector_problem
        (None or why the detector mode cannot scan it) and stages (a list of dicts with
        weak_count, max_weak_count and threshold)."""
        return _cascade.info(self._open_handle())

    @property
    def stages(self):
        """The stages as Stage objects, each with its WeakClassifiers (their rectangles,
        tree nodes and leaves). Read from the library on every access."""
        return _cascade.stages(self._open_handle())

    def atlas(self, stages=None, cell=0, per_weak=False, under=None, columns=0, labels=True):
        """The atlas as a uint8 array (H, W, 3), RGB: each stage (or, with `per_weak`, each
        weak classifier) as one cell, the window enlarged `cell` times (0: about 120 pixels
        wide) with its features' pixels tinted by the sign of their net weight (amber
        positive, blue negative) over plain grey or over `under` (a uint8 picture, grey or
        RGB(A), resized to the window). `stages` is (first, last), inclusive, or None for
        all."""
        return _cascade.draw(self._open_handle(), "atlas", stages=stages, cell=cell,
                             columns=columns, per_weak=per_weak, per_stage=False,
                             palette="plasma", labels=labels, under=under)

    def weight_map(self, stages=None, cell=0, per_stage=False, palette="plasma", columns=0,
                   labels=True):
        """The weight map as a uint8 array (H, W, 3): per window pixel, over the weak
        classifiers of `stages` and their tree nodes, |the feature's net weight there| x
        (largest leaf - smallest), coloured through `palette` (one of PALETTES or
        "diverging") from 0 to the largest value, with a colour bar."""
        return _cascade.draw(self._open_handle(), "weight_map", stages=stages, cell=cell,
                             columns=columns, per_weak=False, per_stage=per_stage,
                             palette=palette, labels=labels, under=None)

    def weight_values(self, stages=None, per_stage=False):
        """The weight map's values: a float64 array (window height, window width), or one
        such map per stage (stages, height, width) with `per_stage`."""
        handle = self._open_handle()
        i = _cascade.info(handle)
        return _cascade.weight_values(handle, (i["window_width"], i["window_height"]), stages,
                                      per_stage)


# Every callback ever installed stays alive: the library holds only a raw pointer, and a scan
# on another thread may still be calling an old one while a new one is installed.
_sinks = []
_logger = logging.getLogger("quorvane")
_quiet = False


def _forward(_user_data, level, target, file, line, message):
    if level == 1 and _quiet:
        # Every failure of a call made through this package becomes a QuorvaneError with
        # this same text: the exception is its one report.
        return
    py_level = _TO_PYTHON_LEVEL.get(level, logging.INFO)
    if not _logger.isEnabledFor(py_level):
        return
    record = _logger.makeRecord(
        _logger.name, py_level, file.decode("utf-8", "replace"), line,
        message.decode("utf-8", "replace"), None, None)
    record.target = target.decode("utf-8", "replace")
    _logger.handle(record)


def _set_quiet(quiet):
    global _quiet
    set_quiet = getattr(_library(), "quorvane_set_quiet", None)
    if set_quiet is None:
        return  # a library older than quiet mode: its lines stay on the two streams
    set_quiet(quiet)
    _quiet = quiet


def enable_logging(level=logging.INFO, quiet=True):
    """Routes the library's log lines (scan timings and counts) to the "quorvane" logger.

    Records carry the library's source file and line, and the attribute `target`
    ("quorvane_lib" or "quorvane_lib::tindrel"). Records below `level` are not even made.

    With `quiet` (the default) the library writes nothing to standard output or standard
    error any more: its "Using cascade file: ", "Error: " and "Saving debug! " lines become
    records at INFO level, and a failure is reported once, as the QuorvaneError carrying the
    library's message, not also as a line or a record.
    """
    if level <= logging.DEBUG - 5:
        max_level = 5
    elif level <= logging.DEBUG:
        max_level = 4
    elif level <= logging.INFO:
        max_level = 3
    elif level <= logging.WARNING:
        max_level = 2
    else:
        max_level = 1
    lib = _library()
    sink = _LOG_FN(_forward)
    _sinks.append(sink)
    lib.quorvane_set_log_sink(sink, None, max_level)
    _set_quiet(bool(quiet))
    if len(_sinks) == 1:
        # No calls into a half-torn-down interpreter from scans still running at exit.
        atexit.register(disable_logging)


def disable_logging():
    """Stops the library's log lines and gives it back its two streams."""
    from . import _native as loaded
    if loaded._lib is not None:
        loaded._lib.quorvane_set_log_sink(_LOG_FN(), None, 0)
        _set_quiet(False)
