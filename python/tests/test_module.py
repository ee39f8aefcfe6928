"""The module velmora against the programs velmora and velmora-batch."""

import datetime
import linecache
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest

import velmora
from conftest import EXAMPLE_STATIONS, random_points, run_batch

FLOAT_FIGURES = [k for k in velmora.FIGURES if k not in ("status", "n", "support_points", "nearest_station")]


def same_double(a, b):
    return struct.pack("<d", a) == struct.pack("<d", b)


def test_every_figure_is_velmora_batchs_double(stations):
    x, y, h, sd_h, n = random_points(400, seed=20)
    r = stations.gravity(x, y, h, sd_h, n)
    rows, _ = run_batch(EXAMPLE_STATIONS, {"x": x, "y": y, "h": h, "sd_h": sd_h, "n": n})
    assert len(rows) == len(x)
    assert {row["status"] for row in rows} >= {"ok", "rp >>>"}, "the points give results and early ends"
    for i, row in enumerate(rows):
        assert r.status[i] == row["status"]
        if row["status"] != "ok":
            assert all(math.isnan(r[k][i]) for k in FLOAT_FIGURES)
            continue
        for k in FLOAT_FIGURES:
            assert same_double(r[k][i], float(row[k])), (i, k, r[k][i], row[k])
        assert (r.n[i], r.support_points[i]) == (int(row["n"]), int(row["support_points"]))
        assert r.nearest_station[i] == row["nearest_station"]


def test_figures_have_their_types_and_convert(stations):
    r = stations.gravity([155000, 53.7], [463000, 3.0], 2.5, 0.05, 20)
    assert r.names == velmora.FIGURES and r.names[:3] == ("status", "phi", "lab")
    assert r.g.dtype == np.float64 and r.n.dtype == np.int32 and r.support_points.dtype == np.int32
    assert r.status.dtype.kind == "U" and r.nearest_station.dtype == np.dtype("<U8")
    assert list(r.status) == ["ok", "rp >>>"]
    frame = r.to_pandas()
    assert list(frame.columns) == list(r.names) and frame["g"][0] == r.g[0]
    ds = r.to_xarray(dims=("point",))
    assert ds["g"].dims == ("point",) and ds["nearest_station"].values[0] == "0SY02039"
    assert ds["g"].attrs["units"] == "mGal" and ds["g_ms2"].attrs["units"] == "m/s^2" and not ds["n"].attrs


def test_inputs_broadcast_like_numpy(stations):
    x = np.array([[150000.0], [155000.0], [160000.0]])  # (3, 1)
    y = np.array([460000.0, 463000.0])                  # (2,)
    n = np.array([[5], [20], [50]])                     # (3, 1)
    r = stations.gravity(x, y, h=2.5, sd_h=0.05, n=n)
    assert r.g.shape == (3, 2) and len(r) == 6
    for i in range(3):
        for j in range(2):
            one = stations.gravity(x[i, 0], y[j], 2.5, 0.05, n[i, 0])
            assert one.g.shape == one.status.shape == ()
            assert same_double(r.g[i, j], float(one.g)) and r.n[i, j] == n[i, 0]
    # A view with strides of its own, and integer input, give the same points.
    wide = np.array([150000, 0, 155000, 0, 160000], dtype=np.int64)[::2]
    assert np.array_equal(stations.gravity(wide, 463000, 2.5, 0.05, n[:, 0]).g, r.g[:, 1])


@pytest.mark.parametrize("arguments, message", [
    ({"n": 51}, "n: must be 1 to 50"),
    ({"n": 0}, "n: must be 1 to 50"),
    ({"n": 2.5}, "n: not a whole number"),
    ({"n": np.nan}, "n: not a whole number"),
    ({"h": np.nan}, "h: not a finite number"),
    ({"sd_h": -np.inf}, "sd_h: not a finite number"),
    ({"x": np.inf}, "x: not a finite number"),
    ({"y": "north"}, "y: not a number"),
    ({"h": [1.0, np.nan, 2.0]}, "h: not a finite number (at (1,))"),
    ({"n": [[20, 20, 60]]}, "n: must be 1 to 50 (at (0, 2))"),
    ({"x": [1.0, 2.0, 3.0], "sd_h": [0.1, 0.2]}, "sd_h: shape (2,) does not broadcast with (3,)"),
    ({"threads": 0}, "threads: must be 1 or more"),
])
def test_a_bad_argument_is_a_value_error_naming_it(stations, arguments, message):
    call = {"x": 155000.0, "y": 463000.0, "h": 2.5, "sd_h": 0.05, "n": 20, **arguments}
    with pytest.raises(ValueError) as e:
        stations.gravity(**call)
    assert str(e.value) == message


def test_an_early_end_is_a_status(stations):
    r = stations.gravity([53.7, 155000, 52.1], [3.0, 463000, 5.3], 1.0, 1.0, 5)
    assert list(r.status) == ["rp >>>", "ok", "ok"]
    assert math.isnan(r.g[0]) and r.n[0] == 0 and r.nearest_station[0] == ""
    assert np.isfinite(r.g[1:]).all()


def test_station_files_that_cannot_be_opened_or_read(tmp_path):
    with pytest.raises(OSError, match="cannot open the station file .*missing.in: No such file or directory"):
        velmora.Stations(tmp_path / "missing.in")
    # An unreadable record: the file loads, says where, and points reaching it
    # get velmora-batch's status.
    lines = EXAMPLE_STATIONS.read_bytes().splitlines(keepends=True)
    broken = tmp_path / "broken.in"
    broken.write_bytes(b"".join(lines[:2000] + [b"2123x5123430500AB12345\n"] + lines[2000:]))
    with pytest.warns(RuntimeWarning) as warned:
        s = velmora.Stations(broken)
    assert s.unreadable_line == 2001 and s.size == 2000
    x, y, h, sd_h, n = random_points(60, seed=3)
    rows, run = run_batch(broken, {"x": x, "y": y, "h": h, "sd_h": sd_h, "n": n})
    assert str(warned[0].message) in run.stderr
    assert list(s.gravity(x, y, h, sd_h, n).status) == [row["status"] for row in rows]
    assert "fout bij lezen van file velmora3.in" in {row["status"] for row in rows}


def test_the_sheet_is_velmoras_file(tmp_path):
    shutil.copy(EXAMPLE_STATIONS, tmp_path / "velmora3.in")
    answers = (EXAMPLE_STATIONS.parent / "answers.txt").read_text()
    subprocess.run([os.environ["VELMORA_EXE"]], input=answers, cwd=tmp_path, capture_output=True, text=True,
                   check=True)
    expected = (tmp_path / "velmora.out").read_bytes()
    # The sheet is dated with velmora's run: take that date from its file.
    day, month, year, hour, minute = map(int, re.search(
        rb"([ \d]\d)-(\d\d)-(\d{4})   ([ \d]\d):(\d\d)", expected).groups())
    lines = answers.splitlines()
    s = velmora.Stations(tmp_path / "velmora3.in")
    text = s.sheet(155000, 463000, 2.5, 0.05, 20, for_whom=lines[4], by_whom=lines[5],
                   when=datetime.datetime(year, month, day, hour, minute))
    assert text.encode("utf-8", "surrogateescape") == expected


def test_the_sheet_of_an_early_end_or_a_bad_text(stations):
    with pytest.raises(velmora.NoResult) as e:
        stations.sheet(53.7, 3.0, 1, 1, 5)
    assert e.value.status == "rp >>>"
    with pytest.raises(ValueError, match="^by_whom: holds a line end$"):
        stations.sheet(155000, 463000, by_whom="two\nlines")
    with pytest.raises(ValueError, match="^x: one number"):
        stations.sheet([155000, 1], 463000)
    # Dated at the minute given, with velmora's leading zero and blank.
    assert " 3-04-2026    7:05" in stations.sheet(155000, 463000, when=datetime.datetime(2026, 4, 3, 7, 5, 59))


def test_two_threads_compute_at_once(stations):
    points = [random_points(300, seed=s) for s in (1, 2)]
    alone = [stations.gravity(*p, threads=2) for p in points]
    together = [None, None]
    barrier = threading.Barrier(2)

    def compute(k):
        barrier.wait()
        together[k] = stations.gravity(*points[k], threads=2)

    threads = [threading.Thread(target=compute, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(alone, together):
        assert all(np.array_equal(a[k], b[k], equal_nan=a[k].dtype.kind == "f") for k in a.names)


def thread_state(native_id):
    """A thread's state (R running or runnable, S waiting, ...) and its CPU time in clock ticks."""
    try:
        with open(f"/proc/self/task/{native_id}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
    except OSError:  # the thread has ended
        return "", 0
    return fields[0], int(fields[11]) + int(fields[12])


def test_the_gil_is_released_while_points_are_computed(stations):
    # While the main thread runs Python it holds the GIL. It watches the other
    # thread inside the call of the engine: if that thread runs there and its
    # CPU time grows between two looks, it computes without the GIL. (Waiting
    # for the GIL, a thread sleeps, and its CPU time stands still.)
    x, y, h, sd_h, n = random_points(3000, seed=5)
    done = threading.Event()

    def compute():
        stations.gravity(x, y, h, sd_h, n, threads=1)
        done.set()

    t = threading.Thread(target=compute)
    t.start()
    first = None
    overlapped = False
    while not done.is_set() and not overlapped:
        frame = sys._current_frames().get(t.ident)
        line = linecache.getline(frame.f_code.co_filename, frame.f_lineno) if frame else ""
        state, cpu = thread_state(t.native_id)
        if "_velmora.gravity(" in line and state == "R" and not done.is_set():
            first = cpu if first is None else first
            overlapped = cpu >= first + 2
    t.join()
    assert overlapped
