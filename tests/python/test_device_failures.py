"""A device's failures reach Python as clear errors: a refused launch at every
launch site, a kernel that faults (a sticky status), launch limits the work
cannot meet, and device memory that runs out. Each case runs in a child
process, where TAV_HOSTDEV arms the failure or sizes the device, and is
followed there by a healthy call whose result must match that of this
process."""
import json
import re

import numpy as np
import pytest

from conftest import host_only, run_python

pytestmark = host_only

SHAPE = (3, 2, 40)  # 3 feature pairs of 4 partition pairs each
N_PERMS = 10

SETUP = f"""
import json, numpy as np, tav_cuda_ext as t
parts = np.random.default_rng(4).integers(0, 3, size={SHAPE}).astype(np.int16)

def coef():
    c, p, m = t.compute_coef(parts, *parts.shape, False, {N_PERMS})
    return [c.tolist(), p.tolist(), m.tolist()]

def ari():
    return t.ari_int32(parts.astype(np.int32), *parts.shape)

def attempt(call):
    try:
        call()
        print("no error", flush=True)
    except Exception as e:
        print(type(e).__name__ + ":", e, flush=True)
"""


def healthy(tav):
    parts = np.random.default_rng(4).integers(0, 3, size=SHAPE).astype(np.int16)
    c, p, m = tav.compute_coef(parts, *SHAPE, False, N_PERMS)
    aris = tav.ari_int32(parts.astype(np.int32), *SHAPE)
    # Through JSON, as the child prints them (NaN included).
    return json.loads(json.dumps({"coef": [c.tolist(), p.tolist(), m.tolist()], "ari": aris}))


def run_child(body, settings):
    return run_python(SETUP + body, env={"TAV_HOSTDEV": settings, "TAV_GPU_LOGGING": None},
                      timeout=120)


# The launches of compute_coef with p-values, in order: the ARI kernel (one
# grid), the maximum kernel, then the p-value stage: random states,
# permutations, one permutation coefficient launch per feature pair, p-values.
COEF_LAUNCHES = ["ari", "max", "states", "permutations", "pair 0", "pair 1", "pair 2", "pvalues"]


@pytest.mark.parametrize(
    "call,settings",
    [("coef", f"inject.launch=98@{n}") for n in range(1, len(COEF_LAUNCHES) + 1)]
    + [
        ("ari", "inject.launch=98@1"),  # shared-memory kernel
        ("ari", "sharedMemPerBlock=16;inject.launch=98@1"),  # global-memory kernel
        ("ari", "maxGridSize=5;inject.launch=98@3"),  # the last of three grids
    ],
    ids=[f"coef-{name}" for name in COEF_LAUNCHES] + ["ari-shared", "ari-global", "ari-split"],
)
def test_refused_launch_raises_and_the_next_call_works(tav, call, settings):
    proc = run_child(f"""
attempt({call})
print(json.dumps({{"coef": coef(), "ari": ari()}}))
""", settings)
    assert proc.returncode == 0, proc.stderr
    first, after = proc.stdout.splitlines()
    assert first == "RuntimeError: Kernel launch failed: invalid device function"
    assert json.loads(after) == healthy(tav)


ILLEGAL_ADDRESS = "an illegal memory access was encountered"
CHECK_EXIT = rf"CUDA Error: {ILLEGAL_ADDRESS} at .*utils\.cuh:\d+$"


@pytest.mark.parametrize(
    "call,settings,error",
    [
        # The ARI engine's free of the labels waits for the device and meets
        # the fault; the maximum kernel's launch then reports it.
        ("coef", "inject.fault=700@1", f"RuntimeError: Kernel launch failed: {ILLEGAL_ADDRESS}"),
        ("coef", "inject.fault=700@2", f"RuntimeError: Device synchronization failed: {ILLEGAL_ADDRESS}"),
        ("ari", "inject.fault=700@1",
         f"RuntimeError: trivial_device_copy D->H failed: cudaErrorIllegalAddress: {ILLEGAL_ADDRESS}"),
        # The reduction that finds the largest label meets the fault at its
        # wait, and its temporary storage is released without a throw.
        ("coef", "inject.reduction=700@1",
         f"RuntimeError: reduce failed to synchronize: cudaErrorIllegalAddress: {ILLEGAL_ADDRESS}"),
        ("ari", "inject.reduction=700@1",
         f"RuntimeError: reduce failed to synchronize: cudaErrorIllegalAddress: {ILLEGAL_ADDRESS}"),
    ],
    ids=["coef-ari-kernel", "coef-max-kernel", "ari", "coef-label-reduction", "ari-label-reduction"],
)
def test_kernel_fault_raises_and_the_interpreter_lives_on(call, settings, error):
    """After the fault every free of device memory fails; the buffers are
    released all the same, the error reaches Python, and the next call meets
    the sticky fault at its first CUDA check, which ends the process with it."""
    proc = run_child(f"""
attempt({call})
print("still here", flush=True)
coef()
""", settings)
    assert proc.returncode == 700 % 256, proc.stderr  # the status, as an exit status holds it
    lines = proc.stdout.splitlines()
    assert lines[:2] == [error, "still here"]
    assert re.search(CHECK_EXIT, lines[-1])


@pytest.mark.parametrize("call", ["coef", "ari"])
def test_fault_in_the_global_memory_kernel_ends_at_the_next_check(call):
    """The scratch table's free right after the kernel meets the fault, and
    the memory report that follows ends the process through its CUDA check:
    logged, with the status, and no abort."""
    proc = run_child(f"attempt({call})", "sharedMemPerBlock=16;inject.fault=700@1")
    assert proc.returncode == 700 % 256, proc.stderr
    assert len(proc.stdout.splitlines()) == 1 and re.search(CHECK_EXIT, proc.stdout.strip())


def test_a_grid_limit_of_zero_is_refused_not_endless():
    proc = run_child("attempt(ari)", "maxGridSize=0")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "RuntimeError: Kernel launch failed: invalid configuration argument"


@pytest.mark.parametrize("nth", range(3, len(COEF_LAUNCHES) + 1), ids=COEF_LAUNCHES[2:])
def test_fault_in_the_pvalue_stage_ends_the_process_within_the_call(nth):
    """The wait after each kernel of the p-value stage meets the fault under
    the CUDA check, which logs it and ends the process with the status: no
    exception reaches Python."""
    proc = run_child("attempt(coef)", f"inject.fault=700@{nth}")
    assert proc.returncode == 700 % 256, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == 1 and re.search(rf"CUDA Error: {ILLEGAL_ADDRESS} at .*coef\.cu:\d+$",
                                         lines[0]), proc.stdout


# A device of 80 MB: compute_coef's fixed batch buffers take 75 MB of it on
# every call, which leaves 5 MB.
SMALL_DEVICE = "freeMemory=80000000;totalMemory=100000000"
TOO_LARGE = {
    # After the batches, the p-value stage's random states (1.9 MB) fit, its
    # permutations (6.4 MB) do not.
    "coef": "t.compute_coef(parts, *parts.shape, False, 40000)",
    # The labels (3.7 MB) fit, the ARIs (85 MB) do not.
    "ari": "t.ari_int32(np.zeros((2, 4600, 100), np.int32), 2, 4600, 100)",
}


@pytest.mark.parametrize("call", sorted(TOO_LARGE))
def test_device_memory_that_runs_out_raises_and_is_all_given_back(tav, call):
    """Each failed call gives back what it had allocated: memory kept by any
    of them would leave too little for the call that fits."""
    proc = run_child(f"""
for _ in range(10):
    attempt(lambda: {TOO_LARGE[call]})
print(json.dumps({{"coef": coef(), "ari": ari()}}))
""", SMALL_DEVICE)
    assert proc.returncode == 0, proc.stderr
    *failed, after = proc.stdout.splitlines()
    assert failed == ["MemoryError: std::bad_alloc: cudaErrorMemoryAllocation: out of memory"] * 10
    assert json.loads(after) == healthy(tav)


def test_memory_logs_show_the_configured_device():
    proc = run_python(SETUP + "coef()", env={"TAV_HOSTDEV": SMALL_DEVICE, "TAV_GPU_LOGGING": ""})
    assert proc.returncode == 0, proc.stderr
    lines = [re.sub(r"^\[[^\]]+\] \[[^\]]+\] ", "", line) for line in proc.stdout.splitlines()]
    i = lines.index("Allocating device memory...")
    assert lines[i + 2 : i + 7] == [
        "  Memory before allocation: ",
        "Free memory: 76.293945 MB, Total memory: 95.367432 MB",
        "  Memory after allocation: ",
        "Free memory: 4.782471 MB, Total memory: 95.367432 MB",
        "  Memory used: 71 MB",
    ]
