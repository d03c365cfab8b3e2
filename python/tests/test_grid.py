"""kcalib.grid on rendered dot grids, checked against the renderer's exact truth."""
import numpy as np
import pytest

import kcalib
from conftest import PLATE_UNITS_PER_STEP, match_truth, rms

# Plate units per pitch in these tests (the truth's plate unit is 10 per pitch).
PITCH = 1.5
SCALE = PITCH / PLATE_UNITS_PER_STEP

# (name, render options, grid keywords, largest dot RMS error in px, largest residual in
# plate units, largest error of transform(truth image) against truth plate, plate units)
CASES = [
    ("linear", ["--size", "640,480", "--pitch-px", "32", "--rotation", "4"], {}, 0.02, 0.005, 0.005),
    ("linear, noisy",
     ["--size", "640,480", "--pitch-px", "32", "--rotation", "-6", "--blur", "0.8", "--noise", "3"],
     {}, 0.05, 0.01, 0.01),
    # A linear fit is off by 0.16 and 0.78 units at the corners of these two.
    ("poly3 under distortion", ["--size", "800,600", "--pitch-px", "36", "--k1", "-0.02"], {"type": "poly3"},
     0.01, 0.005, 0.005),
    ("poly5 under strong distortion", ["--size", "800,600", "--pitch-px", "36", "--k1", "-0.08"], {"type": "poly5"},
     0.03, 0.01, 0.008),
]


@pytest.mark.parametrize("name,options,kwargs,max_rms,max_residual,max_map", CASES, ids=[c[0] for c in CASES])
def test_dots_transform_and_labels_match_the_truth(render, name, options, kwargs, max_rms, max_residual, max_map):
    image, truth = render("grid", *options)
    r = kcalib.grid(image, PITCH, **kwargs)

    n = len(r)
    assert n >= 0.9 * sum(d["inside"] for d in truth["dots"])
    for a in (r.image_points, r.plate_points, r.residuals):
        assert a.shape == (n, 2) and a.dtype == np.float64
    assert r.grid.shape == (n, 2) and r.grid.dtype == np.int64
    np.testing.assert_allclose(r.plate_points, r.grid * PITCH, atol=1e-12)

    dist, offsets, matched = match_truth(r.image_points, r.plate_points / SCALE, truth["dots"])
    assert rms(dist) < max_rms, f"dot rms {rms(dist):.4f} px"
    assert len(offsets) == 1, offsets  # one grid, labelled along the truth's axes
    assert r.max_residual < max_residual and r.rms_residual <= r.max_residual
    assert abs(r.mean_residual - np.hypot(*r.residuals.T).mean()) < 1e-9

    # The transform carries the truth's image points onto its plate points (up to the choice
    # of origin dot): it is the camera's inverse, not just a fit to the dots found.
    (offset,) = offsets
    truth_image = np.array([d["image"] for d in matched])
    truth_plate = (np.array([d["plate"] for d in matched]) + offset) * SCALE
    err = np.hypot(*(r.transform(truth_image) - truth_plate).T)
    assert err.max() < max_map, f"transform off by {err.max():.4g}"
    np.testing.assert_allclose(r.transform.inverse(r.transform(truth_image)), truth_image, atol=1e-6)
    assert r.transform.type == kwargs.get("type", "linear")


def test_transform_parameters_reproduce_the_mapping(render):
    image, _ = render("grid", "--size", "800,600", "--pitch-px", "36", "--k1", "-0.1")
    r = kcalib.grid(image, PITCH, type="poly3")
    t, p = r.transform, r.image_points
    assert (t.order, t.affine) == (3, None)

    def affine(m, q):
        return q @ m[:, :2].T + m[:, 2]

    u = affine(t.input, p)
    monomials = np.stack([u[:, 0] ** i * u[:, 1] ** j for i, j in t.terms], axis=1)
    np.testing.assert_allclose(affine(t.output, monomials @ t.coefficients.T), t.map(p), atol=1e-9)
    # The affine fit over all dots: its own parameters, and close to the polynomial inside.
    lin = r.linear
    assert lin.type == "linear" and lin.order == 1 and lin.input is None
    np.testing.assert_allclose(affine(lin.affine, p), lin(p), atol=1e-12)
    assert lin((400, 300)).shape == (2,)


def test_marker_and_polarity(render):
    image, truth = render("grid", "--size", "640,480", "--pitch-px", "40", "--rotation", "3")
    r = kcalib.grid(image, PITCH)
    assert r.polarity == "inverted" and 30 < r.threshold < 220
    np.testing.assert_allclose(r.marker, truth["marker"]["image"], atol=0.05)

    light, _ = render("grid", "--size", "640,480", "--pitch-px", "40", "--light-dots", "--no-marker")
    r = kcalib.grid(light, PITCH, polarity="normal")
    assert r.polarity == "normal" and r.marker is None
    assert r.edge_image.shape == r.segmented_image.shape == light.shape
    with pytest.raises(kcalib.TooFewDotsFound):
        kcalib.grid(light, PITCH, polarity="inverted")


def test_handedness_and_grid_angle(render):
    image, _ = render("grid", "--size", "640,480", "--pitch-px", "36", "--rotation", "10")
    down = kcalib.grid(image, (PITCH, 2 * PITCH))
    up = kcalib.grid(image, (PITCH, 2 * PITCH), right_handed=True)
    np.testing.assert_array_equal(up.image_points, down.image_points)
    np.testing.assert_array_equal(up.grid, down.grid * [1, -1])
    np.testing.assert_allclose(down.plate_points, down.grid * [PITCH, 2 * PITCH], atol=1e-12)

    down = kcalib.grid(image, PITCH)
    level = kcalib.grid(image, PITCH, ignore_grid_angle=True)
    np.testing.assert_array_equal(level.grid, down.grid)
    # The frame turned by the grid's angle in the image: the linear map's x axis no longer
    # turns, and plate points and residuals are those of the plain run turned by 10 degrees.
    a, c = level.linear.affine[:, 0]
    assert abs(np.degrees(np.arctan2(c, a))) < 0.05
    d, l = down.plate_points, level.plate_points
    turn = np.arctan2(np.sum(d[:, 0] * l[:, 1] - d[:, 1] * l[:, 0]), np.sum(d * l))
    assert abs(abs(np.degrees(turn)) - 10) < 0.1
    rot = np.array([[np.cos(turn), -np.sin(turn)], [np.sin(turn), np.cos(turn)]])
    np.testing.assert_allclose(d @ rot.T, l, atol=1e-9)
    np.testing.assert_allclose(down.residuals @ rot.T, level.residuals, atol=1e-9)
