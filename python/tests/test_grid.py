"""Stations.grid against velmora-grid's raster, read back with GDAL."""

import os
import subprocess

import numpy as np
import pytest

import velmora
from conftest import BAD_DEM_CELLS, BAD_DEM_EXTENT, BAD_DEM_RESOLUTION, EXAMPLE_STATIONS, write_bad_dem, write_dem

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
    assert ds["status"].attrs["statuses"] == "; ".join(f"{k}: {velmora.STATUS[k]}" for k in range(10))


@pytest.mark.parametrize("arguments, message", [
    ({"extent": (10.0, 0.0, 0.0, 10.0)}, "extent: the extent is empty or inverted"),
    ({"resolution": (0.0, 1.0)}, "resolution: the cell size must be a positive number, not 0"),
    ({"crs": "EPSG:3857"}, "crs: unknown 'EPSG:3857' (EPSG:28992, EPSG:4326 or auto)"),
    ({"crs": "auto"}, "crs: a grid needs EPSG:28992 or EPSG:4326, not auto"),
    ({"extent": (0.0, 0.0, 1.0)}, "extent: four numbers"),
    ({"h": np.zeros((3, 3))}, "h: shape (3, 3), not the grid's (2, 2)"),
    ({"h": [[0.0, 0.0], [0.0, np.inf]]}, "h: not a finite number (at (1, 1))"),
    ({"n": 51}, "n: must be 1 to 50"),
    ({"sd_h": np.nan}, "sd_h: missing"),
    ({"n": [20, 20]}, "n: one number, not an array of shape (2,)"),
    ({"jobs": 0.5}, "jobs: must be a whole number from 1 up"),
])
def test_a_bad_grid_argument_is_a_value_error_naming_it(stations, arguments, message):
    call = {"extent": (150000.0, 460000.0, 151000.0, 461000.0), "resolution": (500.0, 500.0), **arguments}
    with pytest.raises(ValueError) as e:
        stations.grid(**call)
    assert str(e.value).startswith(message)


# Files as the kernel gives them: /proc/self/cgroup, then each controller's files.
MEMINFO = "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n"
V2_SELF = "0::/user.slice/job\n"
V1_SELF = "12:pids:/job\n4:memory:/job\n1:name=systemd:/job\n"


@pytest.mark.parametrize("files, available", [
    # Only /proc/meminfo: MemAvailable, in kB.
    ({"/proc/meminfo": MEMINFO}, 8_192_000_000),
    # Nothing to read: unknown, and nothing is refused.
    ({}, None),
    # v2, no limit anywhere ("max"): MemAvailable.
    ({"/proc/meminfo": MEMINFO, "/proc/self/cgroup": V2_SELF,
      "/sys/fs/cgroup/user.slice/job/memory.max": "max\n",
      "/sys/fs/cgroup/user.slice/job/memory.current": "5000\n"}, 8_192_000_000),
    # v2 limit on the process's own cgroup, less what it uses, less none of its page cache.
    ({"/proc/meminfo": MEMINFO, "/proc/self/cgroup": V2_SELF,
      "/sys/fs/cgroup/user.slice/job/memory.max": "2000000000\n",
      "/sys/fs/cgroup/user.slice/job/memory.current": "500000000\n"}, 1_500_000_000),
    # ... its inactive page cache counted as free.
    ({"/proc/self/cgroup": V2_SELF,
      "/sys/fs/cgroup/user.slice/job/memory.max": "2000000000\n",
      "/sys/fs/cgroup/user.slice/job/memory.current": "500000000\n",
      "/sys/fs/cgroup/user.slice/job/memory.stat": "anon 100000000\ninactive_file 300000000\n"}, 1_800_000_000),
    # A lower limit on the cgroup above it wins.
    ({"/proc/self/cgroup": V2_SELF,
      "/sys/fs/cgroup/user.slice/job/memory.max": "2000000000\n",
      "/sys/fs/cgroup/user.slice/memory.max": "1000000000\n",
      "/sys/fs/cgroup/user.slice/memory.current": "600000000\n"}, 400_000_000),
    # Inside a container: "0::/" and the container's own files at the mount's root.
    ({"/proc/meminfo": MEMINFO, "/proc/self/cgroup": "0::/\n",
      "/sys/fs/cgroup/memory.max": "1073741824\n",
      "/sys/fs/cgroup/memory.current": "73741824\n"}, 1_000_000_000),
    # v1: limit_in_bytes less usage_in_bytes and total_inactive_file.
    ({"/proc/meminfo": MEMINFO, "/proc/self/cgroup": V1_SELF,
      "/sys/fs/cgroup/memory/job/memory.limit_in_bytes": "3000000000\n",
      "/sys/fs/cgroup/memory/job/memory.usage_in_bytes": "1200000000\n",
      "/sys/fs/cgroup/memory/job/memory.stat": "cache 0\ntotal_inactive_file 200000000\n"}, 2_000_000_000),
    # v1 without a limit is a huge number: MemAvailable is less.
    ({"/proc/meminfo": MEMINFO, "/proc/self/cgroup": V1_SELF,
      "/sys/fs/cgroup/memory/job/memory.limit_in_bytes": "9223372036854771712\n",
      "/sys/fs/cgroup/memory/job/memory.usage_in_bytes": "24068096\n"}, 8_192_000_000),
    # More in use than the limit (the kernel reclaiming): nothing left.
    ({"/proc/self/cgroup": "0::/\n", "/sys/fs/cgroup/memory.max": "1000\n",
      "/sys/fs/cgroup/memory.current": "4096\n"}, 0),
])
def test_available_memory_from_the_kernels_files(files, available):
    assert velmora._available_memory(files.get) == available


def test_this_machine_says_how_much_memory_is_available():
    assert velmora._available_memory() > 0


def test_a_grid_larger_than_memory_is_refused_before_it_is_allocated(stations):
    cells = 46340 * 46340
    needed = cells * (8 + 6 * 8 + 6 * 8 + 1)  # heights, the engine's six bands and their copy, the status
    if velmora._available_memory() > needed:
        pytest.skip("this machine has room for the grid")
    with pytest.raises(MemoryError) as e:
        stations.grid(extent=(0, 0, 46340, 46340), resolution=(1, 1))
    assert str(e.value).startswith("a grid of 2,147,395,600 cells needs 210 GiB, more than the ")
    assert str(e.value).endswith(" available; use velmora.dask.grid with chunks, or velmora-grid")
    # A small one is still made.
    assert stations.grid(extent=(150000, 460000, 151000, 461000), resolution=(500, 500))["g"].shape == (2, 2)


# The words of the statuses of the README's table, as CF flag meanings: blanks and signs become underscores.
FLAG_MEANINGS = ("ok positie_van_het_punt_is_ongeldig fout_bij_openen_file_velmora3.in "
                 "fout_bij_lezen_van_file_velmora3.in te_weinig_punten_in_file_velmora3.in "
                 "zoekvenster_blijft_wisselen_geen_65_tot_799_punten rp cos_psi_1 singular_matrix_in_dsinv "
                 "h_no_value_in_the_DEM")


# CF 1.8's coordinate attributes for a projected grid (section 5.6) and a latitude-longitude one (4.1, 4.2).
@pytest.mark.parametrize("crs, extent, resolution, epsg, x_attrs, y_attrs", [
    ("EPSG:28992", (150000.0, 458000.0, 152000.0, 460000.0), (500.0, 400.0), "28992",
     {"units": "m", "standard_name": "projection_x_coordinate", "axis": "X"},
     {"units": "m", "standard_name": "projection_y_coordinate", "axis": "Y"}),
    ("EPSG:4326", (5.2, 52.0, 5.3, 52.1), (0.025, 0.02), "4326",
     {"units": "degrees_east", "standard_name": "longitude", "axis": "X"},
     {"units": "degrees_north", "standard_name": "latitude", "axis": "Y"}),
])
def test_the_dataset_written_to_netcdf_is_placed_by_gdal_as_velmora_grids_file(stations, tmp_path, crs, extent,
                                                                               resolution, epsg, x_attrs, y_attrs):
    osr = pytest.importorskip("osgeo.osr")
    ds = stations.grid(extent, resolution, crs=crs, h=1.5)
    assert x_attrs.items() <= ds.x.attrs.items() and y_attrs.items() <= ds.y.attrs.items()
    for name in BANDS:
        assert ds[name].attrs["grid_mapping"] == "spatial_ref" and ds[name].attrs["long_name"], name
    assert [ds[k].attrs["units"] for k in BANDS[:5]] == ["mGal"] * 4 + ["m"]
    assert ds.status.attrs["flag_values"].dtype == np.uint8
    assert list(ds.status.attrs["flag_values"]) == list(range(10))
    assert ds.status.attrs["flag_meanings"] == FLAG_MEANINGS
    expected_srs = osr.SpatialReference()
    expected_srs.ImportFromEPSG(int(epsg))
    assert osr.SpatialReference(ds.spatial_ref.attrs["crs_wkt"]).IsSame(expected_srs)
    assert ds.spatial_ref.attrs["spatial_ref"] == ds.spatial_ref.attrs["crs_wkt"]

    ds.to_netcdf(tmp_path / "python.nc")
    subprocess.run([os.environ["VELMORA_GRID_EXE"], "--stations", str(EXAMPLE_STATIONS), "-t_srs", crs,
                    "-te", *map(repr, extent), "-tr", *map(repr, resolution), "--height", "1.5", "-of", "netCDF",
                    str(tmp_path / "grid.nc")], check=True, capture_output=True)
    _, tif_transform = velmora_grid(tmp_path, crs, extent, resolution, "--height", "1.5")
    placed = {}
    for name in ("python.nc", "grid.nc"):
        for variable in ("g", "status"):
            file = gdal.Open(f'NETCDF:"{tmp_path / name}":{variable}')
            srs = file.GetSpatialRef()
            assert srs is not None and srs.GetAuthorityCode(None) == epsg, (name, variable)
            placed[name, variable] = file.GetGeoTransform()
            assert file.GetRasterBand(1).DataType == (gdal.GDT_Byte if variable == "status" else gdal.GDT_Float64)
    assert placed["python.nc", "g"] == placed["grid.nc", "g"] == placed["python.nc", "status"]
    assert np.allclose(placed["grid.nc", "g"], tif_transform, rtol=0, atol=1e-9)


def test_heights_as_a_data_array_are_placed_by_their_coordinates(stations):
    xarray = pytest.importorskip("xarray")
    extent, resolution = (150000.0, 460000.0, 153000.0, 462000.0), (500.0, 500.0)
    north_up = stations.grid(extent, resolution, sd_h=0.1, n=20,
                             h=np.random.default_rng(7).uniform(-5, 80, (4, 6)))
    h = north_up.h.drop_vars("spatial_ref")
    cases = {
        "north up": h,
        "y from south to north, as a netCDF written bottom up": h.isel(y=slice(None, None, -1)),
        "over (x, y)": h.transpose("x", "y"),
        "coordinates a rounding off the centres": h.assign_coords(x=h.x + 1e-9, y=h.y - 1e-9),
    }
    for name, given in cases.items():
        ds = stations.grid(extent, resolution, sd_h=0.1, n=20, h=given)
        xarray.testing.assert_identical(ds, north_up)
    # A plain numpy array is taken as it is, north up: flipped, it gives another grid.
    flipped = stations.grid(extent, resolution, sd_h=0.1, n=20, h=h.values[::-1])
    assert not np.array_equal(flipped.g.values, north_up.g.values)


def test_heights_whose_coordinates_are_not_the_grids_are_refused(stations):
    xarray = pytest.importorskip("xarray")
    extent, resolution = (150000.0, 460000.0, 152000.0, 461000.0), (500.0, 500.0)
    h = stations.grid(extent, resolution).h.drop_vars("spatial_ref")
    cases = [
        (h.assign_coords(x=h.x + 250), "h: x = 150500.0 where the grid's cell centre is 150250.0"),
        (h.assign_coords(y=h.y + 1), "h: y = 460751.0 where the grid's cell centre is 460750.0"),
        (h.isel(x=slice(0, 3)), "h: 3 x coordinates, the grid has 4 cells along x"),
        (h.rename(x="lon", y="lat"), "h: a DataArray over y and x, not ('lat', 'lon')"),
        (h.drop_vars("x"), "h: no x coordinate to place it on the grid"),
        (h.expand_dims("band"), "h: a DataArray over y and x, not ('band', 'y', 'x')"),
    ]
    for given, message in cases:
        with pytest.raises(ValueError) as e:
            stations.grid(extent, resolution, h=given)
        assert str(e.value).startswith(message), message


def test_heights_from_a_dem_are_velmora_grid_dems_bit_for_bit(stations, tmp_path):
    # A plane in degrees over the east of the extent, with a hole: cells beyond it or in it have status 9.
    write_dem(tmp_path / "dem.tif", lambda lon, lat: 10.0 + 20.0 * (lon - 5.3) - 30.0 * (lat - 52.1),
              5.18, 52.17, 0.004, 60, 50, hole=(slice(20, 26), slice(10, 16)))
    extent, resolution = (142000.0, 455000.0, 150000.0, 461000.0), (250.0, 250.0)
    expected, _ = velmora_grid(tmp_path, "EPSG:28992", extent, resolution, "--dem", str(tmp_path / "dem.tif"),
                               "-n", "15", "--sd-height", "0.02")
    assert {0, 9} <= set(np.unique(expected[5]))
    ds = stations.grid(extent, resolution, dem=tmp_path / "dem.tif", sd_h=0.02, n=15)
    for b, name in enumerate(BANDS):
        assert np.array_equal(ds[name].values, expected[b], equal_nan=True), name


def test_dem_values_that_are_not_finite_are_no_height(stations, tmp_path):
    write_bad_dem(tmp_path / "dem.tif")
    ds = stations.grid(BAD_DEM_EXTENT, BAD_DEM_RESOLUTION, dem=tmp_path / "dem.tif")
    status, h = ds["status"].values, ds["h"].values
    for cell in BAD_DEM_CELLS:
        assert status[cell] == 9 and np.isnan(h[cell]) and np.isnan(ds["g"].values[cell]), cell
    # Every cell has no height, or a finite one and finite figures; as velmora-grid's doubles.
    assert set(np.unique(status)) == {0, 9}
    assert np.array_equal(np.isnan(h), status == 9) and np.isfinite(ds["g"].values[status == 0]).all()
    expected, _ = velmora_grid(tmp_path, "EPSG:28992", BAD_DEM_EXTENT, BAD_DEM_RESOLUTION, "--dem",
                               str(tmp_path / "dem.tif"))
    for b, name in enumerate(BANDS):
        assert np.array_equal(ds[name].values, expected[b], equal_nan=True), name


@pytest.mark.parametrize("arguments, error, message", [
    ({"dem": "missing.tif"}, ValueError, "dem: missing.tif: cannot be read: missing.tif: No such file or directory"),
    ({"dem": "dem.tif", "h": 2.0}, ValueError, "dem: give h or dem, not both"),
    ({"dem": 5}, TypeError, "dem: a str or os.PathLike, not int"),
    ({"dem": ""}, ValueError, "dem: '': an empty path names no raster"),
])
def test_a_bad_dem_is_refused_naming_it(stations, arguments, error, message):
    with pytest.raises(error) as e:
        stations.grid((150000.0, 460000.0, 151000.0, 461000.0), (500.0, 500.0), **arguments)
    assert str(e.value) == message
