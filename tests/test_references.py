"""No call keeps a reference to its arguments, on success or on any failure,
and the one-entry cache holds exactly its key type."""
import sys

import pytest

import support

ft = support.faketensor_module()


@pytest.fixture(scope="module")
def bridge(bridge_ready):
    return bridge_ready


class Raising:
    def __get__(self, instance, owner):
        raise KeyError("class-level access")


def _cases():
    w = support.working_type()
    kinds = {
        "success": w,
        "no table": support.tensor_type(None, "unrelated"),
        "unsupported payload": support.tensor_type("not a table"),
        "overflowing int": support.tensor_type(2 ** 70),
        "null table": support.tensor_type(0),
        "raising lookup": support.tensor_type(Raising()),
        "failing view": support.table_type("failing_view"),
        "no stream": support.table_type("no_stream"),
        "failing stream": support.table_type("failing_stream"),
    }
    for name, cls in kinds.items():
        # the odd type goes last, where the stream is asked of its table
        yield name, (lambda cls=cls: (w(0x1000, (2, 3)), w(0x1000, (2, 3)), w(0x1000, (2, 3)),
                                      cls(0x1000, (2, 3)), 1.0, 0))
    yield "too few dimensions", lambda: (w(0x1000, (2, 3)), w(0x1000, (3,)), w(0x1000, (3,)),
                                         w(0x1000, (3,)), 1.0, 0)
    yield "parse failure", lambda: (w(0x1000, (2, 3)), w(0x1000, (2, 3)), 1.0, "x", 0, 0)


CASES = dict(_cases())


@pytest.mark.parametrize("case", CASES)
def test_arguments_and_their_types_keep_their_counts(bridge, case):
    args = CASES[case]()
    watched = list(args) + [type(a) for a in args]

    assert support.counts_kept(bridge.layernorm_bias_cuda, args, watched)


def test_cache_holds_its_key_type_and_releases_it_when_displaced(bridge):
    a = support.tensor_type(ft.table_capsule("working"))
    b = support.tensor_type(ft.table_capsule("other"))
    x, y = a(0x1000, (2, 3)), b(0x1000, (2, 3))
    bridge.layernorm_bias_cuda(x, x, x, x, 1.0, 0)
    held_a, free_b = sys.getrefcount(a), sys.getrefcount(b)
    bridge.layernorm_bias_cuda(y, y, y, y, 1.0, 0)
    assert (sys.getrefcount(a), sys.getrefcount(b)) == (held_a - 1, free_b + 1)
    bridge.layernorm_bias_cuda(y, y, y, y, 1.0, 0)
    assert (sys.getrefcount(a), sys.getrefcount(b)) == (held_a - 1, free_b + 1)


def test_a_type_with_a_null_table_is_cached_although_never_served(bridge):
    null = support.tensor_type(0)
    x = null(0x1000, (2, 3))
    before = sys.getrefcount(null)
    with pytest.raises(RuntimeError):
        bridge.layernorm_bias_cuda(x, x, x, x, 1.0, 0)
    assert sys.getrefcount(null) == before + 1
    with pytest.raises(RuntimeError):
        bridge.layernorm_bias_cuda(x, x, x, x, 1.0, 0)
    assert sys.getrefcount(null) == before + 1


def test_repeated_calls_allocate_nothing_that_stays(bridge):
    x = support.working_type()(0x1000, (2, 3))
    for _ in range(100):
        bridge.layernorm_bias_cuda(x, x, x, x, 1.0, 0)
    before = sys.getallocatedblocks()
    for _ in range(10000):
        bridge.layernorm_bias_cuda(x, x, x, x, 1.0, 0)
    assert sys.getallocatedblocks() - before <= 2
