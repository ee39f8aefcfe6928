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
import warnings

import numpy as np
import pytest

import velmora
from conftest import EXAMPLE_STATIONS, SOURCE, random_points, run_batch, too_many_threads

FLOAT_FIGURES = [k for k in velmora.FIGURES
                 if k not in ("status", "status_code", "n", "support_points", "nearest_station")]


def same_double(a, b):
    return struct.pack("<d", a) == struct.pack("<d", b)


def assert_is_batch_row(r, i, row):
    """Point i of r is velmora-batch's output row: every column, a double bit for bit, empty where r has none."""
    assert (r.status[i], r.status_code[i]) == (row["status"], int(row["status_code"]))
    for k in FLOAT_FIGURES:
        if row[k] == "":
            assert math.isnan(r[k][i]), (i, k)
        else:
            assert same_double(r[k][i], float(row[k])), (i, k, r[k][i], row[k])
    assert (r.n[i], r.support_points[i]) == (int(row["n"] or 0), int(row["support_points"] or 0))
    assert r.nearest_station[i] == row["nearest_station"]


@pytest.mark.parametrize("crs, longitude_first", [("auto", False), ("EPSG:28992", False), ("EPSG:4326", True)])
def test_every_figure_is_velmora_batchs_double(stations, crs, longitude_first):
    x, y, h, sd_h, n = random_points(400, seed=20)
    if longitude_first:  # the points in degrees stay in the Netherlands
        x, y = y, x
    r = stations.gravity(x, y, h, sd_h, n, crs=crs)
    rows, _ = run_batch(EXAMPLE_STATIONS, {"x": x, "y": y, "h": h, "sd_h": sd_h, "n": n}, "--crs", crs)
    assert len(rows) == len(x)
    assert "ok" in {row["status"] for row in rows} and len({row["status"] for row in rows}) > 1, \
        "the points give results and early ends"
    for i, row in enumerate(rows):
        assert_is_batch_row(r, i, row)


def test_longitude_first_under_epsg_4326_is_velmoras_latitude_first(stations):
    r = stations.gravity([5.3], [52.1], 1.0, 0.1, 5, crs="EPSG:4326")
    point = {"h": [1.0], "sd_h": [0.1], "n": [5]}
    dialogue, _ = run_batch(EXAMPLE_STATIONS, {"x": [52.1], "y": [5.3], **point})
    gis, _ = run_batch(EXAMPLE_STATIONS, {"x": [5.3], "y": [52.1], **point}, "--crs", "EPSG:4326")
    assert dialogue == gis
    assert_is_batch_row(r, 0, gis[0])
    # README's example row for these answers.
    assert same_double(r.g[0], 981254.6206808791)


def test_the_default_crs_is_rd_and_auto_is_velmoras_rule(stations):
    x, y = [155000, 52.1], [463000, 5.3]
    default, rd, auto = stations.gravity(x, y), stations.gravity(x, y, crs="epsg:28992"), stations.gravity(x, y, crs="AUTO")
    assert all(np.array_equal(default[k], rd[k], equal_nan=default[k].dtype.kind == "f") for k in default.names)
    assert list(rd.status_code == 0) == [True, False] and list(auto.status_code) == [0, 0]
    assert same_double(float(rd.g[0]), float(auto.g[0]))


def test_statuses_are_the_shared_codes(stations):
    assert list(velmora.STATUS) == list(range(12)) and velmora.STATUSES == tuple(velmora.STATUS.values())
    assert (velmora.STATUS[0], velmora.STATUS[9], velmora.STATUS[10], velmora.STATUS[11]) == \
        ("ok", "h: no value in the DEM", "input refused", "sheet not written")
    x, y, h, sd_h, n = random_points(200, seed=21)
    r = stations.gravity(x, y, h, sd_h, n, crs="auto")
    assert r.status_code.dtype == np.uint8 and len(set(r.status_code.tolist())) > 1
    assert all(velmora.STATUS[c] == t for c, t in zip(r.status_code.tolist(), r.status.tolist()))


def test_the_optional_inputs_take_the_shared_defaults(stations):
    assert (velmora.DEFAULT_H, velmora.DEFAULT_SD_H, velmora.DEFAULT_N) == (0, 0, 25)
    bare, given = stations.gravity(155000, 463000), stations.gravity(155000, 463000, 0.0, 0.0, 25)
    assert all(np.array_equal(bare[k], given[k]) for k in bare.names)
    assert (float(bare.h), float(bare.sd_h), int(bare.n)) == (0.0, 0.0, 25)


def test_the_version_is_the_cmake_projects():
    version = re.search(r"project\(velmora VERSION ([0-9.]+)", (SOURCE / "CMakeLists.txt").read_text()).group(1)
    assert velmora.__version__ == version


def test_figures_have_their_types_and_convert(stations):
    r = stations.gravity([155000, 53.7], [463000, 3.0], 2.5, 0.05, 20)
    # The columns, a contract with every reader of the frames: written out, not taken from the module.
    assert r.names == velmora.FIGURES == (
        "status", "status_code", "phi", "lab", "h", "sd_h", "n", "support_points", "anomaly", "sd_anomaly",
        "normal_gravity", "height_correction", "sd_height", "g", "sd_g", "g_ms2", "two_sd_ms2", "nearest_station",
        "nearest_distance")
    assert r.g.dtype == np.float64 and r.n.dtype == np.int32 and r.support_points.dtype == np.int32
    assert r.status.dtype.kind == "U" and r.nearest_station.dtype == np.dtype("<U8")
    assert list(r.status) == ["ok", "rp >>>"] and r.status_code.dtype == np.uint8
    frame = r.to_pandas()
    assert list(frame.columns) == list(r.names) and frame["g"][0] == r.g[0]
    assert frame["status_code"].dtype == np.uint8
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
    ({"n": np.nan}, "n: missing"),
    ({"h": np.nan}, "h: missing"),
    ({"sd_h": -np.inf}, "sd_h: not a finite number"),
    ({"x": np.inf}, "x: not a finite number"),
    ({"y": [1.0, [2.0, 3.0]]}, "y: not a number"),
    ({"x": [1.0, 2.0, 3.0], "sd_h": [0.1, 0.2]}, "sd_h: shape (2,) does not broadcast with (3,)"),
    ({"crs": "EPSG:3857"}, "crs: unknown 'EPSG:3857' (EPSG:28992, EPSG:4326 or auto)"),
    ({"jobs": 0}, "jobs: must be a whole number from 1 up, not 0"),
    ({"jobs": 1.5}, "jobs: must be a whole number from 1 up, not 1.5"),
    ({"jobs": 2.0}, "jobs: must be a whole number from 1 up, not 2.0"),
    ({"jobs": True}, "jobs: must be a whole number from 1 up, not True"),
    ({"jobs": "2"}, "jobs: must be a whole number from 1 up, not '2'"),
])
def test_a_bad_argument_is_a_value_error_naming_it(stations, arguments, message):
    call = {"x": 155000.0, "y": 463000.0, "h": 2.5, "sd_h": 0.05, "n": 20, **arguments}
    with pytest.raises(ValueError) as e:
        stations.gravity(**call)
    assert str(e.value) == message


def test_threads_are_at_most_four_per_core_in_every_call(stations):
    threads, message = too_many_threads()
    calls = [lambda t: stations.gravity(155000.0, 463000.0, jobs=t),
             lambda t: stations.grid((150000.0, 460000.0, 151000.0, 461000.0), (500.0, 500.0), jobs=t),
             lambda t: stations.crossval(jobs=t)]
    for call in calls:
        for asked in (threads, 1000, 2**40):
            with pytest.raises(ValueError) as e:
                call(asked)
            assert str(e.value) == message.replace(f"not {threads}", f"not {asked}")
    # The bound itself is taken.
    assert np.isfinite(stations.gravity(155000.0, 463000.0, jobs=threads - 1)["g"]).all()


def test_threads_is_the_old_name_of_jobs_for_one_version(stations):
    calls = [lambda **k: stations.gravity([155000.0, 160000.0], [463000.0, 470000.0], **k)["g"],
             lambda **k: stations.grid((150000.0, 460000.0, 151000.0, 461000.0), (500.0, 500.0), **k)["g"].values,
             lambda **k: stations.crossval(**k)["residual"].to_numpy()]
    for call in calls:
        with pytest.warns(DeprecationWarning, match="^threads= is now jobs="):
            old = call(threads=2)
        np.testing.assert_array_equal(call(jobs=2), old)
        with pytest.raises(TypeError, match="^give jobs= or its old name threads=, not both$"):
            call(jobs=2, threads=2)


# One bad value among three points: that point gets the status velmora-batch
# gives such a row (code 10, its own text), the others are computed as alone.
ONE_BAD_POINT = [
    ("NaN height", {"h": [1.0, np.nan, 2.0]}, 1, "h: missing"),
    ("None in a list", {"sd_h": [0.05, 0.05, None]}, 2, "sd_h: missing"),
    ("pandas.NA in a Float64 Series", {"x": ("Float64", [155000.0, None, 156000.0])}, 1, "x: missing"),
    ("pandas.NA in an Int64 Series", {"n": ("Int64", [None, 20, 20])}, 0, "n: missing"),
    ("pandas.NA in an object Series", {"h": ("object", [1.0, 2.0, None])}, 2, "h: missing"),
    ("infinite y", {"y": [463000.0, -np.inf, 463000.0]}, 1, "y: not a finite number"),
    ("n out of range", {"n": [20, 60, 20]}, 1, "n: must be 1 to 50"),
    ("n not whole", {"n": [20, 20, 2.5]}, 2, "n: not a whole number"),
]


@pytest.mark.parametrize("case", ONE_BAD_POINT, ids=[c[0] for c in ONE_BAD_POINT])
def test_one_bad_point_is_a_status_and_the_others_are_computed(stations, case):
    pandas = pytest.importorskip("pandas")
    _, given, bad, text = case
    call = {"x": [155000.0, 155500.0, 156000.0], "y": [463000.0, 463500.0, 464000.0], "h": [1.0, 1.5, 2.0],
            "sd_h": 0.05, "n": 20}
    for k, v in given.items():
        # A Series of (dtype, values) with pandas.NA for None.
        call[k] = pandas.Series([pandas.NA if e is None else e for e in v[1]], dtype=v[0]) if isinstance(v, tuple) else v
    r = stations.gravity(**call)
    assert (r.status[bad], r.status_code[bad]) == (text, 10) and velmora.STATUS[10] == "input refused"
    for k in FLOAT_FIGURES:
        assert math.isnan(r[k][bad]), k
    assert (r.n[bad], r.support_points[bad], r.nearest_station[bad]) == (0, 0, "")
    for i in {0, 1, 2} - {bad}:
        alone = stations.gravity(*(np.broadcast_to(np.asarray(call[k], dtype=object), (3,))[i]
                                   for k in ("x", "y", "h", "sd_h", "n")))
        assert (r.status[i], r.status_code[i]) == ("ok", 0)
        assert all(same_double(r[k][i], float(alone[k])) for k in FLOAT_FIGURES)


def test_a_bad_row_is_velmora_batchs_row(stations):
    # The same texts and codes as velmora-batch's rows with those values; NaN
    # is the empty cell pandas writes for it.
    x, y, h = [155000.0, 155000.0, 155000.0], [463000.0, 463000.0, 463000.0], [2.5, np.nan, 2.5]
    n = [20, 20, 0]
    rows, _ = run_batch(EXAMPLE_STATIONS, {"x": x, "y": y, "h": ["2.5", "", "2.5"], "n": n})
    r = stations.gravity(x, y, h, 0.0, n)
    for i, row in enumerate(rows):
        assert_is_batch_row(r, i, row)


# h, sd_h or n left out is its default, NaN (an empty cell) is missing, a
# value is that value: velmora-batch's rule for a column left out, an empty
# cell and a value. The other two inputs are given.
MISSING_RULE = [
    ("h left out", "h", None, "ok"),
    ("h NaN", "h", (np.nan, ""), "h: missing"),
    ("h given", "h", (1.5, "1.5"), "ok"),
    ("sd_h left out", "sd_h", None, "ok"),
    ("sd_h None", "sd_h", (None, ""), "sd_h: missing"),
    ("sd_h given", "sd_h", (0.25, "0.25"), "ok"),
    ("n left out", "n", None, "ok"),
    ("n NaN", "n", (np.nan, ""), "n: missing"),
    ("n given", "n", (7, "7"), "ok"),
]


@pytest.mark.parametrize("case", MISSING_RULE, ids=[c[0] for c in MISSING_RULE])
def test_left_out_is_the_default_and_nan_is_missing_as_in_velmora_batch(stations, case):
    _, name, value, status = case
    given = {"h": (2.5, "2.5"), "sd_h": (0.05, "0.05"), "n": (20, "20")}
    if value is None:
        del given[name]
    else:
        given[name] = value
    r = stations.gravity([155000.0], [463000.0], **{k: [v[0]] for k, v in given.items()})
    rows, run = run_batch(EXAMPLE_STATIONS, {"x": [155000.0], "y": [463000.0], **{k: [v[1]] for k, v in given.items()}})
    assert r.status[0] == rows[0]["status"] == status
    assert_is_batch_row(r, 0, rows[0])
    # velmora-batch says once that it took the default of a column left out.
    assert (f"no column {name}:" in run.stderr) == (value is None)


def test_to_pandas_keeps_the_index_of_a_series_given(stations):
    pandas = pytest.importorskip("pandas")
    table = pandas.DataFrame({"x": [155000.0, 156000.0], "y": [463000.0, 464000.0], "h": [1.0, np.nan]},
                             index=pandas.Index(["a", "b"], name="id"))
    frame = stations.gravity(table.x, table.y, table.h).to_pandas()
    assert list(frame.index) == ["a", "b"] and frame.index.name == "id"
    assert list(frame["status"]) == ["ok", "h: missing"]
    # A Series given only for h indexes the points too; index= wins; numpy input is numbered.
    assert list(stations.gravity(table.x.to_numpy(), table.y.to_numpy(), table.h).to_pandas().index) == ["a", "b"]
    assert list(stations.gravity(table.x, table.y).to_pandas(index=[7, 8]).index) == [7, 8]
    assert list(stations.gravity(table.x.to_numpy(), table.y.to_numpy()).to_pandas().index) == [0, 1]


def test_points_in_any_order_give_the_same_doubles(stations):
    # 20,000 points: in input order, shuffled, and sorted by place beforehand;
    # each point's figures are the same bits wherever it stands.
    x, y, h, sd_h, n = random_points(20000, seed=11)
    given = stations.gravity(x, y, h, sd_h, n, jobs=2)
    rng = np.random.default_rng(3)
    for order in (rng.permutation(x.size), np.lexsort((np.round(y, -3), np.round(x, -3)))):
        r = stations.gravity(x[order], y[order], h[order], sd_h[order], n[order], jobs=2)
        for k in given.names:
            a, b = given[k][order], r[k]
            assert (a.view(np.uint64) == b.view(np.uint64)).all() if a.dtype == np.float64 else (a == b).all(), k


# Each kind of data that is not a real number, given where gravity, sheet and
# grid take one: refused, never converted (no ComplexWarning, no 1.0 for True).
NOT_REAL = [
    (155000 + 0j, "complex, not a real number"),
    (np.datetime64("2026-04-03"), "datetime64, not a real number"),
    (np.timedelta64(5, "m"), "timedelta64, not a real number"),
    (np.array(None), "object, not a real number"),
    ("155000", "str, not a real number"),
    (b"155000", "bytes, not a real number"),
    (True, "bool, not a real number"),
    (np.ma.masked_array(155000.0, mask=False), "a masked array; fill or drop its masked points first"),
]
CALLS = {
    "gravity x": ("x", lambda s, v: s.gravity(v, 463000)),
    "sheet h": ("h", lambda s, v: s.sheet(155000, 463000, h=v)),
    "grid sd_h": ("sd_h", lambda s, v: s.grid((150000, 460000, 151000, 461000), (500, 500), sd_h=v)),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("value, reason", NOT_REAL)
def test_data_that_are_not_real_numbers_are_a_type_error_naming_them(stations, call, value, reason):
    name, compute = CALLS[call]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError) as e:
            compute(stations, value)
    assert str(e.value) == f"{name}: {reason}"


def test_an_early_end_is_a_status_that_keeps_the_points_inputs(stations):
    r = stations.gravity([53.7, 155000, 52.1], [3.0, 463000, 5.3], 1.0, [0.5, 1.0, 1.0], 5, crs="auto")
    assert list(r.status) == ["rp >>>", "ok", "ok"] and velmora.STATUS[r.status_code[0]] == "rp >>>"
    assert (r.h[0], r.sd_h[0], r.n[0]) == (1.0, 0.5, 5)
    assert math.isnan(r.g[0]) and r.support_points[0] == 0 and r.nearest_station[0] == ""
    assert np.isfinite(r.g[1:]).all()


def test_station_files_that_cannot_be_opened_or_read(tmp_path):
    with pytest.raises(OSError, match="cannot open the station file .*missing.in: No such file or directory"):
        velmora.Stations(tmp_path / "missing.in")
    # The file's name before the NUL exists: a path is not cut short.
    for path in (f"{EXAMPLE_STATIONS}\0zzz", f"{EXAMPLE_STATIONS}\0zzz".encode()):
        with pytest.raises(ValueError, match="^path: holds a NUL character$"):
            velmora.Stations(path)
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
    assert list(s.gravity(x, y, h, sd_h, n, crs="auto").status) == [row["status"] for row in rows]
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
    # An early end is a ValueError as every other point without a sheet, with gravity's status.
    with pytest.raises(ValueError) as e:
        stations.sheet(53.7, 3.0, 1, 1, 5, crs="auto")
    assert isinstance(e.value, velmora.NoResult) and str(e.value) == "no result: rp >>>"
    assert (e.value.status, e.value.status_code) == ("rp >>>", stations.gravity(53.7, 3.0, crs="auto").status_code)
    with pytest.raises(ValueError, match="^by_whom: holds a line end$"):
        stations.sheet(155000, 463000, by_whom="two\nlines")
    with pytest.raises(ValueError, match="^x: one number"):
        stations.sheet([155000, 1], 463000)
    # Dated at the minute given, with velmora's leading zero and blank.
    assert " 3-04-2026    7:05" in stations.sheet(155000, 463000, when=datetime.datetime(2026, 4, 3, 7, 5, 59))


def test_the_sheet_takes_x_and_y_under_crs(stations):
    when = datetime.datetime(2026, 4, 3, 7, 5)
    assert stations.sheet(5.3, 52.1, 1, 0.1, 5, crs="EPSG:4326", when=when) == \
        stations.sheet(52.1, 5.3, 1, 0.1, 5, crs="auto", when=when)
    with pytest.raises(velmora.NoResult):
        stations.sheet(52.1, 5.3, 1, 0.1, 5, when=when)  # RD by default: far off


@pytest.mark.parametrize("when", ["2026-04-03 07:05", datetime.date(2026, 4, 3), 1775200000.0])
def test_the_sheets_date_must_be_a_datetime(stations, when):
    with pytest.raises(TypeError, match="^when: a datetime.datetime, not "):
        stations.sheet(155000, 463000, when=when)


def test_two_threads_compute_at_once(stations):
    points = [random_points(300, seed=s) for s in (1, 2)]
    alone = [stations.gravity(*p, jobs=2) for p in points]
    together = [None, None]
    barrier = threading.Barrier(2)

    def compute(k):
        barrier.wait()
        together[k] = stations.gravity(*points[k], jobs=2)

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
        stations.gravity(x, y, h, sd_h, n, jobs=1)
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
