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
    frame = stations.crossval(n=12, threads=2)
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
