"""Shared fixtures of the Python tests.

The tests run against the module found on sys.path (the build directory of
one target, put there by scripts/run_tests.sh). TAV_TARGET names that target:
"host" (the CPU device layer: every behaviour can be checked) or "cuda" (no
GPU here: import, bindings, argument refusals and the CUDA check's exit).
"""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

TARGET = os.environ.get("TAV_TARGET", "host")

host_only = pytest.mark.skipif(TARGET != "host", reason="needs the host target's CPU device layer")
cuda_only = pytest.mark.skipif(TARGET != "cuda", reason="checks the CUDA target without a GPU")

# The sanitizer runtime preloaded into the interpreter for a sanitizer build
# of the host target (scripts/run_tests.sh): "address", "thread" or None.
_PRELOAD = os.environ.get("LD_PRELOAD", "")
SANITIZER = "thread" if "libtsan" in _PRELOAD else "address" if "libasan" in _PRELOAD else None

too_slow_under_sanitizers = pytest.mark.skipif(SANITIZER is not None, reason="minutes under the sanitizer")
# The thread sanitizer stops following the thread that forks a process with
# other threads: in the child its synchronisation is lost, and the kernels'
# accesses after it appear to race with what that thread did before.
no_threaded_fork_under_thread_sanitizer = pytest.mark.skipif(
    SANITIZER == "thread", reason="the thread sanitizer does not follow a child of a threaded fork"
)


def reference_aris(parts):
    """ARIs of every feature pair, each an array over its partition pairs in
    part_pair_index order: scikit-learn's adjusted_rand_score with the
    partition markers applied (a first label of -1 gives 0, else -2 NaN)."""
    from sklearn.metrics import adjusted_rand_score

    n_features, n_parts, _ = parts.shape
    out = []
    for i in range(n_features):
        for j in range(i + 1, n_features):
            aris = []
            for m in range(n_parts):
                for l in range(n_parts):
                    a, b = parts[i, m], parts[j, l]
                    if a[0] == -1 or b[0] == -1:
                        aris.append(0.0)
                    elif a[0] == -2 or b[0] == -2:
                        aris.append(float("nan"))
                    else:
                        aris.append(adjusted_rand_score(a, b))
            out.append(np.array(aris))
    return out


@pytest.fixture(scope="session")
def tav():
    import tav_cuda_ext

    return tav_cuda_ext


def run_python(code, env=None, timeout=300):
    """Runs `code` in a fresh interpreter with the test's sys.path; returns the
    CompletedProcess (stdout and stderr as text). An `env` value of None
    removes that variable."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def run_in_subprocess():
    return run_python
