"""velmora: absolute gravity and its standard deviation at points in the Netherlands.

SYNOPSIS
    import velmora
    stations = velmora.Stations("velmora3.in")
    r = stations.gravity(x, y, h=0.0, sd_h=0.0, n=25, crs="EPSG:28992")
    r.g, r.sd_g, r.status, r.status_code   # numpy arrays of the broadcast shape of x, y, h, sd_h, n
    frame = stations.gravity(gdf).to_pandas()   # a GeoDataFrame of points, in its CRS, on its index
    text = stations.sheet(155000, 463000, 2.5, 0.05, 20, for_whom="...", by_whom="...")

DESCRIPTION
    The same computation as the programs velmora and velmora-batch, and the same
    doubles: gravity is predicted from the nearest gravity stations by
    least-squares collocation, with GRS80 normal gravity and a height correction
    of -0.3086 mGal per metre.

    Stations(path) reads a station file (velmora3.in's fixed columns) once.
    Stations.gravity computes any number of points on several threads with the
    GIL released and returns a Figures: one numpy array per figure of a
    velmora-batch output row. Stations.sheet gives the result sheet velmora
    writes to velmora.out. velmora.dask runs the computation over a Dask
    cluster.

INPUT
    x, y    under crs="EPSG:28992" (the default) RD x and y in metres; under
            "EPSG:4326" the longitude and the latitude in degrees WGS84 (x the
            longitude, as GIS tools order them); under "auto" as velmora's
            dialogue decides: RD when x > 54 and y > 8, else the latitude and
            the longitude
    h       height above NAP, m (default DEFAULT_H, 0); not a GPS's ellipsoidal
            height, which is about 43 m higher here and would make g about
            13 mGal too low
    sd_h    standard deviation of h, m (default DEFAULT_SD_H, 0)
    n       support points to use, a whole number 1 to 50 (default DEFAULT_N, 25)
    Each is a real number or an array of them (int or float; a list or a
    pandas Series too, where None and pandas.NA are missing values): bool,
    complex, datetime64, timedelta64, str, bytes, object and masked arrays are
    refused. pandas Series are paired by label: the same labels in another
    order are aligned, other labels refused (ValueError).
    crs     a str as above, an EPSG code (28992, 4326) or a CRS object with
            to_epsg() or to_wkt() (pyproj.CRS, gdf.crs) that is one of them
    Stations.gravity(gdf) takes a GeoDataFrame or GeoSeries of points: x, y
    and the CRS from it, h, sd_h and n from its columns of those names; the
    result keeps its index. GeoPandas and pyproj are never imported here.

FIGURES (Figures.names, in velmora-batch's column order)
    status              "ok", or the message velmora ends with ("rp >>>", ...)
    status_code         its code (uint8): STATUS[code] is the text
    phi, lab            latitude and longitude, degrees WGS84
    h, sd_h             the height and its standard deviation, m
    n                   support points asked for (int32)
    support_points      support points used (int32)
    anomaly, sd_anomaly predicted gravity anomaly and its standard deviation, mGal
    normal_gravity      mGal
    height_correction   mGal
    sd_height           standard deviation of the height as gravity, mGal
    g, sd_g             gravity and its standard deviation, mGal
    g_ms2, two_sd_ms2   gravity and twice its standard deviation, m/s^2
    nearest_station     code of the nearest support station (8 characters)
    nearest_distance    its distance, m
    A point without a result (status not "ok") keeps its own h, sd_h and n
    and has NaN in the other float figures, 0 as support_points and "" as its
    station, as velmora-batch's row.

STATUSES (STATUS: code -> text, the same in every front end)
    0 "ok"; 1-8 velmora's closing messages; 9 "h: no value in the DEM" (a
    grid cell without a height); 10 "input refused"; 11 "sheet not written".
    gravity gives codes 0-8 and 10 (a point whose own value is refused: its
    status is the text velmora-batch gives such a row, "h: missing" for
    NaN, as for an empty cell), grid 0-9; 11 is velmora-batch's.

ERRORS
    OSError      the station file cannot be opened
    MemoryError  Stations.grid or velmora.dask.grid asked for more memory
                 than is available, raised before it is allocated
    TypeError    an argument of a type that is refused, its message starting
                 with the parameter's name: "x: complex, not a real number"
    ValueError   a bad value given once for every point, its message starting
                 with the parameter's name: "n: must be 1 to 50",
                 "sd_h: shape (3,) does not broadcast with (4,)",
                 "crs: unknown 'EPSG:3857' (EPSG:28992, EPSG:4326 or auto)"
    NoResult     (a ValueError) Stations.sheet for a point whose computation
                 ends early; its status and status_code say why
    An early end, or a refused value in an array, is never an exception in
    gravity: it is the point's status.
    A station file with an unreadable line loads with a RuntimeWarning; the
    points whose station window reaches that line get the status
    "fout bij lezen van file velmora3.in".
"""

from __future__ import annotations

import datetime as _datetime
import os as _os
import sys as _sys
import warnings as _warnings

import numpy as _np

from . import _velmora

__all__ = ["Stations", "Figures", "NoResult", "FIGURES", "UNITS", "MAX_SUPPORT_POINTS", "STATUS", "STATUSES",
           "DEFAULT_H", "DEFAULT_SD_H", "DEFAULT_N"]

__version__: str = _velmora.version

FIGURES: tuple = ("status", "status_code", *_velmora.figure_names)
"""The names of the figures, in velmora-batch's column order."""
UNITS: dict = {k: u for k, u in zip(_velmora.figure_names, _velmora.figure_units) if u}
"""The unit of each figure that has one: "degrees", "m", "mGal", "m/s^2"."""

MAX_SUPPORT_POINTS: int = _velmora.max_support_points
"""The most support points a computation may use (n)."""
STATUSES: tuple = tuple(_velmora.status_texts)
"""The text of every status code, indexed by the code (0 "ok" to 11)."""
STATUS: dict = dict(enumerate(STATUSES))
"""Every status code (0 to 11) with its text, the same in every front end."""

DEFAULT_H: float = _velmora.default_h
"""The NAP height (m) of a point that is given none."""
DEFAULT_SD_H: float = _velmora.default_sd_h
"""The standard deviation of the height (m) of a point that is given none."""
DEFAULT_N: int = _velmora.default_n
"""The support points of a point that is given no n."""


class NoResult(ValueError):
    """The computation of a point ended early: ``status`` says why (velmora's
    message), ``status_code`` is its code."""

    def __init__(self, status_code: int):
        self.status_code = int(status_code)
        self.status = STATUS[self.status_code]
        super().__init__(f"no result: {self.status}")


class Figures:
    """The figures of points, one numpy array per figure, all of one shape.

    Read a figure as ``r.g`` or ``r["g"]``; ``r.names`` lists them in
    velmora-batch's column order (status first). Units and meanings are in
    help(velmora). ``len(r)`` is the number of points.
    """

    def __init__(self, arrays: dict, shape: tuple, index=None):
        self._arrays = arrays
        self.shape = shape
        self._index = index

    @property
    def names(self) -> tuple:
        return tuple(self._arrays)

    def __getitem__(self, name: str) -> _np.ndarray:
        return self._arrays[name]

    def __getattr__(self, name: str) -> _np.ndarray:
        try:
            return self._arrays[name]
        except KeyError:
            raise AttributeError(name) from None

    def __len__(self) -> int:
        return int(_np.prod(self.shape, dtype=_np.int64))

    def __repr__(self) -> str:
        ok = int(_np.count_nonzero(self._arrays["status_code"] == 0))
        return f"<velmora.Figures shape={self.shape} ok={ok} of {len(self)}>"

    def to_pandas(self, index=None):
        """A pandas.DataFrame with a column per figure and a row per point (C order).

        Its index is ``index`` when given; else that of the GeoDataFrame or
        GeoSeries gravity was given, or of the pandas Series it was given for
        x, y, h, sd_h or n (the first of them), so the result joins its
        input; else 0, 1, 2, ...
        """
        import pandas

        return pandas.DataFrame({k: v.reshape(-1) for k, v in self._arrays.items()},
                                index=self._index if index is None else index)

    def to_xarray(self, dims: tuple | None = None, coords: dict | None = None):
        """An xarray.Dataset with a variable per figure over ``dims`` (default dim_0, dim_1, ...), with its units."""
        import xarray

        if dims is None:
            dims = tuple(f"dim_{k}" for k in range(len(self.shape)))
        return xarray.Dataset({k: (dims, v, {"units": UNITS[k]} if k in UNITS else {})
                               for k, v in self._arrays.items()}, coords=coords)


# The kinds of numpy data that are not real numbers, by numpy's dtype.kind.
_NOT_REAL = {"b": "bool", "c": "complex", "M": "datetime64", "m": "timedelta64", "O": "object", "S": "bytes",
             "U": "str", "V": "structured data"}


def _check_kind(name: str, dtype):
    """Raises TypeError unless ``dtype`` (numpy's or pandas') holds real numbers: no silent conversion."""
    if dtype.kind not in "iuf":
        raise TypeError(f"{name}: {_NOT_REAL.get(dtype.kind, str(dtype))}, not a real number")


def _is_missing(v) -> bool:
    """None or pandas.NA: a value that is not there."""
    pandas = _sys.modules.get("pandas")
    return v is None or (pandas is not None and v is pandas.NA)


def _missing_as_nan(a: _np.ndarray) -> _np.ndarray:
    """An object array of real numbers and missing values as float64, NaN where
    a value is missing; any other object array as it is (refused as object)."""
    flat = a.reshape(-1)
    real = (int, float, _np.integer, _np.floating)
    if not all(_is_missing(v) or (isinstance(v, real) and not isinstance(v, (bool, _np.bool_))) for v in flat):
        return a
    return _np.array([_np.nan if _is_missing(v) else float(v) for v in flat], dtype=_np.float64).reshape(a.shape)


def _as_float(name: str, value) -> _np.ndarray:
    if _np.ma.isMaskedArray(value):
        raise TypeError(f"{name}: a masked array; fill or drop its masked points first")
    pandas = _sys.modules.get("pandas")
    if pandas is not None and isinstance(value, (pandas.Series, pandas.Index)) and value.dtype.kind in "iuf":
        # pandas' nullable Float64 and Int64 hold pandas.NA where a value is missing.
        return value.to_numpy(dtype=_np.float64, na_value=_np.nan)
    try:
        a = _np.asarray(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name}: not a number") from None
    if a.dtype.kind == "O" and a.ndim > 0:
        a = _missing_as_nan(a)
    _check_kind(name, a.dtype)
    return a.astype(_np.float64, copy=False)


def _one_number(name: str, value) -> float:
    a = _as_float(name, value)
    if a.shape != ():
        raise ValueError(f"{name}: one number, not an array of shape {a.shape}")
    return float(a)


def _text(name: str, value) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name}: a str, not {type(value).__name__}")
    return value


# The CRSs the engine computes in, by EPSG code.
_EPSG_CODES = (28992, 4326)


def _crs_label(crs) -> str:
    """How a CRS object names itself in a message: pyproj's "EPSG:3857 (WGS 84 / Pseudo-Mercator)"."""
    text = crs.to_string() if callable(getattr(crs, "to_string", None)) else str(crs)
    name = getattr(crs, "name", None)
    label = f"{text} ({name})" if isinstance(name, str) and name and name != text else text
    return label if len(label) <= 100 else label[:97] + "..."


def _crs_object(crs) -> tuple:
    """The EPSG code (None for none) of a CRS object and how a message names it: by to_epsg() and to_string()
    as pyproj's CRS does, else by its WKT and GDAL's database."""
    if callable(getattr(crs, "to_epsg", None)):
        code = crs.to_epsg()
        if code is not None or not callable(getattr(crs, "to_wkt", None)):
            return code, _crs_label(crs)
    code, name = _velmora.identify_wkt(crs.to_wkt())
    return code, _crs_label(crs) if callable(getattr(crs, "to_string", None)) or not name else f"'{name}'"


def _crs(crs) -> str:
    """The engine's name of ``crs``: a str as it is (the engine checks it); an EPSG code; or an object with
    to_epsg() or to_wkt() (pyproj.CRS, a GeoDataFrame's crs) naming EPSG:28992 or EPSG:4326. No import of
    pyproj: a CRS is known by what it does."""
    if isinstance(crs, str):
        return crs
    if isinstance(crs, (int, _np.integer)) and not isinstance(crs, (bool, _np.bool_)):
        code, label = int(crs), f"EPSG:{int(crs)}"
    elif callable(getattr(crs, "to_epsg", None)) or callable(getattr(crs, "to_wkt", None)):
        code, label = _crs_object(crs)
    else:
        raise TypeError(f"crs: a str, an EPSG code or a CRS with to_epsg() or to_wkt(), not {type(crs).__name__}")
    if code not in _EPSG_CODES:
        raise ValueError(f"crs: {label} is neither EPSG:28992 nor EPSG:4326; transform the points to one of "
                         f"them first (GeoDataFrame.to_crs(28992))")
    return f"EPSG:{code}"


def _geo_points(value):
    """The points of a GeoDataFrame (its geometry) or a GeoSeries, known by what they do (geom_type, x, y,
    crs), without importing geopandas; None for anything else."""
    points = getattr(value, "geometry", value) if hasattr(value, "columns") else value
    # On the type: x of a line is an error, not an attribute that is missing.
    return points if all(hasattr(type(points), a) for a in ("geom_type", "x", "y", "crs", "index")) else None


def _from_geo(points, y, crs) -> tuple:
    """x, y (pandas Series on the input's index) and the CRS's name of a GeoSeries of points."""
    if y is not None:
        raise ValueError("y: not with a GeoDataFrame or GeoSeries, whose points give x and y")
    if points.crs is None:
        raise ValueError("x: the GeoDataFrame has no CRS; give it one with set_crs(28992) or set_crs(4326)")
    own = _crs(points.crs)
    if crs is not None and _crs(crs) != own:
        raise ValueError(f"crs: {_crs(crs)}, but the GeoDataFrame's CRS is {own}; transform it with to_crs")
    kinds = points.geom_type
    other = kinds.notna() & (kinds != "Point")
    if other.any():
        label = other.index[other.to_numpy()][0]
        raise ValueError(f"x: only points, but the geometry at index {label!r} is a {kinds[label]} "
                         f"({int(other.sum())} not points); take their centroid or representative_point()")
    # A missing geometry (None) is a missing x and y: that point's status, as NaN's.
    return points.x, points.y, own


def _frame_columns(frame, given: dict) -> dict:
    """h, sd_h and n from the GeoDataFrame's columns of those names where the call gives none."""
    columns = getattr(frame, "columns", ())
    for name in ("h", "sd_h", "n"):
        if name in columns:
            if given[name] is not None:
                raise ValueError(f"{name}: given both as an argument and as the GeoDataFrame's column {name}")
            given[name] = frame[name]
    return given


def _aligned(given: list) -> list:
    """Every pandas Series in the order of the first one's labels: the same labels in another order are
    paired by label; other labels are refused, never paired by position."""
    pandas = _sys.modules.get("pandas")
    first = None
    out = []
    for name, v in given:
        if pandas is not None and isinstance(v, pandas.Series):
            if first is None:
                first = (name, v.index)
            elif not v.index.equals(first[1]):
                v = _by_label(name, v, *first)
        out.append((name, v))
    return out


def _by_label(name: str, series, first_name: str, index):
    if not (index.is_unique and series.index.is_unique):
        raise ValueError(f"{name}: its index is not {first_name}'s and labels repeat, so they cannot be paired "
                         f"by label; give them the same index")
    missing, extra = index.difference(series.index), series.index.difference(index)
    if len(missing) or len(extra):
        label = (missing if len(missing) else extra)[0]
        raise ValueError(f"{name}: its index has other labels than {first_name}'s ({len(missing)} missing, "
                         f"{len(extra)} not in {first_name}'s, such as {label!r}); Series are paired by label, "
                         f"never by position: give them the same labels")
    return series.reindex(index)


def _gravity_inputs(x, y, h, sd_h, n, crs) -> tuple:
    """((name, value) of x, y, h, sd_h, n, the Series aligned by label) and the CRS's name."""
    points = _geo_points(x)
    if points is not None:
        h, sd_h, n = _frame_columns(x, {"h": h, "sd_h": sd_h, "n": n}).values()
        x, y, crs = _from_geo(points, y, crs)
    elif y is None:
        raise TypeError("y: missing (give x and y, or a GeoDataFrame of points as x)")
    given = [("x", x), ("y", y), ("h", DEFAULT_H if h is None else h), ("sd_h", DEFAULT_SD_H if sd_h is None else sd_h),
             ("n", DEFAULT_N if n is None else n)]
    return _aligned(given), _crs("EPSG:28992" if crs is None else crs)


def _broadcast(named: list) -> tuple:
    shape = ()
    for name, a in named:
        try:
            shape = _np.broadcast_shapes(shape, a.shape)
        except ValueError:
            raise ValueError(f"{name}: shape {a.shape} does not broadcast with {shape}") from None
    return shape


def _pandas_index(given, shape: tuple):
    """The index of the first pandas Series among the inputs when it indexes the points, else None."""
    pandas = _sys.modules.get("pandas")
    for _, v in given:
        if pandas is not None and isinstance(v, pandas.Series) and shape == (len(v.index),):
            return v.index
    return None


# Threads a call may ask for, per core: each costs a carry of about 2 MB and a
# stack, so a thousand of them took 669 MB where two cores compute no faster.
_THREADS_PER_CORE = 4


def _jobs(jobs, threads=None, default=0) -> int:
    """`default` (0: one per core) for None, else a whole number from 1 to _THREADS_PER_CORE times the cores; no
    float or bool. `threads` is the old name of jobs, taken for one version with a DeprecationWarning."""
    if threads is not None:
        if jobs is not None:
            raise TypeError("give jobs= or its old name threads=, not both")
        _warnings.warn("threads= is now jobs=, as -j, --jobs in velmora's programs; threads= goes in the next version",
                       DeprecationWarning, stacklevel=3)
        jobs = threads
    if jobs is None:
        return default
    whole = isinstance(jobs, (int, _np.integer)) and not isinstance(jobs, bool)
    if not whole or jobs < 1:
        raise ValueError(f"jobs: must be a whole number from 1 up, not {jobs!r}")
    cores = _os.cpu_count() or 1
    if jobs > _THREADS_PER_CORE * cores:
        raise ValueError(f"jobs: at most {_THREADS_PER_CORE * cores} ({_THREADS_PER_CORE} per core, "
                         f"{cores} cores), not {jobs!r}")
    return int(jobs)


def _grid_arguments(crs, extent, resolution) -> tuple:
    try:
        extent = tuple(float(v) for v in extent)
        resolution = tuple(float(v) for v in resolution)
    except (TypeError, ValueError):
        raise ValueError("extent, resolution: numbers (xmin, ymin, xmax, ymax) and (xres, yres)") from None
    if len(extent) != 4:
        raise ValueError("extent: four numbers, xmin ymin xmax ymax")
    if len(resolution) != 2:
        raise ValueError("resolution: two numbers, xres yres")
    return _crs(crs), extent, resolution


# What a grid holds at once a cell: its height (float64), the engine's six
# float64 bands and the array they are copied to, and the status as uint8.
_GRID_BYTES_PER_CELL = 8 + 6 * 8 + 6 * 8 + 1


def _read_text(path: str) -> str | None:
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def _number(text: str | None) -> int | None:
    """A file's one whole number; None for "max" (no limit) or no file."""
    try:
        return int(text.strip()) if text is not None else None
    except ValueError:
        return None


def _cgroup_files(self_cgroup: str) -> list:
    """(limit, usage, stat) files of this process's memory cgroup and of every
    cgroup above it, any of which may hold the limit: v2 and v1."""
    files = []
    for line in self_cgroup.splitlines():
        fields = line.split(":", 2)
        if len(fields) != 3:
            continue
        _, controllers, path = fields
        if controllers == "":
            root, names = "/sys/fs/cgroup", ("memory.max", "memory.current", "memory.stat")
        elif "memory" in controllers.split(","):
            root, names = "/sys/fs/cgroup/memory", ("memory.limit_in_bytes", "memory.usage_in_bytes", "memory.stat")
        else:
            continue
        parts = [p for p in path.split("/") if p]
        # Up to the mount's root: inside a container that is the container's own cgroup.
        for k in range(len(parts), -1, -1):
            folder = "/".join((root, *parts[:k]))
            files.append(tuple(f"{folder}/{name}" for name in names))
    return files


def _inactive_file(stat: str | None) -> int:
    """The page cache the kernel takes back before it fails an allocation, from memory.stat (v2, or v1's total_)."""
    for line in (stat or "").splitlines():
        name, _, value = line.partition(" ")
        if name in ("inactive_file", "total_inactive_file"):
            return _number(value) or 0
    return 0


def _available_memory(read=_read_text) -> int | None:
    """Bytes this process may still allocate: the least of /proc/meminfo's
    MemAvailable and, for its memory cgroup and those above it, the limit less
    what is in use (less the page cache the kernel would drop first). None when
    no file says. ``read(path)`` gives a file's text, or None when it cannot."""
    found = []
    for line in (read("/proc/meminfo") or "").splitlines():
        if line.startswith("MemAvailable:"):
            found.append(int(line.split()[1]) * 1024)  # kB
    for limit_path, usage_path, stat_path in _cgroup_files(read("/proc/self/cgroup") or ""):
        limit = _number(read(limit_path))
        if limit is None:
            continue
        used = (_number(read(usage_path)) or 0) - _inactive_file(read(stat_path))
        found.append(max(0, limit - max(0, used)))
    return min(found) if found else None


def _size(count: int) -> str:
    for unit, name in ((1 << 30, "GiB"), (1 << 20, "MiB"), (1 << 10, "KiB")):
        if count >= unit:
            v = count / unit
            return f"{v:.0f} {name}" if v >= 10 else f"{v:.1f} {name}"
    return f"{count} bytes"


def _check_memory(what: str, cells: int, needed: int, way_out: str):
    """Raises MemoryError when ``needed`` bytes are more than this process may still allocate."""
    available = _available_memory()
    if available is not None and needed > available:
        raise MemoryError(f"{what} of {cells:,} cells needs {_size(needed)}, more than the {_size(available)} "
                          f"available; {way_out}")


def _data_array(h) -> bool:
    """Whether ``h`` is an xarray.DataArray, without importing xarray for a number or a numpy array."""
    return type(h).__name__ == "DataArray" and type(h).__module__.startswith("xarray")


def _grid_order(h, geometry: dict):
    """The data of a DataArray over x and y in the grid's order (rows from north to south), matched on its
    coordinates: in either order, each within a millionth of a cell of the grid's cell centre."""
    if set(h.dims) != {"x", "y"}:
        raise ValueError(f"h: a DataArray over y and x, not {h.dims}")
    h = h.transpose("y", "x")
    for axis, step in (("y", geometry["geotransform"][5]), ("x", geometry["geotransform"][1])):
        if axis not in h.coords:
            raise ValueError(f"h: no {axis} coordinate to place it on the grid")
        have, want = _as_float(f"h's {axis}", h[axis].values), geometry[axis]
        if have.shape != want.shape:
            raise ValueError(f"h: {have.size} {axis} coordinates, the grid has {want.size} cells along {axis}")
        if have.size > 1 and (have[-1] - have[0]) * (want[-1] - want[0]) < 0:
            h, have = h.isel({axis: slice(None, None, -1)}), have[::-1]
        off = ~(_np.abs(have - want) <= 1e-6 * abs(step))
        if off.any():
            k = int(_np.argmax(off))
            raise ValueError(f"h: {axis} = {have[k]!r} where the grid's cell centre is {want[k]!r}; "
                             f"its coordinates are not the grid's")
    return h.data


def _grid_heights(h, geometry: dict) -> _np.ndarray:
    shape = (geometry["rows"], geometry["cols"])
    if _data_array(h):
        h = _grid_order(h, geometry)
    a = _as_float("h", h)
    if a.ndim == 0:
        return _np.full(shape, float(a))
    if a.shape != shape:
        raise ValueError(f"h: shape {a.shape}, not the grid's {shape}")
    return _np.ascontiguousarray(a)


def _heights_or_dem(h, dem):
    """h (DEFAULT_H when neither is given) and the DEM's path (None for none)."""
    if dem is None:
        return (DEFAULT_H if h is None else h), None
    if h is not None:
        raise ValueError("dem: give h or dem, not both")
    try:
        return None, _os.fspath(dem)
    except TypeError:
        raise TypeError(f"dem: a str or os.PathLike, not {type(dem).__name__}") from None


def grid_dataset(values, geometry: dict, **attrs):
    """The xarray.Dataset of a grid's values (bands, rows, cols), numpy or Dask, georeferenced by the CF
    conventions as GDAL and rioxarray write a grid."""
    import xarray

    projected = geometry["crs"] == "EPSG:28992"
    axes = {
        "x": {"units": "m", "standard_name": "projection_x_coordinate", "long_name": "x coordinate of projection"}
        if projected else {"units": "degrees_east", "standard_name": "longitude", "long_name": "longitude"},
        "y": {"units": "m", "standard_name": "projection_y_coordinate", "long_name": "y coordinate of projection"}
        if projected else {"units": "degrees_north", "standard_name": "latitude", "long_name": "latitude"},
    }
    coords = {k: (k, geometry[k], {**axes[k], "axis": k.upper()}) for k in ("x", "y")}
    coords["spatial_ref"] = ((), 0, {"crs_wkt": geometry["wkt"], "spatial_ref": geometry["wkt"],
                                     "GeoTransform": " ".join(repr(v) for v in geometry["geotransform"])})
    variables = {}
    for b, (name, unit, long_name) in enumerate(geometry["bands"]):
        described = {"long_name": long_name, "grid_mapping": "spatial_ref"}
        if name == "status":
            codes = _np.arange(len(geometry["statuses"]), dtype=_np.uint8)
            variables[name] = (("y", "x"), values[b].astype(_np.uint8),
                               {**described, "flag_values": codes, "flag_meanings": geometry["flag_meanings"],
                                "statuses": "; ".join(f"{k}: {t}" for k, t in enumerate(geometry["statuses"]))})
        else:
            variables[name] = (("y", "x"), values[b], {**described, "units": unit})
    ds = xarray.Dataset(variables, coords=coords, attrs={"Conventions": "CF-1.8", "crs": geometry["crs"], **attrs})
    for k in ("x", "y"):
        ds[k].encoding["_FillValue"] = None  # a coordinate has no missing values (CF)
    return ds


class Stations:
    """The gravity stations of a station file, read once.

    Stations(path) reads the file at ``path`` (str or os.PathLike) in
    velmora3.in's fixed columns. Safe to share between threads: every method
    may run in several threads at once.

    Raises OSError when the file cannot be opened, TypeError for a path that
    is not a str, bytes or os.PathLike, ValueError for one holding a NUL
    character. A file with an unreadable line loads, with a RuntimeWarning
    naming the line (``unreadable_line``).
    """

    def __init__(self, path):
        try:
            self.path = _os.fspath(path)
        except TypeError:
            raise TypeError(f"path: a str, bytes or os.PathLike, not {type(path).__name__}") from None
        self._set = _velmora.Stations(self.path)
        if self._set.warning is not None:
            _warnings.warn(self._set.warning, RuntimeWarning, stacklevel=2)

    @property
    def size(self) -> int:
        """Stations read (the readable lines before the first unreadable one)."""
        return self._set.size

    @property
    def unreadable_line(self) -> int | None:
        """The line (from 1) of the first unreadable record, or None."""
        return self._set.unreadable_line

    def __repr__(self) -> str:
        return f"<velmora.Stations {self.path!r}: {self.size} stations>"

    def gravity(self, x, y=None, h=None, sd_h=None, n=None, *, crs=None, jobs: int | None = None,
                threads: int | None = None) -> Figures:
        """Gravity at every point of x, y, h, sd_h, n broadcast together (numpy rules).

        x, y    under crs "EPSG:28992" RD x and y (m); "EPSG:4326" the
                longitude and the latitude (degrees WGS84); "auto" as
                velmora's dialogue decides (help(velmora), INPUT)
        h       height above NAP (m), not the ellipsoidal height a GPS
                gives: that is about 43 m higher here, and g about 13 mGal
                lower for it; sd_h its standard deviation (m); defaults
                DEFAULT_H and DEFAULT_SD_H
        n       support points to use, a whole number 1 to 50 (DEFAULT_N)
        crs     a str (default "EPSG:28992"), an EPSG code (28992, 4326),
                or a CRS with to_epsg() or to_wkt() such as pyproj.CRS that
                is one of those two; any other CRS is a ValueError naming it
        jobs    threads to compute on, a whole number from 1 up; None: one per core
                (threads=, its old name, is taken for one version)
        Arrays may be numpy arrays, lists or pandas Series; NaN, None and
        pandas.NA in them are missing values. Series are paired by label:
        the same labels in another order are put in the first Series'
        order; other labels are a ValueError, never paired by position.

        x may be a GeoDataFrame or GeoSeries of points instead (no y): x and
        y are its points (x the longitude under EPSG:4326), the CRS its own
        (none: ValueError; crs, when given, must be the same), and the
        result is indexed as it. A GeoDataFrame's columns h, sd_h and n
        give those values (given as an argument too: ValueError). A
        geometry that is not a point is a ValueError; a missing one (None)
        is that point's missing value.

        Returns a Figures whose arrays have the broadcast shape: float64 for
        the figures in degrees, m, mGal and m/s^2, int32 for n and
        support_points, uint8 for status_code, str for status and
        nearest_station. Each is the double velmora-batch gives with the same
        --crs. A point that ends early has its status, its own h, sd_h and n,
        and no other figures (NaN). A point whose own value is refused (NaN,
        missing, n outside 1 to 50) has status_code 10 and as its status the
        text velmora-batch gives such a row ("h: missing" for NaN, None or
        pandas.NA, as for an empty cell; "h: not a finite number" for inf), and
        no figures. Figures.to_pandas keeps the index of a Series given.

        The points are computed in the order of a curve over their positions,
        several million at a time, which is fast in any order of the input.

        Raises TypeError naming the parameter for values that are not real
        numbers; ValueError for a number given once for every point that is
        refused (not finite, n outside 1 to 50 or not whole), an unknown crs,
        or shapes that do not broadcast. The GIL is released while the points
        are computed.
        """
        given, crs = _gravity_inputs(x, y, h, sd_h, n, crs)
        named = [(k, _as_float(k, v)) for k, v in given]
        shape = _broadcast(named)
        # A number given once is every point's: refused, it is the call's error.
        # Elsewhere a value stands for a good one (0, or n's default).
        _velmora.check(*(float(a) if a.ndim == 0 else (DEFAULT_N if k == "n" else 0.0) for k, a in named), crs)
        arrays = [_np.broadcast_to(a, shape) for _, a in named]
        raw, refused = _velmora.gravity(self._set, *arrays, crs, _jobs(jobs, threads))
        codes = raw["status_code"]
        present = _np.unique(codes)
        # The narrowest str dtype for the statuses that occur: 8 bytes a point when all are ok.
        table = _np.array([STATUSES[c] if c in present else "" for c in range(len(STATUSES))])
        width = max([len(STATUSES[c]) for c in present] + [len(t) for _, t in refused]) if codes.size else 2
        status = table.astype(f"<U{width}")[codes.reshape(-1)]
        for i, text in refused:
            status[i] = text
        return Figures({"status": status.reshape(shape), **raw}, shape, _pandas_index(given, shape))

    def grid(self, extent, resolution, crs="EPSG:28992", h=None, sd_h: float = DEFAULT_SD_H,
             n: int = DEFAULT_N, *, dem=None, jobs: int | None = None, threads: int | None = None):
        """The raster velmora-grid writes, as an xarray.Dataset.

        extent      (xmin, ymin, xmax, ymax) in the CRS's units
        resolution  (xres, yres), the cell size
        crs         "EPSG:28992" (RD New, m; the default) or "EPSG:4326"
                    (degrees; x the longitude, y the latitude), or either as
                    gravity takes it (EPSG code, pyproj.CRS); not "auto":
                    a grid has one CRS
        h           NAP height (m; not the ellipsoidal height of a GPS
                    receiver): a number (default DEFAULT_H), a 2-D numpy array
                    of the grid's shape (rows from north to south), or an
                    xarray.DataArray over x and y placed by its coordinates
                    (y in either order; they must be the grid's cell centres);
                    NaN gives a cell no result
        dem         instead of h: a raster GDAL reads (str or os.PathLike),
                    warped to the cell centres by velmora-grid --dem's own
                    code, so the same doubles; status 9 where it has no value
        sd_h, n     the standard deviation of the heights (m), the support points
        jobs        threads to compute on, a whole number from 1 up; None: one per core
                    (threads=, its old name, is taken for one version)

        The Dataset has the grid tool's bands over (y, x): g, sd_g, anomaly,
        sd_anomaly (mGal), h (m), each float64 with NaN where a cell has no
        result, and status (uint8 codes, velmora.STATUS, as CF flag_values
        and flag_meanings; attribute ``statuses`` lists the codes a cell can
        have with their texts). x and y are the cell centres, with units,
        standard_name and axis; each band has long_name and grid_mapping
        "spatial_ref", a scalar coordinate whose crs_wkt, spatial_ref (the
        WKT) and GeoTransform place the grid, as GDAL and rioxarray write
        them (CF 1.8): ``ds.to_netcdf()`` is read by GDAL with its CRS and
        geotransform. Every cell is the double velmora-batch gives for its
        centre.

        Raises TypeError and ValueError as gravity does; ValueError for a
        DataArray whose coordinates are not the grid's, a DEM that cannot be
        read or placed, or both h and dem. Raises MemoryError,
        before anything of the grid's size is allocated, when the grid needs
        more memory than is available (105 bytes a cell while it is computed;
        the least of MemAvailable and the cgroup's limit). For grids larger
        than memory, see velmora.dask.grid.
        """
        arguments = _grid_arguments(crs, extent, resolution)
        rows, cols = _velmora.grid_shape(*arguments)
        _check_memory("a grid", rows * cols, rows * cols * _GRID_BYTES_PER_CELL + 8 * (rows + cols),
                      "use velmora.dask.grid with chunks, or velmora-grid")
        geometry = _velmora.grid_geometry(*arguments)
        h, dem = _heights_or_dem(h, dem)
        sd_h, n, jobs = _one_number("sd_h", sd_h), _one_number("n", n), _jobs(jobs, threads)
        if dem is None:
            heights = _grid_heights(h, geometry)
        else:
            heights = _velmora.grid_dem_heights(*arguments, dem, 0, 0, rows, cols)
        values = _velmora.grid_block(self._set, *arguments, heights, sd_h, n, 0, 0, jobs)
        return grid_dataset(values, geometry, sd_h=sd_h, n=int(n))

    def sheet(self, x: float, y: float, h: float = DEFAULT_H, sd_h: float = DEFAULT_SD_H, n: int = DEFAULT_N, *,
              crs="EPSG:28992", for_whom: str = "", by_whom: str = "",
              when: _datetime.datetime | None = None) -> str:
        """The result sheet velmora writes to velmora.out for these answers, as str.

        The arguments are velmora's six answers (one point; x, y under crs as
        in gravity); for_whom and by_whom keep their first 61 bytes, as the
        dialogue does. The sheet is dated ``when`` (a datetime, to the minute)
        or now, in local time. Its records end in CR LF; bytes that are not
        UTF-8 come back as surrogate escapes, so
        ``text.encode("utf-8", "surrogateescape")`` gives the file.

        Raises TypeError and ValueError naming the parameter as gravity does,
        and NoResult (a ValueError) when the computation ends early: its
        status and status_code say why, as gravity's would.
        """
        values = [_one_number(k, v) for k, v in (("x", x), ("y", y), ("h", h), ("sd_h", sd_h), ("n", n))]
        if when is not None and not isinstance(when, _datetime.datetime):
            raise TypeError(f"when: a datetime.datetime, not {type(when).__name__}")
        stamp = None if when is None else (when.day, when.month, when.year, when.hour, when.minute)
        code, sheet = _velmora.sheet(self._set, *values, _crs(crs),
                                     _text("for_whom", for_whom).encode("utf-8", "surrogateescape"),
                                     _text("by_whom", by_whom).encode("utf-8", "surrogateescape"), stamp)
        if code != 0:
            raise NoResult(code)
        return sheet.decode("utf-8", "surrogateescape")

    def check(self):
        """The findings of ``velmora-stations check`` on the file, as a pandas DataFrame.

        One row per finding, in line order: ``line`` (from 1), ``kind``
        (unreadable, duplicate code, same position, outside, fill value) and
        ``message``. No rows: nothing found. The file is read again, every
        line, as velmora reads it.
        """
        import pandas
        rows = _velmora.check_station_file(self.path)
        return pandas.DataFrame(rows, columns=["line", "kind", "message"]).astype({"line": "int64"})

    def crossval(self, n: int = DEFAULT_N, jobs: int | None = None, threads: int | None = None):
        """Leave-one-out: every station predicted at its position from the others,
        on `jobs` threads (None: one per core; threads=, its old name, is
        taken for one version).

        Returns a pandas DataFrame with the rows of ``velmora-stations
        crossval -o``: code, lat, lon, anomaly, predicted, sd_predicted,
        residual (observed - predicted), z (the residual over the sd of the
        difference) and status; the numbers of a station whose prediction
        ended early are NaN. ``attrs["summary"]`` holds the summary: stations,
        predicted, mean_residual and rms_residual (mGal), within_1 and within_2
        (shares of |z| <= 1 and <= 2) beside fair_within_1 and fair_within_2,
        suspects (row positions of the largest |z|, largest first) and n.
        The doubles are those velmora-batch gives at each position (height 0)
        on the file without the station's line.
        """
        import pandas
        count = _one_number("n", n)
        if count != int(count):
            raise ValueError("n: not a whole number")
        code, *numbers, status, summary = _velmora.crossval(self._set, int(count), _jobs(jobs, threads))
        names = ("lat", "lon", "anomaly", "predicted", "sd_predicted", "residual", "z")
        frame = pandas.DataFrame({"code": code, **dict(zip(names, numbers)), "status": status})
        frame.attrs["summary"] = summary
        return frame
