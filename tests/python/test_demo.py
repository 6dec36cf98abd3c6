"""examples/demo.py end to end: it runs to its end on the host target and its
tables hold what they claim; on the CUDA target without a GPU it says why it
cannot compute instead of dying inside the module."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import cuda_only, host_only

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"
COEF_ROW = re.compile(r"^  (\S+)\s+(\S+)\s+(nan|[-\d.]+)\s+(-|nan|[\d.]+)\s+(-|\(\d, \d\))$")
ARI_ROW = re.compile(r"^\s+(\d)\s+(\d)\s+(nan|[-\d.]+)(?:\s+([-\d.]+))?$")


@pytest.fixture(scope="module")
def demo():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, str(DEMO)], env=env, capture_output=True,
                          text=True, timeout=600)


def sections(stdout):
    """The demo's output split at its blank lines: header first, then one block per call."""
    return [block.splitlines() for block in stdout.strip().split("\n\n")]


@host_only
def test_demo_runs_to_its_end(demo):
    assert demo.returncode == 0, demo.stdout + demo.stderr
    assert demo.stdout.startswith("6 features of 200 objects: x, x+noise, x^2, y, sin(y), noise")


@host_only
def test_coefficient_table_ranks_related_features_above_noise(demo):
    coef_block = sections(demo.stdout)[1]
    assert coef_block[0] == "compute_coef(parts, 6, 4, 200, pvalue_n_perms=100)"
    # A build without p-values says so on one line and shows the coefficients alone.
    has_pvalues = not coef_block[1].startswith("compute_coef with p-values: not available yet (")
    table = coef_block[1 if has_pvalues else 2:]
    if table[0].startswith("compute_coef: not available yet ("):
        pytest.skip(table[0])
    rows = [COEF_ROW.match(line) for line in table[2:]]
    assert all(rows) and len(rows) == 15, coef_block
    coef = {(r[1], r[2]): float(r[3]) for r in rows}
    assert all(0.0 <= c <= 1.0 for c in coef.values())
    for related in [("x", "x+noise"), ("x", "x^2"), ("y", "sin(y)")]:
        assert coef[related] > 0.3 > coef[("x", "noise")], coef
    if has_pvalues:
        pvalue = {(r[1], r[2]): float(r[4]) for r in rows}
        assert all(0.0 <= p <= 1.0 for p in pvalue.values())
        assert all(pvalue[related] < 0.05 for related in [("x", "x+noise"), ("x", "x^2"), ("y", "sin(y)")]), pvalue
    else:
        assert all(r[4] == "-" for r in rows)


@host_only
def test_raw_ari_tables_agree_with_scikit_learn(demo):
    ari_blocks = [b for b in sections(demo.stdout) if b[0].startswith("ari_int32(")]
    assert len(ari_blocks) == 2, demo.stdout
    for block in ari_blocks:
        rows = [ARI_ROW.match(line) for line in block[2:]]
        assert all(rows) and len(rows) == 16, block  # 4 x 4 partition pairs
        assert [(int(r[1]), int(r[2])) for r in rows] == [(a, b) for a in range(2, 6) for b in range(2, 6)]
        for r in rows:
            assert float(r[3]) == pytest.approx(float(r[4]), abs=1e-4), block


@cuda_only
def test_demo_without_gpu_says_why_it_cannot_compute(demo):
    assert demo.returncode == 1
    lines = demo.stdout.splitlines()
    assert lines[2].startswith("tav_cuda_ext cannot compute here: a call ended the process with status 35")
    assert lines[3] == "Without a GPU, build the host target: TAV_DEVICE=host scripts/run_example.sh"
