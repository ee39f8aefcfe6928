"""velmora.dask on a LocalCluster of two worker processes."""

import os
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pandas
import pytest

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("dask.distributed")
import dask.array

import velmora
import velmora.dask
from conftest import (BAD_DEM_CELLS, BAD_DEM_EXTENT, BAD_DEM_RESOLUTION, EXAMPLE_STATIONS, SOURCE, random_points,
                      too_many_threads, write_bad_dem, write_dem)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  silence_logs=40) as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.mark.parametrize("crs", ["EPSG:28992", "auto"])
def test_a_table_on_two_workers_is_the_single_process_result(client, stations, crs):
    x, y, h, sd_h, n = random_points(200, seed=8)
    table = pandas.DataFrame({"x": x, "y": y, "h": h, "sd_h": sd_h},
                             index=pandas.RangeIndex(1000, 1200, name="row"))
    # No n column: every row takes the n given.
    lazy = velmora.dask.gravity(dd.from_pandas(table, npartitions=8), EXAMPLE_STATIONS, n=12, crs=crs)
    result = lazy.compute()
    expected = stations.gravity(x, y, h, sd_h, 12, crs=crs).to_pandas(index=table.index)
    assert {"ok", "rp >>>"} <= set(result["status"])
    pandas.testing.assert_frame_equal(result, expected, check_exact=True)
    assert lazy.dtypes.to_dict() == result.dtypes.to_dict()
    # Each worker read the station file once for all its partitions.
    reads = client.run(lambda: dict(velmora.dask._reads))
    assert list(reads.values()) == [{str(EXAMPLE_STATIONS): 1}] * 2


def test_a_bad_value_is_its_rows_status(client, stations):
    table = pandas.DataFrame({"x": [155000.0, 155000.0, 156000.0], "y": [463000.0, 463000.0, 464000.0],
                              "h": pandas.array([1.0, 2.0, None], dtype="Float64"), "n": [20, 51, 20]},
                             index=[10, 20, 30])
    figures = velmora.dask.gravity(dd.from_pandas(table, npartitions=2), EXAMPLE_STATIONS).compute()
    assert list(figures.index) == [10, 20, 30]
    assert list(figures["status"]) == ["ok", "n: must be 1 to 50", "h: missing"]
    assert list(figures["status_code"]) == [0, 10, 10]
    assert figures["g"].iloc[0] == stations.gravity(155000.0, 463000.0, 1.0, n=20).g


def test_a_geodataframe_and_a_crs_object_on_two_workers_are_the_single_process_results(client, stations):
    geopandas = pytest.importorskip("geopandas")
    pyproj = pytest.importorskip("pyproj")
    rng = np.random.default_rng(12)
    lon, lat, h, n = rng.uniform(4.9, 5.9, 200), rng.uniform(51.8, 52.5, 200), rng.uniform(-6, 320, 200), \
        rng.integers(1, 51, 200)
    x, y = random_points(200, seed=12)[:2]
    frame = geopandas.GeoDataFrame({"h": h, "n": n}, geometry=geopandas.points_from_xy(lon, lat), crs=4326,
                                   index=pandas.RangeIndex(2000, 2200, name="id"))
    result = velmora.dask.gravity(dd.from_pandas(frame, npartitions=4), EXAMPLE_STATIONS, sd_h=0.25).compute()
    expected = stations.gravity(lon, lat, h, 0.25, n, crs="EPSG:4326").to_pandas(index=frame.index)
    pandas.testing.assert_frame_equal(result, expected, check_exact=True)
    table = pandas.DataFrame({"x": x, "y": y})
    by_object = velmora.dask.gravity(dd.from_pandas(table, npartitions=2), EXAMPLE_STATIONS, crs=pyproj.CRS(28992))
    pandas.testing.assert_frame_equal(by_object.compute(),
                                      stations.gravity(x, y, crs="EPSG:28992").to_pandas(index=table.index),
                                      check_exact=True)


def test_a_crs_or_geodataframe_it_cannot_take_fails_at_once():
    geopandas = pytest.importorskip("geopandas")
    shapely_geometry = pytest.importorskip("shapely.geometry")
    frame = geopandas.GeoDataFrame(geometry=[shapely_geometry.Point(155000, 463000)], crs=None)
    with pytest.raises(ValueError, match="^x: the GeoDataFrame has no CRS"):
        velmora.dask.gravity(dd.from_pandas(frame, npartitions=1), EXAMPLE_STATIONS)
    with pytest.raises(ValueError, match="^crs: EPSG:3857 is neither EPSG:28992 nor EPSG:4326"):
        velmora.dask.gravity(dd.from_pandas(TABLE, npartitions=1), EXAMPLE_STATIONS, crs=3857)


TABLE = pandas.DataFrame({"x": [155000.0], "y": [463000.0], "n": [20]})


@pytest.mark.parametrize("table, arguments, error, message", [
    (TABLE[["x"]], {}, ValueError, "y: column missing"),
    (TABLE.assign(h=["2.5"]), {}, TypeError, "h: object, not a real number"),
    (TABLE.assign(x=[155000 + 0j]), {}, TypeError, "x: complex, not a real number"),
    (TABLE, {"sd_h": -np.inf}, ValueError, "sd_h: not a finite number"),
    (TABLE, {"crs": "EPSG:3857"}, ValueError, "crs: unknown 'EPSG:3857' (EPSG:28992, EPSG:4326 or auto)"),
    (TABLE, {"jobs": 1.5}, ValueError, "jobs: must be a whole number from 1 up, not 1.5"),
])
def test_a_bad_argument_fails_at_once(table, arguments, error, message):
    with pytest.raises(error) as e:
        velmora.dask.gravity(dd.from_pandas(table, npartitions=1), EXAMPLE_STATIONS, **arguments)
    assert str(e.value) == message


def test_a_grid_in_sixteen_blocks_on_two_workers_is_the_single_process_grid(client, stations):
    extent, resolution = (148000.0, 456000.0, 160000.0, 468000.0), (300.0, 300.0)  # 40 by 40 cells
    h = np.random.default_rng(6).uniform(0, 40, (40, 40))
    spread = velmora.dask.grid(EXAMPLE_STATIONS, extent, resolution, chunks=(10, 10), h=h, sd_h=0.1, n=15)
    assert spread["g"].data.numblocks == (4, 4)
    single = stations.grid(extent, resolution, h=h, sd_h=0.1, n=15)
    xarray = pytest.importorskip("xarray")
    xarray.testing.assert_identical(spread.compute(), single)


def test_heights_from_a_dem_or_a_data_array_in_blocks_are_the_single_process_grids(client, stations, tmp_path):
    xarray = pytest.importorskip("xarray")
    # A DEM over the grid's north-east only: cells beyond it have status 9.
    write_dem(tmp_path / "dem.tif", lambda lon, lat: 5.0 + 40.0 * (lon - 5.3) + 10.0 * (lat - 52.1),
              5.2, 52.15, 0.002, 60, 50)
    extent, resolution = (148000.0, 456000.0, 160000.0, 468000.0), (300.0, 300.0)
    single = stations.grid(extent, resolution, dem=str(tmp_path / "dem.tif"), n=15)
    assert {0, 9} <= set(np.unique(single.status.values))
    spread = velmora.dask.grid(EXAMPLE_STATIONS, extent, resolution, chunks=(10, 10), dem=tmp_path / "dem.tif", n=15)
    xarray.testing.assert_identical(spread.compute(), single)
    # Its heights as a Dask-backed DataArray from south to north.
    south_up = single.h.drop_vars("spatial_ref").isel(y=slice(None, None, -1)).chunk(10)
    spread = velmora.dask.grid(EXAMPLE_STATIONS, extent, resolution, chunks=(10, 10), h=south_up, n=15)
    xarray.testing.assert_identical(spread.compute(), single)


def test_dem_values_that_are_not_finite_are_no_height_in_every_block(client, stations, tmp_path):
    xarray = pytest.importorskip("xarray")
    write_bad_dem(tmp_path / "dem.tif")
    single = stations.grid(BAD_DEM_EXTENT, BAD_DEM_RESOLUTION, dem=tmp_path / "dem.tif")
    assert all(single.status.values[cell] == 9 for cell in BAD_DEM_CELLS)
    spread = velmora.dask.grid(EXAMPLE_STATIONS, BAD_DEM_EXTENT, BAD_DEM_RESOLUTION, chunks=(4, 4),
                               dem=tmp_path / "dem.tif")
    xarray.testing.assert_identical(spread.compute(), single)


def test_a_bad_grid_argument_fails_before_anything_is_computed():
    with pytest.raises(ValueError, match="^n: must be 1 to 50$"):
        velmora.dask.grid(EXAMPLE_STATIONS, (0.0, 0.0, 10.0, 10.0), (1.0, 1.0), n=0)
    with pytest.raises(ValueError, match="^extent: the extent is empty or inverted"):
        velmora.dask.grid(EXAMPLE_STATIONS, (0.0, 0.0, 0.0, 10.0), (1.0, 1.0))
    with pytest.raises(ValueError, match="^dem: missing.tif: cannot be read: "):
        velmora.dask.grid(EXAMPLE_STATIONS, (150000.0, 460000.0, 151000.0, 461000.0), (500.0, 500.0), dem="missing.tif")
    threads, message = too_many_threads()
    with pytest.raises(ValueError) as e:
        velmora.dask.grid(EXAMPLE_STATIONS, (150000.0, 460000.0, 151000.0, 461000.0), (500.0, 500.0), jobs=threads)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        velmora.dask.gravity(dd.from_pandas(TABLE, npartitions=1), EXAMPLE_STATIONS, jobs=threads)
    assert str(e.value) == message
    with pytest.raises(ValueError, match="^dem: '': an empty path names no raster$"):
        velmora.dask.grid(EXAMPLE_STATIONS, (150000.0, 460000.0, 151000.0, 461000.0), (500.0, 500.0), dem="")
    with pytest.raises(TypeError, match="^h: complex, not a real number$"):
        velmora.dask.grid(EXAMPLE_STATIONS, (0.0, 0.0, 10.0, 10.0), (1.0, 1.0), h=dask.array.zeros((10, 10), dtype=complex))


def test_a_bad_height_in_a_block_is_named_by_its_place_in_the_grid(client):
    h = np.zeros((40, 40))
    h[25, 17] = np.inf
    ds = velmora.dask.grid(EXAMPLE_STATIONS, (148000.0, 456000.0, 160000.0, 468000.0), (300.0, 300.0),
                           chunks=(10, 10), h=dask.array.from_array(h, chunks=(10, 10)))
    with pytest.raises(ValueError, match=r"^h: not a finite number \(at \(25, 17\)\)$"):
        ds["g"].compute()


def test_a_grid_whose_block_is_larger_than_memory_is_refused_at_once():
    cells = 46340 * 46340
    if velmora._available_memory() > cells * 105:
        pytest.skip("this machine has room for the block")
    with pytest.raises(MemoryError, match="^a block of 2,147,395,600 cells needs 210 GiB, .* use smaller chunks$"):
        velmora.dask.grid(EXAMPLE_STATIONS, (0, 0, 46340, 46340), (1, 1), chunks=(46340, 46340))


# What is held at once for a 40 by 40 grid: the coordinates (80 float64), an h
# given as an array (1,600 float64), a block of 105 bytes a cell.
@pytest.mark.parametrize("h, chunks, available, message", [
    (np.zeros((40, 40)), (10, 10), 10_000, "a grid of 1,600 cells needs 13 KiB, more than the 9.8 KiB available; "
                                           "give h as a Dask array"),
    (0.0, (20, 20), 41_000, "a block of 400 cells needs 41 KiB, more than the 40 KiB available; use smaller chunks"),
    (np.zeros((40, 40)), (20, 20), 20_000, "a block of 400 cells needs 41 KiB, more than the 20 KiB available; "
                                           "use smaller chunks"),
])
def test_what_a_dask_grid_holds_at_once_must_fit(monkeypatch, h, chunks, available, message):
    extent, resolution = (148000.0, 456000.0, 160000.0, 468000.0), (300.0, 300.0)
    monkeypatch.setattr(velmora, "_available_memory", lambda: available)
    with pytest.raises(MemoryError) as e:
        velmora.dask.grid(EXAMPLE_STATIONS, extent, resolution, chunks=chunks, h=h)
    assert str(e.value) == message
    monkeypatch.setattr(velmora, "_available_memory", lambda: 10 * available)
    assert velmora.dask.grid(EXAMPLE_STATIONS, extent, resolution, chunks=chunks, h=h)["g"].shape == (40, 40)


def test_a_worker_checks_its_own_memory_before_a_block(monkeypatch):
    arguments = velmora._grid_arguments("EPSG:28992", (150000.0, 460000.0, 151000.0, 461000.0), (500.0, 500.0))
    location = {0: {"array-location": [(0, 2), (0, 2)]}}
    monkeypatch.setattr(velmora, "_available_memory", lambda: 419)
    with pytest.raises(MemoryError, match="^a block of 4 cells needs 420 bytes, more than the 419 bytes available"):
        velmora.dask._grid_block(np.zeros((2, 2)), str(EXAMPLE_STATIONS), arguments, 0.0, 25.0, 1, block_info=location)
    monkeypatch.setattr(velmora, "_available_memory", lambda: 420)
    assert velmora.dask._grid_block(np.zeros((2, 2)), str(EXAMPLE_STATIONS), arguments, 0.0, 25.0, 1,
                                    block_info=location).shape == (6, 2, 2)


def readme_block(marker):
    """The indented code block of README.md that holds ``marker``, unindented."""
    text = (SOURCE / "README.md").read_text()
    for block in re.findall(r"(?:^(?: {4}.*)?\n)+", text, flags=re.M):
        if marker in block:
            return textwrap.dedent(block).strip("\n") + "\n"
    raise AssertionError(f"no code block with {marker!r} in README.md")


def test_the_readmes_dask_example_runs_as_a_script(tmp_path, stations):
    # The README's LocalCluster example, as pasted into a file and run: its
    # worker processes import the script again, and it must end.
    script = tmp_path / "example.py"
    script.write_text(readme_block("velmora.dask.gravity(points, \"velmora3.in\""))
    shutil.copy(EXAMPLE_STATIONS, tmp_path / "velmora3.in")
    x, y, h, sd_h, n = random_points(40, seed=8)
    for k in range(2):
        part = slice(20 * k, 20 * (k + 1))
        pandas.DataFrame({"x": x[part], "y": y[part], "h": h[part]}).to_csv(tmp_path / f"points-{k}.csv", index=False)
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    # The timeout only guards against a hang: the example ends in seconds.
    subprocess.run([sys.executable, script.name], cwd=tmp_path, env=environment, check=True, timeout=300,
                   capture_output=True)
    written = pandas.concat(pandas.read_csv(tmp_path / f"figures-{k}.csv", index_col=0, float_precision="round_trip",
                                            keep_default_na=False, na_values=[""])
                            for k in range(2))
    alone = stations.gravity(x, y, h, n=25)
    assert list(written["status"]) == list(alone.status)
    assert np.array_equal(written["g"].to_numpy(), alone.g, equal_nan=True)
