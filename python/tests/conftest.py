"""Shared fixtures: plates rendered by the tool with their exact ground truth.

Run from the build tree: PYTHONPATH=build/python KCALIB_TOOL=build/tools/kcalib/kcalib
python3 -m pytest python/tests (ctest sets both). The renderer's plate unit is 10 per dot
pitch or tile, so a pitch of 10 makes plate points comparable with the truth's.
"""
import json
import os
import subprocess

import numpy as np
import pytest

import kcalib

TOOL = os.environ.get("KCALIB_TOOL")
PLATE_UNITS_PER_STEP = 10.0


@pytest.fixture(scope="session")
def render(tmp_path_factory):
    """render(kind, *options) -> (grey uint8 array, truth dict), rendered once per option list."""
    if not TOOL or not os.access(TOOL, os.X_OK):
        pytest.skip("needs the kcalib tool to render plates (set KCALIB_TOOL)")
    folder = tmp_path_factory.mktemp("plates")
    cache = {}

    def _render(kind, *options):
        key = (kind,) + tuple(str(o) for o in options)
        if key not in cache:
            stem = folder / f"plate{len(cache)}"
            subprocess.run([TOOL, "render", kind, *key[1:], "-o", f"{stem}.png", "--truth", f"{stem}.json"],
                           check=True, capture_output=True)
            with open(f"{stem}.json") as f:
                truth = json.load(f)
            cache[key] = (kcalib.read_image(f"{stem}.png"), truth)
        image, truth = cache[key]
        return image.copy(), truth

    return _render


def match_truth(image_points, plate_points, truth_points):
    """Pairs every found point with the nearest truth point.

    Returns (distances in pixels, the set of plate label offsets found - truth rounded to
    1e-6, the matched truth entries)."""
    truth_image = np.array([t["image"] for t in truth_points])
    truth_plate = np.array([t["plate"] for t in truth_points])
    d2 = ((image_points[:, None, :] - truth_image[None, :, :]) ** 2).sum(axis=2)
    nearest = d2.argmin(axis=1)
    dist = np.sqrt(d2[np.arange(len(image_points)), nearest])
    offsets = {tuple(np.round(o, 6)) for o in plate_points - truth_plate[nearest]}
    return dist, offsets, [truth_points[k] for k in nearest]


def rms(values):
    return float(np.sqrt(np.mean(np.square(values))))
