"""VEKHeader: the record, equality, the stable hash, the time axis, the `extra`
map and the JSON forms."""

import json
import math
import re
import struct

import numpy as np
import pytest

from vekbase import _vekbase as vb

VEKHeader = vb.VEKHeader

# --- an independent model of the byte hash behind the stable header hash ------
# (the 64-bit byte hash of the GNU C++ library with its std::hash seed)
_MASK = 2**64 - 1
_MUL = 0xC6A4A7935BD1E995
_SEED = 0xC70F6907


def _shift_mix(v):
    return v ^ (v >> 47)


def _hash_bytes(data: bytes) -> int:
    n = len(data)
    aligned = n & ~7
    h = (_SEED ^ (n * _MUL)) & _MASK
    for i in range(0, aligned, 8):
        k = int.from_bytes(data[i : i + 8], "little")
        h ^= (_shift_mix((k * _MUL) & _MASK) * _MUL) & _MASK
        h = (h * _MUL) & _MASK
    if n & 7:
        h ^= int.from_bytes(data[aligned:], "little")
        h = (h * _MUL) & _MASK
    h = (_shift_mix(h) * _MUL) & _MASK
    return _shift_mix(h)


def _double_hash(d):
    return 0 if d == 0.0 else _hash_bytes(struct.pack("<d", d))


def _combine(seed, h):
    return seed ^ ((h + 0x9E3779B9 + ((seed << 6) & _MASK) + (seed >> 2)) & _MASK)


def _expected_hash(h: VEKHeader, extra_items):
    seed = 0
    values = [
        h.scanspline & _MASK,
        h.nlines & _MASK,
        h.scanlen & _MASK,
        _double_hash(h.samplerate),
        h.tzero & _MASK,
        _double_hash(h.resolution),
        int(h.interpolated),
        int(h.quality),
        _hash_bytes(h.mode.encode()),
        _hash_bytes(h.transducer_in.encode()),
        _hash_bytes(h.transducer_through.encode()),
        _hash_bytes(h.cellid.encode()),
        h.downsample_factor & _MASK,
    ]
    for key, value in sorted(extra_items, key=lambda kv: kv[0].encode()):
        values.append(_hash_bytes(key.encode()))
        if isinstance(value, bool):
            values.append(int(value))
        elif isinstance(value, int):
            values.append(value & _MASK)
        elif isinstance(value, float):
            values.append(_double_hash(value))
        else:
            values.append(_hash_bytes(value.encode()))
    for v in values:
        seed = _combine(seed, v)
    return seed


# --- the record -------------------------------------------------------------


def test_default_header():
    h = VEKHeader()
    assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution) == (0, 0, 0, 0.0, 0, 0.0)
    assert h.quality is True and h.interpolated is False
    assert (h.mode, h.transducer_in, h.transducer_through, h.cellid) == ("", "", "", "")
    assert h.downsample_factor == 1 and h.extra == {}
    assert h.time().dtype == np.float64 and h.time().size == 0


def test_full_constructor_and_setters_keep_values_unchecked():
    h = VEKHeader(-3, 2, 8, -1.5, -7, 2.5, True, False, "sideways", "ti", "tt", "c", 0, {"k": "v"})
    assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution) == (-3, 2, 8, -1.5, -7, 2.5)
    assert (h.interpolated, h.quality, h.mode, h.transducer_in, h.transducer_through, h.cellid) == (
        True, False, "sideways", "ti", "tt", "c")
    assert h.downsample_factor == 0 and h.extra == {"k": "v"}
    h.scanlen = 2**63 - 1
    h.mode = "Ünïcode"
    assert h.scanlen == 2**63 - 1 and h.mode == "Ünïcode"
    with pytest.raises(TypeError):
        h.scanlen = 2.0
    with pytest.raises(TypeError):
        h.quality = 1


def test_property_order_and_docstrings():
    names = [n for n in vars(VEKHeader) if isinstance(vars(VEKHeader)[n], property)]
    assert names == ["scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality",
                     "resolution", "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor",
                     "extra"]
    assert VEKHeader.__doc__.startswith(
        "Metadata describing a VEK acquisition: grid geometry, sampling, timing and acquisition settings.")
    assert "Attributes" in VEKHeader.__doc__
    assert "Acquisition mode, 'echo', 'through' or ''." in VEKHeader.__init__.__doc__
    assert VEKHeader.extra.__doc__ == "Additional metadata as a dict."
    assert "def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]"[4:] in (
        VEKHeader.time.__doc__)


# --- equality and hash --------------------------------------------------------


def test_copy_is_equal_and_independent():
    a = VEKHeader(2, 3, 8, 100.0, 0, 1.5)
    b = a.copy()
    assert a == b and hash(a) == hash(b) and a.__hash__() == b.__hash__()
    b.cellid = "other"
    assert a != b and a.cellid == ""


@pytest.mark.parametrize(
    "change",
    [
        dict(samplerate=float("nan")),
        dict(extra={"k": 1.0}),  # 1 and 1.0 are different values
        dict(extra={"k": True}),
        dict(extra={"k": 1, "j": 1}),
        dict(mode="Echo"),
    ],
)
def test_unequal_headers(change):
    base = dict(scanspline=2, nlines=3, scanlen=8, samplerate=100.0, tzero=0, resolution=1.5, extra={"k": 1})
    a = VEKHeader(**base)
    b = VEKHeader(**{**base, **change})
    assert b != a
    if "samplerate" in change:
        assert b != b  # NaN is unequal even to itself


def test_equality_treats_signed_zero_as_equal():
    a = VEKHeader(1, 1, 1, 0.0, 0, -0.0, extra={"z": 0.0})
    b = VEKHeader(1, 1, 1, -0.0, 0, 0.0, extra={"z": -0.0})
    assert a == b and hash(a) == hash(b)


def test_comparison_with_other_types_is_false():
    h = VEKHeader()
    assert (h == 5) is False and (h == None) is False  # noqa: E711
    assert (h != h.copy()) is False


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        dict(scanspline=640, nlines=480, scanlen=1024, samplerate=250.0, tzero=-120, resolution=12.5,
             interpolated=True, quality=False, mode="echo", transducer_in="50 MHz", transducer_through="",
             cellid="cell-Ä7", downsample_factor=4,
             extra={"zeta": -5, "alpha": 2.5, "flag": True, "note": "hi", "grid": [1, 2], "neg0": -0.0}),
    ],
)
def test_hash_matches_independent_model(kwargs):
    h = VEKHeader(**kwargs) if kwargs else VEKHeader()
    extra = {k: (json.dumps(v, separators=(",", ":")) if isinstance(v, list) else v)
             for k, v in kwargs.get("extra", {}).items()}
    assert h.__hash__() == _expected_hash(h, extra.items())
    assert 0 <= h.__hash__() < 2**64


# --- time axis --------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), [50.0, 50.0 + 40.0 / 3, 50.0 + 80.0 / 3, 90.0]),
        ((0, 2), [50.0, 70.0]),
        ((1, 2), [60.0]),
        ((3, 1), [80.0]),  # an end below start means the scan length
        ((5,), []),
        ((-2, 0), [30.0, 50.0]),  # before tzero, unchecked
    ],
)
def test_time_axis_small_cases(args, expected):
    h = VEKHeader(1, 1, 4, 100.0, 50, 1.0)
    t = h.time(*args)
    assert t.dtype == np.float64
    np.testing.assert_allclose(t, expected, rtol=0, atol=1e-12)


def test_time_axis_matches_linspace_on_a_long_scan():
    h = VEKHeader(1, 1, 200_003, 62.5, 1234, 1.0)
    t = h.time(17, -1)
    ref = np.linspace(1234 + 17 / 62.5 * 1e3, 1234 + 200_003 / 62.5 * 1e3, 200_003 - 17)
    np.testing.assert_allclose(t, ref, rtol=1e-15, atol=0)
    assert t[0] == ref[0]


def test_time_axis_with_zero_samplerate_is_not_finite():
    t = VEKHeader(1, 1, 3, 0.0, 0, 1.0).time()
    assert t.size == 3 and not np.isfinite(t).all()


@pytest.mark.parametrize("start, end", [(0, 2**60), (-(2**63), 2**63 - 1)])
def test_time_axis_too_long(start, end):
    with pytest.raises(ValueError, match=re.escape("cannot create std::vector larger than max_size()")):
        VEKHeader().time(start, end)


# --- extra ------------------------------------------------------------------


class Str(str):
    pass


class Int(int):
    pass


def test_extra_round_trip_and_order():
    h = VEKHeader(extra={"b": 2.5, "a": [1, (2, 3)], "c": True}, scanspline=1, nlines=1, scanlen=1,
                  samplerate=1.0, tzero=0, resolution=1.0)
    assert h.extra == {"a": [1, [2, 3]], "b": 2.5, "c": True}
    assert list(h.extra) == ["a", "b", "c"]


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, True),
        (Int(7), 7),
        (-(2**63), -(2**63)),
        (np.float64(0.25), 0.25),
        (Str("text"), "text"),
        ("[1,2]", [1, 2]),  # text that is JSON comes back decoded
        ("[1,", "[1,"),  # ... and text that is not, as text
        ({"x": {"y": [None, 1.5]}}, {"x": {"y": [None, 1.5]}}),
        ([{3: "k"}], [{"3": "k"}]),  # JSON's key type
        ("", ""),
    ],
)
def test_extra_value_conversion(value, expected):
    h = VEKHeader()
    h.extra = {"v": value}
    got = h.extra["v"]
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "extra, error, message",
    [
        ({"n": None}, ValueError, "cannot convert value to JSON"),
        ({"t": (1, 2)}, ValueError, "cannot convert value to JSON"),
        ({"i": np.int64(3)}, ValueError, "cannot convert value to JSON"),
        ({"b": b"x"}, ValueError, "cannot convert value to JSON"),
        ({1: 2}, RuntimeError, None),
        ([("a", 1)], RuntimeError, None),
        ({"big": 2**63}, RuntimeError, None),
        ({"s": [{1, 2}]}, TypeError, "not JSON serializable"),  # json's own error, unchanged
    ],
)
def test_extra_rejections_leave_previous_map(extra, error, message):
    h = VEKHeader()
    h.extra = {"keep": 1}
    with pytest.raises(error, match=re.escape(message) if message else None):
        h.extra = extra
    assert h.extra == {"keep": 1}
    with pytest.raises(error):
        VEKHeader(1, 1, 1, 1.0, 0, 1.0, extra=extra)


def test_extra_getter_returns_a_new_dict():
    h = VEKHeader()
    h.extra["x"] = 1
    assert h.extra == {}
    h.extra = {"x": 1}
    assert h.extra == {"x": 1}
    h.extra = None
    assert h.extra == {}


# --- JSON forms -------------------------------------------------------------


def test_default_json_forms():
    d = VEKHeader().to_json()
    assert list(d.items()) == [
        ("scanspline", 0), ("nlines", 0), ("interpolated", False), ("scanlen", 0), ("samplerate", 0.0),
        ("tzero", 0), ("quality", True), ("resolution", 0.0), ("mode", ""), ("transducer_in", ""),
        ("transducer_through", ""), ("cellid", ""), ("downsample_factor", 1)]
    text = VEKHeader().json_str()
    assert text == ('{"cellid":"","downsample_factor":1,"interpolated":false,"mode":"","nlines":0,'
                    '"quality":true,"resolution":0.0,"samplerate":0.0,"scanlen":0,"scanspline":0,'
                    '"transducer_in":"","transducer_through":"","tzero":0}')
    assert len(text) == 206


def test_json_keeps_extra_text_undecoded():
    h = VEKHeader(2, 3, 8, 100.0, 0, 1.5, cellid="A1", extra={"k": [1, 2]})
    assert h.to_json()["k"] == "[1,2]" and h.extra["k"] == [1, 2]
    assert h.json_str() == (
        '{"cellid":"A1","downsample_factor":1,"interpolated":false,"k":"[1,2]","mode":"","nlines":3,'
        '"quality":true,"resolution":1.5,"samplerate":100.0,"scanlen":8,"scanspline":2,"transducer_in":"",'
        '"transducer_through":"","tzero":0}')


def test_extra_key_shadows_a_field_only_in_json():
    h = VEKHeader(1, 1, 1, 1.0, 0, 1.0, mode="echo", extra={"mode": 7})
    d = h.to_json()
    assert d["mode"] == 7 and list(d).index("mode") == 8
    assert '"mode":7' in h.json_str()
    assert h.mode == "echo"


def test_json_text_escapes_and_special_floats():
    h = VEKHeader(1, 1, 1, float("nan"), 0, float("inf"), cellid="Zelle-ß")
    text = h.json_str()
    assert '"cellid":"Zelle-\\u00df"' in text
    assert '"samplerate":NaN' in text and '"resolution":Infinity' in text
    assert str(h) == text
    assert math.isnan(json.loads(text)["samplerate"])
