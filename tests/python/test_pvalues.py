"""compute_coef's permutation p-values, held against a reference written here
in NumPy: its own XORWOW generator (seeding, skip-ahead by GF(2) matrix
powers), its own Fisher-Yates permutations, its own permutation coefficients
and p-values. Also the stage's edges, its log lines and its CUDA checks."""
import functools
import os
import re

import numpy as np
import pytest

from conftest import host_only, run_python

pytestmark = host_only

COEF_SOURCE = os.path.join(os.path.dirname(__file__), "..", "..", "src", "coef.cu")
SEED = 42
MASK32 = 0xFFFFFFFF


# --- reference generator -------------------------------------------------------

def xorwow_seed(seed):
    """(d, v[0..4]) of a fresh state of the 64-bit `seed`, subsequence 0."""
    s0 = (seed & MASK32) ^ 0xAAD26B49
    s1 = (seed >> 32) ^ 0xF7DCEFDD
    t0 = (1099087573 * s0) & MASK32
    t1 = (2591861531 * s1) & MASK32
    d = (6615241 + t1 + t0) & MASK32
    v = [(123456789 + t0) & MASK32, 362436069 ^ t0, (521288629 + t1) & MASK32, 88675123 ^ t1,
         (5783321 + t0) & MASK32]
    return d, np.array(v, dtype=np.uint32)


def xorshift(v):
    """The linear part of one draw on states v (5, ...) of uint32."""
    t = v[0] ^ (v[0] >> np.uint32(2))
    out = np.empty_like(v)
    out[:4] = v[1:]
    out[4] = (v[4] ^ (v[4] << np.uint32(4))) ^ (t ^ (t << np.uint32(1)))
    return out


def to_bits(v):
    """uint32 words (5, n) -> bits (160, n), bit 32 w + b = bit b of word w."""
    shifts = np.arange(32, dtype=np.uint32)[None, :, None]
    return ((v[:, None, :] >> shifts) & np.uint32(1)).reshape(160, -1).astype(np.float64)


def from_bits(bits):
    weights = (np.uint64(1) << np.arange(32, dtype=np.uint64))[None, :, None]
    words = (bits.reshape(5, 32, -1).astype(np.uint64) * weights).sum(axis=1)
    return words.astype(np.uint32)


def gf2_mul(a, b):
    return np.mod(a @ b, 2.0)


@functools.lru_cache(maxsize=None)
def subsequence_jump():
    """The 160 x 160 GF(2) matrix of 2^67 draws: the draw's matrix squared 67 times."""
    basis = np.zeros((5, 160), dtype=np.uint32)
    for j in range(160):
        basis[j // 32, j] = np.uint32(1) << np.uint32(j % 32)
    m = to_bits(xorshift(basis))  # column j: the draw applied to basis vector j
    for _ in range(67):
        m = gf2_mul(m, m)
    return m


@functools.lru_cache(maxsize=None)
def jump_powers(count):
    """J^(2^k) for k < count, J = subsequence_jump()."""
    powers = [subsequence_jump()]
    while len(powers) < count:
        powers.append(gf2_mul(powers[-1], powers[-1]))
    return tuple(powers)


def states(n):
    """(d, v (5, n)): states of seed 42, subsequences 0 .. n - 1, each moved by
    J^p = the product of J^(2^k) over the set bits k of p."""
    d, v0 = xorwow_seed(SEED)
    bits = to_bits(v0[:, None])[:, 0]
    powers = jump_powers(max(1, n.bit_length()))
    out = np.empty((160, n))
    for p in range(n):
        x = bits
        for k in range(p.bit_length()):
            if p >> k & 1:
                x = np.mod(powers[k] @ x, 2.0)
        out[:, p] = x
    return d, from_bits(out)


class Draws:
    """curand() on n states at once."""

    def __init__(self, n):
        d, self.v = states(n)
        self.d = np.uint32(d)

    def __call__(self):
        self.v = xorshift(self.v)
        self.d = np.uint32((int(self.d) + 362437) & MASK32)
        return self.v[4] + self.d


def permutations(n_perms, n_objs):
    """Row p: 0 .. n_objs - 1 shuffled from the end by state p, x mod (t + 1)."""
    rows = np.tile(np.arange(n_objs, dtype=np.int64), (n_perms, 1))
    draw = Draws(n_perms)
    every = np.arange(n_perms)
    for t in range(n_objs - 1, 0, -1):
        s = (draw() % np.uint32(t + 1)).astype(np.int64)
        held = rows[every, t].copy()
        rows[every, t] = rows[every, s]
        rows[every, s] = held
    return rows


def test_reference_generator_gives_the_platform_draws():
    draw = Draws(2)
    first = [draw() for _ in range(3)]
    assert [int(x[0]) for x in first] == [300737663, 2363150160, 799977142]
    assert int(first[0][1]) == 687819970


# --- reference coefficients and p-values ------------------------------------------

def pair_sums(counts):
    counts = counts.astype(np.int64)
    return (counts * (counts - 1) // 2).sum(axis=-1)


def permuted_aris(a, b, perms):
    """The adjusted Rand index, per permutation row, of partition `a` against
    `b` read at the row: (index - expected index) / (maximum index - expected
    index) in double precision, and 1.0 for two partitions in full agreement
    (no two objects joined by one and split by the other)."""
    n_perms, n_objs = perms.shape
    y = b[perms].astype(np.int64)
    x = np.broadcast_to(a, y.shape).astype(np.int64)
    width = int(max(x.max(), y.max(), 0)) + 1
    cells = np.zeros((n_perms, width * width), dtype=np.int64)
    keep = (x >= 0) & (y >= 0)
    rows_of = np.broadcast_to(np.arange(n_perms)[:, None], y.shape)
    np.add.at(cells, (rows_of[keep], (x * width + y)[keep]), 1)
    cells = cells.reshape(n_perms, width, width)
    index = pair_sums(cells.reshape(n_perms, -1))
    comb_a = pair_sums(cells.sum(axis=2))
    comb_b = pair_sums(cells.sum(axis=1))
    agree = (index == comb_a) & (index == comb_b)
    total = float(n_objs) * float(n_objs - 1) * 0.5
    fa, fb = comb_a.astype(np.float64), comb_b.astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = fa * fb / total
        ari = (index.astype(np.float64) - expected) / ((fa + fb) * 0.5 - expected)
    return np.where(agree, 1.0, ari).astype(np.float32)


def test_reference_ari_is_the_adjusted_rand_index():
    from sklearn.metrics import adjusted_rand_score

    rng = np.random.default_rng(11)
    perms = permutations(30, 12)
    cases = [rng.integers(0, 3, 12), rng.integers(0, 6, 12), np.zeros(12, dtype=np.int64),
             np.arange(12), np.repeat([0, 1], 6)]
    for a in cases:
        for b in cases:
            want = [adjusted_rand_score(a, b[row]) for row in perms]
            np.testing.assert_allclose(permuted_aris(a, b, perms), want, rtol=1e-6, atol=1e-7)


def taking_part(feature):
    """Partitions of a feature that take part in the test: first label >= 0."""
    return [p for p in feature if p.size and p[0] >= 0]


def permutation_coefficients(fixed, moved, perms):
    """The coefficient of every permutation row: the largest ARI over the
    taking-part partition pairs, clipped at 0 (0 without any)."""
    best = np.zeros(perms.shape[0], dtype=np.float32)
    for a in taking_part(fixed):
        for b in taking_part(moved):
            best = np.maximum(best, permuted_aris(a, b, perms))
    return best


def reference_pvalues(parts, coefs, n_perms):
    """(c + 1) / (n + 1), c the permutations whose coefficient reaches the
    observed one; NaN for a NaN coefficient and for a pair with a taking-part
    label above 15 against a feature with any taking-part partition."""
    n_features, _, n_objs = parts.shape
    perms = permutations(n_perms, n_objs)
    taking = [taking_part(parts[f]) for f in range(n_features)]
    wide = [any((p > 15).any() for p in t) for t in taking]
    out = []
    k = 0
    for i in range(n_features):
        for j in range(i + 1, n_features):
            observed = np.float32(coefs[k])
            k += 1
            if np.isnan(observed) or (wide[i] and taking[j]) or (wide[j] and taking[i]):
                out.append(np.float32(np.nan))
                continue
            fixed, moved = (j, i) if len(taking[j]) >= len(taking[i]) else (i, j)
            row = permutation_coefficients(parts[fixed], parts[moved], perms)
            count = int((row >= observed).sum())
            out.append(np.float32(count + 1) / np.float32(n_perms + 1))
    return np.array(out, dtype=np.float32)


def make_parts(seed, n_features, n_parts, n_objs):
    """Small label ranges (ties), a duplicated feature, one partition with
    labels above 15, ZERO_ARI_MARKER first labels in varying numbers per
    feature and one feature with a NAN_ARI_MARKER partition."""
    rng = np.random.default_rng(seed)
    parts = rng.integers(0, 3, size=(n_features, n_parts, n_objs)).astype(np.int16)
    parts[1] = parts[0]
    if n_objs >= 2:
        parts[2, 0] = rng.integers(0, 18, size=n_objs)
        parts[2, 0, :2] = [16, 17]
    for f in range(n_features):
        marked = rng.choice(n_parts, size=rng.integers(0, n_parts), replace=False)
        parts[f, marked, 0] = -1
    if n_features > 3:
        parts[3, n_parts - 1, 0] = -2
    return parts


SHAPES = [
    # n_features, n_parts, n_objs, n_perms, seed
    pytest.param(6, 4, 30, 300, 1, id="two-blocks-300"),
    pytest.param(5, 3, 12, 1, 2, id="one-permutation"),
    pytest.param(4, 3, 20, 256, 3, id="one-block-256"),
    pytest.param(4, 3, 20, 257, 3, id="two-blocks-257"),
    pytest.param(5, 2, 2, 9, 4, id="two-objects"),
    pytest.param(4, 5, 17, 40, 5, id="ten-entry-row-check"),
]


@pytest.mark.parametrize("n_features, n_parts, n_objs, n_perms, seed", SHAPES)
def test_pvalues_match_the_reference(tav, n_features, n_parts, n_objs, n_perms, seed):
    parts = make_parts(seed, n_features, n_parts, n_objs)
    coefs, pvalues, _ = tav.compute_coef(parts, n_features, n_parts, n_objs, False, n_perms)
    assert pvalues.dtype == np.float32 and pvalues.shape == coefs.shape
    want = reference_pvalues(parts, coefs, n_perms)
    np.testing.assert_array_equal(pvalues, want)
    assert np.isnan(pvalues[np.isnan(coefs)]).all()
    assert not np.isnan(pvalues).all()
    if n_features > 3:
        assert np.isnan(coefs).any() and not np.isnan(coefs).all()
    if n_perms == 1:
        assert set(pvalues[~np.isnan(pvalues)].tolist()) <= {0.5, 1.0}


def test_two_calls_give_the_same_pvalues(tav):
    parts = make_parts(7, 5, 3, 15)
    first = tav.compute_coef(parts, 5, 3, 15, False, 50)[1]
    second = tav.compute_coef(parts, 5, 3, 15, True, 50)[1]
    np.testing.assert_array_equal(first, second)


def set_apart(n_objs, objects):
    """One partition per feature, every label 0 but that of its own object."""
    parts = np.zeros((len(objects), 1, n_objs), dtype=np.int16)
    for f, o in enumerate(objects):
        parts[f, 0, o] = 1
    return parts


def one_cluster_beside_random(seed):
    parts = np.random.default_rng(seed).integers(0, 4, size=(3, 3, 60)).astype(np.int16)
    parts[:, 1] = 0
    return parts


# Data with nothing to find: no p-value may call such features related.
NOTHING_TO_FIND = [
    # A label above 15: the permuted coefficients could not take that pair.
    pytest.param(lambda: np.random.default_rng(3).integers(0, 17, size=(3, 2, 300)),
                 99, None, np.nan, id="labels-above-15"),
    # Two single-cluster partitions agree fully, permuted or not.
    pytest.param(lambda: np.zeros((3, 2, 50)), 99, 1.0, 1.0, id="constant-features"),
    pytest.param(lambda: one_cluster_beside_random(4), 99, 1.0, 1.0,
                 id="one-cluster-beside-random"),
    # Coefficient 0: every permutation reaches it.
    pytest.param(lambda: set_apart(100, [0, 1]), 999, 0.0, 1.0, id="coefficient-0"),
]


@pytest.mark.parametrize("make, n_perms, coef, pvalue", NOTHING_TO_FIND)
def test_pvalues_where_the_data_say_nothing(tav, make, n_perms, coef, pvalue):
    parts = make().astype(np.int16)
    n_features, n_parts, n_objs = parts.shape
    coefs, pvalues, _ = tav.compute_coef(parts, n_features, n_parts, n_objs, False, n_perms)
    assert not np.isnan(coefs).any()
    if coef is not None:
        np.testing.assert_array_equal(coefs, np.full(coefs.shape, coef, dtype=np.float32))
    np.testing.assert_array_equal(pvalues, np.full(coefs.shape, pvalue, dtype=np.float32))


def test_labels_above_15_leave_only_their_pairs_untested(tav):
    rng = np.random.default_rng(8)
    parts = rng.integers(0, 4, size=(6, 3, 40)).astype(np.int16)
    parts[1, 2, 5] = 16                  # takes part: its pairs are untested
    parts[2, 1, 0] = -1                  # marked, so its label 40 takes no part
    parts[2, 1, 7] = 40
    parts[3, 2] = rng.integers(0, 16, size=40)  # 15 is still in range
    parts[3, 2, 0] = 15
    parts[4, :, 0] = -1                  # no partition takes part
    parts[5, 0, 9] = 300                 # untested against every feature but 4
    coefs, pvalues, _ = tav.compute_coef(parts, 6, 3, 40, False, 60)
    pairs = [(i, j) for i in range(6) for j in range(i + 1, 6)]
    untested = [({i, j} & {1, 5}) != set() and 4 not in (i, j) for i, j in pairs]
    assert not np.isnan(coefs).any()
    np.testing.assert_array_equal(np.isnan(pvalues), untested)
    np.testing.assert_array_equal(pvalues, reference_pvalues(parts, coefs, 60))
    # Against the feature without a taking-part partition the coefficient is 0.
    assert pvalues[pairs.index((4, 5))] == 1.0


@pytest.mark.parametrize(
    "shape, n_perms, want",
    [
        pytest.param((3, 0, 5), 7, [np.nan] * 3, id="no-partitions"),
        pytest.param((1, 2, 5), 7, [], id="one-feature"),
        pytest.param((0, 2, 5), 7, [], id="no-feature"),
        pytest.param((3, 2, 5), 0, [np.nan] * 3, id="zero-permutations"),
    ],
)
def test_stage_edges(tav, shape, n_perms, want):
    parts = np.zeros(shape, dtype=np.int16)
    _, pvalues, _ = tav.compute_coef(parts, *shape, False, n_perms)
    assert pvalues.dtype == np.float32
    np.testing.assert_array_equal(pvalues, np.array(want, dtype=np.float32))


def test_no_feature_pair_waits_for_nothing(run_in_subprocess):
    # Every wait would fail and end the process.
    result = run_in_subprocess("""
        import numpy as np, tav_cuda_ext as t
        r = t.compute_coef(np.zeros((1, 2, 5), dtype=np.int16), 1, 2, 5, False, 9)
        print("pvalues", r[1].shape)
    """, env={"TAV_HOSTDEV": "inject.synchronize=719@0"})
    assert result.returncode == 0, result.stderr
    assert "pvalues (0,)" in result.stdout


def test_permutation_count_without_room_for_one_more_is_refused(tav, run_in_subprocess):
    parts = np.zeros((3, 2, 5), dtype=np.int16)
    with pytest.raises(ValueError, match="4294967295"):
        tav.compute_coef(parts, 3, 2, 5, False, 2**32 - 1)
    # Refused before any device work: every launch and wait would fail.
    result = run_in_subprocess("""
        import numpy as np, tav_cuda_ext as t
        try:
            t.compute_coef(np.zeros((3, 2, 5), dtype=np.int16), 3, 2, 5, False, 2**32 - 1)
        except ValueError as e:
            print("refused:", e)
    """, env={"TAV_HOSTDEV": "inject.synchronize=719@0;inject.launch=719@0"})
    assert result.returncode == 0, result.stderr
    assert "refused: " in result.stdout


STAGE_LINES = [
    "Computing p-values with 7 permutations",
    "Computing permutation TAV values for 3 feature comparisons",
    "Computing final p-values",
    "P-value computation completed successfully",
]

LOG_CALL = """
import os
import numpy as np, tav_cuda_ext as t
if {unset}:
    os.environ.pop("TAV_GPU_LOGGING", None)
parts = np.random.default_rng(0).integers(0, 3, size=(3, 2, 6)).astype(np.int16)
t.compute_coef(parts, 3, 2, 6, False, 7)
"""


@pytest.mark.parametrize("logging, want", [(True, STAGE_LINES), (False, [])], ids=["debug", "err"])
def test_stage_log_lines_in_order(run_in_subprocess, logging, want):
    result = run_in_subprocess(LOG_CALL.format(unset=not logging),
                               env={"TAV_GPU_LOGGING": ""} if logging else None)
    assert result.returncode == 0, result.stderr
    messages = [line.split("] ", 2)[-1] for line in result.stdout.splitlines()]
    assert [m for m in messages if m in STAGE_LINES] == want
    if logging:
        # The stage's lines come last, after the batch's.
        assert messages[-len(STAGE_LINES):] == STAGE_LINES


# Waits of compute_coef with 3 features and one batch: the batch's (1), then
# the stage's after initRandomStates (2), generatePermutations (3), each of
# the 3 feature pairs (4..6) and computePValues (7).
WAITS = [("initRandomStates", 2), ("generatePermutations", 3), ("first pair", 4),
         ("last pair", 6), ("computePValues", 7)]


def failed_wait(run_in_subprocess, nth):
    result = run_in_subprocess("""
        import numpy as np, tav_cuda_ext as t
        parts = np.random.default_rng(0).integers(0, 3, size=(3, 2, 6)).astype(np.int16)
        t.compute_coef(parts, 3, 2, 6, False, 5)
        print("returned")
    """, env={"TAV_HOSTDEV": f"inject.synchronize=719@{nth}"})
    return result


@pytest.fixture(scope="module")
def failed_waits():
    return {name: failed_wait(run_python, nth) for name, nth in WAITS}


@pytest.mark.parametrize("name", [name for name, _ in WAITS])
def test_failed_wait_logs_its_site_and_exits_with_the_status(failed_waits, name):
    result = failed_waits[name]
    assert result.returncode == 719 & 0xFF
    assert "returned" not in result.stdout
    errors = re.findall(r"CUDA Error: (.*) at (.*):(\d+)$", result.stdout, re.MULTILINE)
    assert len(errors) == 1, result.stdout
    text, path, line = errors[0]
    assert text == "unspecified launch failure"
    assert os.path.samefile(path, COEF_SOURCE)
    with open(COEF_SOURCE) as source:
        site = source.read().splitlines()[int(line) - 1]
    assert "TAV_CHECK_CUDA(cudaDeviceSynchronize())" in site


def test_each_wait_has_its_own_site(failed_waits):
    lines = {name: int(re.search(r"CUDA Error: .* at .*:(\d+)$", r.stdout, re.MULTILINE).group(1))
             for name, r in failed_waits.items()}
    assert lines["first pair"] == lines["last pair"]
    order = [lines[n] for n in ("initRandomStates", "generatePermutations", "first pair",
                                "computePValues")]
    assert order == sorted(set(order))
