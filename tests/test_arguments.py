"""Every kernel entry converts its arguments exactly as the interpreter's tuple
parser does: the same exception, type and message, for every bad int or
float and every wrong count, with the parser's own functions in _testcapi as
the reference."""
import pytest

import support

_testcapi = pytest.importorskip("_testcapi")

FORMATS = dict(list(support.FORMATS.items())[:8])  # the kernel entries
REFERENCE = {"i": _testcapi.getargs_i, "d": _testcapi.getargs_d}
BAD = ["x", 1.5, 2 ** 31, -2 ** 31 - 1, 2 ** 70, None, b"1", 1j]


def error(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the test compares type and message
        return type(e), str(e)
    return None


def bad_argument_cases():
    for name, format in FORMATS.items():
        for position, unit in enumerate(format):
            if unit in REFERENCE:
                for value in BAD:
                    yield name, position, value


@pytest.fixture(scope="module")
def bridge(bridge_ready):
    return bridge_ready


@pytest.mark.parametrize("name, position, value", list(bad_argument_cases()))
def test_bad_scalar_raises_what_the_tuple_parser_raises(bridge, name, position, value):
    args = [{"O": object(), "i": 0, "d": 0.0}[unit] for unit in FORMATS[name]]
    args[position] = value
    expected = error(lambda: REFERENCE[FORMATS[name][position]](value))
    if expected is None:  # accepted: the call goes on and fails at the first tensor
        assert error(lambda: getattr(bridge, name)(*args)) == (
            RuntimeError, "Tensor type does not expose __dlpack_c_exchange_api__")
    else:
        assert error(lambda: getattr(bridge, name)(*args)) == expected


@pytest.mark.parametrize("name", FORMATS)
@pytest.mark.parametrize("change", [-1, 1])
def test_wrong_argument_count_raises_the_tuple_parsers_message(bridge, name, change):
    count = len(FORMATS[name]) + change
    expected = (TypeError, f"function takes exactly {len(FORMATS[name])} argument"
                           f"{'s' if len(FORMATS[name]) != 1 else ''} ({count} given)")
    assert error(lambda: getattr(bridge, name)(*[0] * count)) == expected
