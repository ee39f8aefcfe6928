"""Stations.grid against velmora-grid's raster, read back with GDAL."""

import os
import subprocess

import numpy as np
import pytest

import velmora
from conftest import EXAMPLE_STATIONS

gdal = pytest.importorskip("osgeo.gdal")

BANDS = ("g", "sd_g", "anomaly", "sd_anomaly", "h", "status")


def velmora_grid(tmp_path, crs, extent, resolution, *options):
    out = tmp_path / "grid.tif"
    subprocess.run([os.environ["VELMORA_GRID_EXE"], "--stations", str(EXAMPLE_STATIONS), "-t_srs", crs,
                    "-te", *map(repr, extent), "-tr", *map(repr, resolution), *options, str(out)],
                   check=False, capture_output=True)
    ds = gdal.Open(str(out))
    return ds.ReadAsArray(), ds.GetGeoTransform()


@pytest.mark.parametrize("crs, extent, resolution", [
    # Round Amersfoort, and out to sea in the west, where points end early.
    ("EPSG:28992", (150000.0, 458000.0, 157000.0, 464000.0), (500.0, 400.0)),
    ("EPSG:28992", (10000.0, 440000.0, 150000.0, 500000.0), (10000.0, 7500.0)),
    ("EPSG:4326", (5.2, 52.0, 5.5, 52.2), (0.025, 0.02)),
])
def test_every_band_is_velmora_grids(stations, tmp_path, crs, extent, resolution):
    expected, transform = velmora_grid(tmp_path, crs, extent, resolution, "-n", "12", "--height", "3.5",
                                       "--sd-height", "0.2")
    ds = stations.grid(extent, resolution, crs=crs, h=3.5, sd_h=0.2, n=12)
    assert tuple(ds.data_vars) == BANDS
    for b, name in enumerate(BANDS):
        assert np.array_equal(ds[name].values, expected[b], equal_nan=True), name
    assert ds["status"].dtype == np.uint8
    # The coordinates are the cell centres of GDAL's geotransform.
    x0, dx, _, y0, _, dy = transform
    assert np.array_equal(ds.x.values, x0 + (np.arange(ds.sizes["x"]) + 0.5) * dx)
    assert np.array_equal(ds.y.values, y0 + (np.arange(ds.sizes["y"]) + 0.5) * dy)
    assert ds.attrs["crs"] == crs and ds["g"].attrs["units"] == "mGal"


def test_heights_from_an_array_are_each_cells(stations):
    extent, resolution = (150000.0, 460000.0, 153000.0, 462000.0), (500.0, 500.0)
    rng = np.random.default_rng(4)
    h = rng.uniform(-5, 80, (4, 6))
    h[1, 2] = np.nan  # no height: no result
    ds = stations.grid(extent, resolution, h=h, sd_h=0.1, n=20)
    x, y = np.meshgrid(ds.x.values, ds.y.values)
    points = stations.gravity(x, y, np.nan_to_num(h), 0.1, 20)
    have = ~np.isnan(h)
    assert np.array_equal(ds["g"].values[have], points.g[have])
    assert np.isnan(ds["g"].values[1, 2]) and ds["status"].values[1, 2] == 9
    assert ds["status"].attrs["statuses"].endswith("9: h: no value in the DEM")


@pytest.mark.parametrize("arguments, message", [
    ({"extent": (10.0, 0.0, 0.0, 10.0)}, "extent: the extent is empty or inverted"),
    ({"resolution": (0.0, 1.0)}, "resolution: the cell size must be a positive number, not 0"),
    ({"crs": "EPSG:3857"}, "crs: unknown CRS 'EPSG:3857'"),
    ({"extent": (0.0, 0.0, 1.0)}, "extent: four numbers"),
    ({"h": np.zeros((3, 3))}, "h: shape (3, 3), not the grid's (2, 2)"),
    ({"h": [[0.0, 0.0], [0.0, np.inf]]}, "h: not a finite number (at (1, 1))"),
    ({"n": 51}, "n: must be 1 to 50"),
    ({"sd_h": np.nan}, "sd_h: not a finite number"),
])
def test_a_bad_grid_argument_is_a_value_error_naming_it(stations, arguments, message):
    call = {"extent": (150000.0, 460000.0, 151000.0, 461000.0), "resolution": (500.0, 500.0), **arguments}
    with pytest.raises(ValueError) as e:
        stations.grid(**call)
    assert str(e.value).startswith(message)
