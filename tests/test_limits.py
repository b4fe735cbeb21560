"""The Limits record: defaults, conversion rules and immutability."""
import inspect

import pytest

NAMES = [
    "max_headers", "max_body_bytes", "max_opaque_body_bytes", "max_stream_buffer_bytes",
    "max_decoded_bytes", "max_streams", "max_ws_frame_bytes", "ws_sample_bytes",
    "max_connections", "max_sessions", "max_session_entries", "max_units",
    "max_entries_per_unit", "mcp_sniff_bytes", "max_buffer_spans", "max_buffer_bytes",
    "replay_buffer_size", "max_otel_bridge_body_bytes", "max_otel_bridge_spans_per_session",
    "zstd_level", "max_otlp_attribute_bytes", "max_otlp_request_bytes", "max_link_targets",
]


def test_defaults_dict(native):
    d = native.limits_defaults()
    assert type(d) is dict
    assert list(d) == NAMES
    assert d["max_headers"] == 96
    assert d["max_body_bytes"] == 32 * 1024 * 1024
    assert d["max_opaque_body_bytes"] == 256 * 1024
    assert d["zstd_level"] == 3
    assert d["max_otlp_request_bytes"] == 4 * 1024 * 1024
    assert d["max_link_targets"] == 256
    assert native.limits_defaults() is not d


def test_default_object_matches_defaults(native):
    limits = native.Limits()
    for name, value in native.limits_defaults().items():
        assert getattr(limits, name) == value


def test_every_field_by_keyword_and_by_position(native):
    values = list(range(1, 24))
    by_kw = native.Limits(**dict(zip(NAMES, values)))
    by_pos = native.Limits(*values)
    for name, value in zip(NAMES, values):
        assert getattr(by_kw, name) == value
        assert getattr(by_pos, name) == value


@pytest.mark.parametrize("kwargs, name, expected", [
    ({"max_headers": None}, "max_headers", 96),
    ({"max_headers": 0}, "max_headers", 0),
    ({"max_body_bytes": True}, "max_body_bytes", 1),
    ({"max_streams": 2**64 - 1}, "max_streams", 2**64 - 1),
    ({"zstd_level": -5}, "zstd_level", -5),
    ({"zstd_level": -(2**31)}, "zstd_level", -(2**31)),
])
def test_conversions(native, kwargs, name, expected):
    assert getattr(native.Limits(**kwargs), name) == expected


def test_index_protocol_objects_are_accepted(native):
    class Seven:
        def __index__(self):
            return 7

    assert native.Limits(max_units=Seven()).max_units == 7


@pytest.mark.parametrize("kwargs", [
    {"max_headers": -1},
    {"max_headers": 2**64},
    {"zstd_level": 2**31},
    {"zstd_level": -(2**31) - 1},
])
def test_out_of_range_raises_overflow_unprefixed(native, kwargs):
    with pytest.raises(OverflowError) as info:
        native.Limits(**kwargs)
    assert next(iter(kwargs)) not in str(info.value)


@pytest.mark.parametrize("field, value", [
    ("max_headers", 1.5), ("max_body_bytes", "10"), ("zstd_level", [1]), ("max_link_targets", b"1"),
])
def test_wrong_type_names_the_field_with_cause(native, field, value):
    with pytest.raises(TypeError) as info:
        native.Limits(**{field: value})
    assert field in str(info.value)
    assert isinstance(info.value.__cause__, TypeError)


@pytest.mark.parametrize("args, kwargs", [
    (tuple(range(24)), {}),
    ((), {"max_header": 1}),
    ((1,), {"max_headers": 2}),
])
def test_bad_argument_shapes(native, args, kwargs):
    with pytest.raises(TypeError):
        native.Limits(*args, **kwargs)


def test_read_only_and_class_surface(native):
    limits = native.Limits()
    with pytest.raises(AttributeError):
        limits.max_streams = 5
    assert native.Limits.__doc__ == "Python-visible resource limits. Unspecified fields keep the core default."
    params = inspect.signature(native.Limits).parameters
    assert list(params) == NAMES
    assert all(p.default is None and p.kind is p.POSITIONAL_OR_KEYWORD for p in params.values())
    assert native.Limits.__bases__ == (object,)


def test_subclass_instances_work(native):
    class Mine(native.Limits):
        pass

    assert Mine(max_streams=3).max_streams == 3
