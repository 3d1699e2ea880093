"""Classifier.info(), .stages, .atlas() and .weight_map(): the cascade as the XML has it
(read here with ElementTree), and the library's pictures as arrays."""

import os
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import quorvane

CASCADE = os.environ.get(
    "QUORVANE_CASCADE",
    "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml")
FOLDER = os.path.dirname(CASCADE)

pytestmark = pytest.mark.skipif(not os.path.exists(CASCADE), reason="opencv-data missing")


def xml_cascade(path):
    root = ET.parse(path).getroot()
    cascade = root[0]
    features = [([r.text.split() for r in f.find("rects")],
                 (f.findtext("tilted") or "0").strip() == "1")
                for f in cascade.find("features").findall("_")]
    stages = []
    for s in cascade.find("stages").findall("_"):
        weaks = []
        for w in s.find("weakClassifiers").findall("_"):
            nodes = w.findtext("internalNodes").split()
            weaks.append(([nodes[i:i + 4] for i in range(0, len(nodes), 4)],
                          [float(v) for v in w.findtext("leafValues").split()]))
        stages.append((float(s.findtext("stageThreshold")), weaks))
    return int(cascade.findtext("width")), int(cascade.findtext("height")), features, stages


@pytest.mark.parametrize("name", ["haarcascade_frontalface_default.xml",
                                  "haarcascade_eye_tree_eyeglasses.xml",
                                  "haarcascade_fullbody.xml"])
def test_info_and_stages_agree_with_the_xml(name):
    path = os.path.join(FOLDER, name)
    width, height, features, xml_stages = xml_cascade(path)
    with quorvane.Classifier(path) as c:
        info = c.info()
        stages = c.stages
    assert (info["window_width"], info["window_height"]) == (width, height)
    assert info["stage_count"] == len(xml_stages) == len(stages)
    assert info["feature_count"] == len(features)
    assert info["tilted_feature_count"] == sum(t for _, t in features)
    assert info["weak_count"] == sum(len(w) for _, w in xml_stages)
    assert info["detector_readable"] and info["detector_problem"] is None
    assert [s["weak_count"] for s in info["stages"]] == [len(w) for _, w in xml_stages]
    for stage, (threshold, weaks) in zip(stages, xml_stages):
        assert stage.threshold == threshold
        assert len(stage.weak_classifiers) == len(weaks)
        for weak, (nodes, leaves) in zip(stage.weak_classifiers, weaks):
            assert list(weak.leaves) == leaves
            assert [(n.left, n.right, n.feature, n.threshold) for n in weak.nodes] == [
                (int(a), int(b), int(f), float(t)) for a, b, f, t in nodes]
            rects, tilted = features[int(nodes[0][2])]
            assert weak.tilted == tilted
            assert [(r.x, r.y, r.width, r.height, r.weight) for r in weak.rects] == [
                (int(x), int(y), int(w), int(h), int(float(wt))) for x, y, w, h, wt in rects]


def test_pictures_are_arrays_of_the_size_the_options_ask_for():
    with quorvane.Classifier(CASCADE) as c:
        atlas = c.atlas()
        assert atlas.dtype == np.uint8 and atlas.ndim == 3 and atlas.shape[2] == 3
        one = c.atlas(stages=(0, 0), cell=4, labels=False)
        # One 96 x 96 cell with an 8-pixel margin.
        assert one.shape == (112, 112, 3)
        per_weak = c.atlas(stages=(0, 0), cell=4, labels=False, per_weak=True, columns=9)
        assert per_weak.shape == (112, 16 + 9 * 96 + 8 * 10, 3)
        # A grey picture under the window changes the window, not the size.
        under = np.full((48, 48), 30, np.uint8)
        dark = c.atlas(stages=(0, 0), cell=4, labels=False, under=under)
        assert dark.shape == one.shape and not np.array_equal(dark, one)
        rgb_under = np.repeat(under[:, :, None], 3, axis=2)
        np.testing.assert_array_equal(c.atlas(stages=(0, 0), cell=4, labels=False,
                                              under=rgb_under), dark)
        wmap = c.weight_map(palette="viridis")
        assert wmap.dtype == np.uint8 and wmap.shape[2] == 3
        values = c.weight_values()
        assert values.shape == (24, 24) and values.max() > 0 and values.min() >= 0
        per_stage = c.weight_values(per_stage=True)
        assert per_stage.shape == (25, 24, 24)
        np.testing.assert_allclose(per_stage.sum(axis=0), values)


def test_bad_arguments_and_closed_classifiers():
    c = quorvane.Classifier(CASCADE)
    with pytest.raises(quorvane.QuorvaneError, match="stage 99 is past the cascade's 25 stages"):
        c.atlas(stages=(0, 99))
    with pytest.raises(ValueError, match="stages must be"):
        c.atlas(stages=(3, 1))
    with pytest.raises(ValueError, match="palette must be one of"):
        c.weight_map(palette="rainbow")
    with pytest.raises(ValueError, match="under must be"):
        c.atlas(under=np.zeros((4, 4, 2), np.uint8))
    c.close()
    for call in (c.info, c.atlas, c.weight_map, lambda: c.stages):
        with pytest.raises(ValueError, match="closed"):
            call()
