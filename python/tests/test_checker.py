"""kcalib.checker on rendered checkerboards, checked against the renderer's exact truth."""
import numpy as np
import pytest

import kcalib
from conftest import PLATE_UNITS_PER_STEP, match_truth, rms

# (name, render options, checker keywords, largest RMS error in px, smallest share of the
# truth's vertices inside the image that must be found)
CASES = [
    ("plain", ["--size", "640,480", "--tile-px", "40"], {"need_both_checkers": False}, 0.01, 0.95),
    # The plate around the board is light, like a margin: the vertices next to the outer
    # light tiles touch one dark tile only and need need_both_checkers=False.
    ("inner vertices only", ["--size", "640,480", "--tile-px", "40"], {}, 0.01, 0.6),
    ("turned, tilted, noisy",
     ["--size", "800,600", "--tile-px", "50", "--rotation", "12", "--tilt", "25", "--blur", "0.8", "--noise", "2"],
     {"need_both_checkers": False}, 0.04, 0.95),
    ("light margin", ["--size", "640,480", "--tile-px", "36", "--rows", "8", "--cols", "10", "--margin", "1"],
     {"need_both_checkers": False}, 0.01, 0.95),
    ("uneven lighting", ["--size", "640,480", "--tile-px", "40", "--vignetting", "0.5", "--gradient", "0.4,0"],
     {"uneven_lighting": True, "need_both_checkers": False}, 0.03, 0.95),
]


@pytest.mark.parametrize("name,options,kwargs,max_rms,min_found", CASES, ids=[c[0] for c in CASES])
def test_vertices_and_labels_match_the_truth(render, name, options, kwargs, max_rms, min_found):
    image, truth = render("checker", *options)
    r = kcalib.checker(image, pitch=PLATE_UNITS_PER_STEP, **kwargs)

    assert r.image_points.shape == r.plate_points.shape == (len(r), 2)
    assert r.image_points.dtype == np.float64 and r.weights.shape == (len(r),)
    inside = [t for t in truth["vertices"] if t["inside"]]
    assert len(r) >= min_found * len(inside), f"{len(r)} of {len(inside)} vertices"
    dist, offsets, _ = match_truth(r.image_points, r.plate_points, truth["vertices"])
    assert rms(dist) < max_rms and dist.max() < 4 * max_rms, f"rms {rms(dist):.4f}, max {dist.max():.4f} px"
    # Labels start at the vertex nearest the image centre: one offset from the truth's labels
    # for all vertices means the axes and the steps are right.
    assert len(offsets) == 1, offsets
    assert np.all(r.weights == 1.0)
    assert len(r.regions) == 1 and r.symbols == []
    np.testing.assert_array_equal(r.regions[0].image_points, r.image_points)
    np.testing.assert_array_equal(r.regions[0].plate_points, r.plate_points)


def test_pitch_and_origin_set_the_labels(render):
    image, truth = render("checker", "--size", "640,480", "--tile-px", "40")
    inner = [t for t in truth["vertices"] if 120 < t["image"][0] < 520 and 120 < t["image"][1] < 360]
    chosen = inner[len(inner) // 3]
    r = kcalib.checker(image, label="origin", origin=chosen["image"], pitch=(2.5, 4.0))
    at = np.argmin(np.hypot(*(r.image_points - chosen["image"]).T))
    np.testing.assert_allclose(r.plate_points[at], [0.0, 0.0], atol=1e-9)
    steps = r.plate_points / [2.5, 4.0]
    np.testing.assert_allclose(steps, np.round(steps), atol=1e-9)
    # One tile along the image's x axis is one pitch along plate x.
    _, offsets, _ = match_truth(r.image_points, steps * PLATE_UNITS_PER_STEP, truth["vertices"])
    assert len(offsets) == 1


def test_fiducial_labels_are_absolute(render):
    image, truth = render("checker", "--size", "800,600", "--tile-px", "40", "--rows", "12", "--cols", "14",
                          "--fiducial", "--rotation", "100", "--tilt", "10")
    r = kcalib.checker(image, label="fiducial", pitch=PLATE_UNITS_PER_STEP)
    dist, _, matched = match_truth(r.image_points, r.plate_points, truth["vertices"])
    assert len(r) > 0.5 * sum(t["inside"] for t in truth["vertices"]) and dist.max() < 0.05
    labels = np.array([t["label"] for t in matched]) * PLATE_UNITS_PER_STEP
    np.testing.assert_allclose(r.plate_points, labels, atol=1e-9)


def test_precision_threshold_keeps_a_subset(render):
    image, _ = render("checker", "--size", "640,480", "--tile-px", "40", "--blur", "1", "--noise", "6")
    every = kcalib.checker(image)
    strict = kcalib.checker(image, precision=0.02)
    assert 0 < len(strict) < len(every)
    kept = {tuple(p) for p in every.image_points}
    assert all(tuple(p) in kept for p in strict.image_points)


def test_exhaustive_passes_through(render):
    """algorithm='exhaustive' reaches the library: it answers, or refuses it as a build without it."""
    image, truth = render("checker", "--size", "640,480", "--tile-px", "40")
    try:
        r = kcalib.checker(image, algorithm="exhaustive", pitch=PLATE_UNITS_PER_STEP)
    except kcalib.BadParam as e:
        assert "eExhaustive" in e.message and e.number == 0x10003920
        return
    dist, offsets, _ = match_truth(r.image_points, r.plate_points, truth["vertices"])
    assert len(r) > 50 and dist.max() < 0.2 and len(offsets) == 1


@pytest.mark.parametrize("label", ["datamatrix", "datamatrix-pitch"])
def test_datamatrix_modes_pass_through(render, label):
    """A plain board has no symbols: the library says so, or refuses the mode in a build without it."""
    image, _ = render("checker", "--size", "640,480", "--tile-px", "40")
    with pytest.raises((kcalib.DataMatrixNotFound, kcalib.BadParam)) as info:
        kcalib.checker(image, label=label, timeout=2.0)
    if isinstance(info.value, kcalib.BadParam):
        assert "eUseDataMatrix" in info.value.message


def test_layouts_give_the_same_vertices(render):
    """Strided views, copies and colour arrays: each read as the same grey image."""
    image, _ = render("checker", "--size", "480,360", "--tile-px", "36", "--rotation", "7", "--noise", "3")
    h, w = image.shape
    base = kcalib.checker(image)

    padded = np.full((h + 9, w + 13), 77, np.uint8)  # rows longer than the image, offset start
    padded[5:5 + h, 3:3 + w] = image
    every_other = np.zeros((h, 2 * w), np.uint8)  # pixels two bytes apart: needs a copy
    every_other[:, ::2] = image
    flipped_twice = np.ascontiguousarray(image[::-1])[::-1]  # negative row stride
    layouts = {
        "window of a larger array": padded[5:5 + h, 3:3 + w],
        "Fortran order": np.asfortranarray(image),
        "column step 2": every_other[:, ::2],
        "negative row stride": flipped_twice,
        "read-only": np.frombuffer(image.tobytes(), np.uint8).reshape(h, w),
        "H x W x 1": image[:, :, None],
        "RGB": np.dstack([image] * 3),
        "RGBA, transposed twice": np.ascontiguousarray(np.dstack([image] * 4).transpose(1, 0, 2)).transpose(1, 0, 2),
    }
    for name, view in layouts.items():
        r = kcalib.checker(view)
        np.testing.assert_array_equal(r.image_points, base.image_points, err_msg=name)
        np.testing.assert_array_equal(r.plate_points, base.plate_points, err_msg=name)


def luma(rgb):
    """The grey that kcalib gives a colour pixel: weights 0.30, 0.59, 0.11 in 256ths."""
    r, g, b = (rgb[..., k].astype(np.int64) for k in range(3))
    return ((77 * r + 150 * g + 29 * b) >> 8).astype(np.uint8)


def colour_of(grey, seed=7):
    """Random colours whose luma is exactly the given grey (grey itself where none fits)."""
    rng = np.random.default_rng(seed)
    r = rng.integers(0, 256, grey.shape)
    b = rng.integers(0, 256, grey.shape)
    g = -((77 * r + 29 * b - 256 * grey.astype(np.int64)) // 150)  # ceil: smallest g reaching the grey
    ok = (g >= 0) & (g <= 255)
    rgb = np.where(ok[..., None], np.dstack([r, g, b]), grey[..., None]).astype(np.uint8)
    assert np.array_equal(luma(rgb), grey)
    return rgb


def test_colour_is_converted_with_luma_weights(render):
    image, _ = render("checker", "--size", "480,360", "--tile-px", "36", "--rotation", "7", "--noise", "3")
    rgb = colour_of(image)
    assert not np.array_equal(rgb[..., 1], image)  # the channels alone are not the grey
    base = kcalib.checker(image)
    for name, colour in {"RGB": rgb, "RGBA": np.dstack([rgb, np.full(image.shape, 9, np.uint8)])}.items():
        r = kcalib.checker(colour)
        np.testing.assert_array_equal(r.image_points, base.image_points, err_msg=name)
