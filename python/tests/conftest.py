"""What the Python tests share: the programs they compare with and the example stations.

CTest gives the paths in VELMORA_EXE, VELMORA_BATCH_EXE and VELMORA_SOURCE_DIR,
and puts the built package first on PYTHONPATH.
"""

import csv
import io
import os
import pathlib
import subprocess

import numpy as np
import pytest

import velmora

SOURCE = pathlib.Path(os.environ.get("VELMORA_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
EXAMPLE_STATIONS = SOURCE / "examples" / "velmora3.in"


@pytest.fixture(scope="session")
def stations():
    return velmora.Stations(EXAMPLE_STATIONS)


def random_points(count, seed):
    """Points round the example stations, in RD and in degrees, and some far off (early ends)."""
    rng = np.random.default_rng(seed)
    kind = rng.integers(0, 3, count)
    x = np.where(kind == 0, rng.uniform(125000, 185000, count),
                 np.where(kind == 1, rng.uniform(51.8, 52.5, count), rng.uniform(10000, 280000, count)))
    y = np.where(kind == 0, rng.uniform(433000, 493000, count),
                 np.where(kind == 1, rng.uniform(4.9, 5.9, count), rng.uniform(300000, 625000, count)))
    h = rng.uniform(-6, 320, count)
    sd_h = rng.uniform(0, 1.5, count)
    n = rng.integers(1, 51, count)
    return x, y, h, sd_h, n


def run_batch(stations_path, columns, *args):
    """velmora-batch on a table of columns (name -> sequence); its output rows as dicts, and its run."""
    names = list(columns)
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(names)
    for row in zip(*(columns[k] for k in names)):
        # repr: the shortest text that reads back to the same double.
        writer.writerow([repr(float(v)) if isinstance(v, (float, np.floating)) else str(v) for v in row])
    run = subprocess.run([os.environ["VELMORA_BATCH_EXE"], "--stations", str(stations_path), *args, "-"],
                         input=text.getvalue(), capture_output=True, text=True, check=False)
    assert run.returncode in (0, 1), run.stderr
    return list(csv.DictReader(io.StringIO(run.stdout))), run


def write_dem(path, plane, west, north, step, width, height, hole=None):
    """A GeoTIFF DEM in EPSG:4326 holding a plane of the longitude and latitude, nodata in the hole (cols, rows)."""
    gdal = pytest.importorskip("osgeo.gdal")
    osr = pytest.importorskip("osgeo.osr")
    dem = gdal.GetDriverByName("GTiff").Create(str(path), width, height, 1, gdal.GDT_Float32)
    dem.SetGeoTransform([west, step, 0, north, 0, -step])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    dem.SetSpatialRef(srs)
    lon = west + (np.arange(width) + 0.5) * step
    lat = north - (np.arange(height) + 0.5) * step
    values = plane(*np.meshgrid(lon, lat)).astype(np.float32)
    if hole is not None:
        values[hole[1], hole[0]] = -9999
    band = dem.GetRasterBand(1)
    band.SetNoDataValue(-9999)
    band.WriteArray(values)
    dem = None


# The grid of BAD_DEM_EXTENT at BAD_DEM_RESOLUTION: 10 by 10 cells, each a pixel of write_bad_dem's DEM.
BAD_DEM_EXTENT, BAD_DEM_RESOLUTION = (150000.0, 460000.0, 151000.0, 461000.0), (100.0, 100.0)
# (row, col) of its values that are not finite numbers: +inf, -inf and a NaN that is not the nodata.
BAD_DEM_CELLS = ((2, 2), (2, 7), (7, 4))


def write_bad_dem(path):
    """A DEM in EPSG:28992 on the cells of BAD_DEM_EXTENT, 4 m but +inf, -inf and NaN at BAD_DEM_CELLS."""
    gdal = pytest.importorskip("osgeo.gdal")
    osr = pytest.importorskip("osgeo.osr")
    dem = gdal.GetDriverByName("GTiff").Create(str(path), 10, 10, 1, gdal.GDT_Float64)
    dem.SetGeoTransform([BAD_DEM_EXTENT[0], 100.0, 0, BAD_DEM_EXTENT[3], 0, -100.0])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(28992)
    dem.SetSpatialRef(srs)
    values = np.full((10, 10), 4.0)
    for (row, col), v in zip(BAD_DEM_CELLS, (np.inf, -np.inf, np.nan)):
        values[row, col] = v
    band = dem.GetRasterBand(1)
    band.SetNoDataValue(-9999)
    band.WriteArray(values)
    dem = None


def too_many_threads():
    """A thread count past the bound of four per core, and its ValueError's text."""
    cores = os.cpu_count() or 1
    return 4 * cores + 1, f"jobs: at most {4 * cores} (4 per core, {cores} cores), not {4 * cores + 1}"
