"""The module's life in an interpreter: its definition record, what the first
import defines, the module cache behind re-import and reload, the refusal of
sub-interpreters and of other Python versions.

Everything here is import machinery; no device is touched, so it runs on both
targets.
"""
import ctypes
import glob
import json
import os
import shutil
import subprocess
import sys
import textwrap
import types

import pytest

FUNCTIONS = ["ari_int32", "example_return_optional_vectors", "compute_coef"]
DOC = "CUDA extension module for TAV"

# Slot ids and values of the CPython module API (Include/moduleobject.h).
PY_MOD_CREATE, PY_MOD_EXEC, PY_MOD_MULTIPLE_INTERPRETERS, PY_MOD_GIL = 1, 2, 3, 4
MULTIPLE_INTERPRETERS_NOT_SUPPORTED = 0


def own_attributes(module):
    return [name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))]


def test_doc_and_only_the_three_functions_in_definition_order(tav):
    assert tav.__doc__ == DOC
    assert own_attributes(tav) == FUNCTIONS
    for name in FUNCTIONS:
        function = getattr(tav, name)
        assert isinstance(function, types.BuiltinFunctionType)
        assert function.__name__ == name


# --- the definition record -------------------------------------------------------

class PyModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class PyModuleDef(ctypes.Structure):
    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),  # PyObject_HEAD
        ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t), ("m_copy", ctypes.c_void_p),
        ("m_name", ctypes.c_char_p), ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.POINTER(PyModuleDefSlot)),
        ("m_traverse", ctypes.c_void_p), ("m_clear", ctypes.c_void_p), ("m_free", ctypes.c_void_p),
    ]


@pytest.fixture(scope="module")
def module_def(tav):
    """The module's definition record, as PyInit_tav_cuda_ext hands it to the
    interpreter. Calling PyInit again in the same process is harmless: it
    readies nothing twice and returns the same static record."""
    library = ctypes.PyDLL(tav.__file__)
    library.PyInit_tav_cuda_ext.restype = ctypes.py_object
    definition = library.PyInit_tav_cuda_ext()
    assert type(definition).__name__ == "moduledef"
    record = PyModuleDef.from_address(id(definition))
    slots = []
    for entry in record.m_slots:
        slots.append((entry.slot, entry.value))
        if entry.slot == 0:
            break
    return definition, record, slots


def test_definition_is_multi_phase_without_methods_or_state(module_def):
    _, record, slots = module_def
    assert record.m_name == b"tav_cuda_ext"
    assert record.m_doc is None
    assert record.m_size == 0
    assert record.m_methods is None
    assert (record.m_traverse, record.m_clear, record.m_free) == (None, None, None)
    # create, exec, multiple interpreters refused, end; no free-threading slot.
    assert [slot for slot, _ in slots] == [PY_MOD_CREATE, PY_MOD_EXEC,
                                           PY_MOD_MULTIPLE_INTERPRETERS, 0]
    assert slots[2][1] in (None, MULTIPLE_INTERPRETERS_NOT_SUPPORTED)
    assert slots[3][1] is None
    assert all(value for slot, value in slots[:2])


@pytest.mark.parametrize(
    "spec, outcome",
    [
        (types.SimpleNamespace(name="tav_cuda_ext"), "the imported module"),
        (types.SimpleNamespace(name="probe.fresh"), "an empty module"),
        (types.SimpleNamespace(name=None), "module spec is missing a name"),
        (types.SimpleNamespace(origin="somewhere"), "module spec is missing a name"),
    ],
    ids=["cached-name", "new-name", "name-None", "no-name"],
)
def test_create_slot(tav, module_def, spec, outcome):
    definition, _, slots = module_def
    create = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)(slots[0][1])
    if outcome.startswith("module spec"):
        with pytest.raises(ImportError, match=f"^{outcome}$"):
            create(spec, definition)
        return
    module = create(spec, definition)
    if outcome == "the imported module":
        assert module is tav
    else:
        assert isinstance(module, types.ModuleType) and module is not tav
        assert module.__name__ == "probe.fresh"
        assert own_attributes(module) == []


# --- the module cache: re-import, reload, a failed exec ---------------------------

def test_reimport_gives_the_same_module_and_function_objects(run_in_subprocess):
    result = run_in_subprocess("""
        import sys
        import tav_cuda_ext as first
        functions = [first.ari_int32, first.example_return_optional_vectors, first.compute_coef]
        del sys.modules["tav_cuda_ext"]
        import tav_cuda_ext as second
        assert second is first, "a new module object"
        again = [second.ari_int32, second.example_return_optional_vectors, second.compute_coef]
        assert all(a is b for a, b in zip(functions, again)), "new function objects"
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_reload_changes_nothing(run_in_subprocess):
    # The module is altered between import and reload: a reload that ran the
    # definitions again would restore the doc text, put the functions back and
    # chain a second overload onto each.
    result = run_in_subprocess("""
        import importlib
        import tav_cuda_ext as module
        docs = [module.ari_int32.__doc__, module.compute_coef.__doc__]
        module.__doc__ = "changed"
        kept = module.ari_int32
        demo = module.example_return_optional_vectors
        del module.compute_coef
        module.example_return_optional_vectors = None
        assert importlib.reload(module) is module
        assert module.__doc__ == "changed", module.__doc__
        assert module.ari_int32 is kept
        assert module.ari_int32.__doc__ == docs[0]
        assert not hasattr(module, "compute_coef")
        assert module.example_return_optional_vectors is None
        assert demo(False, True, False) == (None, [4, 5, 6], None)
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_failed_exec_raises_initialization_failed_and_is_not_cached(run_in_subprocess):
    # Loading under a dotted name finds the same init function but a name the
    # cache does not hold. A module straight from the create slot has
    # __spec__ None, so reading its import name fails inside the exec step.
    result = run_in_subprocess("""
        import importlib.util, json
        import tav_cuda_ext
        spec = importlib.util.spec_from_file_location("probe.tav_cuda_ext", tav_cuda_ext.__file__)
        bare = spec.loader.create_module(spec)
        try:
            spec.loader.exec_module(bare)
        except ImportError as error:
            failure = {
                "message": str(error),
                "cause": repr(error.__cause__),
                "same": error.__cause__ is error.__context__,
                "left": sorted(k for k in vars(bare) if not k.startswith("__")),
            }
        else:
            failure = None
        retry = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(retry)
        print(json.dumps({
            "failure": failure,
            "retry_is_new": retry is not bare and retry is not tav_cuda_ext,
            "retry": [k for k in vars(retry) if not k.startswith("__")],
            "doc": retry.__doc__,
            "call": retry.example_return_optional_vectors(True, False, False),
        }))
    """)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["failure"] == {
        "message": "initialization failed",
        "cause": "AttributeError(\"'NoneType' object has no attribute 'name'\")",
        "same": True,
        "left": [],
    }
    assert report["retry_is_new"]
    assert report["retry"] == FUNCTIONS
    assert report["doc"] == DOC
    assert report["call"] == [[1.0, 2.0, 3.0], None, None]


# --- sub-interpreters -------------------------------------------------------------

@pytest.mark.parametrize(
    "config, expected",
    [
        ("isolated", "ImportError: module tav_cuda_ext does not support loading in subinterpreters"),
        ("legacy", None),  # does not require multi-interpreter support: loads
    ],
    ids=["isolated", "legacy"],
)
def test_sub_interpreter(run_in_subprocess, config, expected):
    result = run_in_subprocess(f"""
        import json, sys
        import _interpreters
        import tav_cuda_ext
        interp = _interpreters.create(_interpreters.new_config({config!r}))
        try:
            failure = _interpreters.run_string(interp, (
                "import tav_cuda_ext\\n"
                "assert tav_cuda_ext.example_return_optional_vectors(False, True, False)"
                " == (None, [4, 5, 6], None)\\n"))
        finally:
            _interpreters.destroy(interp)
        print(json.dumps({{
            "failure": None if failure is None else failure.formatted,
            "main_intact": sys.modules["tav_cuda_ext"] is tav_cuda_ext
                and tav_cuda_ext.__doc__ == {DOC!r},
            "main_call": tav_cuda_ext.example_return_optional_vectors(),
        }}))
    """)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["failure"] == expected
    assert report["main_intact"]
    assert report["main_call"] == [[1.0, 2.0, 3.0], [4, 5, 6], [7.0, 8.0, 9.0]]


# --- other Python versions -----------------------------------------------------------

def find_interpreter(minor):
    """A CPython of version `minor` (e.g. "3.12") other than the one running
    the tests, or None."""
    candidates = sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{minor}.*/bin/python{minor}")))
    candidates.append(shutil.which(f"python{minor}"))
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


LOAD_BY_PATH = textwrap.dedent("""
    import importlib.util, json, os, sys
    if sys.argv[2] == "lazy":
        sys.setdlopenflags(os.RTLD_LAZY)
    spec = importlib.util.spec_from_file_location("tav_cuda_ext", sys.argv[1])
    try:
        importlib.util.module_from_spec(spec)
        message = None
    except ImportError as error:
        message = str(error)
    print(json.dumps({"message": message, "version": sys.version,
                      "loaded": "tav_cuda_ext" in sys.modules}))
""")


# The extension references functions of the 3.13 C API (pybind11 calls
# PyThreadState_GetUnchecked, new in 3.13), so an older interpreter's default
# immediate binding refuses the file before the init function runs. With lazy
# binding the init function's version check runs first and refuses the
# interpreter with its own message.
@pytest.mark.parametrize("binding", ["default", "lazy"])
@pytest.mark.parametrize("minor", ["3.12", "3.14"])
def test_other_python_version_is_refused(tav, minor, binding):
    interpreter = find_interpreter(minor)
    if interpreter is None:
        pytest.skip(f"no Python {minor} interpreter here")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    result = subprocess.run([interpreter, "-I", "-c", LOAD_BY_PATH, tav.__file__, binding],
                            env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert not report["loaded"]
    assert report["message"] is not None
    if binding == "lazy":
        assert report["message"] == (
            "Python version mismatch: module was compiled for Python 3.13, but the "
            f"interpreter version is incompatible: {report['version']}.")
