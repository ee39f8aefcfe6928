"""What GIS users hold: CRS objects and EPSG codes, GeoDataFrames and GeoSeries, pandas Series paired by label."""

import datetime
import os
import re
import subprocess
import sys

import numpy as np
import pandas
import pytest

import velmora
from conftest import random_points

geopandas = pytest.importorskip("geopandas")
pyproj = pytest.importorskip("pyproj")


def assert_same_figures(a, b):
    """Every figure of a and b the same bits (NaN where the other has NaN)."""
    assert a.names == b.names and a.shape == b.shape
    for k in a.names:
        x, y = a[k], b[k]
        if x.dtype.kind == "f":
            assert np.array_equal(x.view(np.int64), y.view(np.int64)), k
        else:
            assert np.array_equal(x, y), k


def rd_points(count=300, seed=31):
    x, y, h, sd_h, n = random_points(count, seed)
    rd = x > 1000  # random_points mixes in latitudes and longitudes for crs="auto"
    return x[rd], y[rd], h[rd], sd_h[rd], n[rd]


def lonlat_points(count=200, seed=32):
    rng = np.random.default_rng(seed)
    return rng.uniform(4.9, 5.9, count), rng.uniform(51.8, 52.5, count)


class OnlyWkt:
    """A CRS that says what it is only as WKT, as some libraries' CRS objects do."""

    def __init__(self, wkt):
        self.wkt = wkt

    def to_wkt(self):
        return self.wkt


# WGS 84 in WKT without any authority: GDAL's database names it.
WGS84_WITHOUT_AUTHORITY = re.sub(r',AUTHORITY\["[^"]*","[^"]*"\]', "", pyproj.CRS(4326).to_wkt(version="WKT1_GDAL"))


@pytest.mark.parametrize("form, text", [
    (28992, "EPSG:28992"),
    (np.int32(28992), "EPSG:28992"),
    (pyproj.CRS("EPSG:28992"), "EPSG:28992"),
    (OnlyWkt(pyproj.CRS(28992).to_wkt()), "EPSG:28992"),
    (4326, "EPSG:4326"),
    (pyproj.CRS("+proj=longlat +datum=WGS84 +no_defs"), "EPSG:4326"),
    (OnlyWkt(pyproj.CRS(4326).to_wkt(version="WKT1_GDAL")), "EPSG:4326"),
])
def test_a_crs_as_code_or_object_is_the_same_as_its_name(stations, form, text):
    x, y, h, sd_h, n = rd_points() if text == "EPSG:28992" else (*lonlat_points(), 1.5, 0.1, 20)
    assert_same_figures(stations.gravity(x, y, h, sd_h, n, crs=form), stations.gravity(x, y, h, sd_h, n, crs=text))
    point = (155000, 463000) if text == "EPSG:28992" else (5.3, 52.1)
    when = datetime.datetime(2026, 12, 18, 9, 30)
    assert stations.sheet(*point, 1.0, crs=form, when=when) == stations.sheet(*point, 1.0, crs=text, when=when)


def test_a_wkt_without_authority_is_named_by_gdal(stations):
    assert "AUTHORITY" not in WGS84_WITHOUT_AUTHORITY and WGS84_WITHOUT_AUTHORITY.startswith('GEOGCS["WGS 84"')
    assert_same_figures(stations.gravity(5.3, 52.1, crs=OnlyWkt(WGS84_WITHOUT_AUTHORITY)),
                        stations.gravity(5.3, 52.1, crs="EPSG:4326"))


def test_a_grid_takes_the_crs_of_a_pyproj_object(stations):
    extent, resolution = (150000, 460000, 151000, 461000), (250, 250)
    a = stations.grid(extent, resolution, crs=pyproj.CRS(28992))
    b = stations.grid(extent, resolution, crs="EPSG:28992")
    assert a.equals(b) and a.attrs["crs"] == "EPSG:28992"


@pytest.mark.parametrize("form, error, message", [
    (3857, ValueError, "crs: EPSG:3857 is neither EPSG:28992 nor EPSG:4326"),
    (pyproj.CRS(3857), ValueError, "crs: EPSG:3857 (WGS 84 / Pseudo-Mercator) is neither EPSG:28992 nor EPSG:4326"),
    (pyproj.CRS(32631), ValueError, "crs: EPSG:32631 (WGS 84 / UTM zone 31N) is neither EPSG:28992 nor EPSG:4326"),
    (OnlyWkt(pyproj.CRS(3035).to_wkt()), ValueError, "crs: 'ETRS89-extended / LAEA Europe' is neither EPSG:28992 nor"),
    (OnlyWkt(pyproj.CRS("+proj=tmerc +lon_0=5 +ellps=GRS80").to_wkt()), ValueError, "crs: 'unknown' is neither"),
    (True, TypeError, "crs: a str, an EPSG code or a CRS with to_epsg() or to_wkt(), not bool"),
    (28992.0, TypeError, "crs: a str, an EPSG code or a CRS with to_epsg() or to_wkt(), not float"),
])
def test_another_crs_is_refused_naming_it(stations, form, error, message):
    for call in (lambda: stations.gravity(155000, 463000, crs=form), lambda: stations.sheet(155000, 463000, crs=form),
                 lambda: stations.grid((150000, 460000, 151000, 461000), (500, 500), crs=form)):
        with pytest.raises(error) as e:
            call()
        assert str(e.value).startswith(message)
        if error is ValueError:
            assert "to_crs" in str(e.value)


def test_a_geodataframe_is_its_points_crs_and_columns(stations):
    x, y, h, sd_h, n = rd_points()
    labels = [f"p{k}" for k in np.random.default_rng(5).permutation(len(x))]
    frame = geopandas.GeoDataFrame({"h": h, "sd_h": sd_h, "n": n, "name": labels},
                                   geometry=geopandas.points_from_xy(x, y), crs="EPSG:28992",
                                   index=pandas.Index(labels, name="id"))
    expected = stations.gravity(x, y, h, sd_h, n, crs="EPSG:28992")
    r = stations.gravity(frame)
    assert_same_figures(r, expected)
    assert r.to_pandas().index.equals(frame.index)
    # Without the columns, the defaults; given as arguments, those.
    bare = frame[["geometry"]]
    assert_same_figures(stations.gravity(bare), stations.gravity(x, y, crs="EPSG:28992"))
    assert_same_figures(stations.gravity(bare, h=2.0, n=7), stations.gravity(x, y, 2.0, n=7, crs="EPSG:28992"))


def test_a_geoseries_in_degrees_takes_x_as_the_longitude(stations):
    lon, lat = lonlat_points()
    points = geopandas.GeoSeries(geopandas.points_from_xy(lon, lat), crs=4326, index=range(500, 500 + len(lon)))
    r = stations.gravity(points, h=1.0)
    assert_same_figures(r, stations.gravity(lon, lat, 1.0, crs="EPSG:4326"))
    assert list(r.to_pandas().index) == list(range(500, 500 + len(lon)))
    # A missing geometry is a missing point, as NaN is.
    with_gap = geopandas.GeoSeries([points.iloc[0], None], crs=4326)
    assert list(stations.gravity(with_gap).status) == ["ok", "x: missing"]


def geo_frame(geometry, crs="EPSG:28992", **columns):
    return geopandas.GeoDataFrame(columns, geometry=geometry, crs=crs, index=["a", "b"])


shapely_geometry = pytest.importorskip("shapely.geometry")
POINTS = [shapely_geometry.Point(155000, 463000), shapely_geometry.Point(156000, 464000)]


@pytest.mark.parametrize("call, message", [
    (lambda s: s.gravity(geo_frame(POINTS, crs=None)), "x: the GeoDataFrame has no CRS"),
    (lambda s: s.gravity(geo_frame([POINTS[0], shapely_geometry.LineString([(0, 0), (1, 1)])])),
     "x: only points, but the geometry at index 'b' is a LineString (1 not points)"),
    (lambda s: s.gravity(geo_frame(POINTS, crs="EPSG:3857")),
     "crs: EPSG:3857 (WGS 84 / Pseudo-Mercator) is neither EPSG:28992 nor EPSG:4326"),
    (lambda s: s.gravity(geo_frame(POINTS), 463000), "y: not with a GeoDataFrame or GeoSeries"),
    (lambda s: s.gravity(geo_frame(POINTS, h=[1.0, 2.0]), h=3.0),
     "h: given both as an argument and as the GeoDataFrame's column h"),
    (lambda s: s.gravity(geo_frame(POINTS), crs=4326), "crs: EPSG:4326, but the GeoDataFrame's CRS is EPSG:28992"),
])
def test_a_geodataframe_that_cannot_be_read_is_a_value_error(stations, call, message):
    with pytest.raises(ValueError) as e:
        call(stations)
    assert str(e.value).startswith(message)


def test_series_with_the_same_labels_in_another_order_are_paired_by_label(stations):
    x, y, h, sd_h, n = rd_points(50)
    labels = [f"p{k}" for k in range(len(x))]
    order = np.random.default_rng(9).permutation(len(x))
    xs = pandas.Series(x, index=labels)
    ys = pandas.Series(y[order], index=[labels[k] for k in order])
    hs = pandas.Series(h[order[::-1]], index=[labels[k] for k in order[::-1]])
    r = stations.gravity(xs, ys, hs, sd_h, n)
    assert_same_figures(r, stations.gravity(x, y, h, sd_h, n))
    assert list(r.to_pandas().index) == labels


@pytest.mark.parametrize("y_index, message", [
    (["a", "b", "d"], "y: its index has other labels than x's (1 missing, 1 not in x's, such as 'c')"),
    ([0, 1, 2], "y: its index has other labels than x's (3 missing, 3 not in x's, such as 'a')"),
    (["a", "a", "b"], "y: its index is not x's and labels repeat"),
])
def test_series_with_other_labels_are_refused_not_paired_by_position(stations, y_index, message):
    xs = pandas.Series([155000.0, 156000.0, 157000.0], index=["a", "b", "c"])
    ys = pandas.Series([463000.0, 464000.0, 465000.0], index=y_index)
    with pytest.raises(ValueError) as e:
        stations.gravity(xs, ys)
    assert str(e.value).startswith(message)


def test_the_module_imports_neither_geopandas_nor_pyproj():
    code = "import sys, velmora; print(sorted(m for m in ('geopandas', 'pyproj', 'shapely') if m in sys.modules))"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, check=True)
    assert run.stdout.strip() == "[]"
