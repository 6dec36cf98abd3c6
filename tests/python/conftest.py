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

import pytest

TARGET = os.environ.get("TAV_TARGET", "host")

host_only = pytest.mark.skipif(TARGET != "host", reason="needs the host target's CPU device layer")
cuda_only = pytest.mark.skipif(TARGET != "cuda", reason="checks the CUDA target without a GPU")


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
