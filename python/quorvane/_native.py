"""Finding, loading and declaring libquorvane."""

import ctypes
import os
import subprocess
import threading

_SONAME = "libquorvane.so.0"

# Resolved now, so that a relative path means the folder the program started in, not the
# loader's search path and not wherever the program has moved to by its first scan.
_ENV_LIBRARY = os.environ.get("QUORVANE_LIBRARY")
if _ENV_LIBRARY:
    _ENV_LIBRARY = os.path.abspath(_ENV_LIBRARY)

LOG_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p,
                          ctypes.c_char_p, ctypes.c_uint32, ctypes.c_char_p)


class QuorvaneError(RuntimeError):
    """A call into the library failed; the message is the library's own."""


class Image(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("format", ctypes.c_int32),
                ("stride", ctypes.c_int64), ("flags", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32), ("data", ctypes.c_void_p),
                ("length", ctypes.c_size_t)]


class LevelStruct(ctypes.Structure):
    _fields_ = [("window_size", ctypes.c_uint64), ("scale", ctypes.c_double),
                ("resized_width", ctypes.c_uint32), ("resized_height", ctypes.c_uint32),
                ("positions", ctypes.c_uint64)]


class BoxStruct(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int32), ("y", ctypes.c_int32), ("width", ctypes.c_int32),
                ("height", ctypes.c_int32)]


class WindowStruct(ctypes.Structure):
    _fields_ = [("box", BoxStruct), ("level", ctypes.c_uint32), ("x", ctypes.c_uint32),
                ("y", ctypes.c_uint32), ("depth", ctypes.c_int32), ("stage", ctypes.c_int32),
                ("sum", ctypes.c_double), ("threshold", ctypes.c_double),
                ("verdict", ctypes.c_int32), ("reserved", ctypes.c_uint32)]


class TraceStageStruct(ctypes.Structure):
    _fields_ = [("sum", ctypes.c_double), ("threshold", ctypes.c_double),
                ("passed", ctypes.c_int32), ("first_node", ctypes.c_uint32),
                ("node_count", ctypes.c_uint32), ("reserved", ctypes.c_uint32)]


class TraceNodeStruct(ctypes.Structure):
    _fields_ = [("stage", ctypes.c_uint32), ("weak", ctypes.c_uint32), ("node", ctypes.c_uint32),
                ("fired", ctypes.c_int32), ("feature", ctypes.c_int64), ("value", ctypes.c_double),
                ("threshold", ctypes.c_double), ("leaf", ctypes.c_double),
                ("leaf_taken", ctypes.c_int32), ("tilted", ctypes.c_int32),
                ("first_rect", ctypes.c_uint32), ("rect_count", ctypes.c_uint32)]


class TraceRectStruct(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int32), ("y", ctypes.c_int32), ("width", ctypes.c_int32),
                ("height", ctypes.c_int32), ("weight", ctypes.c_int32),
                ("reserved", ctypes.c_uint32)]


class TraceStruct(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("level", ctypes.c_uint32),
                ("window_size", ctypes.c_uint64), ("scale", ctypes.c_double),
                ("window", WindowStruct), ("exact", ctypes.c_int32),
                ("reserved", ctypes.c_uint32), ("norm", ctypes.c_double),
                ("margin", ctypes.c_double), ("stage_count", ctypes.c_uint32),
                ("node_count", ctypes.c_uint32), ("rect_count", ctypes.c_uint32),
                ("reserved2", ctypes.c_uint32)]


_c_size = ctypes.c_size_t
_c_void = ctypes.c_void_p
_c_int = ctypes.c_int
_p_u32 = ctypes.POINTER(ctypes.c_uint32)
_p_i32 = ctypes.POINTER(ctypes.c_int32)

# name: (argument types, result type). The first group is in every library this package
# has shipped with; the second came with scan contexts and is looked up when first needed.
_CORE = {
    "classifier_new": ([ctypes.c_char_p], _c_void),
    "quorvane_classifier_free": ([_c_void], None),
    "quorvane_scan_image_palette": ([_c_void, _c_size, _c_size, _c_void, _c_void, _c_size,
                                     _c_size, ctypes.c_bool, _c_int], None),
    # Read as an address, not as c_char_p: the text belongs to the library.
    "quorvane_last_error": ([], _c_void),
    "quorvane_version": ([], ctypes.c_char_p),
    "quorvane_set_log_sink": ([LOG_FN, _c_void, _c_int], None),
}
_LATER = {
    "quorvane_set_quiet": ([ctypes.c_bool], None),
    "quorvane_context_new": ([_c_void], _c_void),
    "quorvane_context_free": ([_c_void], None),
    "quorvane_context_set_int": ([_c_void, _c_int, ctypes.c_int64], _c_int),
    "quorvane_context_set_double": ([_c_void, _c_int, ctypes.c_double], _c_int),
    "quorvane_context_get_int": ([_c_void, _c_int, ctypes.POINTER(ctypes.c_int64)], _c_int),
    "quorvane_context_option_range": ([_c_void, _c_int, ctypes.POINTER(ctypes.c_int64),
                                       ctypes.POINTER(ctypes.c_int64)], _c_int),
    "quorvane_context_get_double": ([_c_void, _c_int, ctypes.POINTER(ctypes.c_double)],
                                    _c_int),
    "quorvane_context_scan": ([_c_void, ctypes.POINTER(Image), ctypes.POINTER(Image)], _c_int),
    "quorvane_context_drawing": ([_c_void, _p_u32, _p_u32], _p_i32),
    "quorvane_context_depth": ([_c_void, _p_u32, _p_u32], _p_i32),
    "quorvane_context_counts": ([_c_void, _p_i32, _p_i32], _c_int),
    "quorvane_context_levels": ([_c_void, ctypes.POINTER(LevelStruct), _c_size], _c_size),
    "quorvane_context_detections": ([_c_void, _c_void, _c_size], _c_size),
    "quorvane_context_grouped": ([_c_void, ctypes.c_int32, ctypes.c_double, _c_void, _c_size],
                                 _c_size),
    "quorvane_context_memory": ([_c_void], _c_size),
    "quorvane_context_confidences": ([_c_void, ctypes.c_int32, ctypes.c_double, _c_void,
                                      _c_void, _c_void, _c_size], _c_size),
    "quorvane_context_windows": ([_c_void, ctypes.c_int32, _c_void, _c_size], _c_size),
    "quorvane_context_skipped": ([_c_void, _c_void, _c_size], _c_size),
    "quorvane_context_trace": ([_c_void, BoxStruct, ctypes.POINTER(TraceStruct), _c_void,
                                _c_size, _c_void, _c_size, _c_void, _c_size], _c_int),
    "quorvane_context_why_missed": ([_c_void, BoxStruct, ctypes.c_double, _c_void, _c_void,
                                     _c_size], _c_size),
    "quorvane_context_explain_picture": ([_c_void, BoxStruct, ctypes.c_int32, _c_void, _c_size,
                                          _p_u32, _p_u32], _c_int),
}

_lib = None
_lib_path = None
_lib_lock = threading.Lock()


def _package_dir():
    return os.path.dirname(os.path.abspath(__file__))


def _pkg_config_libdir():
    try:
        r = subprocess.run(["pkg-config", "--variable=libdir", "quorvane"],
                           capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    libdir = r.stdout.strip()
    return libdir if r.returncode == 0 and libdir else None


def candidates():
    """The places tried, in order: next to the package, QUORVANE_LIBRARY, where `cmake
    --install` put the library it installed this package with, the loader's search path,
    and the libdir of pkg-config's quorvane.pc (asked only when the loader found nothing)."""
    here = _package_dir()
    for name in (_SONAME, "libquorvane.so"):
        path = os.path.join(here, name)
        if os.path.exists(path):
            yield path
            return
    if _ENV_LIBRARY:
        # An explicit choice: no silent fallback to some other copy.
        yield _ENV_LIBRARY
        return
    try:
        from . import _install_location
    except ImportError:
        pass
    else:
        yield os.path.normpath(os.path.join(here, _install_location.LIBRARY))
    yield _SONAME
    libdir = _pkg_config_libdir()
    if libdir:
        yield os.path.normpath(os.path.join(libdir, _SONAME))


def _declare(lib, table):
    for name, (argtypes, restype) in table.items():
        try:
            f = getattr(lib, name)
        except AttributeError:
            continue
        f.argtypes = argtypes
        f.restype = restype
    return lib


def library():
    global _lib, _lib_path
    with _lib_lock:
        if _lib is None:
            failures = []
            for path in candidates():
                try:
                    lib = ctypes.CDLL(path)
                except OSError as e:
                    failures.append((path, e))
                    continue
                _lib = _declare(_declare(lib, _CORE), _LATER)
                _lib_path = path
                break
            else:
                if _ENV_LIBRARY and failures[-1][0] == _ENV_LIBRARY:
                    raise OSError(f"cannot load the quorvane library {_ENV_LIBRARY}, which "
                                  f"QUORVANE_LIBRARY names: {failures[-1][1]}")
                tried = "; ".join(f"{p}: {e}" for p, e in failures)
                raise OSError("cannot find the quorvane library: set QUORVANE_LIBRARY to the "
                              "path of libquorvane.so (such as build/libquorvane.so), or "
                              f"install it; looked in {_package_dir()}, then at {tried}")
        return _lib


def library_path():
    """The path the library was loaded from (a bare soname when the loader found it)."""
    library()
    return _lib_path


def function(name):
    """A function of the loaded library, or QuorvaneError when this library lacks it."""
    f = getattr(library(), name, None)
    if f is None:
        raise QuorvaneError(f"the quorvane library {_lib_path} has no {name}(): "
                            f"version {library().quorvane_version().decode()} is too old")
    return f


def last_error_text():
    # Read on the calling thread right after the failed call: the message is per thread.
    address = library().quorvane_last_error()
    return ctypes.string_at(address).decode("utf-8", "replace") if address else None


def raise_last_error(what):
    raise QuorvaneError(last_error_text() or f"{what} failed")
