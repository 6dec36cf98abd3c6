"""The three bound functions as Python sees them: doc texts, the
demonstration function, and the argument matching and conversion that happen
before a host function runs.

The refusal tests need no device: the binding refuses the argument before the
engine is entered. So that an argument that is wrongly accepted cannot start
device work either (on the CUDA target that would end the process), every
such call is built on arguments that the engine itself refuses first: a 2-D
label array for ari_int32 (refused by the buffer check before any count is
read), and counts whose feature-pair or ARI count overflows for compute_coef.
A value that the binding accepts therefore shows up as an error that is not a
TypeError.
"""
from decimal import Decimal

import numpy as np
import pytest

ARI_SIGNATURE = (
    "ari_int32(parts: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], "
    "n_features: typing.SupportsInt, n_parts: typing.SupportsInt, n_objs: typing.SupportsInt, "
    "batch_start: typing.SupportsInt = 0, batch_size: typing.SupportsInt = 0) -> list[float]"
)
DEMO_SIGNATURE = (
    "example_return_optional_vectors(include_first: bool = True, include_second: bool = True, "
    "include_third: bool = True) -> object"
)
COEF_SIGNATURE = (
    "compute_coef(parts: typing.Annotated[numpy.typing.ArrayLike, numpy.int16], "
    "n_features: typing.SupportsInt, n_parts: typing.SupportsInt, n_objs: typing.SupportsInt, "
    "return_parts: bool = False, pvalue_n_perms: typing.SupportsInt | None = None) -> object"
)
BINDINGS = [
    ("ari_int32", ARI_SIGNATURE, "CUDA version of Adjusted Rand Index (ARI) calculation"),
    ("example_return_optional_vectors", DEMO_SIGNATURE, "Returns a tuple of three optional vectors"),
    ("compute_coef", COEF_SIGNATURE, "CUDA version of TAV coefficient calculation"),
]

FIRST = [1.0, 2.0, 3.0]
SECOND = [4, 5, 6]
THIRD = [7.0, 8.0, 9.0]

# 2**33 features overflow the feature-pair count; 2**33 partitions overflow the
# ARI count for any two or more features. Either refusal comes before the
# coefficient engine allocates anything.
HUGE = 2**33


def ari_args(**override):
    args = dict(parts=np.zeros((2, 3), dtype=np.int32), n_features=2, n_parts=1, n_objs=3)
    args.update(override)
    return args


def coef_args(**override):
    args = dict(parts=np.zeros((2, 1, 3), dtype=np.int16), n_features=HUGE, n_parts=HUGE,
                n_objs=3)
    args.update(override)
    return args


def assert_refused(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def assert_passed_binding(call):
    """The arguments were converted and the host function ran: it refuses the
    deliberately unusable input with its own error, which is never a
    TypeError."""
    try:
        call()
    except TypeError as error:
        pytest.fail(f"refused by the binding: {error}")
    except Exception:
        pass


class FloatSubclass(float):
    pass


@pytest.mark.parametrize("name, signature, text", BINDINGS, ids=[b[0] for b in BINDINGS])
def test_doc_is_signature_blank_line_and_text(tav, name, signature, text):
    assert getattr(tav, name).__doc__ == f"{signature}\n\n{text}\n"


@pytest.mark.parametrize("name, signature, text", BINDINGS, ids=[b[0] for b in BINDINGS])
def test_refusal_names_the_function_and_its_only_signature(tav, name, signature, text):
    with pytest.raises(TypeError) as info:
        getattr(tav, name)(no_such_parameter=1)
    message = str(info.value)
    assert message.startswith(f"{name}(): incompatible function arguments.")
    assert "    1. " + signature[len(name):] + "\n" in message
    assert "    2. " not in message


# --- demonstration function -------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, (FIRST, SECOND, THIRD)),
        ((False, False, False), {}, (None, None, None)),
        ((True, False, True), {}, (FIRST, None, THIRD)),
        ((False,), {}, (None, SECOND, THIRD)),
        ((), {"include_second": False}, (FIRST, None, THIRD)),
        ((), {"include_third": False, "include_first": False}, (None, SECOND, None)),
        ((True,), {"include_third": False}, (FIRST, SECOND, None)),
    ],
    ids=["defaults", "all-false", "second-false", "first-false-by-position",
         "second-false-by-keyword", "keywords-out-of-order", "position-and-keyword"],
)
def test_demo_returns_the_chosen_lists(tav, args, kwargs, expected):
    result = tav.example_return_optional_vectors(*args, **kwargs)
    assert type(result) is tuple
    assert result == expected


def test_demo_element_types(tav):
    first, second, third = tav.example_return_optional_vectors()
    assert all(type(x) is list for x in (first, second, third))
    assert [type(x) for x in first] == [float] * 3
    assert [type(x) for x in second] == [int] * 3  # 4, not 4.0
    assert [type(x) for x in third] == [float] * 3


def test_demo_returns_new_lists_every_call(tav):
    before = tav.example_return_optional_vectors()
    for element in before:
        element.append(0)
        element[0] = -1
    after = tav.example_return_optional_vectors()
    assert after == (FIRST, SECOND, THIRD)
    assert all(a is not b for a, b in zip(before, after))


@pytest.mark.parametrize(
    "flag, truth",
    [
        (None, False),
        (0, False),
        (1, True),
        (0.0, False),
        (2.5, True),
        (np.bool_(False), False),
        (np.bool_(True), True),
        (np.float32(0.0), False),
        (np.int64(7), True),
        (np.array([0]), False),  # one element: its truth value
    ],
    ids=repr,
)
def test_demo_flag_conversion(tav, flag, truth):
    expected = tuple(v if truth else None for v in (FIRST, SECOND, THIRD))
    assert tav.example_return_optional_vectors(flag, flag, flag) == expected


@pytest.mark.parametrize("position", ["include_first", "include_second", "include_third"])
@pytest.mark.parametrize(
    "flag", ["yes", "", [True], (), {}, np.array([1, 0])], ids=repr
)
def test_demo_flag_without_truth_value_is_refused(tav, position, flag):
    assert_refused(lambda: tav.example_return_optional_vectors(**{position: flag}))


# --- argument matching --------------------------------------------------------

PARTS_2D = np.zeros((2, 3), dtype=np.int32)
PARTS_16 = np.zeros((2, 1, 3), dtype=np.int16)


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("ari_int32", (PARTS_2D, 2, 1, 3), {"batch_begin": 0}),
        ("ari_int32", (PARTS_2D, 2, 1, 3), {"n_objs": 3}),
        ("ari_int32", (PARTS_2D, 2, 1, 3, 0, 0, 0), {}),
        ("ari_int32", (PARTS_2D, 2, 1), {}),
        ("ari_int32", (), {"n_features": 2, "n_parts": 1, "n_objs": 3}),
        ("compute_coef", (PARTS_16, HUGE, HUGE, 3), {"n_perms": 5}),
        ("compute_coef", (PARTS_16, HUGE, HUGE, 3, False, None), {"return_parts": True}),
        ("compute_coef", (PARTS_16, HUGE, HUGE, 3, False, None, None), {}),
        ("example_return_optional_vectors", (), {"include_fourth": True}),
        ("example_return_optional_vectors", (True,), {"include_first": False}),
        ("example_return_optional_vectors", (True, True, True, True), {}),
    ],
    ids=[
        "ari-unknown-keyword", "ari-duplicate", "ari-too-many", "ari-missing-count",
        "ari-missing-parts", "coef-unknown-keyword", "coef-duplicate", "coef-too-many",
        "demo-unknown-keyword", "demo-duplicate", "demo-too-many",
    ],
)
def test_arguments_that_match_no_parameter_are_refused(tav, name, args, kwargs):
    assert_refused(lambda: getattr(tav, name)(*args, **kwargs))


def test_every_parameter_can_be_given_by_keyword_or_position(tav):
    assert_passed_binding(lambda: tav.ari_int32(
        batch_size=0, n_objs=3, parts=PARTS_2D, batch_start=0, n_parts=1, n_features=2))
    assert_passed_binding(lambda: tav.ari_int32(PARTS_2D, 2, 1, 3, 0, 0))
    assert_passed_binding(lambda: tav.compute_coef(
        pvalue_n_perms=None, return_parts=False, n_objs=3, n_parts=HUGE, n_features=HUGE,
        parts=PARTS_16))
    assert_passed_binding(lambda: tav.compute_coef(PARTS_16, HUGE, HUGE, 3, True, 10))


# --- count conversion -----------------------------------------------------------

ARI_COUNTS = ["n_features", "n_parts", "n_objs", "batch_start", "batch_size"]
COEF_COUNTS = ["n_features", "n_parts", "n_objs"]
COUNT_CALLS = [("ari_int32", c) for c in ARI_COUNTS] + [("compute_coef", c) for c in COEF_COUNTS]


def call_with(tav, name, **override):
    build = ari_args if name == "ari_int32" else coef_args
    return lambda: getattr(tav, name)(**build(**override))


@pytest.mark.parametrize("name, count", COUNT_CALLS, ids=[f"{n}-{c}" for n, c in COUNT_CALLS])
@pytest.mark.parametrize(
    "value",
    [3.0, np.float64(3.0), FloatSubclass(3.0), -1, 2**64, "3", None, [3]],
    ids=repr,
)
def test_count_refused(tav, name, count, value):
    assert_refused(call_with(tav, name, **{count: value}))


# Every accepted value is at least 2, so that the overflowing counts of the
# coefficient calls stay overflowing whichever count is replaced.
@pytest.mark.parametrize("name, count", COUNT_CALLS, ids=[f"{n}-{c}" for n, c in COUNT_CALLS])
@pytest.mark.parametrize(
    "value",
    [5, np.int64(5), np.uint64(2**64 - 1), np.float32(5.5), Decimal("5.9"), 2**64 - 1],
    ids=repr,
)
def test_count_accepted(tav, name, count, value):
    assert_passed_binding(call_with(tav, name, **{count: value}))


@pytest.mark.parametrize("value", [2**32, -1, 3.0, "3", [3]], ids=repr)
def test_pvalue_n_perms_refused(tav, value):
    assert_refused(call_with(tav, "compute_coef", pvalue_n_perms=value))


@pytest.mark.parametrize("value", [None, 0, 2**32 - 1, np.uint32(7), Decimal("9.5")], ids=repr)
def test_pvalue_n_perms_accepted(tav, value):
    assert_passed_binding(call_with(tav, "compute_coef", pvalue_n_perms=value))


@pytest.mark.parametrize("value", ["yes", [True], np.array([1, 0])], ids=repr)
def test_return_parts_without_truth_value_is_refused(tav, value):
    assert_refused(call_with(tav, "compute_coef", return_parts=value))


@pytest.mark.parametrize("value", [None, 1, np.bool_(True), 0.0], ids=repr)
def test_return_parts_accepted(tav, value):
    assert_passed_binding(call_with(tav, "compute_coef", return_parts=value))


# --- label array conversion ---------------------------------------------------------

@pytest.mark.parametrize(
    "name, parts",
    [
        ("ari_int32", np.zeros((2, 3), dtype=np.int64)),
        ("ari_int32", np.zeros((2, 3), dtype=np.uint32)),
        ("ari_int32", np.zeros((2, 3), dtype=np.uint64)),
        ("ari_int32", np.zeros((2, 3), dtype=np.float32)),
        ("ari_int32", np.zeros((2, 3), dtype=np.float64)),
        ("ari_int32", "abc"),
        ("ari_int32", None),
        ("compute_coef", np.zeros((2, 1, 3), dtype=np.int32)),
        ("compute_coef", np.zeros((2, 1, 3), dtype=np.int64)),
        ("compute_coef", np.zeros((2, 1, 3), dtype=np.uint16)),
        ("compute_coef", np.zeros((2, 1, 3), dtype=np.float32)),
        ("compute_coef", [[["x", "y", "z"]]] * 2),
    ],
    ids=lambda v: v if isinstance(v, str) and v != "abc" else repr(getattr(v, "dtype", v)),
)
def test_label_array_that_does_not_cast_safely_is_refused(tav, name, parts):
    assert_refused(call_with(tav, name, parts=parts))


@pytest.mark.parametrize(
    "name, parts",
    [
        ("ari_int32", np.zeros((2, 3), dtype=np.int8)),
        ("ari_int32", np.zeros((2, 3), dtype=np.int16)),
        ("ari_int32", np.zeros((2, 3), dtype=np.uint8)),
        ("ari_int32", np.zeros((2, 3), dtype=np.uint16)),
        ("ari_int32", np.zeros((2, 3), dtype=np.bool_)),
        ("ari_int32", np.zeros((2, 3), dtype=np.int32, order="F")),
        ("ari_int32", np.zeros((2, 6), dtype=np.int32)[:, ::2]),
        ("ari_int32", [[0, 1, 2], [2, 1, 0]]),
        ("compute_coef", np.zeros((2, 1, 3), dtype=np.int8)),
        ("compute_coef", np.zeros((2, 1, 3), dtype=np.uint8)),
        ("compute_coef", np.zeros((2, 1, 3), dtype=np.bool_)),
        ("compute_coef", np.zeros((2, 1, 3), dtype=np.int16, order="F")),
    ],
    ids=lambda v: v if isinstance(v, str) else repr(getattr(v, "dtype", "list")),
)
def test_label_array_that_casts_safely_is_accepted(tav, name, parts):
    assert_passed_binding(call_with(tav, name, parts=parts))
