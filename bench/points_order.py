"""Points in any order against the same points sorted by place, in one run.

For each station file (the example stations; the synthetic national file of
100,000 stations) and each shape of POINTS random points (default 1,000,000;
n = 25): over the land's bounding box ("country"), and within 2.5 km of
Amersfoort ("cluster"), both in random order, it times on THREADS threads
(default 2):

  sorted    Stations.gravity on the points sorted beforehand along a Morton
            curve over their RD x and y (the user's own sort, made here);
  given     Stations.gravity on the points in their random order;
  batch     velmora-batch on a CSV of the same doubles in that order, with its
            peak memory (GNU time's maximum resident set size);
  dask      velmora.dask.gravity over a LocalCluster of THREADS worker
            processes of one thread, in 2 * THREADS partitions;

and prints given / sorted (goal 1.2) and batch / sorted (goal 1.3). Every
route gives the same doubles, which it checks. One round each: a round of a
million points takes seconds to a minute; run it when the cores are quiet.

Usage: /usr/bin/python3 bench/points_order.py [build folder]   (default build/)
The build folder is configured with -DVELMORA_PYTHON=ON in Release; the
script builds velmora-batch, make_stations and the module there.
"""

import os
import pathlib
import subprocess
import sys
import time


def morton(x, y):
    """The Morton key of RD x and y (m) in 2^21 steps of the land's bounding box each."""
    import numpy as np

    def spread(v):
        v = v.astype(np.uint64)
        out = np.zeros_like(v)
        for b in range(21):
            out |= ((v >> np.uint64(b)) & np.uint64(1)) << np.uint64(2 * b)
        return out

    steps = float(2**21 - 1)
    qx = (np.clip((x - 0) / 300000, 0, 1) * steps).astype(np.uint64)
    qy = (np.clip((y - 300000) / 330000, 0, 1) * steps).astype(np.uint64)
    return spread(qy) << np.uint64(1) | spread(qx)


def peak_and_seconds(command):
    """Runs ``command`` under GNU time: (seconds, peak memory in MiB)."""
    start = time.perf_counter()
    run = subprocess.run(["/usr/bin/time", "-v", *map(str, command)], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=False)
    seconds = time.perf_counter() - start
    assert run.returncode in (0, 1), run.stderr
    kb = next(int(line.split(":")[1]) for line in run.stderr.splitlines() if "Maximum resident set size" in line)
    return seconds, kb / 1024


def main():
    # Dask starts its workers by running this file again: everything is in main.
    top = pathlib.Path(__file__).resolve().parents[1]
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else top / "build").resolve()
    count = int(os.environ.get("POINTS", 1_000_000))
    threads = int(os.environ.get("THREADS", 2))

    subprocess.run(["cmake", "-S", top, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DVELMORA_PYTHON=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2", "--target", "velmora-batch", "make_stations", "_velmora"],
                   check=True, stdout=subprocess.DEVNULL)
    sys.path.insert(0, str(build / "python"))

    import dask.dataframe as dd  # noqa: E402
    import numpy as np  # noqa: E402
    import pandas  # noqa: E402
    from dask.distributed import Client, LocalCluster  # noqa: E402

    import velmora  # noqa: E402
    import velmora.dask  # noqa: E402

    work = build / "points-order"
    work.mkdir(exist_ok=True)
    national = work / "national.in"
    if not national.exists():
        subprocess.run([build / "make_stations", "--national", "100000", national], check=True,
                       stderr=subprocess.DEVNULL)
    files = {"example": top / "examples" / "velmora3.in", "national": national}

    rng = np.random.default_rng(20240611)
    shapes = {
        "country": (rng.uniform(20000, 270000, count), rng.uniform(310000, 610000, count)),
        "cluster": (rng.uniform(152500, 157500, count), rng.uniform(460500, 465500, count)),
    }
    h = rng.uniform(0, 50, count)
    print(f"{count:,} random points, {threads} threads, n = 25; machine load at start: {os.getloadavg()[0]:.2f}")

    with LocalCluster(n_workers=threads, threads_per_worker=1, dashboard_address=":0", silence_logs=40) as cluster, \
            Client(cluster):
        for shape, (x, y) in shapes.items():
            csv = work / f"points-{shape}-{count}.csv"
            if not csv.exists():
                # %.17g reads back to the same double.
                np.savetxt(csv, np.column_stack([x, y, h]), fmt="%.17g", delimiter=",", header="x,y,h",
                           comments="")
            order = np.argsort(morton(x, y), kind="stable")
            table = dd.from_pandas(pandas.DataFrame({"x": x, "y": y, "h": h}), npartitions=2 * threads)
            for name, path in files.items():
                s = velmora.Stations(path)
                start = time.perf_counter()
                ahead = s.gravity(x[order], y[order], h[order], 0.0, 25, jobs=threads)
                sorted_s = time.perf_counter() - start
                start = time.perf_counter()
                given = s.gravity(x, y, h, 0.0, 25, jobs=threads)
                given_s = time.perf_counter() - start
                out = work / "batch-out.csv"
                batch_s, batch_mib = peak_and_seconds([build / "velmora-batch", "--stations", path, "--crs",
                                                       "EPSG:28992", "--points", "25", "-j", threads, "-o", out, csv])
                start = time.perf_counter()
                spread = velmora.dask.gravity(table, path).compute()
                dask_s = time.perf_counter() - start

                for k in given.names:
                    a, b = given[k][order], ahead[k]
                    same = (a.view(np.uint64) == b.view(np.uint64)) if a.dtype == np.float64 else a == b
                    assert same.all(), k
                batch = pandas.read_csv(out, float_precision="round_trip", keep_default_na=False, na_values=[""])
                ok = given.status == "ok"
                assert (batch["status"].to_numpy() == given.status).all()
                assert np.array_equal(batch["g"].to_numpy()[ok], given.g[ok])
                assert np.array_equal(spread["g"].to_numpy(), given.g, equal_nan=True)
                print(f"{name} stations, {shape} ({int(ok.sum()):,} points ok): sorted {sorted_s:.2f} s, "
                      f"given {given_s:.2f} s ({given_s / sorted_s:.2f}x), velmora-batch {batch_s:.2f} s "
                      f"({batch_s / sorted_s:.2f}x, peak {batch_mib:.0f} MiB), dask {dask_s:.2f} s "
                      f"({dask_s / sorted_s:.2f}x); the same doubles")
    print(f"machine load at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
