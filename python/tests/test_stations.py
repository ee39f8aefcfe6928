"""Stations.check and Stations.crossval against velmora-stations."""

import csv
import os
import subprocess

import numpy as np
import pytest

import velmora
from conftest import EXAMPLE_STATIONS

pandas = pytest.importorskip("pandas")


def test_check_gives_the_findings(tmp_path):
    path = tmp_path / "s.in"
    # Line 2 repeats line 1's code and position; line 3 cannot be read.
    path.write_text("200005000030000AB00001\n200005000030000AB00001\n20x005000030000AB00003\n")
    with pytest.warns(RuntimeWarning):
        stations = velmora.Stations(path)
    found = stations.check()
    assert list(found.columns) == ["line", "kind", "message"]
    assert list(found["line"]) == [2, 2, 3]
    assert list(found["kind"]) == ["duplicate code", "same position", "unreadable"]
    assert found["message"][0] == "code 'AB00001' also on line 1"


def test_check_of_the_example_finds_nothing(stations):
    assert stations.check().empty


def test_crossval_is_the_programs(stations, tmp_path):
    out = tmp_path / "res.csv"
    subprocess.run([os.environ["VELMORA_STATIONS_EXE"], "crossval", str(EXAMPLE_STATIONS), "-n", "12", "-o", str(out)],
                   check=True, capture_output=True)
    with open(out, newline="") as f:
        rows = list(csv.DictReader(f))
    frame = stations.crossval(n=12, jobs=2)
    assert list(frame.columns) == ["code", "lat", "lon", "anomaly", "predicted", "sd_predicted", "residual", "z",
                                   "status"]
    assert len(frame) == len(rows) == stations.size
    for name in ("lat", "lon", "anomaly", "predicted", "sd_predicted", "residual", "z"):
        assert np.array_equal(frame[name].to_numpy(), np.array([float(r[name]) for r in rows])), name
    assert list(frame["code"]) == [r["code"] for r in rows]
    assert list(frame["status"]) == [r["status"] for r in rows]
    # The summary from the rows, worked out here.
    summary = frame.attrs["summary"]
    residual, z = frame["residual"].to_numpy(), frame["z"].to_numpy()
    assert summary["predicted"] == len(frame)
    assert summary["rms_residual"] == pytest.approx(np.sqrt(np.mean(residual ** 2)), rel=1e-12)
    assert summary["within_2"] == pytest.approx(np.mean(np.abs(z) <= 2), rel=1e-12)
    assert summary["suspects"][0] == int(np.argmax(np.abs(z)))


def test_crossval_refuses_a_bad_n(stations):
    with pytest.raises(ValueError, match="n: must be 1 to 50"):
        stations.crossval(n=51)


def write_vector(path, driver):
    """A vector file of two station points, made by GDAL's own bindings."""
    ogr = pytest.importorskip("osgeo.ogr")
    osr = pytest.importorskip("osgeo.osr")
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    data = ogr.GetDriverByName(driver).CreateDataSource(str(path))
    layer = data.CreateLayer("stations", srs, ogr.wkbPoint)
    layer.CreateField(ogr.FieldDefn("code", ogr.OFTString))
    layer.CreateField(ogr.FieldDefn("anomaly", ogr.OFTReal))
    for code, lon, lat in (("AB00001", 5.3, 52.1), ("AB00002", 5.4, 52.2)):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetField("code", code)
        feature.SetField("anomaly", 1.5)
        feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({lon} {lat})"))
        layer.CreateFeature(feature)
    data = None


def stations_program(folder, *args):
    return subprocess.run([os.environ["VELMORA_STATIONS_EXE"], *args], cwd=folder, capture_output=True, text=True,
                          check=False)


@pytest.mark.parametrize("name, driver, target", [
    ("survey.gpkg", "GPKG", "survey.in"),
    ("survey.shp", "ESRI Shapefile", "survey.in"),
    ("survey 2.geojson", "GeoJSON", "'survey 2.in'"),
])
@pytest.mark.parametrize("command", ["check", "crossval"])
def test_a_vector_file_is_refused_with_the_command_that_converts_it(tmp_path, name, driver, target, command):
    write_vector(tmp_path / name, driver)
    run = stations_program(tmp_path, command, name)
    assert run.returncode == 2 and run.stdout == ""
    quoted = f"'{name}'" if " " in name else name
    assert run.stderr == (f"velmora-stations: {name} is a vector file ({driver}), not a station file in velmora3.in's "
                          f"fixed columns; make one of it first: velmora-stations convert {quoted} {target}\n")
    # The command it gives makes a station file that check finds nothing in.
    convert = subprocess.run(f"{os.environ['VELMORA_STATIONS_EXE']} convert {quoted} {target}", shell=True,
                             cwd=tmp_path, capture_output=True, text=True, check=False)
    assert convert.returncode == 0, convert.stderr
    assert stations_program(tmp_path, "check", target.strip("'")).returncode == 0


@pytest.mark.parametrize("content, check_text, crossval_text", [
    ("", "empty.in is empty: no station velmora can read",
     "empty.in: no station read, nothing to predict; nothing done"),
    ("not a station record\n", "empty.in: no station velmora can read",
     "empty.in: no station read, nothing to predict; nothing done"),
])
def test_a_file_without_a_station_is_exit_status_2(tmp_path, content, check_text, crossval_text):
    (tmp_path / "empty.in").write_text(content)
    check = stations_program(tmp_path, "check", "empty.in")
    assert check.returncode == 2 and check.stderr.splitlines()[-1] == f"velmora-stations: {check_text}"
    crossval = stations_program(tmp_path, "crossval", "empty.in")
    assert crossval.returncode == 2 and crossval.stderr.splitlines()[-1] == f"velmora-stations: {crossval_text}"
    assert "predicted" not in crossval.stdout
