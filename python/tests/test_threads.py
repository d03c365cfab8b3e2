"""The interpreter lock is released while the library runs: calls on several threads
overlap, and each gives the answer it gives alone."""
import sys
import threading

import numpy as np
import pytest

import kcalib

SERVICES = {
    "grid": (("grid", "--size", "2400,1800", "--pitch-px", "30"), lambda image: kcalib.grid(image, 1.0)),
    "checker": (("checker", "--size", "2400,1800", "--tile-px", "30"), lambda image: kcalib.checker(image)),
}


@pytest.mark.parametrize("service", SERVICES)
def test_calls_on_two_threads_overlap(render, service):
    plate, call = SERVICES[service]
    big, _ = render(*plate)
    small, _ = render("checker", "--size", "320,240", "--tile-px", "30")
    alone_big, alone_small = call(big), kcalib.checker(small)

    # A long call on another thread, and short calls here counted while it is inside its call.
    # Were the lock held through a call, the short calls could only run once the long one
    # had returned (and before its thread clears the flag): one or two at most.
    state = {"inside": False, "result": None}

    def long_call():
        state["inside"] = True
        state["result"] = call(big)
        state["inside"] = False

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)  # hand the lock over promptly when it is free
    try:
        worker = threading.Thread(target=long_call)
        worker.start()
        while not state["inside"] and worker.is_alive():
            pass
        overlapped, results = 0, []
        while state["inside"]:
            results.append(kcalib.checker(small))
            overlapped += state["inside"]
        worker.join()
    finally:
        sys.setswitchinterval(previous)

    assert overlapped >= 5, f"only {overlapped} short calls ran during the long one"
    np.testing.assert_array_equal(state["result"].image_points, alone_big.image_points)
    for r in results:
        np.testing.assert_array_equal(r.image_points, alone_small.image_points)
