"""velmora: absolute gravity and its standard deviation at points in the Netherlands.

SYNOPSIS
    import velmora
    stations = velmora.Stations("velmora3.in")
    r = stations.gravity(x, y, h=0.0, sd_h=0.0, n=25)
    r.g, r.sd_g, r.status              # numpy arrays of the broadcast shape of x, y, h, sd_h, n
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
    x, y    RD x and y in metres, or latitude and longitude in degrees WGS84
            (taken as RD when x > 54 and y > 8, as the dialogue decides)
    h       NAP height, m
    sd_h    standard deviation of h, m
    n       support points to use, a whole number 1 to 50

FIGURES (Figures.names, in velmora-batch's column order)
    status              "ok", or the message velmora ends with ("rp >>>", ...)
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
    A point without a result (status not "ok") has NaN in every float figure,
    0 in the integer ones and "" as its station.

ERRORS
    OSError      the station file cannot be opened
    MemoryError  Stations.grid or velmora.dask.grid asked for more memory
                 than is available, raised before it is allocated
    ValueError   a bad argument, its message starting with the parameter's
                 name: "n: must be 1 to 50", "h: not a finite number",
                 "sd_h: shape (3,) does not broadcast with (4,)"
    NoResult     Stations.sheet for a point whose computation ends early
    An early end is never an exception in gravity: it is the point's status.
    A station file with an unreadable line loads with a RuntimeWarning; the
    points whose station window reaches that line get the status
    "fout bij lezen van file velmora3.in".
"""

from __future__ import annotations

import datetime as _datetime
import os as _os
import warnings as _warnings

import numpy as _np

from . import _velmora

__all__ = ["Stations", "Figures", "NoResult", "FIGURES", "UNITS", "MAX_SUPPORT_POINTS", "STATUSES"]

FIGURES: tuple = ("status", *_velmora.figure_names)
"""The names of the figures, in velmora-batch's column order."""
UNITS: dict = {k: u for k, u in zip(_velmora.figure_names, _velmora.figure_units) if u}
"""The unit of each figure that has one: "degrees", "m", "mGal", "m/s^2"."""

MAX_SUPPORT_POINTS: int = _velmora.max_support_points
"""The most support points a computation may use (n)."""
STATUSES: tuple = tuple(_velmora.statuses)
"""Every status a point can have: "ok" and velmora's closing messages."""


class NoResult(Exception):
    """The computation of a point ended early; ``status`` says why (velmora's message)."""

    def __init__(self, status: str):
        super().__init__(status)
        self.status = status


class Figures:
    """The figures of points, one numpy array per figure, all of one shape.

    Read a figure as ``r.g`` or ``r["g"]``; ``r.names`` lists them in
    velmora-batch's column order (status first). Units and meanings are in
    help(velmora). ``len(r)`` is the number of points.
    """

    def __init__(self, arrays: dict, shape: tuple):
        self._arrays = arrays
        self.shape = shape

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
        ok = int(_np.count_nonzero(self._arrays["status"] == "ok"))
        return f"<velmora.Figures shape={self.shape} ok={ok} of {len(self)}>"

    def to_pandas(self, index=None):
        """A pandas.DataFrame with a column per figure and a row per point (C order)."""
        import pandas

        return pandas.DataFrame({k: v.reshape(-1) for k, v in self._arrays.items()}, index=index)

    def to_xarray(self, dims: tuple | None = None, coords: dict | None = None):
        """An xarray.Dataset with a variable per figure over ``dims`` (default dim_0, dim_1, ...), with its units."""
        import xarray

        if dims is None:
            dims = tuple(f"dim_{k}" for k in range(len(self.shape)))
        return xarray.Dataset({k: (dims, v, {"units": UNITS[k]} if k in UNITS else {})
                               for k, v in self._arrays.items()}, coords=coords)


def _as_float(name: str, value) -> _np.ndarray:
    try:
        return _np.asarray(value, dtype=_np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name}: not a number") from None


def _broadcast(named: list) -> tuple:
    shape = ()
    for name, a in named:
        try:
            shape = _np.broadcast_shapes(shape, a.shape)
        except ValueError:
            raise ValueError(f"{name}: shape {a.shape} does not broadcast with {shape}") from None
    return shape


# The points layer names the texts as velmora-batch's columns, the grid tool
# its parameters as its options.
_PARAMETERS = {"for": "for_whom", "by": "by_whom", "-te": "extent", "-tr": "resolution", "-t_srs": "crs"}


def _threads(threads) -> int:
    if threads is None:
        return 0
    if threads < 1:
        raise ValueError("threads: must be 1 or more")
    return int(threads)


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
    return str(crs), extent, resolution


def _grid_shape(arguments: tuple) -> tuple:
    try:
        return tuple(_velmora.grid_shape(*arguments))
    except ValueError as e:
        _raise_problem(e, ())


def _grid_geometry(arguments: tuple) -> dict:
    try:
        return _velmora.grid_geometry(*arguments)
    except ValueError as e:
        _raise_problem(e, ())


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


def _grid_heights(h, geometry: dict) -> _np.ndarray:
    shape = (geometry["rows"], geometry["cols"])
    a = _as_float("h", h)
    if a.ndim == 0:
        return _np.full(shape, float(a))
    if a.shape != shape:
        raise ValueError(f"h: shape {a.shape}, not the grid's {shape}")
    return _np.ascontiguousarray(a)


def grid_dataset(values, geometry: dict, **attrs):
    """The xarray.Dataset of a grid's values (bands, rows, cols), numpy or Dask."""
    import xarray

    variables = {}
    for b, (name, unit) in enumerate(geometry["bands"]):
        if name == "status":
            variables[name] = (("y", "x"), values[b].astype(_np.uint8),
                               {"statuses": "; ".join(f"{k}: {t}" for k, t in enumerate(geometry["statuses"]))})
        else:
            variables[name] = (("y", "x"), values[b], {"units": unit})
    return xarray.Dataset(variables, coords={"x": ("x", geometry["x"]), "y": ("y", geometry["y"])},
                          attrs={"crs": geometry["crs"], "GeoTransform": " ".join(repr(v) for v in geometry["geotransform"]),
                                 **attrs})


def _raise_problem(e: ValueError, shape: tuple):
    """Raises the ValueError of the binding's "name: reason|flat index" (the index when a point has one)."""
    message, at, flat = str(e).partition("|")
    name, _, reason = message.partition(": ")
    message = f"{_PARAMETERS.get(name, name)}: {reason}"
    if shape and at:
        raise ValueError(f"{message} (at {_np.unravel_index(int(flat), shape)})") from None
    raise ValueError(message) from None


class Stations:
    """The gravity stations of a station file, read once.

    Stations(path) reads the file at ``path`` (str or os.PathLike) in
    velmora3.in's fixed columns. Safe to share between threads: every method
    may run in several threads at once.

    Raises OSError when the file cannot be opened. A file with an unreadable
    line loads, with a RuntimeWarning naming the line (``unreadable_line``).
    """

    def __init__(self, path):
        self.path = _os.fspath(path)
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

    def gravity(self, x, y, h=0.0, sd_h=0.0, n=25, *, threads: int | None = None) -> Figures:
        """Gravity at every point of x, y, h, sd_h, n broadcast together (numpy rules).

        x, y    RD x and y (m), or latitude and longitude (degrees WGS84)
        h       NAP height (m); sd_h its standard deviation (m)
        n       support points to use, a whole number 1 to 50
        threads threads to compute on; None: one per core

        Returns a Figures whose arrays have the broadcast shape: float64 for
        the figures in degrees, m, mGal and m/s^2, int32 for n and
        support_points, str for status and nearest_station. Each is the double
        velmora-batch gives. A point that ends early has its status and no
        figures (NaN).

        Raises ValueError naming the parameter for a value that is not a
        finite number, n outside 1 to 50 or not whole, or shapes that do not
        broadcast. The GIL is released while the points are computed.
        """
        named = [(k, _as_float(k, v)) for k, v in (("x", x), ("y", y), ("h", h), ("sd_h", sd_h), ("n", n))]
        shape = _broadcast(named)
        arrays = [_np.broadcast_to(a, shape) for _, a in named]
        threads = _threads(threads)
        try:
            raw = _velmora.gravity(self._set, *arrays, threads)
        except ValueError as e:
            _raise_problem(e, shape)
        codes = raw.pop("status_code")
        present = _np.unique(codes)
        # The narrowest str dtype for the statuses that occur: 8 bytes a point when all are ok.
        table = _np.array([STATUSES[c] if c in present else "" for c in range(len(STATUSES))])
        table = table.astype(f"<U{max(len(STATUSES[c]) for c in present) if codes.size else 2}")
        arrays = {"status": table[codes.reshape(-1)].reshape(shape)}
        arrays.update(raw)
        return Figures(arrays, shape)

    def grid(self, extent, resolution, crs: str = "EPSG:28992", h=0.0, sd_h: float = 0.0, n: int = 25, *,
             threads: int | None = None):
        """The raster velmora-grid writes, as an xarray.Dataset.

        extent      (xmin, ymin, xmax, ymax) in the CRS's units
        resolution  (xres, yres), the cell size
        crs         "EPSG:28992" (RD New, m; the default) or "EPSG:4326"
                    (degrees; x the longitude, y the latitude)
        h           NAP height (m): a number, or a 2-D array of the grid's
                    shape (rows from north to south); NaN gives a cell no result
        sd_h, n     the standard deviation of the heights (m), the support points
        threads     threads to compute on; None: one per core

        The Dataset has the grid tool's bands over (y, x): g, sd_g, anomaly,
        sd_anomaly (mGal), h (m), each float64 with NaN where a cell has no
        result, and status (uint8 codes; attribute ``statuses`` lists their
        texts). x and y are the cell centres; the attributes give the CRS and
        GDAL's geotransform. Every cell is the double velmora-batch gives for
        its centre.

        Raises MemoryError, before anything of the grid's size is allocated,
        when the grid needs more memory than is available (105 bytes a cell
        while it is computed; the least of MemAvailable and the cgroup's
        limit). For grids larger than memory, see velmora.dask.grid.
        """
        arguments = _grid_arguments(crs, extent, resolution)
        rows, cols = _grid_shape(arguments)
        _check_memory("a grid", rows * cols, rows * cols * _GRID_BYTES_PER_CELL + 8 * (rows + cols),
                      "use velmora.dask.grid with chunks, or velmora-grid")
        geometry = _grid_geometry(arguments)
        heights = _grid_heights(h, geometry)
        sd_h, n, threads = float(_as_float("sd_h", sd_h)), float(_as_float("n", n)), _threads(threads)
        try:
            values = _velmora.grid_block(self._set, *arguments, heights, sd_h, n, 0, 0, threads)
        except ValueError as e:
            _raise_problem(e, heights.shape)
        return grid_dataset(values, geometry, sd_h=sd_h, n=int(n))

    def sheet(self, x: float, y: float, h: float = 0.0, sd_h: float = 0.0, n: int = 25, *,
              for_whom: str = "", by_whom: str = "", when: _datetime.datetime | None = None) -> str:
        """The result sheet velmora writes to velmora.out for these answers, as str.

        The arguments are velmora's six answers (as in gravity, one point);
        for_whom and by_whom keep their first 61 bytes, as the dialogue does.
        The sheet is dated ``when`` (to the minute) or now, in local time. Its
        records end in CR LF; bytes that are not UTF-8 come back as surrogate
        escapes, so ``text.encode("utf-8", "surrogateescape")`` gives the file.

        Raises ValueError naming the parameter, and NoResult when the
        computation ends early (its status says why).
        """
        values = [(k, _as_float(k, v)) for k, v in (("x", x), ("y", y), ("h", h), ("sd_h", sd_h), ("n", n))]
        for name, a in values:
            if a.shape != ():
                raise ValueError(f"{name}: one number, not an array of shape {a.shape}")
        stamp = None
        if when is not None:
            stamp = (when.day, when.month, when.year, when.hour, when.minute)
        try:
            status, sheet = _velmora.sheet(
                self._set, *(float(a) for _, a in values),
                for_whom.encode("utf-8", "surrogateescape"), by_whom.encode("utf-8", "surrogateescape"), stamp)
        except ValueError as e:
            _raise_problem(e, ())
        if status != "ok":
            raise NoResult(status)
        return sheet.decode("utf-8", "surrogateescape")
