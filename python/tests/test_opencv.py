"""The points plug into OpenCV's calibrateCamera after the half-pixel shift (runs where
python3-opencv is installed).

The renderer's camera has its principal point at the image centre, (W/2, H/2) in kcalib's
convention, and a focal length of 2 W pixels for tilted views; OpenCV, whose pixel centres
are integers, must then find the principal point at (W/2 - 0.5, H/2 - 0.5)."""
import numpy as np
import pytest

import kcalib

cv2 = pytest.importorskip("cv2")

W, H = 800, 600
VIEWS = [("--rotation", "5", "--tilt", "30"), ("--rotation", "-20", "--tilt-y", "30"),
         ("--rotation", "40", "--tilt", "-25", "--tilt-y", "15"), ("--rotation", "-8", "--tilt", "20", "--tilt-y", "-25"),
         ("--rotation", "15", "--tilt-y", "-35")]


def opencv_points(render):
    objects, images = [], []
    for view in VIEWS:
        image, _ = render("checker", "--size", f"{W},{H}", "--tile-px", "36", "--rows", "14", "--cols", "18", *view)
        r = kcalib.checker(image, pitch=25.0)  # 25 mm tiles
        objects.append(np.hstack([r.plate_points, np.zeros((len(r), 1))]).astype(np.float32))
        images.append((r.image_points - 0.5).astype(np.float32))  # kcalib -> OpenCV pixel centres
    return objects, images


def test_calibrate_camera_recovers_the_renderers_camera(render):
    objects, images = opencv_points(render)
    rms, K, dist, _, _ = cv2.calibrateCamera(objects, images, (W, H), None, None)
    assert rms < 0.05
    assert abs(K[0, 0] / (2 * W) - 1) < 0.01 and abs(K[1, 1] / (2 * W) - 1) < 0.01
    assert abs(dist[0, 0]) < 0.01  # k1; the higher terms are barely pinned by five views

    # With the focal length known and no distortion, the principal point is pinned to a
    # small fraction of a pixel: at the image centre in OpenCV's convention, which the half-pixel
    # shift above puts right (without it, 0.5 px off).
    f = 2.0 * W
    guess = np.array([[f, 0, W / 2], [0, f, H / 2], [0, 0, 1]])
    flags = (cv2.CALIB_USE_INTRINSIC_GUESS | cv2.CALIB_FIX_FOCAL_LENGTH | cv2.CALIB_ZERO_TANGENT_DIST
             | cv2.CALIB_FIX_K1 | cv2.CALIB_FIX_K2 | cv2.CALIB_FIX_K3)
    rms, K, _, _, _ = cv2.calibrateCamera(objects, images, (W, H), guess, np.zeros(5), flags=flags)
    assert rms < 0.05
    assert abs(K[0, 2] - (W / 2 - 0.5)) < 0.1 and abs(K[1, 2] - (H / 2 - 0.5)) < 0.1, K
