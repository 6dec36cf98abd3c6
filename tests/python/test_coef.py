"""compute_coef: coefficients and best partition pairs of every feature pair,
held against an independent oracle, with the logging, the empty cases and
the CUDA failure paths."""
import math
import re

import numpy as np
import pytest

from conftest import (
    host_only,
    no_threaded_fork_under_thread_sanitizer,
    reference_aris,
    run_python,
    too_slow_under_sanitizers,
)

pytestmark = host_only


def oracle(parts):
    """(coefficients, best pairs) by the coefficient's rules: NaN when an ARI
    of the pair is NaN, else the largest ARI clipped at 0."""
    coefs, pairs = [], []
    for aris in reference_aris(parts):
        if np.isnan(aris).any():
            coefs.append(math.nan)
            pairs.append(None)
        else:
            coefs.append(max(aris.max(), 0.0))
            pairs.append(aris)
    return np.array(coefs), pairs


def check_against_oracle(parts, coefs, best):
    n_parts = parts.shape[1]
    want, aris = oracle(parts.astype(np.int32))
    want32 = want.astype(np.float32)
    assert coefs.dtype == np.float32 and best.dtype == np.uint8
    assert coefs.shape == want.shape and best.shape == (want.shape[0], 2)
    assert np.array_equal(np.isnan(coefs), np.isnan(want32))
    for k, pair_aris in enumerate(aris):
        if pair_aris is None:
            assert tuple(best[k]) == (0, 0)
            continue
        assert abs(coefs[k] - want32[k]) <= np.spacing(np.float32(want32[k])), k
        # the best pair attains the largest ARI (ties may differ in the last bit)
        q = int(best[k][0]) * n_parts + int(best[k][1])
        assert abs(pair_aris[q] - pair_aris.max()) <= 1e-6, k


@pytest.mark.parametrize(
    "n_features,n_parts,n_objs,k",
    [(2, 1, 5, 2), (4, 3, 40, 4), (6, 2, 100, 8), (3, 12, 30, 3), (3, 4, 50, 115)],
)
def test_random_data_matches_oracle(tav, n_features, n_parts, n_objs, k):
    rng = np.random.default_rng(n_features + 10 * n_parts + n_objs)
    parts = rng.integers(0, k, size=(n_features, n_parts, n_objs)).astype(np.int16)
    coefs, pvalues, best = tav.compute_coef(parts, n_features, n_parts, n_objs)
    assert pvalues is None
    check_against_oracle(parts, coefs, best)


def test_structured_data_matches_oracle(tav):
    """Features sharing partitions, markers and pairs whose ARIs are all negative."""
    rng = np.random.default_rng(5)
    base = rng.integers(0, 3, size=(3, 60))
    parts = np.empty((5, 3, 60), dtype=np.int16)
    parts[0] = base
    parts[1] = base[::-1]  # the same partitions in another order
    parts[2] = (base + 1) % 3  # renamed labels
    parts[3] = rng.integers(0, 5, size=(3, 60))
    parts[4] = np.tile(np.arange(2), 30)  # anti-correlated with nothing in particular
    parts[3, 1, 0] = -1
    parts[4, 2, 0] = -2
    coefs, _, best = tav.compute_coef(parts, 5, 3, 60)
    check_against_oracle(parts, coefs, best)
    assert coefs[0] == 1.0 and tuple(best[0]) == (0, 2)  # pair (0, 1): partition 0 is 1's last
    all_negative = np.array([[[0, 0, 1, 1]], [[0, 1, 0, 1]]], dtype=np.int16)
    c, _, b = tav.compute_coef(all_negative, 2, 1, 4)
    assert c[0] == 0.0 and tuple(b[0]) == (0, 0)


@pytest.mark.parametrize(
    "n_features,n_parts,n_objs,coef_shape,nan_pairs",
    [(0, 3, 4, (0,), False), (1, 3, 4, (0,), False), (3, 0, 4, (3,), True)],
)
def test_empty_cases(tav, n_features, n_parts, n_objs, coef_shape, nan_pairs):
    parts = np.zeros((max(n_features, 1), max(n_parts, 1), n_objs), dtype=np.int16)
    for perms, want_p in [(None, None), (0, coef_shape)]:
        coefs, pvalues, best = tav.compute_coef(parts, n_features, n_parts, n_objs, pvalue_n_perms=perms)
        assert coefs.shape == coef_shape and best.shape == coef_shape + (2,)
        if want_p is None:
            assert pvalues is None
        else:
            assert pvalues.shape == want_p and np.isnan(pvalues).all()
        if nan_pairs:
            assert np.isnan(coefs).all() and (best == 255).all()


def test_return_parts_changes_nothing_and_zero_perms_gives_nan(tav):
    rng = np.random.default_rng(9)
    parts = rng.integers(0, 3, size=(4, 2, 20)).astype(np.int16)
    plain = tav.compute_coef(parts, 4, 2, 20)
    flagged = tav.compute_coef(parts, 4, 2, 20, return_parts=True)
    assert np.array_equal(plain[0], flagged[0]) and np.array_equal(plain[2], flagged[2])
    zero = tav.compute_coef(parts, 4, 2, 20, pvalue_n_perms=0)
    assert zero[1].dtype == np.float32 and np.isnan(zero[1]).all()


@pytest.mark.parametrize(
    "counts,exc,text",
    [
        ((2**32 + 1, 1, 1), ValueError, "Feature comparison count would exceed maximum representable value: n_features too large"),
        ((2**32, 3, 1), ValueError, r"n_feature_comp \* n_partitions too large$"),
        ((3, 2**32, 1), ValueError, r"n_feature_comp \* n_partitions \* n_partitions too large"),
        # The ARIs of one feature pair, n_parts^2, must fit a signed 32-bit count.
        ((2, 46341, 1), ValueError, "n_partitions too large"),
        ((1, 46341, 1), ValueError, "n_partitions too large"),
        ((3, 2, 0), ValueError, "Invalid input parameters"),
        ((3, 2, 5), ValueError, "fewer than n_features"),
    ],
)
def test_refusals(tav, counts, exc, text):
    parts = np.zeros((3, 2, 4), dtype=np.int16)
    with pytest.raises(exc, match=text):
        tav.compute_coef(parts, *counts)


def test_two_dimensional_array_is_refused(tav):
    with pytest.raises(RuntimeError, match="Incompatible buffer dimension!"):
        tav.compute_coef(np.zeros((2, 8), dtype=np.int16), 2, 2, 2)


LOGGED_CALL = """
import numpy as np, tav_cuda_ext as t
parts = np.array([[[0, 0, 1, 1]], [[0, 1, 1, 1]], [[1, 1, 0, 0]]], dtype=np.int16)
t.compute_coef(parts, 3, 1, 4)
print("--- ari_int32 ---", flush=True)
t.ari_int32(parts.astype(np.int32), 3, 1, 4)
"""


def messages(stdout):
    """The message part of each log line (the default pattern puts the date,
    time and level in brackets before it)."""
    out = []
    for line in stdout.splitlines():
        m = re.match(r"^\[[^\]]+\] \[[^\]]+\] (.*)$", line)
        out.append(m.group(1) if m else line)
    return out


def test_log_lines_with_logging_set():
    proc = run_python(LOGGED_CALL, env={"TAV_GPU_LOGGING": "", "TAV_HOSTDEV": "clockRate=1545000"})
    assert proc.returncode == 0, proc.stderr
    lines = messages(proc.stdout)
    cut = lines.index("--- ari_int32 ---")
    coef_lines = lines[:cut]
    want_prefix = [
        "CUDA Device Info:",
        'Device 0: "CPU device layer"',
    ]
    assert coef_lines[:2] == want_prefix
    assert coef_lines[5] == "  GPU Clock rate:                                1545 MHz (1.54 GHz)"
    i = coef_lines.index("CUDA Memory Info:")
    assert i == 11 and coef_lines[12].startswith("Free memory: ")
    want = [
        "Debug Info:",
        "  n_features: 3",
        "  n_partitions: 1",
        "  n_objects: 4",
        "  n_feature_comp: 3",
        "  n_aris: 3",
        "  batch_n_aris: 12497500",
        "Allocating host memory...",
        "  Memory before allocation: ",
        "Host Memory Usage: * MB (RSS), * MB (Virtual)",
        "  Memory after allocation: ",
        "Host Memory Usage: * MB (RSS), * MB (Virtual)",
        "  Memory used: * MB",
        "Allocating device memory...",
        "  max_batch_feature_comp: 12497500",
        "  Memory before allocation: ",
        "Free memory: *, Total memory: *",
        "  Memory after allocation: ",
        "Free memory: *, Total memory: *",
        "  Memory used: * MB",
        "Processing batch 1 of 1",
        "  Start index: 0",
        "  Batch size: 12497500",
        "  Memory before batch: ",
        "Free memory: *, Total memory: *",
        "  Current batch size: 3",
        "Memory before device allocations: ",  # the ARI engine's thirteen lines
    ]
    rest = coef_lines[13:]
    assert len(rest) == len(want) - 1 + 13 + 4
    for got, pattern in zip(rest, want):
        assert re.fullmatch(re.escape(pattern).replace(r"\*", ".+"), got), (got, pattern)
    tail = rest[len(want) - 1 + 13 :]
    assert tail[0] == "  Launching reduction kernel with 3 blocks, 128 threads per block"
    assert tail[1] == "  Memory after batch: " and tail[2].startswith("Free memory: ")
    assert re.fullmatch(r"  Memory used in batch: \d+ MB", tail[3])
    # the level stays at debug: the following ari_int32 writes its thirteen lines
    assert len(lines[cut + 1 :]) == 13


def test_no_debug_lines_without_logging():
    proc = run_python(LOGGED_CALL, env={"TAV_GPU_LOGGING": None})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "--- ari_int32 ---"


FAILING_CALL = """
import numpy as np, tav_cuda_ext as t
parts = np.array([[[0, 0, 1, 1]], [[0, 1, 1, 1]]], dtype=np.int16)
try:
    t.compute_coef(parts, 2, 1, 4)
except RuntimeError as e:
    print("RuntimeError:", e)
"""


@pytest.mark.parametrize(
    "inject,expected",
    [
        ("inject.launch=719@1", "RuntimeError: Kernel launch failed: unspecified launch failure"),
        ("inject.launch=9@2", "RuntimeError: Kernel launch failed: invalid configuration argument"),
        ("inject.synchronize=700@1", "RuntimeError: Device synchronization failed: an illegal memory access was encountered"),
    ],
)
def test_launch_and_synchronisation_failures_raise(inject, expected):
    proc = run_python(FAILING_CALL, env={"TAV_HOSTDEV": inject, "TAV_GPU_LOGGING": None})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == expected


@pytest.mark.parametrize(
    "inject,logging,code",
    [
        ("inject.set_device=35", None, 35),  # the memory report's device selection
        ("inject.set_device=35", "", 35),  # the device information report's
        ("inject.get_device_properties=100", "", 100),
        ("inject.get_device_properties=101@1", None, 101),  # the fit check's query
    ],
)
def test_cuda_check_ends_the_process(inject, logging, code):
    proc = run_python(FAILING_CALL, env={"TAV_HOSTDEV": inject, "TAV_GPU_LOGGING": logging})
    assert proc.returncode == code
    lines = messages(proc.stdout)
    assert len([l for l in lines if l.startswith("CUDA Error: ")]) == 1
    assert re.search(r"CUDA Error: .+ at .*utils\.cuh:\d+$", proc.stdout.strip().splitlines()[-1])


P = [0, 0, 1, 1]
Q = [0, 1, 0, 1]  # ARI(P, Q) = -0.5
Z = [-1, 0, 0, 0]  # every ARI with it is 0
N = [-2, 0, 0, 0]  # every ARI with it stays NaN


def two_features(first, second):
    return np.array([first, second], dtype=np.int16)


@pytest.mark.parametrize(
    "first,second,coef,pair",
    [
        ([P], [Q], 0.0, (0, 0)),  # one partition each, negative ARI clipped
        ([P], [P], 1.0, (0, 0)),
        ([P], [N], math.nan, (0, 0)),
        ([P, P], [N, P], math.nan, (0, 0)),  # a NaN beside a 1.0
        ([Q, P], [Q, P], 1.0, (0, 0)),  # equal maxima: the smallest index wins
        ([Q, Q, P], [Q, P, Q], 1.0, (0, 0)),
        ([Q, Q, P], [P, P, P], 1.0, (2, 0)),
        ([P, P, P], [Q, Q, Q], 0.0, (0, 0)),  # all negative: 0.0, first pair
    ],
)
def test_reduction_rules(tav, first, second, coef, pair):
    n_parts = len(first)
    c, _, b = tav.compute_coef(two_features(first, second), 2, n_parts, 4)
    assert (math.isnan(c[0]) and math.isnan(coef)) or c[0] == coef
    assert tuple(b[0]) == pair


def test_ties_across_threads_keep_the_smallest_index(tav):
    """144 ARIs per pair (n_parts 12): maxima at q = 5 and q = 130 sit in
    different threads of the reduction; the smaller index wins. Likewise
    q = 3 and q = 131, both scanned by thread 3."""
    for winners in [(5, 130), (3, 131), (130, 131)]:
        first = [Z] * 12
        second = [Q] * 12
        for q in winners:
            m, l = divmod(q, 12)
            first[m] = P
            second[l] = P
        c, _, b = tav.compute_coef(two_features(first, second), 2, 12, 4)
        # every other pair involving P and Q is -0.5 and every Z pair 0.0
        assert c[0] == 1.0
        assert tuple(b[0]) == divmod(min(winners), 12), winners


def test_partition_numbers_above_255_keep_their_low_byte(tav):
    first = [Z] * 300
    second = [Q] * 300
    first[299] = P
    second[280] = P
    c, _, b = tav.compute_coef(two_features(first, second), 2, 300, 4)
    assert c[0] == 1.0 and tuple(b[0]) == (299 % 256, 280 % 256)


BATCHES = """
import numpy as np, tav_cuda_ext as t
rng = np.random.default_rng(21)
nf, n_parts, n_objs = 5001, 2, 6
parts = np.zeros((nf, n_parts, n_objs), dtype=np.int16)
parts[:, :, 0] = -2                      # most features: every ARI NaN (cheap to run)
parts[0, :, 0] = -1                      # feature 0: every ARI 0
parts[-10:] = rng.integers(0, 3, size=(10, n_parts, n_objs))  # the last ten: real ARIs
coefs, _, best = t.compute_coef(parts, nf, n_parts, n_objs)
np.save({out!r} + "_parts.npy", parts[-10:])
np.save({out!r} + "_coefs.npy", coefs)
np.save({out!r} + "_best.npy", best)
"""


@too_slow_under_sanitizers
def test_two_batches(tmp_path):
    """5001 features (12,502,500 pairs) need two batches of at most 12,497,500
    pairs: the batch plan, the merge and the progress lines."""
    out = str(tmp_path / "r")
    proc = run_python(BATCHES.format(out=out), env={"TAV_GPU_LOGGING": ""}, timeout=1800)
    assert proc.returncode == 0, proc.stderr
    lines = messages(proc.stdout)
    batch_lines = [l for l in lines if l.startswith("Processing batch")]
    assert batch_lines == ["Processing batch 1 of 2", "Processing batch 2 of 2"]
    second = lines[lines.index("Processing batch 2 of 2"):]
    assert second[1:4] == ["  Start index: 49990000", "  Batch size: 49990000", "  Memory before batch: "]
    assert second[5] == "  Current batch size: 20000"
    assert "  Launching reduction kernel with 5000 blocks, 128 threads per block" in second
    assert "  Launching reduction kernel with 12497500 blocks, 128 threads per block" in lines

    coefs = np.load(out + "_coefs.npy")
    best = np.load(out + "_best.npy")
    n = 5001
    assert coefs.shape == (n * (n - 1) // 2,)
    # row 0 (feature 0 against every other): all ARIs 0
    assert (coefs[: n - 1] == 0.0).all() and (best[: n - 1] == 0).all()
    # the 45 pairs among the last ten features close the second batch
    last = np.load(out + "_parts.npy")
    want, _ = oracle(last.astype(np.int32))
    got = coefs[-45:]
    assert np.allclose(got, want, atol=1e-6, equal_nan=True)
    # everything else is NaN with pair (0, 0)
    middle = coefs[n - 1 : -45]
    assert np.isnan(middle).all() and (best[n - 1 : -45] == 0).all()


FORKED = """
import os, time, warnings, numpy as np, tav_cuda_ext as t
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
rng = np.random.default_rng(0)
parts = rng.integers(0, 3, size=(6, 2, 50)).astype(np.int16)
want = t.compute_coef(parts, 6, 2, 50, pvalue_n_perms=20)
pid = os.fork()
if pid == 0:
    got = t.compute_coef(parts, 6, 2, 50, pvalue_n_perms=20)
    same = all(np.array_equal(g, w, equal_nan=True) for g, w in zip(got, want))
    os._exit(0 if same else 3)
for _ in range(600):
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child", os.waitstatus_to_exitcode(status))
        break
    time.sleep(0.05)
else:
    os.kill(pid, 9)
    print("child hangs")
"""


@no_threaded_fork_under_thread_sanitizer
def test_a_forked_child_computes_the_same():
    """A child made by fork() (as multiprocessing does on Linux) has neither
    the parent's workers nor its OpenMP threads, and still computes."""
    proc = run_python(FORKED)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "child 0"
