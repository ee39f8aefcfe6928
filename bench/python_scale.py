"""The Python module at scale, beside velmora-batch.

1. POINTS random points (default 1,000,000; n = 25) over the synthetic national
   file of 100,000 stations, through Stations.gravity from numpy arrays and
   through velmora-batch from a CSV of the same doubles, on the same threads:
   the seconds of each (the median of ROUNDS rounds taken in turn; default 1,
   as a round of a million points takes minutes), their ratio, the peak memory
   of the Python process beside the size of its arrays, and that every figure
   is the same double.
2. A LocalCluster of 2 worker processes over a 200,000-row DataFrame in 16
   partitions: its seconds beside the single process, and that the results are
   identical.

Usage: /usr/bin/python3 bench/python_scale.py [build folder]   (default build/)
The build folder is configured with -DVELMORA_PYTHON=ON in Release; the
script builds velmora-batch, make_stations and the module there.
"""

import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time



def main():
    # Dask starts its workers by running this file again: everything is in main.
    top = pathlib.Path(__file__).resolve().parents[1]
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else top / "build").resolve()
    count = int(os.environ.get("POINTS", 1_000_000))
    rounds = int(os.environ.get("ROUNDS", 1))
    threads = os.cpu_count()

    subprocess.run(["cmake", "-S", top, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DVELMORA_PYTHON=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2", "--target", "velmora-batch", "make_stations", "_velmora"],
                   check=True, stdout=subprocess.DEVNULL)
    sys.path.insert(0, str(build / "python"))

    import numpy as np  # noqa: E402
    import pandas  # noqa: E402

    import velmora  # noqa: E402

    work = build / "python-scale"
    work.mkdir(exist_ok=True)
    national = work / "national.in"
    if not national.exists():
        subprocess.run([build / "make_stations", "--national", "100000", national], check=True)

    # Over the land's bounding box in RD metres, as in bench/batch_scale.
    rng = np.random.default_rng(20240611)
    x = rng.uniform(20000, 270000, count)
    y = rng.uniform(310000, 610000, count)
    h = rng.uniform(0, 50, count)
    sd_h = np.full(count, 0.05)
    points_csv = work / f"points-{count}.csv"
    if not points_csv.exists():
        # %.17g reads back to the same double.
        np.savetxt(points_csv, np.column_stack([x, y, h, sd_h]), fmt="%.17g", delimiter=",",
                   header="x,y,h,sd_h", comments="")
    print(f"{count} points over {national.name}, {threads} threads")


    def batch_run():
        start = time.perf_counter()
        subprocess.run([build / "velmora-batch", "--stations", national, "--points", "25", "-j", str(threads),
                        "-o", work / "batch-out.csv", points_csv], check=False)
        return time.perf_counter() - start


    def module_run():
        start = time.perf_counter()
        r = velmora.Stations(national).gravity(x, y, h, sd_h, 25, jobs=threads)
        return time.perf_counter() - start, r


    batch_s, module_s = [], []
    for _ in range(rounds):
        batch_s.append(batch_run())
        seconds, figures = module_run()
        module_s.append(seconds)
    b, m = statistics.median(batch_s), statistics.median(module_s)
    print(f"velmora-batch:    {b:8.2f} s  ({count / b:,.0f} points/s)  rounds {', '.join(f'{s:.2f}' for s in batch_s)}")
    print(f"Stations.gravity: {m:8.2f} s  ({count / m:,.0f} points/s)  rounds {', '.join(f'{s:.2f}' for s in module_s)}")
    print(f"ratio module / batch: {m / b:.3f}")
    arrays = sum(figures[k].nbytes for k in figures.names) + x.nbytes + y.nbytes + h.nbytes + sd_h.nbytes
    print(f"peak memory of this process: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB; "
          f"input and figure arrays: {arrays / 2**20:.0f} MiB")

    out = pandas.read_csv(work / "batch-out.csv", float_precision="round_trip", dtype={"status": str})
    assert (out["status"].to_numpy() == figures.status).all()
    ok = figures.status == "ok"
    for k in figures.names:
        if figures[k].dtype == np.float64:
            assert np.array_equal(out[k].to_numpy()[ok], figures[k][ok]), k
    print(f"every figure equal to velmora-batch's ({int(ok.sum())} points ok)")

    # Dask: 200,000 rows in 16 partitions on two worker processes.
    import dask.dataframe as dd  # noqa: E402
    from dask.distributed import Client, LocalCluster  # noqa: E402

    import velmora.dask  # noqa: E402

    rows = 200_000
    table = pandas.DataFrame({"x": x[:rows], "y": y[:rows], "h": h[:rows], "sd_h": sd_h[:rows]})
    start = time.perf_counter()
    single = velmora.Stations(national).gravity(x[:rows], y[:rows], h[:rows], sd_h[:rows], 25,
                                                jobs=2).to_pandas()
    single_s = time.perf_counter() - start
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=":0", silence_logs=40) as cluster, \
            Client(cluster):
        start = time.perf_counter()
        spread = velmora.dask.gravity(dd.from_pandas(table, npartitions=16), national).compute()
        dask_s = time.perf_counter() - start
    pandas.testing.assert_frame_equal(spread, single, check_exact=True)
    print(f"{rows} rows: single process (2 threads) {single_s:.2f} s; LocalCluster of 2 workers, "
          f"16 partitions {dask_s:.2f} s; identical")


if __name__ == "__main__":
    main()
