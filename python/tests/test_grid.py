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
    ({"sd_h": np.nan}, "sd_h: not a finite number"),
    ({"n": [20, 20]}, "n: one number, not an array of shape (2,)"),
    ({"threads": 0.5}, "threads: must be a whole number from 1 up"),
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
