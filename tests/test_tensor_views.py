"""Finding a tensor type's exchange API table, viewing tensors through it and
asking it for the work stream, seen through layernorm_bias_cuda."""
import pytest

import support

ft = support.faketensor_module()
FIRST, SECOND = "__dlpack_c_exchange_api__", "__c_dlpack_exchange_api__"


@pytest.fixture(scope="module")
def bridge(bridge_ready):
    return bridge_ready


def layernorm(bridge, a1, a2=None, a3=None, a4=None):
    a2, a3, a4 = a2 or a1, a3 or a1, a4 or a1
    return bridge.layernorm_bias_cuda(a1, a2, a3, a4, 0.5, 7)


def tensor(cls, data=0x1000, shape=(2, 3), **kw):
    return cls(data, shape, **kw)


def outcome(call):
    try:
        call()
        return "ok"
    except Exception as e:  # noqa: BLE001 - the test compares type and message
        return f"{type(e).__name__}: {e}"


NOT_EXPOSED = "RuntimeError: Tensor type does not expose __dlpack_c_exchange_api__"
UNSUPPORTED = "RuntimeError: Tensor type exposes an unsupported __dlpack_c_exchange_api__ payload"
NO_VIEW = "RuntimeError: Tensor type does not provide dltensor_from_py_object_no_sync"
NO_STREAM = "RuntimeError: Tensor type does not provide current_work_stream"

PAYLOADS = [
    # (payload maker, expected outcome)
    (lambda: ft.table_capsule("working"), "ok"),
    (lambda: ft.table_address("working"), "ok"),
    (lambda: ft.table_capsule("working", "dlpack_exchange_api_v2"), UNSUPPORTED),
    (lambda: ft.table_capsule("working", "dlpack_exchange_ap"), UNSUPPORTED),
    (lambda: str(ft.table_address("working")), UNSUPPORTED),
    (lambda: float(ft.table_address("working")), UNSUPPORTED),
    (lambda: None, UNSUPPORTED),
    (lambda: 0, NO_VIEW),
    (lambda: False, NO_VIEW),  # bool is an int subclass
    (lambda: 2 ** 70, "OverflowError: Python int too large to convert to C unsigned long"),
    (lambda: ft.table_capsule("no_view"), NO_VIEW),
    (lambda: ft.table_address("no_view"), NO_VIEW),
    (lambda: ft.table_capsule("failing_view"), "ValueError: faketensor: view refused"),
    (lambda: ft.table_capsule("no_stream"), NO_STREAM),
    (lambda: ft.table_capsule("failing_stream"), "ValueError: faketensor: stream refused"),
]


@pytest.mark.parametrize("attribute", [FIRST, SECOND])
@pytest.mark.parametrize("make, expected", PAYLOADS)
def test_payloads_under_either_name(bridge, attribute, make, expected):
    cls = support.tensor_type(make(), attribute)
    # Twice: a second call goes through the cache, or repeats the lookup for a
    # null table, and must give the same result.
    assert [outcome(lambda: layernorm(bridge, tensor(cls))) for _ in range(2)] == [expected] * 2


def test_type_without_either_attribute_is_refused_and_instance_attributes_do_not_count(bridge):
    cls = support.tensor_type(None, "unrelated")
    x = tensor(cls)
    x.__dlpack_c_exchange_api__ = ft.table_capsule("working")
    assert outcome(lambda: layernorm(bridge, x)) == NOT_EXPOSED
    assert outcome(lambda: layernorm(bridge, object())) == NOT_EXPOSED


def test_attribute_of_a_base_class_is_used(bridge):
    base = support.tensor_type(ft.table_capsule("other"))
    derived = type("Derived", (base,), {})
    ft.clear_log()
    layernorm(bridge, tensor(derived))
    assert ft.log()[-1][:2] == ("stream", "other")


def test_first_name_wins_when_a_type_has_both(bridge):
    cls = type("Both", (ft.FakeTensor,), {FIRST: ft.table_capsule("other"),
                                          SECOND: ft.table_capsule("working")})
    ft.clear_log()
    layernorm(bridge, tensor(cls))
    assert {entry[1] for entry in ft.log()} == {"other"}


class Raising:
    def __get__(self, instance, owner):
        raise KeyError("class-level access")


def test_first_name_lookup_error_other_than_attribute_error_stands(bridge):
    cls = type("Raises", (ft.FakeTensor,), {FIRST: Raising(), SECOND: ft.table_capsule("working")})
    assert outcome(lambda: layernorm(bridge, tensor(cls))) == "KeyError: 'class-level access'"
    only_second = type("Second", (ft.FakeTensor,), {SECOND: Raising()})
    assert outcome(lambda: layernorm(bridge, tensor(only_second))) == (
        "KeyError: 'class-level access'")


def test_alternating_types_both_keep_working_and_each_change_looks_up_again(bridge):
    a = support.tensor_type(ft.table_capsule("working"))
    b = support.tensor_type(ft.table_capsule("other"))
    seen = []
    for cls in (a, b, a, b):
        ft.clear_log()
        layernorm(bridge, tensor(cls))
        seen.append({entry[1] for entry in ft.log()})
    assert seen == [{"working"}, {"other"}, {"working"}, {"other"}]


def test_stream_is_asked_of_last_viewed_table_for_stream_tensor_device(bridge):
    w, o = support.working_type(), support.table_type("other")
    a1, a2 = tensor(w, device=(2, 1)), tensor(w, device=(13, 7))
    a3, a4 = tensor(w, device=(2, 3)), tensor(o, device=(2, 4))
    ft.clear_log()
    layernorm(bridge, a1, a2, a3, a4)
    assert ft.log() == [("view", "working", id(a1)), ("view", "working", id(a2)),
                        ("view", "working", id(a3)), ("view", "other", id(a4)),
                        ("stream", "other", 13, 7)]
    assert support.last_call("layernorm_cuda")[-1] == ("p", ft.stream_of("other", 13, 7))


def test_a_stream_the_table_reports_without_writing_it_reaches_the_kernel_as_null(bridge):
    written = tensor(support.working_type())
    unwritten = tensor(support.table_type("silent_stream"))
    layernorm(bridge, written)  # leaves a stream on the stack, where the next call keeps its own
    layernorm(bridge, written, a4=unwritten)
    assert support.last_call("layernorm_cuda")[-1] == ("p", 0)


def test_missing_stream_slot_of_the_last_table_fails_after_all_four_views(bridge):
    w, no_stream = support.working_type(), support.table_type("no_stream")
    a = [tensor(w), tensor(w), tensor(w), tensor(no_stream)]
    ft.clear_log()
    assert outcome(lambda: layernorm(bridge, *a)) == NO_STREAM
    assert [entry[0] for entry in ft.log()] == ["view"] * 4
    # a stream-less table earlier in the order does not matter
    assert outcome(lambda: layernorm(bridge, a[3], a[1], a[2], a[0])) == "ok"


def test_first_failing_view_ends_the_call(bridge):
    w, failing = support.working_type(), support.table_type("failing_view")
    a = [tensor(w), tensor(failing), tensor(w), tensor(w)]
    ft.clear_log()
    assert outcome(lambda: layernorm(bridge, *a)) == "ValueError: faketensor: view refused"
    assert ft.log() == [("view", "working", id(a[0])), ("view", "failing_view", id(a[1]))]
