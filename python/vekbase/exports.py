"""Maps, C-scan images and labels saved as data, and labels read back from a
label image painted in any image tool.

Maps (a :class:`vekbase.GateMaps`, a C-scan image, any ``(nlines, cols)``
array) go out in the format the file's extension names:

========== ====================================================================
``.npy``   the array (one map)
``.npz``   one array per map, by name (``tof_bond``, see
           :func:`vekbase.labelled.map_name`)
``.csv``   the array as ``nlines`` lines of ``cols`` comma-separated values,
           ``nan`` where undefined (one map)
``.tiff``  one page per map, its name and units in the page's description,
``.tif``   the pixel size in the resolution tags (pixels per cm)
``.nc``    NetCDF through xarray: one ``(y, x)`` variable per map with the
           coordinates in mm (cell centres) and each map's attributes
========== ====================================================================

Labels go out as a label image of ``(nlines, cols)`` pixels (PNG or TIFF,
8-bit): pixel value ``v`` is class ``v`` (0 healthy) and 255 an unlabeled
A-scan, drawn in a palette so the classes show in any viewer, with a JSON
table of the class names and colours beside it (``labels.png`` ->
``labels.json``); or as one boolean mask per class.  :func:`read_label_image`
reads such an image back, by pixel value or, for an image saved in colour, by
the table's colours, and checks its size against the grid.

Every file is written to a hidden temporary beside the target and renamed over
it once complete.  TIFF needs tifffile (the ``tiff`` extra), PNG Pillow (the
``images`` extra), NetCDF xarray with h5netcdf (the ``netcdf`` extra).
"""

from __future__ import annotations

import json
import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Union, cast

import numpy as np
import numpy.typing as npt

from . import labelled
from ._errors import StrPath, fspath, readable
from ._replace import replacing as _replacing
from .gates import GateMaps
from .labels import Labels

if TYPE_CHECKING:
    from .scan import Scan

__all__ = ["save_map", "save_maps", "save_label_image", "save_masks", "read_label_image", "label_table_path",
           "MAP_EXTENSIONS", "IMAGE_EXTENSIONS", "UNLABELED_PIXEL"]

#: Extensions :func:`save_maps` writes.
MAP_EXTENSIONS = (".npy", ".npz", ".csv", ".tif", ".tiff", ".nc")
#: Extensions of label images and masks.
IMAGE_EXTENSIONS = (".png", ".tif", ".tiff")
#: The pixel value of an unlabeled A-scan in a label image.
UNLABELED_PIXEL = 255
# Up to 254 classes fit beside it in 8 bits; labels hold at most 127.
_TABLE_FORMAT = "vekbase-label-image"

#: Colours of the classes in label images: unlabeled black, healthy grey, then
#: colours that stay apart from each other (repeating after the last).
UNLABELED_COLOR = "#000000"
CLASS_COLORS = ("#808080", "#e6194b", "#3cb44b", "#ffe119", "#4363d8", "#f58231", "#911eb4", "#46f0f0",
                "#f032e6", "#bcf60c", "#fabebe", "#008080", "#e6beff", "#9a6324", "#fffac8", "#800000")

MapsLike = Union[GateMaps, Mapping[str, npt.ArrayLike], npt.ArrayLike]


# --- writing files --------------------------------------------------------------------------


def _extension(path: str, allowed: Sequence[str], what: str) -> str:
    ext = os.path.splitext(path)[1].lower()
    if ext not in allowed:
        raise ValueError(f"{path}: cannot tell the format of {what} from the extension {ext or '(none)'!r}; "
                         f"use one of {', '.join(allowed)}")
    return ext


def _named_maps(maps: MapsLike) -> tuple[dict[str, npt.NDArray[Any]], dict[str, dict[str, Any]], float | None]:
    """The maps by variable name, their attributes, and the resolution a GateMaps carries."""
    if isinstance(maps, GateMaps):
        named, attrs = {}, {}
        for key in maps:
            name = labelled.map_name(key)
            named[name] = np.asarray(maps[key])
            attrs[name] = labelled.map_attributes(maps, key)
        return named, attrs, maps.resolution
    if isinstance(maps, Mapping):
        return {str(k): np.asarray(v) for k, v in maps.items()}, {}, None
    return {"map": np.asarray(maps)}, {}, None


def _check_maps(named: Mapping[str, npt.NDArray[Any]]) -> None:
    if not named:
        raise ValueError("no maps to save")
    shapes = {v.shape for v in named.values()}
    for name, v in named.items():
        if v.ndim != 2:
            raise ValueError(f"map {name!r} has the shape {v.shape}; a map has two axes (nlines, cols)")
    if len(shapes) > 1:
        raise ValueError(f"the maps lie on different grids: {sorted(shapes)}")


def _pixels_per_cm(resolution: float) -> float:
    return 1e4 / resolution  # resolution in um per pixel


def save_maps(path: StrPath, maps: MapsLike, *, resolution: float | None = None,
              attrs: Mapping[str, Mapping[str, Any]] | None = None) -> None:
    """Save maps as data, in the format of the extension (see the module).

    Parameters
    ----------
    path : str or os.PathLike
        The file: ``.npy``, ``.npz``, ``.csv``, ``.tif``/``.tiff`` or ``.nc``.
        ``.npy`` and ``.csv`` hold one map.
    maps : GateMaps, mapping of name to array, or array
        The maps, each ``(nlines, cols)``; an array alone is named 'map'.
    resolution : float, optional
        Grid step in um, for the coordinates (NetCDF) and pixel size (TIFF);
        by default a GateMaps's own, else unknown (0).
    attrs : mapping, optional
        Attributes of each map by name (NetCDF attributes, TIFF descriptions),
        added to those of a GateMaps.

    Raises
    ------
    ValueError
        For an extension of another format, no maps, maps of other shapes
        than (nlines, cols) or of different shapes, or several maps for a
        format of one.
    """
    target = fspath(path)
    ext = _extension(target, MAP_EXTENSIONS, "maps")
    named, own, own_res = _named_maps(maps)
    _check_maps(named)
    res = float(resolution if resolution is not None else own_res or 0.0)
    meta = {name: {**own.get(name, {}), **dict((attrs or {}).get(name, {}))} for name in named}
    if ext in (".npy", ".csv") and len(named) > 1:
        raise ValueError(f"{target}: a {ext} file holds one map, and {len(named)} were given "
                         f"({', '.join(named)}); save them to .npz, .tiff or .nc, or one by one")
    if ext == ".nc":
        _save_netcdf(target, named, meta, res)
        return
    if ext in (".tif", ".tiff"):
        _save_tiff(target, named, meta, res)
        return
    with _replacing(target) as temporary, open(temporary, "wb") as f:
        if ext == ".npy":
            np.save(f, next(iter(named.values())))
        elif ext == ".npz":
            np.savez(f, **cast(Any, named))
        else:
            values = next(iter(named.values()))
            fmt = "%.9g" if values.dtype.kind == "f" else "%d"
            np.savetxt(f, values, delimiter=",", fmt=fmt)


def save_map(path: StrPath, values: npt.ArrayLike, *, resolution: float = 0.0, name: str = "map",
             attrs: Mapping[str, Any] | None = None) -> None:
    """Save one ``(nlines, cols)`` map or C-scan image as data (see
    :func:`save_maps`), named ``name`` where the format keeps names."""
    save_maps(path, {name: np.asarray(values)}, resolution=resolution, attrs={name: dict(attrs or {})})


def _save_netcdf(path: str, named: Mapping[str, npt.NDArray[Any]], meta: Mapping[str, Mapping[str, Any]],
                 resolution: float) -> None:
    import xarray as xr

    from .arrays import map_to_xarray

    ds = xr.Dataset({name: map_to_xarray(v, resolution, name, dict(meta[name])) for name, v in named.items()},
                    attrs={"resolution": resolution})
    with _replacing(path) as temporary:
        ds.to_netcdf(temporary, engine="h5netcdf")


def _save_tiff(path: str, named: Mapping[str, npt.NDArray[Any]], meta: Mapping[str, Mapping[str, Any]],
               resolution: float) -> None:
    import tifffile

    per_cm = _pixels_per_cm(resolution) if resolution > 0 else None
    with _replacing(path) as temporary, tifffile.TiffWriter(temporary) as tif:
        for name, values in named.items():
            description = {"name": name, "resolution_um": resolution, **_plain(meta[name])}
            tif.write(np.ascontiguousarray(values), metadata=description,
                      resolution=None if per_cm is None else (per_cm, per_cm),
                      resolutionunit="CENTIMETER" if per_cm is not None else None)


def _plain(attrs: Mapping[str, Any]) -> dict[str, Any]:
    return {k: v.tolist() if isinstance(v, (np.ndarray, np.generic)) else v for k, v in attrs.items()}


# --- labels out --------------------------------------------------------------------------------


def label_table_path(image: StrPath) -> str:
    """The JSON table of a label image: ``labels.png`` -> ``labels.json``."""
    return os.path.splitext(fspath(image))[0] + ".json"


def _labels_grid(labels: Scan | Labels, shape: tuple[int, int] | None) -> tuple[Labels, tuple[int, int]]:
    from .scan import Scan

    if isinstance(labels, Scan):
        return labels.labels, labels.shape
    if not isinstance(labels, Labels):
        raise TypeError(f"expected a Scan or Labels, not {type(labels).__name__}")
    if shape is None:
        raise TypeError("the grid's shape (nlines, cols) is needed to lay out labels: pass shape=")
    if shape[0] * shape[1] != len(labels):
        raise ValueError(f"{len(labels)} labels do not fill a grid of {shape[0]} x {shape[1]}")
    return labels, (int(shape[0]), int(shape[1]))


def _class_color(value: int) -> str:
    return UNLABELED_COLOR if value < 0 else CLASS_COLORS[value % len(CLASS_COLORS)]


def _rgb(color: str) -> tuple[int, int, int]:
    return int(color[1:3], 16), int(color[3:5], 16), int(color[5:7], 16)


def _table(labels: Labels, grid: tuple[int, int]) -> dict[str, Any]:
    names = labels.names
    top = max([len(names) - 1, *labels.classes, 0])
    classes = [{"value": v, "name": labels.name_of(v), "color": _class_color(v)} for v in range(top + 1)]
    return {"format": _TABLE_FORMAT, "grid": {"nlines": grid[0], "cols": grid[1]},
            "unlabeled": {"value": UNLABELED_PIXEL, "color": UNLABELED_COLOR}, "classes": classes}


def _pixels(labels: Labels, grid: tuple[int, int]) -> npt.NDArray[np.uint8]:
    values = labels.values.astype(np.int16).reshape(grid)
    return np.where(values < 0, UNLABELED_PIXEL, values).astype(np.uint8)


def _write_image(path: str, ext: str, pixels: npt.NDArray[Any], palette: Sequence[str] | None) -> None:
    with _replacing(path) as temporary:
        if ext == ".png":
            from PIL import Image

            image = Image.fromarray(pixels)
            if palette is not None:
                image = image.convert("P") if image.mode != "P" else image
                flat = [0] * (256 * 3)
                for value, color in enumerate(palette):
                    flat[3 * value:3 * value + 3] = _rgb(color)
                image.putpalette(flat)
            image.save(temporary, format="PNG")
        else:
            import tifffile

            tifffile.imwrite(temporary, pixels)


def save_label_image(path: StrPath, labels: Scan | Labels, shape: tuple[int, int] | None = None) -> str:
    """Save labels as a label image of ``(nlines, cols)`` pixels and its JSON
    table; returns the table's path.

    Pixel ``(line, col)`` holds the class value of that A-scan (0 healthy),
    255 where it is unlabeled.  The table (the image's path with the
    extension ``.json``) lists, for each value, the class name and the colour
    the PNG shows it in, and the grid.

    Parameters
    ----------
    path : str or os.PathLike
        A PNG file (a palette image: each class in its colour) or a TIFF
        file, ``.tif`` or ``.tiff`` (8-bit grey values).
    labels : Scan or Labels
        A scan's labels (on its grid), or labels laid out on ``shape``.
    shape : tuple of int, optional
        The grid ``(nlines, cols)`` of ``labels`` given as Labels.
    """
    target = fspath(path)
    ext = _extension(target, IMAGE_EXTENSIONS, "a label image")
    values, grid = _labels_grid(labels, shape)
    table = _table(values, grid)
    palette = [c["color"] for c in table["classes"]]
    palette += [UNLABELED_COLOR] * (256 - len(palette))
    _write_image(target, ext, _pixels(values, grid), palette if ext == ".png" else None)
    table_path = label_table_path(target)
    with _replacing(table_path) as temporary, open(temporary, "w", encoding="utf-8") as f:
        json.dump(table, f, indent=1)
    return table_path


def save_masks(path: StrPath, labels: Scan | Labels, shape: tuple[int, int] | None = None) -> list[str]:
    """Save one boolean ``(nlines, cols)`` mask per class present (healthy
    included, unlabeled not); returns the files written.

    A ``.npz`` path gives one file, an array per class name; a ``.png``,
    ``.tif`` or ``.tiff`` path one image per class, ``<stem>-<class
    name>.png``, white (255) where the A-scan belongs to the class, black
    elsewhere.
    """
    target = fspath(path)
    ext = _extension(target, (".npz", *IMAGE_EXTENSIONS), "masks")
    values, grid = _labels_grid(labels, shape)
    grid_values = values.values.reshape(grid)
    masks = {values.name_of(v): grid_values == v for v in sorted(values.classes)}
    if ext == ".npz":
        with _replacing(target) as temporary, open(temporary, "wb") as f:
            np.savez(f, **cast(Any, masks))
        return [target]
    stem = os.path.splitext(target)[0]
    written = []
    for name, mask in masks.items():
        safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in name)
        out = f"{stem}-{safe}{ext}"
        _write_image(out, ext, (mask * np.uint8(255)).astype(np.uint8), None)
        written.append(out)
    return written


# --- labels in ---------------------------------------------------------------------------------


def _read_pixels(path: str) -> npt.NDArray[Any]:
    if os.path.splitext(path)[1].lower() in (".tif", ".tiff"):
        import tifffile

        return np.asarray(tifffile.imread(path))
    from PIL import Image

    with Image.open(path) as image:
        if image.mode == "P":
            # Indices, not colours: a palette image holds the values themselves.
            return np.asarray(image)
        if image.mode in ("1", "L", "I", "I;16", "I;16B", "I;16L"):
            return np.asarray(image)
        return np.asarray(image.convert("RGBA" if "A" in image.mode else "RGB"))


def read_label_image(path: StrPath, shape: tuple[int, int], table: StrPath | None = None) -> Labels:
    """Labels from a label image, as :func:`save_label_image` writes it and
    any image tool saves it after painting.

    Parameters
    ----------
    path : str or os.PathLike
        The image (PNG, TIFF, or anything Pillow reads).  A grey or palette
        image gives the class values as pixel values (255 unlabeled); a
        colour image, by the table's colours (a fully transparent pixel is
        unlabeled).
    shape : (int, int)
        The grid ``(nlines, cols)`` the labels are for; the image must be
        ``cols`` pixels wide and ``nlines`` high.
    table : str or os.PathLike, optional
        The JSON table of class names and colours; by default
        ``<stem>.json`` beside the image when there is one (without a table,
        classes keep their values and have no names, and a colour image
        reads by the default colours).

    Raises
    ------
    ValueError
        When the image's size differs from the grid, or it holds values or
        colours that are no class (the message lists them).
    """
    image_path = readable(path)
    nlines, cols = int(shape[0]), int(shape[1])
    table_path = fspath(table) if table is not None else label_table_path(image_path)
    record = None
    if table is not None or os.path.exists(table_path):
        with open(readable(table_path), encoding="utf-8") as f:
            record = json.load(f)
        if not isinstance(record, dict) or record.get("format") != _TABLE_FORMAT:
            raise ValueError(f"{table_path}: not a label image's table (written by vekbase.exports)")
    pixels = _read_pixels(image_path)
    height, width = pixels.shape[:2]
    if (height, width) != (nlines, cols):
        raise ValueError(f"{image_path}: the label image is {width} x {height} pixels (width x height); the grid "
                         f"has {cols} columns and {nlines} lines, so it must be {cols} x {nlines}")
    classes = record["classes"] if record else []
    names = [str(c["name"]) for c in sorted(classes, key=lambda c: c["value"])]
    if pixels.ndim == 3:
        values = _values_of_colors(image_path, pixels, classes)
    else:
        values = pixels.astype(np.int64)
        known = {UNLABELED_PIXEL, *(int(c["value"]) for c in classes)} if record else None
        found = set(np.unique(values).tolist())
        unknown = sorted(found - known) if known is not None else sorted(v for v in found
                                                                          if v > 127 and v != UNLABELED_PIXEL)
        if unknown:
            raise ValueError(f"{image_path}: pixel values {unknown[:10]} are no class of the table (classes "
                             f"0 to {len(names) - 1}, {UNLABELED_PIXEL} unlabeled)")
        values = np.where(values == UNLABELED_PIXEL, labelled.UNLABELED, values)
    return Labels(values.reshape(-1).astype(np.int8), names)


def _values_of_colors(path: str, pixels: npt.NDArray[Any], classes: Sequence[Mapping[str, Any]]
                      ) -> npt.NDArray[np.int64]:
    rgb = pixels[..., :3].astype(np.int64)
    code = (rgb[..., 0] << 16) | (rgb[..., 1] << 8) | rgb[..., 2]
    lookup = {int(c["value"]): str(c["color"]) for c in classes} or {v: _class_color(v) for v in
                                                                     range(len(CLASS_COLORS))}
    colors = {_code(UNLABELED_COLOR): labelled.UNLABELED}
    for value, color in lookup.items():
        colors.setdefault(_code(color), value)
    values = np.full(code.shape, -2, np.int64)
    for c, v in colors.items():
        values[code == c] = v
    if pixels.shape[-1] == 4:
        values[pixels[..., 3] == 0] = labelled.UNLABELED
    if (values == -2).any():
        unknown = sorted({f"#{int(c):06x}" for c in np.unique(code[values == -2])})
        raise ValueError(f"{path}: colours {', '.join(unknown[:10])} are no class of the table "
                         f"({', '.join(f'{k}: {c}' for k, c in sorted(lookup.items()))}; unlabeled "
                         f"{UNLABELED_COLOR})")
    return values


def _code(color: str) -> int:
    r, g, b = _rgb(color)
    return (r << 16) | (g << 8) | b


def __dir__() -> list[str]:
    return list(__all__)
