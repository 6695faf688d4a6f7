"""Calls of every public function and method with hostile arguments.

A call is described by plain data (so that it can be drawn by hypothesis in the
test process, shown when it fails and sent to a sandboxed child): the target, a
recipe for the object it is called on, and the arguments, in which arrays,
headers, label sets, scans and datasets also appear as recipes.  The child
(tests/sandbox.py) builds them, takes views of the receiver's buffers, makes the
call, and then reads every byte of the result, of the receiver and of the views
taken before the call, so that a result or a view pointing at released memory
is caught (by AddressSanitizer under `make test-asan`, by a crash otherwise).

Arrays come in edge shapes (0 rows, 0 columns, one column), layouts (Fortran
order, reversed, stepped, broadcast, rows a megabyte apart, read-only), dtypes
(float64, integers) and contents (NaN, infinities, huge and tiny values);
integers and floats at and beyond every limit.

This module is imported by the sandboxed child: only NumPy and vekbase here.
"""

from __future__ import annotations

import math
import os
import shutil
import tempfile
import zlib

import numpy as np

# --- recipes -------------------------------------------------------------------------------
# ("array", dtype, shape, layout, fill)            a NumPy array
# ("header", {field: value})                         a VEKHeader from keyword arguments
# ("labels", values, names)                          a VEKLabels
# ("scan", nlines, cols, scanlen, fill, labels, starts, setters, deferred)
# ("dataset", [scan recipes], pad_value, unsupervised, setters)
# ("path", kind)                                     a path in the child's own folder
# ("progress", kind)                                 a progress callback
# ("reader", path kind, name)                        an io.RowReader of a path
# ("slice", start, stop, step) / ("tuple", items)    Python slices and tuples
# Anything else stands for itself (lists and dicts are built item by item).

MEGABYTE_ROWS = 1 << 20


def _fill(fill: str, n: int, rng: np.random.Generator) -> np.ndarray:
    if fill == "zeros":
        return np.zeros(n)
    if fill == "nan":
        return np.full(n, np.nan)
    if fill == "inf":
        return np.where(np.arange(n) % 2 == 0, np.inf, -np.inf)
    if fill == "huge":
        return np.full(n, 3e38) * np.where(np.arange(n) % 3 == 0, -1, 1)
    if fill == "tiny":
        return np.full(n, 1e-40)
    if fill == "mixed":
        v = rng.normal(0.0, 50.0, n)
        v[:: 5] = np.nan
        v[1:: 7] = np.inf
        return v
    if fill == "integers":
        return rng.integers(-128, 128, n).astype(float)
    return rng.normal(0.0, 30.0, n)


def make_array(dtype: str, shape: tuple, layout: str, fill: str) -> np.ndarray:
    rng = np.random.default_rng(zlib.crc32(repr((dtype, shape, layout, fill)).encode()))
    n = int(np.prod(shape)) if shape else 1
    values = _fill(fill, n, rng)
    with np.errstate(all="ignore"):
        kind = np.dtype(dtype).kind
        if kind == "b":
            a = (values != 0).reshape(shape)
        elif kind in "iu":
            info = np.iinfo(dtype)
            v = np.nan_to_num(values, nan=0.0, posinf=float(info.max), neginf=float(info.min))
            a = np.clip(v, info.min, info.max).astype(dtype).reshape(shape)
        else:
            a = values.astype(dtype).reshape(shape)
    if layout == "fortran":
        return np.asfortranarray(a)
    if layout == "reversed":  # equal to `a`, with negative strides
        flip = tuple(slice(None, None, -1) for _ in shape)
        return np.ascontiguousarray(a[flip])[flip]
    if layout == "stepped":  # every third element of a larger array
        big = np.zeros(tuple(3 * s for s in shape), dtype=a.dtype)
        view = big[tuple(slice(None, None, 3) for _ in shape)]
        view[...] = a
        return view
    if layout == "broadcast" and a.ndim == 2 and shape[0] > 0:  # every row the same memory
        return np.broadcast_to(a[:1], shape)
    if layout == "megabyte_rows" and a.ndim == 2 and shape[0] > 0:
        total = (shape[0] - 1) * MEGABYTE_ROWS + shape[1] * a.itemsize
        base = np.zeros(-(-total // a.itemsize), a.dtype)  # pages never written cost nothing
        view = np.lib.stride_tricks.as_strided(base, shape=shape, strides=(MEGABYTE_ROWS, a.itemsize))
        view[...] = a
        return view
    if layout == "readonly":
        a.flags.writeable = False
    return a


class Context:
    def __init__(self, folder: str):
        self.folder = folder
        self.count = 0

    def path(self, kind: str) -> str:
        """A path of the given kind; "kind@.suffix" gives it that extension."""
        from vekbase import _vekbase as vb

        kind, _, suffix = kind.partition("@")
        suffix = suffix or ".h5vek"
        self.count += 1
        path = os.path.join(self.folder, f"p{self.count}") + suffix
        if kind == "missing":
            return path
        if kind == "folder":
            os.mkdir(path)
            return path
        if kind in ("written", "split") and suffix == ".h5vekd":
            scans = [vb.VEKScan.from_data(np.arange(24, dtype=np.int8).reshape(4, 6), vb.VEKHeader(2, 2, 6, 100.0, 0, 1.0),
                                          None, vb.VEKLabels([0, 1, 0, -1], ["healthy", "a"]))]
            ds = vb.VEKDataset(scans)
            ds.Z = np.ones((4, 2), np.float32)
            if kind == "split":
                ds.train_indices, ds.test_indices = [3, 0], [1]
                vb.io.write_h5vekd_split(path, ds, '{"by": "random"}')
            else:
                ds.save(path)
            return path
        if kind == "written":
            vb.io.write_h5vek(path, np.arange(24, dtype=np.int8).reshape(4, 6), vb.VEKHeader(2, 2, 6, 100.0, 0, 1.0),
                              vb.VEKLabels([0, 1, 0, -1], ["healthy", "a"]), [0, 1, 2, 3])
            return path
        if kind == "garbage":
            with open(path, "wb") as f:
                f.write(b"\x89HDF\r\n\x1a\n" + bytes(range(256)) * 4)
            return path
        if kind == "nested":
            return os.path.join(self.folder, "no", "such", "folder" + suffix)
        if kind == "unwritable":
            return "/proc/vekbase-no" + suffix
        if kind == "new":
            return path
        return kind  # a literal path


def progress(kind: str):
    """A progress callback for the conversion."""
    if kind == "raises":
        def report(*args):
            raise KeyboardInterrupt("stop")  # what a user's Ctrl-C looks like inside the callback
        return report
    if kind == "wrong signature":
        return lambda: None
    if kind == "not callable":
        return 42
    return lambda *args: None


def build(recipe, ctx: Context):
    from vekbase import _vekbase as vb

    if isinstance(recipe, list):
        return [build(r, ctx) for r in recipe]
    if isinstance(recipe, dict):
        return {build(k, ctx): build(v, ctx) for k, v in recipe.items()}
    if not isinstance(recipe, tuple) or not recipe or not isinstance(recipe[0], str):
        return recipe
    kind = recipe[0]
    if kind == "array":
        return make_array(*recipe[1:])
    if kind == "header":
        fields = dict(recipe[1])
        return vb.VEKHeader(**fields)
    if kind == "labels":
        return vb.VEKLabels(build(recipe[1], ctx), build(recipe[2], ctx))
    if kind == "scan":
        return build_scan(recipe, ctx)
    if kind == "dataset":
        _, scans, pad_value, unsupervised, setters = recipe
        ds = vb.VEKDataset([build_scan(s, ctx) for s in scans], pad_value, unsupervised)
        for name, value in setters:
            setattr(ds, name, build(value, ctx))
        return ds
    if kind == "path":
        return ctx.path(recipe[1])
    if kind == "progress":
        return progress(recipe[1])
    if kind == "reader":
        return vb.io.RowReader(ctx.path(recipe[1]), recipe[2])
    if kind == "slice":
        return slice(*recipe[1:])
    if kind == "tuple":
        return tuple(build(r, ctx) for r in recipe[1])
    return recipe


def build_scan(recipe, ctx: Context):
    from vekbase import _vekbase as vb

    _, nlines, cols, scanlen, fill, labels, starts, setters, deferred = recipe
    rows = nlines * cols
    data = make_array("int8", (rows, scanlen), "c", fill)
    header = vb.VEKHeader(cols, nlines, scanlen, 100.0, 40, 2.0)
    if labels == "classes":
        lab = vb.VEKLabels(np.arange(max(rows, 1)) % 3 - 1, ["healthy", "crack"])
    else:
        lab = vb.VEKLabels.create_unlabeled(max(rows, 1))
    st = None if starts == "none" else [(7 * i) % 50 - 1 for i in range(rows)]
    s = vb.VEKScan.from_data(data, header, st, lab)
    if deferred:
        path = ctx.path(".h5vek")
        s.to_h5vek(path)
        s = vb.VEKScan(path, mmap=True)
    for name, value in setters:
        setattr(s, name, build(value, ctx))
    return s


# --- running a call in the child -------------------------------------------------------------


def views_of(obj) -> list:
    """Arrays that view the buffers of `obj` now (they must stay readable)."""
    out = []
    for name in ("data", "labels", "X", "Z", "V"):
        try:
            v = getattr(obj, name)
        except Exception:  # noqa: BLE001 - an object without that buffer now
            continue
        if isinstance(v, np.ndarray):
            out.append(v)
    for name in ("veklabels", "header"):
        try:
            sub = getattr(obj, name)
            if hasattr(sub, "labels"):
                out.append(sub.labels)
        except Exception:  # noqa: BLE001
            pass
    try:
        if len(obj) > 0 and hasattr(obj, "scan"):
            out.append(obj[0])
            out.append(obj[0:1])
    except Exception:  # noqa: BLE001
        pass
    return out


def touch(value, depth: int = 0) -> None:
    """Reads every byte `value` exposes; Python errors on the way do not matter."""
    if depth > 3:
        return
    try:
        if isinstance(value, np.ndarray):
            if value.size:
                np.frombuffer(np.ascontiguousarray(value).tobytes(), np.uint8).sum()
            return
        if isinstance(value, (list, tuple)):
            for v in value[:64]:
                touch(v, depth + 1)
            return
        if isinstance(value, dict):
            for k, v in list(value.items())[:64]:
                touch(k, depth + 1)
                touch(v, depth + 1)
            return
        if type(value).__module__.startswith("vekbase"):
            str(value)
            for v in views_of(value):
                touch(v, depth + 1)
            for name in ("starts", "label_names", "timescale", "header", "veklabels", "train_indices",
                         "test_indices", "cube_shapes", "scanlens", "handler_ids", "spatial", "extra"):
                if hasattr(type(value), name):
                    try:
                        touch(getattr(value, name), depth + 1)
                    except Exception:  # noqa: BLE001
                        pass
    except Exception:  # noqa: BLE001
        pass


class BuildFailed(Exception):
    """The receiver or an argument could not be built: the call is not made."""


def execute(call) -> object:
    """Makes the call described by (target, receiver, args, kwargs) and returns a summary."""
    target, receiver, args, kwargs = call
    folder = tempfile.mkdtemp(prefix="vekbase-call-")
    try:
        return _execute(target, receiver, args, kwargs, Context(folder))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _execute(target, receiver, args, kwargs, ctx):
    from vekbase import _vekbase as vb

    try:
        obj = build(receiver, ctx) if receiver is not None else None
        args = [build(a, ctx) for a in args]
        kwargs = {k: build(v, ctx) for k, v in kwargs.items()}
    except Exception as e:  # noqa: BLE001
        raise BuildFailed(f"{type(e).__name__}: {e}") from None
    views = views_of(obj) if obj is not None else []
    try:
        if target.startswith("set:"):
            setattr(obj, target[4:], *args)
            result = getattr(obj, target[4:])
        elif target.startswith("get:"):
            result = getattr(obj, target[4:])
        elif obj is not None:
            result = getattr(obj, target)(*args, **kwargs)
        else:
            function = vb
            for part in target.split("."):
                function = getattr(function, part)
            result = function(*args, **kwargs)
    finally:
        if obj is not None:
            touch(obj)
        for v in views:
            touch(v)
    touch(result)
    return type(result).__name__


def describe(call) -> str:
    target, receiver, args, kwargs = call
    arguments = ", ".join([repr(a) for a in args] + [f"{k}={v!r}" for k, v in kwargs.items()])
    on = f" on {receiver!r}" if receiver is not None else ""
    return f"{target}({arguments}){on}"


NAN, INF = math.nan, math.inf
