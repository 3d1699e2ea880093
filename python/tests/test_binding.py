"""The ctypes binding against the C API: same bytes as a C host, argument checks, errors,
threads, logging and library lookup."""

import logging
import os
import pathlib
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

import quorvane
from frames import make_frame
from peers import skip_without_peer

CASCADE = os.environ.get(
    "QUORVANE_CASCADE",
    "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml")
SCAN_REFERENCE = os.environ.get("QUORVANE_SCAN_REFERENCE")

@pytest.fixture(autouse=True, scope="module")
def cascade_installed():
    if not os.path.exists(CASCADE):
        skip_without_peer("opencv-data")


def c_scan(tmp_path, frame, min_face_factor=4, palette="plasma"):
    """The same scan by a plain C host."""
    if not SCAN_REFERENCE:
        pytest.skip("QUORVANE_SCAN_REFERENCE not set")
    src, dst = tmp_path / "in.rgb", tmp_path / "out.rgb"
    np.ascontiguousarray(frame).tofile(src)
    height, width = frame.shape[:2]
    subprocess.run([SCAN_REFERENCE, CASCADE, str(src), str(dst), str(width), str(height),
                    str(min_face_factor), str(quorvane.PALETTES[palette])],
                   check=True, capture_output=True)
    return np.fromfile(dst, dtype=np.uint8).reshape(frame.shape)


@pytest.fixture(scope="module")
def face():
    with quorvane.Classifier(CASCADE) as classifier:
        yield classifier


@pytest.mark.parametrize("palette,min_face_factor", [
    ("plasma", 4), ("viridis", 4), ("nipy_spectral", 3), ("binary", 2)])
def test_scan_equals_the_c_result(face, tmp_path, palette, min_face_factor):
    frame = make_frame(64, 48, seed=1)
    heat = face.scan(frame, min_face_factor=min_face_factor, palette=palette)
    assert heat.shape == frame.shape and heat.dtype == np.uint8
    np.testing.assert_array_equal(heat, c_scan(tmp_path, frame, min_face_factor, palette))


# Views whose memory is not the packed layout the library reads.
@pytest.mark.parametrize("view", [
    lambda f: np.asfortranarray(f),
    lambda f: np.repeat(f, 2, axis=1)[:, ::2],
    lambda f: f[..., ::-1],
    lambda f: f[::-1],
], ids=["fortran", "strided-columns", "reversed-channels", "reversed-rows"])
def test_non_contiguous_frames_scan_as_their_contents(face, tmp_path, view):
    frame = view(make_frame(64, 48, seed=2))
    np.testing.assert_array_equal(face.scan(frame), c_scan(tmp_path, frame))


@pytest.mark.parametrize("frame", [
    np.zeros((48, 64), np.uint8),
    np.zeros((48, 64, 4), np.uint8),
    np.zeros((48, 64, 1), np.uint8),
    np.zeros((3, 48, 64), np.uint8),
    np.zeros((2, 48, 64, 3), np.uint8),
    np.zeros((48, 64, 3), np.float32),
    np.zeros((48, 64, 3), np.int16),
    np.zeros((48, 64, 3), np.uint16),
    np.zeros((48, 64, 3), bool),
    [[[0, 0, 0]]],
], ids=["2d", "rgba", "one-channel", "channels-first", "4d", "float32", "int16", "uint16",
        "bool", "list-of-ints"])
def test_wrong_frames_raise_value_error(face, frame):
    with pytest.raises(ValueError):
        face.scan(frame)


@pytest.mark.parametrize("kwargs", [
    {"palette": "magenta"}, {"palette": 3}, {"min_face_factor": 0}, {"min_face_factor": -4},
    {"min_face_factor": 2.5}, {"min_face_factor": True}, {"min_face_factor": 2 ** 32},
], ids=lambda kwargs: "-".join(f"{k}={v}" for k, v in kwargs.items()))
def test_wrong_arguments_raise_value_error(face, kwargs):
    with pytest.raises(ValueError):
        face.scan(make_frame(64, 48, seed=3), **kwargs)


def library_line(captured):
    """The reason the library printed on standard error, without its "quorvane: " prefix."""
    lines = [l for l in captured.err.splitlines() if l.startswith("quorvane: ")]
    assert len(lines) == 1, captured.err
    return lines[0][len("quorvane: "):]


@pytest.mark.parametrize("content", [None, "<opencv_storage><cascade>", "<a/>"],
                         ids=["missing", "malformed-xml", "not-a-cascade"])
def test_bad_cascade_raises_the_library_message(tmp_path, capfd, content):
    path = tmp_path / "cascade.xml"
    if content is not None:
        path.write_text(content)
    with pytest.raises(quorvane.QuorvaneError) as raised:
        quorvane.Classifier(path)
    assert str(raised.value) == library_line(capfd.readouterr())
    if content is None:
        assert str(path) in str(raised.value)


def test_failed_scan_raises_the_library_message(face, capfd):
    capfd.readouterr()
    # Height 16 / factor 4 gives a first window below the smallest the scan grows from.
    with pytest.raises(quorvane.QuorvaneError) as raised:
        face.scan(np.zeros((16, 16, 3), np.uint8))
    assert str(raised.value) == library_line(capfd.readouterr())
    # The classifier is still good afterwards.
    assert face.scan(make_frame(64, 48, seed=4)).shape == (48, 64, 3)


def test_threads_sharing_a_classifier_get_identical_results(face):
    frames = [make_frame(160, 120, seed=s) for s in (5, 6)]
    expected = [face.scan(f) for f in frames]
    start = threading.Barrier(4)
    results = [[] for _ in range(4)]

    def work(slot):
        start.wait()
        for i in range(6):
            results[slot].append((i % 2, face.scan(frames[i % 2])))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum(len(r) for r in results) == 24
    for slot in results:
        for which, heat in slot:
            np.testing.assert_array_equal(heat, expected[which])


def test_closed_classifier_refuses_to_scan():
    with quorvane.Classifier(CASCADE) as classifier:
        classifier.scan(make_frame(64, 48, seed=7))
    with pytest.raises(ValueError):
        classifier.scan(make_frame(64, 48, seed=7))
    classifier.close()  # a second close does nothing


def test_logging_routes_library_lines(face, caplog):
    caplog.set_level(logging.DEBUG, logger="quorvane")
    frame = make_frame(64, 48, seed=8)
    try:
        quorvane.enable_logging(logging.INFO)
        face.scan(frame)
        records = list(caplog.records)
        quorvane.enable_logging(logging.WARNING)
        face.scan(frame)
        after_warning = len(caplog.records)
        quorvane.disable_logging()
    finally:
        quorvane.disable_logging()
    done = [r for r in records if r.getMessage() == "Scanning for faces took done"]
    assert len(done) == 1
    assert done[0].levelno == logging.INFO and done[0].target == "quorvane_lib"
    assert done[0].pathname.endswith(".cpp") and done[0].lineno > 0
    assert any(r.target == "quorvane_lib::tindrel" and r.getMessage().startswith("Window size:")
               for r in records)
    # Information lines are not delivered at WARNING, nor after logging is off.
    assert after_warning == len(records)


def test_debug_scan_dumps_the_frame(face, capfd):
    capfd.readouterr()
    face.scan(make_frame(64, 48, seed=9), debug=True)
    saved = [l for l in capfd.readouterr().out.splitlines() if l.startswith("Saving debug! ")]
    assert len(saved) == 1
    dump = pathlib.Path(saved[0][len("Saving debug! "):])
    assert dump.name.startswith("last_frame")
    assert dump.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def run_python(code, env, cwd):
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True,
                          text=True)


def loaded_library():
    path = quorvane.library_path()
    if not os.path.isabs(path):
        pytest.skip(f"the library was found by the loader as {path}")
    return path


def copy_package(destination):
    """This package without a library or an install location of its own."""
    package = destination / "quorvane"
    shutil.copytree(pathlib.Path(quorvane.__file__).parent, package,
                    ignore=shutil.ignore_patterns("__pycache__", "_install_location.py",
                                                  "libquorvane.so*"))
    return package


def test_library_next_to_the_package_comes_first(tmp_path):
    package = copy_package(tmp_path)
    (package / "libquorvane.so.0").symlink_to(loaded_library())
    env = dict(os.environ, PYTHONPATH=str(tmp_path), QUORVANE_LIBRARY="/nonexistent/lib.so")
    r = run_python("import quorvane; print(quorvane.library_version())", env, tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == quorvane.library_version()


@pytest.mark.parametrize("folder,setting", [("", "lib/libquorvane.so.0"),
                                            ("lib", "libquorvane.so.0"),
                                            ("lib", "./libquorvane.so.0")])
def test_a_relative_library_path_is_taken_from_the_current_folder(tmp_path, folder, setting):
    copy_package(tmp_path / "pkg")
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "libquorvane.so.0").symlink_to(loaded_library())
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "pkg"), QUORVANE_LIBRARY=setting)
    # Moving away after the import changes nothing: the path was resolved at import.
    r = run_python("import os, quorvane; os.chdir('/'); print(quorvane.library_path()); "
                   "print(quorvane.library_version())", env, tmp_path / folder)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(tmp_path / "lib" / "libquorvane.so.0"),
                                quorvane.library_version()]


def test_pkg_config_names_the_library_when_the_loader_does_not(tmp_path):
    library = loaded_library()
    copy_package(tmp_path / "pkg")
    libdir = tmp_path / "prefix" / "lib"
    (libdir / "pkgconfig").mkdir(parents=True)
    (libdir / "libquorvane.so.0").symlink_to(library)
    (libdir / "pkgconfig" / "quorvane.pc").write_text(
        "prefix=${pcfiledir}/../..\nlibdir=${prefix}/lib\n\nName: quorvane\n"
        "Description: test\nVersion: 0.1.0\nLibs: -L${libdir} -lquorvane\n")
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUORVANE_LIBRARY", "LD_LIBRARY_PATH", "PKG_CONFIG_LIBDIR")}
    env.update(PYTHONPATH=str(tmp_path / "pkg"), PKG_CONFIG_PATH=str(libdir / "pkgconfig"))
    r = run_python("import quorvane; print(quorvane.library_path()); "
                   "print(quorvane.library_version())", env, tmp_path)
    assert r.returncode == 0, r.stderr
    found, version = r.stdout.split()
    if found == "libquorvane.so.0":
        pytest.skip("a libquorvane.so.0 is installed on the loader's path")
    assert (found, version) == (str(libdir / "libquorvane.so.0"), quorvane.library_version())


@pytest.mark.parametrize("setting", [None, "/nonexistent/libquorvane.so"])
def test_a_library_not_found_says_where_it_looked_and_names_quorvane_library(tmp_path, setting):
    copy_package(tmp_path / "pkg")
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUORVANE_LIBRARY", "LD_LIBRARY_PATH")}
    # pkg-config finds no quorvane.pc here.
    env.update(PYTHONPATH=str(tmp_path / "pkg"), PKG_CONFIG_PATH=str(tmp_path),
               PKG_CONFIG_LIBDIR=str(tmp_path))
    if setting:
        env["QUORVANE_LIBRARY"] = setting
    r = run_python("import quorvane; quorvane.library_version()", env, tmp_path)
    if r.returncode == 0:
        pytest.skip("a libquorvane.so.0 is installed on the loader's path")
    message = r.stderr.strip().splitlines()[-1]
    assert message.startswith("OSError: cannot ") and "QUORVANE_LIBRARY" in message
    if setting:
        assert setting in message
    else:
        assert f"looked in {tmp_path / 'pkg' / 'quorvane'}, then at libquorvane.so.0: " in message


def test_the_package_under_test_is_the_one_expected():
    """When run from an installed copy, that copy and its library are the ones imported."""
    package = os.environ.get("QUORVANE_EXPECT_PACKAGE")
    library = os.environ.get("QUORVANE_EXPECT_LIBRARY")
    if not package and not library:
        pytest.skip("not run from an installed copy")
    if package:
        assert pathlib.Path(quorvane.__file__).resolve().is_relative_to(
            pathlib.Path(package).resolve())
    if library:
        assert os.path.realpath(quorvane.library_path()) == os.path.realpath(library)


def test_a_missing_library_is_named_in_the_error(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(quorvane.__file__).parent.parent),
               QUORVANE_LIBRARY=str(tmp_path / "gone.so"))
    r = run_python("import quorvane; quorvane.library_version()", env, tmp_path)
    assert r.returncode != 0
    assert "OSError: cannot load the quorvane library " + str(tmp_path / "gone.so") in r.stderr
