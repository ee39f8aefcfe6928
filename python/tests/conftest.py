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
