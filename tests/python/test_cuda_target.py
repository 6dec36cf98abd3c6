"""The CUDA target on a machine without a GPU: refusals that come before any
device work still raise, and the first CUDA call of a call that reaches the
GPU is caught by the CUDA check, which logs its line and ends the process
with the runtime's status (35: no driver)."""
import re

import numpy as np
import pytest

from conftest import cuda_only, run_python

pytestmark = cuda_only

NO_DRIVER = "CUDA driver version is insufficient for CUDA runtime version"


@pytest.mark.parametrize(
    "call",
    [
        "t.ari_int32(np.zeros((2, 1, 4), np.int32), 2, 1, 4)",
        "t.compute_coef(np.zeros((2, 1, 4), np.int16), 2, 1, 4)",
        "t.compute_coef(np.zeros((2, 1, 4), np.int16), 2, 1, 4, pvalue_n_perms=10)",
    ],
)
@pytest.mark.parametrize("logging", [None, ""])
def test_first_cuda_call_ends_the_process(call, logging):
    proc = run_python(f"import numpy as np, tav_cuda_ext as t\n{call}\nprint('returned')",
                      env={"TAV_GPU_LOGGING": logging})
    assert proc.returncode == 35, (proc.stdout, proc.stderr)
    assert "returned" not in proc.stdout
    errors = [l for l in proc.stdout.splitlines() if "CUDA Error: " in l]
    assert len(errors) == 1
    assert re.search(rf"\[error\] CUDA Error: {NO_DRIVER} at .*utils\.cuh:\d+$", errors[0])


@pytest.mark.parametrize(
    "call,exc,text",
    [
        ("ari_int32(np.zeros((2, 1, 4), np.int32), 2, 1, 0)", ValueError, "Invalid input parameters"),
        ("ari_int32(np.zeros((2, 1, 4), np.int32), 2, 1, 4, batch_start=1)", ValueError,
         "Batch start index exceeds total number of ARIs"),
        ("ari_int32(np.zeros((2, 4), np.int32), 2, 1, 4)", RuntimeError, "Incompatible buffer dimension!"),
        ("compute_coef(np.zeros((2, 1, 4), np.int16), 2**32 + 1, 1, 1)", ValueError, "n_features too large"),
        ("compute_coef(np.zeros((2, 1, 4), np.int16), 3, 1, 4)", ValueError, "fewer than n_features"),
    ],
)
def test_refusals_before_device_work(tav, call, exc, text):
    with pytest.raises(exc, match=text):
        eval("tav." + call, {"tav": tav, "np": np})
