"""Library failures as typed Python exceptions; arguments refused before the library runs;
reading image files."""
import pickle

import numpy as np
import pytest

import kcalib

BLANK = np.full((120, 160), 128, np.uint8)

# (call, class, C++ class, number, message)
LIBRARY_ERRORS = [
    (lambda: kcalib.grid(BLANK, 1.0), kcalib.TooFewDotsFound, "kcCalibDefs::TooFewDotsFound", 0x10003903,
     "An insufficient number of Dots were found to perform the calibration"),
    (lambda: kcalib.checker(BLANK), kcalib.FailedCorrespondence, "kcCalib2VertexFeatureDefs::FailedCorrespondence",
     0x10003921, "Failed to establish correspondence."),
    (lambda: kcalib.checker(BLANK, label="fiducial"), kcalib.FiducialNotFound,
     "kcCalib2VertexFeatureDefs::FiducialNotFound", 0x10003922, "The expected fiducial target could not be located."),
    (lambda: kcalib.checker(BLANK, tile=5), kcalib.BadParam, "kcCalib2VertexFeatureDefs::BadParam", 0x10003920,
     "Supplied nominal tile dimensions are too small."),
    (lambda: kcalib.checker(BLANK, pitch=(1, -1)), kcalib.BadParam, "kcCalib2VertexFeatureDefs::BadParam",
     0x10003920, "An invalid grid pitch value was specified."),
    (lambda: kcalib.checker(BLANK, precision=-1), kcalib.BadParam, "kcCalib2VertexFeatureDefs::BadParam",
     0x10003920, "precisionThreshold must be >= 0.0"),
    (lambda: kcalib.checker(BLANK, timeout=0), kcalib.BadParam, "kcCalib2VertexFeatureDefs::BadParam", 0x10003920,
     "timeoutSec must be greater than 0"),
    (lambda: kcalib.checker(BLANK, algorithm="multi-region"), kcalib.BadParam, "kcCalib2VertexFeatureDefs::BadParam",
     0x10003920,
     "eExhaustiveMultiRegion can only be used when labelMode is eUseDataMatrix or eUseDataMatrixWithGridPitch"),
]


@pytest.mark.parametrize("call,cls,cpp,number,message", LIBRARY_ERRORS,
                         ids=[e[2].split("::")[-1] + ":" + e[4][:24] for e in LIBRARY_ERRORS])
def test_library_errors_keep_class_number_and_message(call, cls, cpp, number, message):
    with pytest.raises(cls) as info:
        call()
    e = info.value
    assert type(e) is cls and type(e).__name__ == cpp.split("::")[-1]
    assert isinstance(e, kcalib.Error) and (e.number, e.message, e.type) == (number, message, cpp)
    assert str(e) == message
    copy = pickle.loads(pickle.dumps(e))  # e.g. across a process pool
    assert type(copy) is cls and (copy.number, copy.message, copy.type) == (number, message, cpp)


def test_error_classes():
    assert issubclass(kcalib.BadParam, ValueError) and issubclass(kcalib.Expired, TimeoutError)
    for name in ("BadParam", "TooFewDotsFound", "GridAngleTooLarge", "BadCorrespondence", "InvalidMap",
                 "MarkerNotFound", "FailedCorrespondence", "FiducialNotFound", "DataMatrixNotFound",
                 "DataMatrixDecodeError", "DataMatrixParseError", "NotComputed", "Expired", "Aborted",
                 "AssertionFailure"):
        cls = getattr(kcalib, name)
        assert issubclass(cls, kcalib.Error) and cls.__name__ == name and cls.__module__ == "kcalib"
        assert "0x1000" in cls.__doc__  # names the C++ class and number it stands for


def test_time_limit_expires():
    board = np.kron(np.indices((12, 16)).sum(axis=0) % 2, np.ones((40, 40))).astype(np.uint8) * 190 + 30
    with pytest.raises(kcalib.Expired) as info:
        kcalib.checker(board, time_limit=1e-9)
    assert info.value.number == 0x10000030 and info.value.type == "kcTimeout::Expired"
    assert len(kcalib.checker(board, time_limit=60)) > 100


# Refused before the library runs: (arguments, exception, words the message must hold)
REFUSED = [
    (dict(image=BLANK.astype(np.float64)), TypeError, "uint8"),
    (dict(image=BLANK.astype(np.int16)), TypeError, "int16"),
    (dict(image=BLANK > 0), TypeError, "bool"),
    (dict(image=BLANK.tolist()), TypeError, "uint8"),
    (dict(image=BLANK[0]), ValueError, "2-D"),
    (dict(image=np.zeros((10, 10, 2), np.uint8)), ValueError, "(10, 10, 2)"),
    (dict(image=np.zeros((2, 10, 10, 3), np.uint8)), ValueError, "2-D"),
    (dict(image=np.zeros((0, 10), np.uint8)), ValueError, "empty"),
    (dict(image=BLANK, label="centre"), ValueError, "'none', 'origin', 'fiducial'"),
    (dict(image=BLANK, algorithm="fast"), ValueError, "'standard'"),
    (dict(image=BLANK, pitch="1"), TypeError, "pitch"),
    (dict(image=BLANK, pitch=(1, 2, 3)), TypeError, "pitch"),
    (dict(image=BLANK, pitch=np.ones((2, 2))), TypeError, "(2, 2)"),
    (dict(image=BLANK, origin=True), TypeError, "origin"),
    (dict(image=BLANK, time_limit=0), ValueError, "time_limit"),
]


@pytest.mark.parametrize("kwargs,exc,words", REFUSED, ids=[f"{r[1].__name__}:{r[2]}" for r in REFUSED])
def test_checker_refuses_bad_arguments(kwargs, exc, words):
    with pytest.raises(exc) as info:
        kcalib.checker(**kwargs)
    assert words in str(info.value)
    assert not isinstance(info.value, kcalib.Error)


@pytest.mark.parametrize("kwargs,words", [
    (dict(pitch=0), "pitch"),
    (dict(pitch=(1, float("nan"))), "pitch"),
    (dict(pitch=1, ratios=(0.9, 0.5)), "ratios"),
    (dict(pitch=1, ratios=(0, 0.5)), "ratios"),
    (dict(pitch=1, type="poly4"), "'linear', 'poly3' or 'poly5'"),
    (dict(pitch=1, polarity="dark"), "polarity"),
])
def test_grid_refuses_bad_arguments(kwargs, words):
    with pytest.raises(ValueError, match=words.replace("(", r"\(").replace(")", r"\)")):
        kcalib.grid(BLANK, **kwargs)


def test_read_image(tmp_path):
    # A colour PPM: read as grey with the same weights as colour arrays.
    rgb = np.random.default_rng(3).integers(0, 256, (7, 9, 3)).astype(np.uint8)
    path = tmp_path / "colour.ppm"
    path.write_bytes(b"P6 9 7 255\n" + rgb.tobytes())
    grey = kcalib.read_image(path)
    r, g, b = (rgb[..., k].astype(int) for k in range(3))
    np.testing.assert_array_equal(grey, (77 * r + 150 * g + 29 * b) >> 8)
    assert grey.dtype == np.uint8 and grey.shape == (7, 9)
    assert kcalib.read_image(str(path)).flags.c_contiguous

    with pytest.raises(FileNotFoundError):
        kcalib.read_image(tmp_path / "missing.png")
    (tmp_path / "text.png").write_text("not an image")
    with pytest.raises(OSError, match="text.png"):
        kcalib.read_image(tmp_path / "text.png")
    with pytest.raises(OSError):
        kcalib.read_image(tmp_path)  # a folder
