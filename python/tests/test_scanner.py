"""quorvane.Scanner against the plain C export behind Classifier.scan: every pixel layout,
strided and bottom-up views, output arrays, raw results, options, failures and quiet logging."""

import logging
import os
import re
import subprocess
import threading

import numpy as np
import pytest

import quorvane
from frames import make_frame
from peers import import_peer, skip_without_peer
from quorvane import _scanner

CASCADE = os.environ.get(
    "QUORVANE_CASCADE",
    "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml")

@pytest.fixture(autouse=True, scope="module")
def cascade_installed():
    if not os.path.exists(CASCADE):
        skip_without_peer("opencv-data")

DETECTOR_MISSING = "detector mode is not available"


def with_alpha(rgb, seed):
    alpha = np.random.default_rng(seed).integers(0, 256, rgb.shape[:2], dtype=np.uint8)
    return np.dstack([rgb, alpha])


def padded(a, extra):
    """`a` as a view into a wider buffer: rows `extra` pixels apart from their end."""
    big = np.full((a.shape[0], a.shape[1] + extra) + a.shape[2:], 77, np.uint8)
    big[:, :a.shape[1]] = a
    return big[:, :a.shape[1]]


def grey_of(rgb):
    return (rgb.astype(np.uint16).sum(axis=2) // 3).astype(np.uint8)


# Each layout: a view of the base frame, the channels it is read with, and the packed RGB
# frame it shows, which the C export scans.
LAYOUTS = {
    "rgb": (lambda f: f, "RGB", lambda f: f),
    "bgr": (lambda f: np.ascontiguousarray(f[..., ::-1]), "BGR", lambda f: f),
    "rgba": (lambda f: with_alpha(f, 1), "RGBA", lambda f: f),
    "bgra": (lambda f: with_alpha(f[..., ::-1], 2), "BGRA", lambda f: f),
    "rgba-named-rgb": (lambda f: with_alpha(f, 3), "RGB", lambda f: f),
    "grey": (lambda f: grey_of(f), "RGB", lambda f: np.dstack([grey_of(f)] * 3)),
    "grey-one-channel": (lambda f: grey_of(f)[..., None], "RGB",
                         lambda f: np.dstack([grey_of(f)] * 3)),
    "padded-rows": (lambda f: padded(f, 5), "RGB", lambda f: f),
    "bottom-up": (lambda f: f[::-1], "RGB", lambda f: f[::-1]),
    "padded-bottom-up-bgra": (lambda f: padded(with_alpha(f[..., ::-1], 4), 3)[::-1], "BGRA",
                              lambda f: f[::-1]),
    "padded-bottom-up-grey": (lambda f: padded(grey_of(f), 7)[::-1], "RGB",
                              lambda f: np.dstack([grey_of(f)[::-1]] * 3)),
    "reversed-channels": (lambda f: f[..., ::-1], "RGB", lambda f: f[..., ::-1]),
    "every-other-column": (lambda f: np.repeat(f, 2, axis=1)[:, ::2], "RGB", lambda f: f),
    "mirrored": (lambda f: f[:, ::-1], "RGB", lambda f: f[:, ::-1]),
    "fortran": (lambda f: np.asfortranarray(f), "RGB", lambda f: f),
    "read-only": (lambda f: read_only(f), "BGR", lambda f: f[..., ::-1]),
}
IN_PLACE = {"rgb", "bgr", "rgba", "bgra", "rgba-named-rgb", "grey", "grey-one-channel",
            "padded-rows", "bottom-up", "padded-bottom-up-bgra", "padded-bottom-up-grey",
            "reversed-channels", "read-only"}


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def as_rgb(heat, channels):
    """A heat picture in the order `channels` names, as packed RGB."""
    if heat.shape[2] == 4:
        assert (heat[..., 3] == 255).all()
        heat = heat[..., :3]
    return np.ascontiguousarray(heat[..., ::-1] if channels.startswith("B") else heat)


@pytest.fixture(scope="module")
def face():
    with quorvane.Classifier(CASCADE) as classifier:
        yield classifier


@pytest.fixture(scope="module")
def base():
    return make_frame(70, 52, seed=11)


@pytest.mark.parametrize("threads", [1, 3, 0])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_every_layout_scans_as_the_rgb_frame_it_shows(face, base, layout, threads):
    view_of, channels, shown = LAYOUTS[layout]
    frame = view_of(base)
    with quorvane.Scanner(face, threads=threads) as scanner:
        result = scanner.scan(frame, channels=channels)
    assert result.heat.shape == frame.shape[:2] + (4 if frame.shape[2:] == (4,) else 3,)
    np.testing.assert_array_equal(as_rgb(result.heat, channels),
                                  face.scan(np.ascontiguousarray(shown(base))))


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_frames_are_read_in_place_where_the_layout_allows(base, layout):
    view_of, channels, _ = LAYOUTS[layout]
    frame = view_of(base)
    image = _scanner._image(frame, channels.startswith("B"), for_output=False)
    assert (image is not None) == (layout in IN_PLACE)
    if image is not None:
        # The bytes the library is told to read lie inside the array's own memory.
        owner = frame
        while isinstance(owner.base, np.ndarray):
            owner = owner.base
        start = owner.ctypes.data
        assert start <= image.data and image.data + image.length <= start + owner.nbytes
        assert image.width == frame.shape[1] and image.height == frame.shape[0]


OUTPUTS = {
    "rgb": lambda h, w: np.empty((h, w, 3), np.uint8),
    "rgba": lambda h, w: np.empty((h, w, 4), np.uint8),
    "padded": lambda h, w: padded(np.empty((h, w, 3), np.uint8), 9),
    "bottom-up-rgba": lambda h, w: np.empty((h, w, 4), np.uint8)[::-1],
    "every-other-column": lambda h, w: np.empty((h, 2 * w, 3), np.uint8)[:, ::2],
    "reversed-channels": lambda h, w: np.empty((h, w, 3), np.uint8)[..., ::-1],
}


@pytest.mark.parametrize("channels", ["RGB", "BGR"])
@pytest.mark.parametrize("output", list(OUTPUTS))
def test_out_receives_the_picture(face, base, output, channels):
    frame = np.ascontiguousarray(base[..., ::-1]) if channels == "BGR" else base
    out = OUTPUTS[output](*base.shape[:2])
    with quorvane.Scanner(face) as scanner:
        result = scanner.scan(frame, out=out, channels=channels)
    assert result.heat is out
    np.testing.assert_array_equal(as_rgb(out, channels), face.scan(base))


def test_out_may_be_the_frame_itself(face, base):
    frame = with_alpha(base, 5)
    with quorvane.Scanner(face, threads=2) as scanner:
        scanner.scan(frame, out=frame, channels="RGBA")
    np.testing.assert_array_equal(as_rgb(frame, "RGBA"), face.scan(base))


def library_log(face, frame, caplog):
    """The lines of the C export's scan of `frame`."""
    caplog.set_level(logging.DEBUG, logger="quorvane")
    caplog.clear()
    try:
        quorvane.enable_logging(logging.INFO)
        face.scan(frame)
    finally:
        quorvane.disable_logging()
    return [r.getMessage() for r in caplog.records]


def test_raw_results_are_what_the_export_computed(face, caplog):
    frame = make_frame(160, 120, seed=12)
    lines = library_log(face, frame, caplog)
    with quorvane.Scanner(face, threads=4) as scanner:
        result = scanner.scan(frame)
        grouped_all = result.grouped(min_neighbours=0)
    extremes = [re.fullmatch(r"Maximum pixel value in drawing: (-?\d+) / min: (-?\d+)", l)
                for l in lines]
    counts = [re.fullmatch(r"Count accepted/rejected windows: (-?\d+)/(-?\d+)", l) for l in lines]
    sizes = [re.fullmatch(r"Window size: (\d+) \S+ \((\d+), (\d+)\)", l) for l in lines]
    (high, low), = [tuple(map(int, m.groups())) for m in extremes if m]
    (accepted, rejected), = [tuple(map(int, m.groups())) for m in counts if m]
    assert result.drawing.dtype == np.int32 and result.drawing.shape == (120, 160)
    assert (result.drawing.max(), result.drawing.min()) == (high, low)
    assert (result.accepted, result.rejected) == (accepted, rejected)
    assert [(l.window_size, l.resized_height, l.resized_width) for l in result.levels] == \
        [tuple(map(int, m.groups())) for m in sizes if m]
    assert all(l.positions > 0 for l in result.levels)
    # The scan's windows that passed every stage are the accepted ones, and ungrouped they
    # come back unchanged.
    assert result.detections.dtype == np.int32 and result.detections.shape == (accepted, 4)
    np.testing.assert_array_equal(grouped_all, result.detections)
    # The picture is the drawing normalised and coloured.
    colours_follow(result.drawing, face.scan(frame))


def colours_follow(values, heat):
    """The picture is a function of the values: equal values have equal colours."""
    distinct, first = np.unique(values, return_index=True)
    colours = heat.reshape(-1, heat.shape[2])[first]
    np.testing.assert_array_equal(colours[np.searchsorted(distinct, values)], heat)


def test_the_depth_view_is_coloured_from_the_depth(face):
    frame = make_frame(160, 120, seed=20)
    with quorvane.Scanner(face, view="depth", threads=2) as scanner:
        result = scanner.scan(frame)
    assert result.depth.dtype == np.int32 and result.depth.shape == (120, 160)
    assert result.depth.min() >= 0
    colours_follow(result.depth, result.heat)


def test_every_thread_count_gives_the_same_results(face):
    frame = make_frame(200, 150, seed=13)
    results = []
    for threads in (1, 2, 5, 0):
        with quorvane.Scanner(face, threads=threads, min_face_factor=6, view="depth") as scanner:
            results.append(scanner.scan(frame))
    for r in results[1:]:
        np.testing.assert_array_equal(r.heat, results[0].heat)
        np.testing.assert_array_equal(r.drawing, results[0].drawing)
        np.testing.assert_array_equal(r.depth, results[0].depth)
        np.testing.assert_array_equal(r.detections, results[0].detections)
        assert (r.accepted, r.rejected, r.levels) == \
            (results[0].accepted, results[0].rejected, results[0].levels)


def test_one_scanner_takes_frames_of_changing_sizes(face):
    frames = [make_frame(w, h, seed=w) for w, h in ((64, 48), (160, 120), (33, 97), (64, 48))]
    with quorvane.Scanner(face, threads=3, palette="viridis") as scanner:
        for frame in frames:
            np.testing.assert_array_equal(scanner.scan(frame).heat,
                                          face.scan(frame, palette="viridis"))
        assert scanner.memory > 0


def test_threads_sharing_a_scanner_take_turns(face):
    frames = [make_frame(96, 72, seed=s) for s in (14, 15)]
    expected = [face.scan(f) for f in frames]
    failures = []
    with quorvane.Scanner(face, threads=2) as scanner:
        def work():
            for i in range(6):
                heat = scanner.scan(frames[i % 2]).heat
                if not np.array_equal(heat, expected[i % 2]):
                    failures.append(i)
        threads = [threading.Thread(target=work) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []


def test_options_reach_the_library(face):
    with quorvane.Scanner(face, threads=2, min_face_factor=5, palette="viridis",
                          scale_factor=1.1, view="depth", stages=(1, 3),
                          colour_range=(-10, 50), min_size=30, debug=True,
                          record_windows=True) as scanner:
        assert scanner.options == dict(
            threads=2, min_face_factor=5, palette="viridis", mode="heatmap",
            scale_factor=1.1, view="depth", stages=(1, 3), colour_range=(-10, 50),
            zero_centre=False, debug=True, min_size=30, explain=False, record_windows=True)
        scanner.configure(zero_centre=True, stages=2, debug=False)
        options = scanner.options
        assert (options["zero_centre"], options["colour_range"]) == (True, None)
        assert options["stages"] == (2, 2) and not options["debug"]
        scanner.configure(stages=(4, None), colour_range=(0, 9))
        options = scanner.options
        assert options["stages"] == (4, -1) and options["colour_range"] == (0, 9)
        assert not options["zero_centre"]


def test_option_ranges_are_the_librarys(face):
    # The ends of the library's ranges pass; one past them is refused before any option is set.
    with quorvane.Scanner(face, threads=1024, min_size=2 ** 32 - 1,
                          colour_range=(-2 ** 63, 2 ** 63 - 1)) as scanner:
        assert scanner.options["threads"] == 1024
        assert scanner.options["colour_range"] == (-2 ** 63, 2 ** 63 - 1)
        for kwargs in ({"threads": 1025}, {"min_size": 2 ** 32}, {"stages": 2 ** 32 - 1},
                       {"colour_range": (0, 2 ** 63)}):
            with pytest.raises(ValueError, match="must be from"):
                scanner.configure(min_face_factor=3, **kwargs)
            assert scanner.options["min_face_factor"] == 4


# Each option set as the binding takes it and as a plain C host sets it, by the header's names.
@pytest.mark.parametrize("kwargs,c_options", [
    ({"view": "depth"}, ["view=1"]),
    ({"stages": (1, 3)}, ["stage_first=1", "stage_last=3"]),
    ({"stages": 2, "view": "depth"}, ["stage_first=2", "stage_last=2", "view=1"]),
    ({"colour_range": (-10, 50)}, ["range_lo=-10", "range_hi=50", "colour_scale=1"]),
    ({"zero_centre": True}, ["colour_scale=2"]),
    ({"mode": "detector", "scale_factor": 1.1, "min_size": 20},
     ["mode=1", "scale_factor=1.1", "min_size=20"]),
    ({"mode": "detector", "threads": 3}, ["mode=1", "threads=3"]),
], ids=lambda v: "-".join(f"{k}={x}" for k, x in v.items()) if isinstance(v, dict) else None)
def test_options_reach_the_library_under_their_header_keys(face, tmp_path, kwargs, c_options):
    reference = os.environ.get("QUORVANE_SCAN_REFERENCE")
    if not reference:
        pytest.skip("QUORVANE_SCAN_REFERENCE not set")
    frame = make_frame(96, 72, seed=23)
    src, dst = tmp_path / "in.rgb", tmp_path / "out.rgb"
    frame.tofile(src)
    for min_face_factor, palette in ((4, "plasma"), (3, "viridis")):
        subprocess.run([reference, CASCADE, str(src), str(dst), "96", "72", str(min_face_factor),
                        str(quorvane.PALETTES[palette])] + c_options,
                       check=True, capture_output=True)
        want = np.fromfile(dst, dtype=np.uint8).reshape(frame.shape)
        with quorvane.Scanner(face, min_face_factor=min_face_factor, palette=palette,
                              **kwargs) as scanner:
            np.testing.assert_array_equal(scanner.scan(frame).heat, want)


def test_a_first_stage_past_the_cascade_is_refused_before_any_option_changes(face):
    with quorvane.Scanner(face, view="depth") as scanner:
        before = scanner.options
        for stages in (25, (25, None), (40, 50)):
            with pytest.raises(ValueError, match=r"stages? must be from 0 to 24, not (25|40)"):
                scanner.configure(view="heat", palette="viridis", stages=stages)
            assert scanner.options == before
        scanner.configure(stages=24)
        assert scanner.options["stages"] == (24, 24)


@pytest.mark.parametrize("kwargs", [
    {"threads": -1}, {"threads": 1.5}, {"min_face_factor": 0}, {"min_face_factor": True},
    {"palette": "magenta"}, {"mode": "fast"}, {"view": "both"}, {"scale_factor": 1.0},
    {"scale_factor": float("nan")}, {"stages": (3, 1)}, {"stages": "0-2"}, {"stages": -2},
    {"colour_range": (5, 5)}, {"colour_range": (1, 2, 3)},
    {"colour_range": (0, 9), "zero_centre": True}, {"min_size": -1},
], ids=lambda kwargs: "-".join(f"{k}={v}" for k, v in kwargs.items()))
def test_wrong_options_raise_value_error(face, kwargs):
    with pytest.raises(ValueError):
        quorvane.Scanner(face, **kwargs)


@pytest.mark.parametrize("frame,channels", [
    (np.zeros((48, 64, 2), np.uint8), "RGB"),
    (np.zeros((48, 64, 3), np.float32), "RGB"),
    (np.zeros((2, 48, 64, 3), np.uint8), "RGB"),
    (np.zeros(64, np.uint8), "RGB"),
    (np.zeros((48, 64, 3), np.uint8), "RGBA"),
    (np.zeros((48, 64, 3), np.uint8), "rgb"),
    (np.zeros((48, 64, 3), np.uint8), "YUV"),
    (np.zeros((0, 0, 3), np.uint8), "RGB"),
    (np.zeros((0, 64, 3), np.uint8), "RGB"),
    (np.zeros((48, 0), np.uint8), "RGB"),
], ids=["two-channels", "float32", "4d", "1d", "rgba-of-three", "lower-case", "yuv", "0x0",
        "no-rows", "no-columns"])
def test_wrong_frames_raise_value_error(face, frame, channels):
    with quorvane.Scanner(face) as scanner, pytest.raises(ValueError):
        scanner.scan(frame, channels=channels)


@pytest.mark.parametrize("out", [
    np.zeros((48, 64, 3), np.int32), np.zeros((48, 63, 3), np.uint8),
    np.zeros((48, 64), np.uint8), read_only(np.zeros((48, 64, 3), np.uint8)),
], ids=["int32", "wrong-size", "grey", "read-only"])
def test_wrong_out_raises_value_error(face, out):
    with quorvane.Scanner(face) as scanner, pytest.raises(ValueError):
        scanner.scan(make_frame(64, 48, seed=16), out=out)


def test_a_failed_scan_raises_and_leaves_the_scanner_usable(face):
    frame = make_frame(64, 48, seed=17)
    with quorvane.Scanner(face, threads=2) as scanner:
        # Height 16 / factor 4 gives a first window below the smallest the scan grows from.
        with pytest.raises(quorvane.QuorvaneError) as raised:
            scanner.scan(np.zeros((16, 16, 3), np.uint8))
        assert str(raised.value)
        np.testing.assert_array_equal(scanner.scan(frame).heat, face.scan(frame))


# A frame too small for the first window fails alike in both modes: the heatmap's first
# window would be below 5 pixels, the detector's 24-pixel window does not fit.
@pytest.mark.parametrize("mode,shape,options", [
    ("heatmap", (16, 16), {}), ("detector", (16, 16), {}), ("detector", (20, 30), {}),
    ("detector", (48, 64), {"min_size": 60}),
])
def test_a_frame_too_small_for_the_first_window_raises_in_either_mode(face, mode, shape,
                                                                       options):
    frame = make_frame(64, 48, seed=18)
    with quorvane.Scanner(face, mode=mode, **options) as scanner:
        with pytest.raises(quorvane.QuorvaneError, match="first window"):
            scanner.scan(make_frame(shape[1], shape[0], seed=19))
        scanner.configure(min_size=0)
        assert scanner.scan(frame).levels


def test_quiet_logging_reports_each_failure_once(face, tmp_path, capfd, caplog):
    if not hasattr(quorvane._native.library(), "quorvane_set_quiet"):
        pytest.skip("the library has no quiet mode")
    caplog.set_level(logging.DEBUG, logger="quorvane")
    bad = tmp_path / "bad.xml"
    bad.write_text("<opencv_storage><cascade>")
    capfd.readouterr()
    try:
        quorvane.enable_logging(logging.INFO)
        quorvane.Classifier(CASCADE).close()
        with pytest.raises(quorvane.QuorvaneError) as load_failure:
            quorvane.Classifier(bad)
        with quorvane.Scanner(face) as scanner, \
                pytest.raises(quorvane.QuorvaneError) as scan_failure:
            scanner.scan(np.zeros((16, 16), np.uint8))
    finally:
        quorvane.disable_logging()
    assert capfd.readouterr() == ("", "")
    messages = [r.getMessage() for r in caplog.records]
    assert "Using cascade file: " + CASCADE in messages
    assert "Using cascade file: " + str(bad) in messages
    assert str(load_failure.value) and str(scan_failure.value)
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]
    # Logging off: the library's lines are back on its streams.
    quorvane.Classifier(CASCADE).close()
    assert capfd.readouterr().out == "Using cascade file: " + CASCADE + "\n"


def test_closing(face):
    frame = make_frame(64, 48, seed=18)
    scanner = quorvane.Scanner(face)
    first = scanner.scan(frame)
    second = scanner.scan(frame)
    with pytest.raises(quorvane.QuorvaneError):
        first.grouped()  # the context holds the second scan's detections now
    assert second.grouped(min_neighbours=0).shape == second.detections.shape
    scanner.close()
    scanner.close()
    with pytest.raises(ValueError):
        scanner.scan(frame)
    # Closing a classifier closes its scanners before freeing what they read.
    classifier = quorvane.Classifier(CASCADE)
    orphan = quorvane.Scanner(classifier)
    classifier.close()
    with pytest.raises(ValueError):
        orphan.scan(frame)
    with pytest.raises(ValueError):
        quorvane.Scanner(classifier)


def detector(face, **kwargs):
    try:
        return quorvane.Scanner(face, mode="detector", **kwargs)
    except quorvane.QuorvaneError as e:
        if DETECTOR_MISSING in str(e):
            pytest.skip(DETECTOR_MISSING)
        raise


def test_detector_mode_gives_the_same_results_on_any_thread_count(face):
    frame = make_frame(160, 120, seed=19)
    results = []
    for threads in (1, 4):
        with detector(face, threads=threads, scale_factor=1.1) as scanner:
            assert scanner.options["mode"] == "detector"
            try:
                results.append(scanner.scan(frame[..., ::-1], channels="BGR"))
            except quorvane.QuorvaneError as e:
                if DETECTOR_MISSING in str(e):
                    pytest.skip(DETECTOR_MISSING)
                raise
    one, four = results
    np.testing.assert_array_equal(one.heat, four.heat)
    np.testing.assert_array_equal(one.detections, four.detections)
    assert len(one.detections) == one.accepted
    assert (one.accepted, one.rejected) == (four.accepted, four.rejected)


def test_detector_mode_finds_the_portrait_face_where_opencv_does(face):
    cv2 = import_peer("cv2", "python3-opencv")
    data = os.environ.get("QUORVANE_TEST_DATA",
                          os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data"))
    portrait = os.path.join(data, "astronaut_640x480.png")
    bgr = cv2.imread(portrait)
    if bgr is None:
        pytest.skip("the portrait is not next to the tests")
    with detector(face, threads=0) as scanner:
        result = scanner.scan(bgr, channels="BGR")
        grouped = result.grouped(min_neighbours=3)
    peer = cv2.CascadeClassifier(CASCADE).detectMultiScale(
        cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY), scaleFactor=1.2, minNeighbors=3,
        minSize=(120, 120))
    assert grouped.dtype == np.int32 and len(peer) > 0
    # To the pixel; OpenCV's threads may list the boxes in another order.
    assert sorted(map(tuple, grouped.tolist())) == sorted(map(tuple, np.asarray(peer).tolist()))
    x, y, w, h = result.detections.T
    assert (x >= 0).all() and (y >= 0).all() and (x + w <= 640).all() and (y + h <= 480).all()
