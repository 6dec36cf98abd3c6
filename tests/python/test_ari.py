"""ari_int32: ARIs of every partition pair of every feature pair, held against
an independent oracle, with the markers, batches, both kernels and the
refusals."""
import numpy as np
import pytest

from conftest import host_only, reference_aris, run_python

pytestmark = host_only


def oracle(parts):
    """Every ARI in ari_index order."""
    return np.concatenate(reference_aris(parts)) if parts.shape[0] > 1 else np.array([])


def assert_close_to_oracle(got, want):
    got = np.asarray(got, dtype=np.float32)
    want32 = want.astype(np.float32)
    assert got.shape == want32.shape
    assert np.array_equal(np.isnan(got), np.isnan(want32))
    ok = ~np.isnan(want32)
    # Within one float32 ulp of the exactly rounded oracle.
    ulp = np.spacing(np.abs(want32[ok]))
    assert np.all(np.abs(got[ok] - want32[ok]) <= ulp), np.max(np.abs(got[ok] - want32[ok]))


@pytest.mark.parametrize(
    "n_features,n_parts,n_objs,k,dtype",
    [
        (2, 1, 1, 1, np.int32),
        (3, 2, 7, 2, np.int32),
        (4, 3, 50, 5, np.int32),
        (5, 2, 300, 20, np.int32),
        (3, 2, 200, 110, np.int32),  # table beyond 48 KiB: the global-memory kernel
        (4, 3, 60, 9, np.int16),  # int16 labels are accepted and converted
    ],
)
def test_random_partitions_match_oracle(tav, n_features, n_parts, n_objs, k, dtype):
    rng = np.random.default_rng(n_features * 1000 + n_objs + k)
    parts = rng.integers(0, k, size=(n_features, n_parts, n_objs)).astype(dtype)
    got = tav.ari_int32(parts, n_features, n_parts, n_objs)
    assert_close_to_oracle(got, oracle(parts.astype(np.int32)))


def test_markers_and_negative_labels(tav):
    rng = np.random.default_rng(7)
    parts = rng.integers(0, 4, size=(4, 3, 40)).astype(np.int32)
    parts[0, 1, 0] = -1  # zero marker
    parts[1, 2, 0] = -2  # NaN marker
    parts[2, 0, 0] = -2
    parts[3, 0, 0] = -1  # -1 beats -2 in the pair (2, 3) partitions (0, 0)
    got = np.array(tav.ari_int32(parts, 4, 3, 40), dtype=np.float32)
    assert_close_to_oracle(got, oracle(parts))


@pytest.mark.parametrize(
    "a,b,want",
    [
        ([0, 0, 1, 1], [0, 0, 1, 2], np.float32(4 / 7)),
        ([0, 0, 1, 1], [0, 1, 0, 1], -0.5),
        ([0, 0, 0, 1, 1, 1], [0, 0, 1, 1, 2, 2], np.float32(0.24242425)),
        ([0, 1, 2, 3], [0, 0, 0, 0], 0.0),
        ([3, 3, 1, 1], [0, 0, 2, 2], 1.0),
        # The fifth object falls outside the table but still counts in n.
        ([0, 0, 1, 1, -5], [0, 0, 1, 2, 0], np.float32(0.45945945)),
    ],
)
def test_known_values(tav, a, b, want):
    parts = np.array([[a], [b]], dtype=np.int32)
    (got,) = tav.ari_int32(parts, 2, 1, len(a))
    assert np.float32(got) == np.float32(want)


def test_every_label_negative_gives_one(tav):
    parts = np.full((2, 1, 5), -3, dtype=np.int32)
    assert tav.ari_int32(parts, 2, 1, 5) == [1.0]


def test_batches_are_slices_of_the_whole(tav):
    rng = np.random.default_rng(3)
    parts = rng.integers(0, 3, size=(3, 2, 30)).astype(np.int32)
    whole = tav.ari_int32(parts, 3, 2, 30)
    assert len(whole) == 12
    cases = [(0, 0), (5, 0), (4, 4), (10, 100), (11, 1), (11, 0), (0, 12)]
    for start, size in cases:
        want = whole[start : start + size] if size else whole[start:]
        got = tav.ari_int32(parts, 3, 2, 30, batch_start=start, batch_size=size)
        assert np.array_equal(np.array(got), np.array(want), equal_nan=True), (start, size)
    # keywords in any order give the same list
    assert tav.ari_int32(n_objs=30, parts=parts, n_parts=2, n_features=3) == whole


@pytest.mark.parametrize(
    "shape,counts,kwargs,exc,text",
    [
        ((3, 2, 4), (3, 2, 4), {"batch_start": 12}, ValueError, "Batch start index exceeds total number of ARIs"),
        ((1, 2, 4), (1, 2, 4), {}, ValueError, "Batch start index exceeds total number of ARIs"),
        ((3, 2, 4), (3, 0, 4), {}, ValueError, "Batch start index exceeds total number of ARIs"),
        ((3, 2, 4), (3, 2, 0), {}, ValueError, "Invalid input parameters"),
        ((3, 8), (3, 2, 4), {}, RuntimeError, "Incompatible buffer dimension!"),
        ((3, 2, 3), (3, 2, 4), {}, ValueError, "fewer than n_features"),
        ((2, 2, 2), (2**40, 2**40, 2**40), {}, ValueError, "fewer than n_features"),
    ],
)
def test_refusals(tav, shape, counts, kwargs, exc, text):
    parts = np.zeros(shape, dtype=np.int32)
    with pytest.raises(exc, match=text):
        tav.ari_int32(parts, *counts, **kwargs)


def test_labels_beyond_the_table_arithmetic_are_refused(tav):
    parts = np.zeros((2, 1, 3), dtype=np.int32)
    parts[1, 0, 2] = 46339
    with pytest.raises(ValueError, match="below 46339"):
        tav.ari_int32(parts, 2, 1, 3)
    parts[1, 0, 2] = -46339  # negative labels stay legal whatever their size
    assert len(tav.ari_int32(parts, 2, 1, 3)) == 1


SHARED_VS_GLOBAL = """
import numpy as np, tav_cuda_ext as t
rng = np.random.default_rng(11)
parts = rng.integers(0, 12, size=(4, 3, 80)).astype(np.int32)
print(repr(t.ari_int32(parts, 4, 3, 80)))
"""


def test_both_kernels_and_split_launches_agree():
    """Lowering the device's shared memory per block forces the global-memory
    kernel; lowering its grid limit splits the batch into several launches.
    Both give the same bits as the shared-memory kernel in one launch."""
    runs = {
        "shared": {},
        "global": {"TAV_HOSTDEV": "sharedMemPerBlock=100"},
        "split": {"TAV_HOSTDEV": "maxGridSize=7"},
        "split_global": {"TAV_HOSTDEV": "maxGridSize=5;sharedMemPerBlock=0"},
    }
    outputs = {}
    for name, env in runs.items():
        proc = run_python(SHARED_VS_GLOBAL, env=env)
        assert proc.returncode == 0, proc.stderr
        outputs[name] = proc.stdout
    assert len(set(outputs.values())) == 1, outputs
