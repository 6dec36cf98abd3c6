"""What tav_cuda_ext computes, on a small synthetic data set.

Six features of 200 objects, some related to each other and some pure noise.
Each feature is turned into four partitions of the objects by quantile
binning into k = 2, 3, 4 and 5 clusters. The module then gives

  * compute_coef: for every pair of features the coefficient (the largest
    adjusted Rand index over all pairs of their partitions, at least 0), its
    permutation p-value and the partition pair that attains it;
  * ari_int32: the raw adjusted Rand indices of chosen partition pairs.

Run it with the module on the path, e.g. after `pip install .`.
"""
import itertools
import subprocess
import sys

import numpy as np

import tav_cuda_ext

N_OBJS = 200
CLUSTER_COUNTS = (2, 3, 4, 5)  # partition m of a feature has CLUSTER_COUNTS[m] clusters
NO_PART = 255  # best-pair entry of a feature pair whose coefficient is NaN


def make_features(rng):
    """Named features: rows of a [n_features][n_objs] float array."""
    x = rng.normal(size=N_OBJS)
    y = rng.uniform(-np.pi, np.pi, size=N_OBJS)
    features = {
        "x": x,
        "x+noise": x + 0.3 * rng.normal(size=N_OBJS),  # linear in x
        "x^2": x**2 + 0.1 * rng.normal(size=N_OBJS),  # in x, but not monotonic
        "y": y,
        "sin(y)": np.sin(y) + 0.1 * rng.normal(size=N_OBJS),  # in y, not monotonic
        "noise": rng.normal(size=N_OBJS),
    }
    return list(features), np.stack(list(features.values()))


def quantile_labels(values, k):
    """Labels 0..k-1: the quantile bin of each value."""
    edges = np.quantile(values, np.linspace(0.0, 1.0, k + 1)[1:-1])
    return np.searchsorted(edges, values, side="right")


def make_parts(data):
    """int16 labels of shape [n_features][n_parts][n_objs]."""
    return np.stack(
        [np.stack([quantile_labels(row, k) for k in CLUSTER_COUNTS]) for row in data]
    ).astype(np.int16)


def module_can_compute():
    """Runs one tiny ARI in a child interpreter. A build for CUDA on a machine
    without a usable device ends its process from the CUDA check, which a
    Python `try` cannot catch; the child's exit tells us before we start."""
    probe = (
        "import numpy as np, tav_cuda_ext\n"
        "p = np.zeros((2, 1, 4), dtype=np.int32)\n"
        "tav_cuda_ext.ari_int32(p, 2, 1, 4)\n"
    )
    child = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True)
    if child.returncode == 0 or "Traceback" in child.stderr:
        return True  # it computes, or it raises an exception we report below
    said = (child.stdout + child.stderr).strip().splitlines()
    print(f"tav_cuda_ext cannot compute here: a call ended the process with status "
          f"{child.returncode}" + (f" after '{said[-1]}'" if said else "") + ".")
    print("Without a GPU, build the host target: TAV_DEVICE=host scripts/run_example.sh")
    return False


def not_available(name, error):
    print(f"{name}: not available yet ({type(error).__name__}: {error})")


def show_coefficients(names, parts):
    n_features, n_parts, n_objs = parts.shape
    print(f"\ncompute_coef(parts, {n_features}, {n_parts}, {n_objs}, pvalue_n_perms=100)")
    try:
        coefs, pvalues, max_parts = tav_cuda_ext.compute_coef(
            parts, n_features, n_parts, n_objs, pvalue_n_perms=100
        )
    except Exception as error:  # the engine may not be finished in this build
        not_available("compute_coef with p-values", error)
        try:  # the coefficients alone, then
            coefs, pvalues, max_parts = tav_cuda_ext.compute_coef(parts, n_features, n_parts, n_objs)
        except Exception as error:
            not_available("compute_coef", error)
            return
    header = f"  {'feature i':<10} {'feature j':<10} {'coef':>7} {'p-value':>8}   best pair (k_i, k_j)"
    print(header)
    print("  " + "-" * (len(header) - 2))
    for index, (i, j) in enumerate(itertools.combinations(range(n_features), 2)):
        m, l = (int(v) for v in max_parts[index])
        best = "-" if NO_PART in (m, l) else f"({CLUSTER_COUNTS[m]}, {CLUSTER_COUNTS[l]})"
        pvalue = "-" if pvalues is None else f"{pvalues[index]:8.3f}"
        print(f"  {names[i]:<10} {names[j]:<10} {coefs[index]:7.3f} {pvalue:>8}   {best}")


def feature_comp_index(i, j, n_features):
    """Position of the pair (i, j), i < j, in the order (0,1), (0,2), ..., (1,2), ..."""
    return i * n_features - i * (i + 1) // 2 + (j - i - 1)


def show_raw_aris(names, parts, pairs):
    n_features, n_parts, n_objs = parts.shape
    labels = parts.astype(np.int32)
    n_part_pairs = n_parts * n_parts
    try:
        from sklearn.metrics import adjusted_rand_score
    except ImportError:
        adjusted_rand_score = None
    for i, j in pairs:
        start = feature_comp_index(i, j, n_features) * n_part_pairs
        print(f"\nari_int32(parts, {n_features}, {n_parts}, {n_objs}, "
              f"batch_start={start}, batch_size={n_part_pairs}): {names[i]} against {names[j]}")
        try:
            aris = tav_cuda_ext.ari_int32(labels, n_features, n_parts, n_objs, start, n_part_pairs)
        except Exception as error:
            not_available("ari_int32", error)
            return
        print(f"  {'k_i':>3} {'k_j':>3} {'ARI':>8}" + ("  scikit-learn" if adjusted_rand_score else ""))
        for q, ari in enumerate(aris):
            m, l = divmod(q, n_parts)
            line = f"  {CLUSTER_COUNTS[m]:>3} {CLUSTER_COUNTS[l]:>3} {ari:8.4f}"
            if adjusted_rand_score:
                line += f"  {adjusted_rand_score(labels[i, m], labels[j, l]):12.4f}"
            print(line)


def main():
    names, data = make_features(np.random.default_rng(7))
    parts = make_parts(data)
    print(f"{len(names)} features of {N_OBJS} objects: {', '.join(names)}")
    print(f"partitions per feature: quantile bins into k = "
          f"{', '.join(map(str, CLUSTER_COUNTS))} clusters; labels {parts.dtype}, shape {list(parts.shape)}")
    if not module_can_compute():
        return 1
    show_coefficients(names, parts)
    show_raw_aris(names, parts, [(0, 1), (0, 5)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
