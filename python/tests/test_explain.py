"""Explanations through the binding: confidences against OpenCV's detectMultiScale3, every
window's record against the detections, traces, why-missed and their refusals."""

import os

import numpy as np
import pytest

import quorvane
from peers import import_peer

CASCADE = os.environ.get("QUORVANE_CASCADE",
                         "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml")
DATA = os.environ.get("QUORVANE_TEST_DATA",
                      os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data"))
def need_cv2():
    return import_peer("cv2", "python3-opencv")


def portrait_bgr(cv2):
    bgr = cv2.imread(os.path.join(DATA, "astronaut_640x480.png"))
    assert bgr is not None
    return bgr


@pytest.fixture(scope="module")
def face():
    with quorvane.Classifier(CASCADE) as classifier:
        yield classifier


@pytest.fixture(scope="module")
def portrait():
    return portrait_bgr(need_cv2())


def scanner(face, **options):
    settings = dict(mode="detector", min_size=30, scale_factor=1.1, explain=True, threads=3)
    settings.update(options)
    return quorvane.Scanner(face, **settings)


def by_box(boxes, levels, weights):
    order = np.lexsort(np.asarray(boxes).reshape(-1, 4).T[::-1])
    return np.asarray(boxes).reshape(-1, 4)[order], np.ravel(levels)[order], \
        np.ravel(weights)[order]


@pytest.mark.parametrize("min_neighbours", [0, 1, 3])
def test_confidences_are_detect_multi_scale3s(face, min_neighbours):
    cv2 = need_cv2()
    bgr = portrait_bgr(cv2)
    with scanner(face) as s:
        boxes, levels, weights = s.scan(bgr, channels="BGR").confidences(min_neighbours)
    theirs = cv2.CascadeClassifier(CASCADE).detectMultiScale3(
        bgr, scaleFactor=1.1, minNeighbors=min_neighbours, minSize=(30, 30),
        outputRejectLevels=True)
    assert boxes.dtype == np.int32 and levels.dtype == np.int32 and weights.dtype == np.float64
    assert boxes.shape == (len(levels), 4) and weights.shape == levels.shape
    ours, theirs = by_box(boxes, levels, weights), by_box(*theirs)
    assert len(ours[0]) > 0
    np.testing.assert_array_equal(ours[0], theirs[0])
    np.testing.assert_array_equal(ours[1], theirs[1])
    np.testing.assert_allclose(ours[2], theirs[2], rtol=1e-6)


def test_windows_record_every_evaluated_window(face, portrait):
    with scanner(face, record_windows=True) as s:
        r = s.scan(portrait, channels="BGR")
        every = r.windows()
        deep = r.windows(min_depth=20)
        skipped = r.skipped()
    assert len(every) == r.accepted + r.rejected
    # Every position of a level's step grid is evaluated or skipped.
    assert skipped.shape == (len(r.levels),) and skipped.sum() > 0
    for i, level in enumerate(r.levels):
        step = 1 if level.scale >= 2 else 2
        across = (level.resized_width + 1 - 24 + step - 1) // step
        assert (level.positions + int(skipped[i])) % across == 0
    assert sum(level.positions for level in r.levels) == len(every)
    accepted = every[every["verdict"] == 1]
    np.testing.assert_array_equal(
        np.stack([accepted["x"], accepted["y"], accepted["width"], accepted["height"]], 1),
        r.detections)
    assert (accepted["depth"] == 25).all()
    assert len(deep) == (every["depth"] >= 20).sum() and (deep["depth"] >= 20).all()
    rejected = every[every["verdict"] == 0]
    assert (rejected["sum"] < rejected["threshold"]).all()
    assert (rejected["stage"] == rejected["depth"] - 1).all()


def test_explain_traces_a_detection(face, portrait):
    with scanner(face) as s:
        r = s.scan(portrait, channels="BGR")
        e = s.explain(r.detections[0])
        other = e.picture(stage=0)
    assert e.exact and e.verdict == "accepted" and e.depth == 25 and len(e.stages) == 25
    assert e.box == tuple(int(v) for v in r.detections[0])
    assert all(s.passed for s in e.stages) and e.margin >= 0 and 0 < e.norm < 1
    for stage in e.stages:
        assert sum(n.leaf for n in stage.nodes if n.leaf is not None) == pytest.approx(stage.sum)
        for n in stage.nodes:
            assert n.fired == (n.value >= n.threshold) and n.rects
    assert e.summary.startswith(f"evaluated at level {e.level} ")
    page = e.picture()
    assert page.dtype == np.uint8 and page.ndim == 3 and page.shape[2] == 3
    assert page.shape[1] > 600 and page.std() > 10
    assert not np.array_equal(other, page)
    with pytest.raises(quorvane.QuorvaneError, match="closed"):
        e.picture(stage=1)


def test_plot_draws_every_stage(face, portrait):
    import_peer("matplotlib", "python3-matplotlib")
    import matplotlib
    matplotlib.use("Agg")
    with scanner(face) as s:
        s.scan(portrait, channels="BGR")
        e = s.why_missed((260, 40, 40, 40), min_iou=0.3).best
    assert e is not None
    ax = e.plot()
    lines = ax.get_lines()
    assert len(lines[1].get_xdata()) == len(e.stages)
    if e.verdict == "rejected":
        assert any(f"stage {e.stage} rejects" in t.get_text() for t in ax.get_legend().get_texts())


def test_why_missed_lists_the_windows_over_the_box_deepest_first(face, portrait):
    with scanner(face) as s:
        r = s.scan(portrait, channels="BGR")
        box = tuple(int(v) for v in r.grouped(3)[0])
        m = s.why_missed(box)
    assert len(m.windows) == len(m.iou) > 3
    assert (m.iou >= 0.5).all() and (np.diff(m.windows["depth"]) <= 0).all()
    assert m.best.verdict == "accepted" and m.best.exact
    first = m.windows[0]
    assert m.best.box == (first["x"], first["y"], first["width"], first["height"])


@pytest.mark.parametrize("call, error", [
    (lambda s, r: s.explain((600, 400, 100, 100)), quorvane.QuorvaneError),
    (lambda s, r: s.explain((0, 0, 10, 10)), quorvane.QuorvaneError),
    (lambda s, r: s.explain("box"), ValueError),
    (lambda s, r: s.why_missed((100, 100, 60, 60), min_iou=0), ValueError),
    (lambda s, r: r.windows(), quorvane.QuorvaneError),
    (lambda s, r: r.confidences(-1), ValueError),
])
def test_refusals(face, portrait, call, error):
    with scanner(face) as s:
        r = s.scan(portrait, channels="BGR")
        with pytest.raises(error):
            call(s, r)


def test_nothing_to_explain_without_the_option(face, portrait):
    with quorvane.Scanner(face, mode="detector") as s:
        with pytest.raises(quorvane.QuorvaneError, match="nothing to explain"):
            s.explain((100, 100, 120, 120))
        r = s.scan(portrait, channels="BGR")
        with pytest.raises(quorvane.QuorvaneError, match="QUORVANE_OPT_EXPLAIN"):
            r.confidences()
        assert s.options["explain"] is False


def test_an_explanation_outlives_the_next_scan_but_draws_no_other_stage(face, portrait):
    with scanner(face) as s:
        r = s.scan(portrait, channels="BGR")
        e = s.explain(r.detections[0])
        s.scan(portrait[::2, ::2].copy(), channels="BGR")
        assert e.picture().shape[2] == 3
        with pytest.raises(quorvane.QuorvaneError, match="scanned again or is closed"):
            e.picture(stage=1)
        with pytest.raises(quorvane.QuorvaneError, match="latest"):
            r.confidences()
