"""Benchmark of the module on the host target beside plain C++ loops.

Prints, for each shape, the module's time and rate, the plain loop's on one
thread and on all threads (same data, the obvious dense-table computation),
and their ratios; scikit-learn's adjusted_rand_score over a sample,
extrapolated; and the peak resident memory each call adds.

    python bench/bench_module.py --plain build/bench/plain_loops [--quick]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np


def labels(n_features, n_parts, n_objs, k=10, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(0, k, size=(n_features, n_parts, n_objs)).astype(np.int16)


def timed(f, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def plain(exe, mode, parts, threads, perms=None):
    with tempfile.TemporaryDirectory() as tmp:
        lp = os.path.join(tmp, "labels.bin")
        parts.tofile(lp)
        cmd = [exe, mode, lp, *map(str, parts.shape), str(threads)]
        if perms is not None:
            pp = os.path.join(tmp, "perms.bin")
            perms.astype(np.uint32).tofile(pp)
            cmd += [pp, str(perms.shape[0])]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
    return float(out[0])


PEAK = """
import numpy as np, tav_cuda_ext as t
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
rng = np.random.default_rng(0)
parts = rng.integers(0, 10, size={shape}).astype(np.int16)
parts32 = parts.astype(np.int32)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident size starts again from the current one
before = status("VmRSS:")
{call}
print(status("VmHWM:") - before)
"""


def peak_kib(shape, call):
    code = PEAK.format(shape=shape, call=call)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return int(out.stdout.split()[-1])


def cpu_model():
    """The CPU's model name from /proc/cpuinfo, for the figures' record."""
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def row(name, seconds, items, unit):
    print(f"  {name:<38} {seconds * 1e3:10.1f} ms  {items / seconds:14,.0f} {unit}/s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plain", required=True, help="path of the plain_loops executable")
    ap.add_argument("--quick", action="store_true", help="smaller shapes")
    args = ap.parse_args()
    import tav_cuda_ext as tav

    threads = os.cpu_count()
    print(f"host target on {cpu_model()}, {threads} cores; plain loops on 1 and {threads} threads")
    # (features, partitions, objects, labels): the last shape's tables (k = 120)
    # exceed 48 KiB, so its ARIs run in the global-memory kernel.
    shapes = [(100, 10, 1000, 10), (20, 10, 10000, 10), (20, 10, 1000, 120)]
    if args.quick:
        shapes = [(30, 10, 1000, 10), (10, 10, 5000, 10), (10, 5, 1000, 120)]

    for nf, np_, no, k in shapes:
        parts = labels(nf, np_, no, k=k)
        n_comp = nf * (nf - 1) // 2
        n_aris = n_comp * np_ * np_
        print(f"\n{nf} features x {np_} partitions x {no} objects, labels 0-{k - 1}: "
              f"{n_comp} feature pairs, {n_aris} ARIs")
        p32 = parts.astype(np.int32)
        t_ari = timed(lambda: tav.ari_int32(p32, nf, np_, no), 2)
        t_coef = timed(lambda: tav.compute_coef(parts, nf, np_, no), 2)
        small = labels(2, np_, no)
        t_fixed = timed(lambda: tav.compute_coef(small, 2, np_, no), 2)
        t_plain_ari_1 = plain(args.plain, "ari", parts, 1)
        t_plain_ari_n = plain(args.plain, "ari", parts, threads)
        t_plain_coef_n = plain(args.plain, "coef", parts, threads)
        row("ari_int32 (module)", t_ari, n_aris, "ARIs")
        row("plain loop, 1 thread", t_plain_ari_1, n_aris, "ARIs")
        row(f"plain loop, {threads} threads", t_plain_ari_n, n_aris, "ARIs")
        row("compute_coef (module)", t_coef, n_comp, "pairs")
        row(f"plain coefficient loop, {threads} threads", t_plain_coef_n, n_comp, "pairs")
        print(f"  compute_coef split (approximate): ARI kernels and copies {t_ari * 1e3:.1f} ms, "
              f"fixed per-call buffers {t_fixed * 1e3:.1f} ms, "
              f"maximum kernel and the rest {max(t_coef - t_ari - t_fixed, 0) * 1e3:.1f} ms")
        print(f"  ratio ari_int32 / plain 1 thread:          {t_ari / t_plain_ari_1:8.2f}")
        print(f"  ratio ari_int32 / plain {threads} threads:          {t_ari / t_plain_ari_n:8.2f}")
        print(f"  ratio compute_coef / plain {threads} threads:       {t_coef / t_plain_coef_n:8.2f}")

        if (nf, np_, no, k) == shapes[0]:
            from sklearn.metrics import adjusted_rand_score

            rng = np.random.default_rng(1)
            sample = 200
            t0 = time.perf_counter()
            for _ in range(sample):
                i, j = rng.integers(0, nf, 2)
                adjusted_rand_score(parts[i, rng.integers(np_)], parts[j, rng.integers(np_)])
            per_ari = (time.perf_counter() - t0) / sample
            print(f"  scikit-learn adjusted_rand_score loop: {per_ari * 1e6:.0f} us/ARI, "
                  f"extrapolated {per_ari * n_aris:.1f} s for all; "
                  f"module faster by {per_ari * n_aris / t_ari:,.0f}x")
        data_kib = parts.nbytes // 1024
        fixed_kib = (12497500 * 4 * 2 + 24995000 * 2) // 1024
        print(f"  peak RSS added by compute_coef: {peak_kib(parts.shape, f't.compute_coef(parts, {nf}, {np_}, {no})'):,} KiB "
              f"(labels {data_kib:,} KiB; fixed per-call buffers {fixed_kib:,} KiB)")
        print(f"  peak RSS added by ari_int32:    {peak_kib(parts.shape, f't.ari_int32(parts32, {nf}, {np_}, {no})'):,} KiB "
              f"(result list of {n_aris} floats)")

    nf, np_, no, n_perms = (50, 10, 500, 100) if not args.quick else (20, 10, 500, 50)
    parts = labels(nf, np_, no, seed=3)
    n_comp = nf * (nf - 1) // 2
    print(f"\np-value stage: {nf} features x {np_} partitions x {no} objects, {n_perms} permutations")
    try:
        t_with = timed(lambda: tav.compute_coef(parts, nf, np_, no, pvalue_n_perms=n_perms))
    except RuntimeError as e:
        print(f"  not available: {e}")
        return
    t_without = timed(lambda: tav.compute_coef(parts, nf, np_, no))
    t_stage = max(t_with - t_without, 1e-9)
    perms = np.array([np.random.default_rng(p).permutation(no) for p in range(n_perms)])
    t_plain_perm_1 = plain(args.plain, "perm", parts, 1, perms)
    t_plain_perm_n = plain(args.plain, "perm", parts, threads, perms)
    items = n_comp * n_perms
    row("p-value stage (module)", t_stage, items, "permuted coefs")
    row("plain loop, 1 thread", t_plain_perm_1, items, "permuted coefs")
    row(f"plain loop, {threads} threads", t_plain_perm_n, items, "permuted coefs")
    print(f"  ratio stage / plain {threads} threads:              {t_stage / t_plain_perm_n:8.2f}")
    print(f"  peak RSS added by compute_coef with p-values: "
          f"{peak_kib(parts.shape, f't.compute_coef(parts, {nf}, {np_}, {no}, pvalue_n_perms={n_perms})'):,} KiB")


if __name__ == "__main__":
    main()
