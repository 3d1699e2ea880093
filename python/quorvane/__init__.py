"""Heatmaps of where a Haar cascade's weak classifiers fire, through libquorvane's C API.

    import numpy as np, quorvane
    with quorvane.Classifier("haarcascade_frontalface_default.xml") as face:
        heat = face.scan(frame)            # frame: uint8 array of shape (H, W, 3), RGB

The shared library is looked for next to this package, then at the path in the environment
variable QUORVANE_LIBRARY, then by the loader as libquorvane.so.0.
"""

import atexit
import ctypes
import logging
import os
import threading
import weakref

import numpy as np

__all__ = ["Classifier", "QuorvaneError", "PALETTES", "enable_logging", "disable_logging",
           "library_version"]

PALETTES = {"binary": 0, "nipy_spectral": 1, "viridis": 2, "plasma": 3}

_LOG_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p,
                           ctypes.c_char_p, ctypes.c_uint32, ctypes.c_char_p)

# Library levels QUORVANE_LOG_ERROR…TRACE and the logging levels they become.
_TO_PYTHON_LEVEL = {1: logging.ERROR, 2: logging.WARNING, 3: logging.INFO, 4: logging.DEBUG,
                    5: logging.DEBUG - 5}


class QuorvaneError(RuntimeError):
    """A call into the library failed; the message is the library's own."""


_lib = None
_lib_lock = threading.Lock()


def _candidates():
    here = os.path.dirname(os.path.abspath(__file__))
    for name in ("libquorvane.so.0", "libquorvane.so"):
        path = os.path.join(here, name)
        if os.path.exists(path):
            yield path
            return
    env = os.environ.get("QUORVANE_LIBRARY")
    if env:
        # An explicit choice: no silent fallback to some other copy.
        yield env
        return
    yield "libquorvane.so.0"


def _declare(lib):
    lib.classifier_new.argtypes = [ctypes.c_char_p]
    lib.classifier_new.restype = ctypes.c_void_p
    lib.quorvane_classifier_free.argtypes = [ctypes.c_void_p]
    lib.quorvane_classifier_free.restype = None
    lib.quorvane_scan_image_palette.argtypes = [
        ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p,
        ctypes.c_size_t, ctypes.c_size_t, ctypes.c_bool, ctypes.c_int]
    lib.quorvane_scan_image_palette.restype = None
    lib.quorvane_last_error.argtypes = []
    lib.quorvane_last_error.restype = ctypes.c_char_p
    lib.quorvane_version.argtypes = []
    lib.quorvane_version.restype = ctypes.c_char_p
    lib.quorvane_set_log_sink.argtypes = [_LOG_FN, ctypes.c_void_p, ctypes.c_int]
    lib.quorvane_set_log_sink.restype = None
    return lib


def _library():
    global _lib
    with _lib_lock:
        if _lib is None:
            path = next(_candidates())
            try:
                _lib = _declare(ctypes.CDLL(path))
            except OSError as e:
                raise OSError(f"cannot load the quorvane library {path}: {e}") from e
        return _lib


def _raise_last_error(lib, what):
    # Read on the calling thread right after the failed call: the message is per thread.
    message = lib.quorvane_last_error()
    text = message.decode("utf-8", "replace") if message else f"{what} failed"
    raise QuorvaneError(text)


def library_version():
    """The loaded library's version, "MAJOR.MINOR.PATCH"."""
    return _library().quorvane_version().decode()


class Classifier:
    """A loaded cascade. Scans may run on several threads at once with one classifier."""

    def __init__(self, path):
        lib = _library()
        handle = lib.classifier_new(os.fsencode(path))
        if not handle:
            _raise_last_error(lib, "loading the cascade")
        self._lib = lib
        self._handle = handle
        self._finalizer = weakref.finalize(self, lib.quorvane_classifier_free, handle)

    def close(self):
        """Frees the classifier now rather than when the object goes away. Idempotent."""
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
        if self._lib.quorvane_last_error() is not None:
            _raise_last_error(self._lib, "scanning")
        return out


# Every callback ever installed stays alive: the library holds only a raw pointer, and a scan
# on another thread may still be calling an old one while a new one is installed.
_sinks = []
_logger = logging.getLogger("quorvane")


def _forward(_user_data, level, target, file, line, message):
    py_level = _TO_PYTHON_LEVEL.get(level, logging.INFO)
    if not _logger.isEnabledFor(py_level):
        return
    record = _logger.makeRecord(
        _logger.name, py_level, file.decode("utf-8", "replace"), line,
        message.decode("utf-8", "replace"), None, None)
    record.target = target.decode("utf-8", "replace")
    _logger.handle(record)


def enable_logging(level=logging.INFO):
    """Routes the library's log lines (scan timings and counts) to the "quorvane" logger.

    Records carry the library's source file and line, and the attribute `target`
    ("quorvane_lib" or "quorvane_lib::tindrel"). Records below `level` are not even made.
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
    if len(_sinks) == 1:
        # No calls into a half-torn-down interpreter from scans still running at exit.
        atexit.register(disable_logging)


def disable_logging():
    """Stops the library's log lines."""
    if _lib is not None:
        _lib.quorvane_set_log_sink(_LOG_FN(), None, 0)
