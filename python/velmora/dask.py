"""velmora on a Dask cluster: points tables of any length.

SYNOPSIS
    from dask.distributed import Client, LocalCluster
    import dask.dataframe as dd
    import velmora.dask

    if __name__ == "__main__":   # worker processes import the script again
        client = Client(LocalCluster(n_workers=2, threads_per_worker=1))
        points = dd.read_parquet("points.parquet")      # columns x, y and any of h, sd_h, n
        figures = velmora.dask.gravity(points, "/shared/velmora3.in", n=25, crs="EPSG:28992")
        figures.to_parquet("figures.parquet")

        ds = velmora.dask.grid("/shared/velmora3.in", (10000, 300000, 280000, 625000), (10, 10),
                               chunks=(2048, 2048))            # a Dask-backed xarray.Dataset
        ds.to_zarr("gravity.zarr")

DESCRIPTION
    gravity maps Stations.gravity over the partitions of a Dask DataFrame; grid
    computes Stations.grid block by block with map_blocks. Each
    worker process reads the station file once, at its first partition, from
    a path every worker can read, and keeps it for every later partition and
    call. The figures are the doubles velmora-batch gives for the same rows.
"""

from __future__ import annotations

import os
import threading

import numpy as np
import pandas

import velmora

__all__ = ["gravity", "grid", "stations"]

_lock = threading.Lock()
_loaded: dict = {}
_reads: dict = {}


def stations(path) -> velmora.Stations:
    """The Stations of ``path`` in this process: read at the first call, then kept."""
    path = os.fspath(path)
    with _lock:
        s = _loaded.get(path)
        if s is None:
            s = _loaded[path] = velmora.Stations(path)
            _reads[path] = _reads.get(path, 0) + 1
        return s


def _meta() -> pandas.DataFrame:
    kinds = {"status": object, "status_code": np.uint8, "nearest_station": object, "n": np.int32,
             "support_points": np.int32}
    return pandas.DataFrame({k: pandas.Series(dtype=kinds.get(k, np.float64)) for k in velmora.FIGURES})


def _partition(part: pandas.DataFrame, path: str, defaults: dict, crs: str, jobs: int) -> pandas.DataFrame:
    if velmora._geo_points(part) is not None:  # its points give x and y, its columns h, sd_h and n
        values = {"x": part, **{k: v for k, v in defaults.items() if k not in ("x", "y") and k not in part.columns}}
    else:
        values = {k: part[k] if k in part.columns else v for k, v in defaults.items()}
    return stations(path).gravity(**values, crs=crs, jobs=jobs).to_pandas(index=part.index)


def gravity(ddf, stations_path, *, h: float = velmora.DEFAULT_H, sd_h: float = velmora.DEFAULT_SD_H,
            n: int = velmora.DEFAULT_N, crs=None, jobs: int | None = None, threads: int | None = None):
    """The figures of every row of a Dask DataFrame, as a Dask DataFrame with the same index.

    ddf             a dask.dataframe.DataFrame with columns x and y (under crs,
                    as Stations.gravity takes them), and h (m), sd_h (m), n
                    where the rows differ; a column that is absent takes the
                    constant given here
    stations_path   the station file, at a path every worker can read
    crs             "EPSG:28992" (RD, the default), "EPSG:4326" (x the
                    longitude) or "auto", or an EPSG code or pyproj.CRS, as
                    Stations.gravity; a Dask DataFrame of GeoDataFrames
                    (dask.dataframe.from_pandas of one) gives x, y and its
                    CRS from its points and h, sd_h, n from its columns
    jobs            threads per partition (None: 1); with one Dask thread per core, 1
                    (threads=, its old name, is taken for one version)

    The result has a column per figure (velmora.FIGURES: status, status_code,
    phi, ... in velmora-batch's order and units) and one row per input row;
    join it to the input with ``ddf.join(result)`` when the inputs are wanted
    beside it. Raises at once, as Stations.gravity would, for a missing x or
    y, a column that is not of real numbers, a bad constant, crs or jobs;
    a bad value in a column (NaN, pandas.NA, n outside 1 to 50) gives its row
    status_code 10 and velmora-batch's text for it, as Stations.gravity does.
    Each partition is computed in the order of a curve over its points.
    """
    path = os.fspath(stations_path)
    points = velmora._geo_points(ddf._meta)
    if points is not None:  # partitions of a GeoDataFrame: its CRS, checked here once
        crs = velmora._from_geo(points, None, crs)[2]
    for column in ("x", "y") if points is None else ():
        if column not in ddf.columns:
            raise ValueError(f"{column}: column missing")
    for column in ("x", "y", "h", "sd_h", "n") if points is None else ("h", "sd_h", "n"):
        if column in ddf.columns:
            velmora._check_kind(column, ddf[column].dtype)
    # The constants, crs and jobs are checked here, once, not on the workers.
    defaults = {"x": None, "y": None, **{k: velmora._one_number(k, v) for k, v in (("h", h), ("sd_h", sd_h), ("n", n))}}
    crs = velmora._crs("EPSG:28992" if crs is None else crs)
    velmora._velmora.check(0.0, 0.0, defaults["h"], defaults["sd_h"], defaults["n"], crs)
    return ddf.map_partitions(_partition, path, defaults, crs, velmora._jobs(jobs, threads, default=1), meta=_meta())


def _grid_block(heights: np.ndarray, path: str, arguments: tuple, sd_h: float, n: float, jobs: int,
                dem: str | None = None, block_info=None) -> np.ndarray:
    (row, _), (col, _) = block_info[0]["array-location"]
    # Checked again here: this worker's memory, not the client's.
    velmora._check_memory("a block", heights.size, heights.size * velmora._GRID_BYTES_PER_CELL, "use smaller chunks")
    if dem is not None:
        # The block's cells of the DEM warped to the whole grid: the doubles velmora-grid --dem reads.
        heights = velmora._velmora.grid_dem_heights(*arguments, dem, row, col, *heights.shape)
    return velmora._velmora.grid_block(stations(path)._set, *arguments, np.ascontiguousarray(heights, dtype=np.float64),
                                       sd_h, n, row, col, jobs)


def grid(stations_path, extent, resolution, *, chunks=(1024, 1024), crs="EPSG:28992", h=None,
         sd_h: float = velmora.DEFAULT_SD_H, n: int = velmora.DEFAULT_N, dem=None, jobs: int | None = None,
         threads: int | None = None):
    """Stations.grid as a Dask-backed xarray.Dataset, computed a block of cells at a time.

    extent, resolution, crs, h, sd_h, n, dem
                    as Stations.grid; h may also be a Dask array of the
                    grid's shape, or a DataArray over one; dem, a path every
                    worker can read, is read a block at a time on the workers
    chunks          rows and columns of a block (one task each)
    stations_path   the station file, at a path every worker can read
    jobs            threads per block (None: 1); with one Dask thread per core, 1
                    (threads=, its old name, is taken for one version)

    Nothing is computed until the Dataset (or a part of it) is: write it with
    ``to_zarr`` or ``to_netcdf``. Every cell is the double the single process
    and velmora-batch give.

    Raises TypeError and ValueError as Stations.grid, before anything is
    computed. Raises MemoryError, before anything is allocated, when what is held at
    once does not fit in the memory available (as Stations.grid): here, the
    coordinates and an h that is not a Dask array; a block (105 bytes a cell)
    here and again on the worker that computes it. ``compute()`` or
    ``.values`` brings the whole grid into this process (at least 41 bytes a
    cell) unchecked: write it instead.
    """
    import dask.array

    path = os.fspath(stations_path)
    arguments = velmora._grid_arguments(crs, extent, resolution)
    shape = tuple(velmora._velmora.grid_shape(*arguments))
    cells = shape[0] * shape[1]
    h, dem = velmora._heights_or_dem(h, dem)
    data = h.data if velmora._data_array(h) else h
    eager = dem is None and not isinstance(data, dask.array.Array) and np.ndim(data) != 0
    velmora._check_memory("a grid", cells, 8 * (sum(shape) + (cells if eager else 0)),
                          "give h as a Dask array" if eager else "use velmora-grid")
    rows, cols = dask.array.core.normalize_chunks(chunks, shape, dtype=np.float64)
    block = max(rows) * max(cols)
    velmora._check_memory("a block", block, block * velmora._GRID_BYTES_PER_CELL, "use smaller chunks")
    geometry = velmora._velmora.grid_geometry(*arguments)
    if velmora._data_array(h):
        h = velmora._grid_order(h, geometry)
    if dem is not None:
        velmora._velmora.grid_dem_check(*arguments, dem)  # here, once, rather than in every block
        heights = dask.array.empty(shape, chunks=chunks)
    elif isinstance(h, dask.array.Array):
        velmora._check_kind("h", h.dtype)
        if h.shape != shape:
            raise ValueError(f"h: shape {h.shape}, not the grid's {shape}")
        heights = h.astype(np.float64).rechunk(chunks)
    elif np.ndim(h) == 0:
        heights = dask.array.full(shape, velmora._one_number("h", h), chunks=chunks)
    else:
        heights = dask.array.from_array(velmora._grid_heights(h, geometry), chunks=chunks)
    sd_h, n = velmora._one_number("sd_h", sd_h), velmora._one_number("n", n)
    jobs = velmora._jobs(jobs, threads, default=1)
    # Checked here, once, rather than in every block on the workers.
    velmora._velmora.check(0.0, 0.0, 0.0, sd_h, n, "EPSG:28992")
    values = dask.array.map_blocks(_grid_block, heights, path, arguments, sd_h, n, jobs, dem, new_axis=0,
                                   chunks=((len(geometry["bands"]),),) + heights.chunks, dtype=np.float64)
    return velmora.grid_dataset(values, geometry, sd_h=sd_h, n=int(n))
