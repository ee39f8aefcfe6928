"""velmora.dask on a LocalCluster of two worker processes."""

import numpy as np
import pandas
import pytest

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("dask.distributed")

import velmora
import velmora.dask
from conftest import EXAMPLE_STATIONS, random_points


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  silence_logs=40) as cluster, distributed.Client(cluster) as c:
        yield c


def test_a_table_on_two_workers_is_the_single_process_result(client, stations):
    x, y, h, sd_h, n = random_points(200, seed=8)
    table = pandas.DataFrame({"x": x, "y": y, "h": h, "sd_h": sd_h},
                             index=pandas.RangeIndex(1000, 1200, name="row"))
    # No n column: every row takes the n given.
    result = velmora.dask.gravity(dd.from_pandas(table, npartitions=8), EXAMPLE_STATIONS, n=12).compute()
    expected = stations.gravity(x, y, h, sd_h, 12).to_pandas(index=table.index)
    assert {"ok", "rp >>>"} <= set(result["status"])
    pandas.testing.assert_frame_equal(result, expected, check_exact=True)
    # Each worker read the station file once for all its partitions.
    reads = client.run(lambda: dict(velmora.dask._reads))
    assert list(reads.values()) == [{str(EXAMPLE_STATIONS): 1}] * 2


def test_a_bad_value_fails_the_computation(client):
    table = pandas.DataFrame({"x": [155000.0, 155000.0], "y": [463000.0, 463000.0], "n": [20, 51]})
    with pytest.raises(ValueError, match="n: must be 1 to 50"):
        velmora.dask.gravity(dd.from_pandas(table, npartitions=2), EXAMPLE_STATIONS).compute()
    with pytest.raises(ValueError, match="y: column missing"):
        velmora.dask.gravity(dd.from_pandas(table[["x"]], npartitions=1), EXAMPLE_STATIONS)


def test_a_grid_in_sixteen_blocks_on_two_workers_is_the_single_process_grid(client, stations):
    extent, resolution = (148000.0, 456000.0, 160000.0, 468000.0), (300.0, 300.0)  # 40 by 40 cells
    h = np.random.default_rng(6).uniform(0, 40, (40, 40))
    spread = velmora.dask.grid(EXAMPLE_STATIONS, extent, resolution, chunks=(10, 10), h=h, sd_h=0.1, n=15)
    assert spread["g"].data.numblocks == (4, 4)
    single = stations.grid(extent, resolution, h=h, sd_h=0.1, n=15)
    xarray = pytest.importorskip("xarray")
    xarray.testing.assert_identical(spread.compute(), single)


def test_a_bad_grid_argument_fails_before_anything_is_computed():
    with pytest.raises(ValueError, match="^n: must be 1 to 50$"):
        velmora.dask.grid(EXAMPLE_STATIONS, (0.0, 0.0, 10.0, 10.0), (1.0, 1.0), n=0)
    with pytest.raises(ValueError, match="^extent: the extent is empty or inverted"):
        velmora.dask.grid(EXAMPLE_STATIONS, (0.0, 0.0, 0.0, 10.0), (1.0, 1.0))
