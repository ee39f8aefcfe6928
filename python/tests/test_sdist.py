"""The sdist as a user gets it: built with python3 -m build, installed with pip into a
fresh environment, offline, and its module computing velmora-batch's doubles."""

import json
import os
import shutil
import subprocess
import sys
import tarfile

import velmora
from conftest import EXAMPLE_STATIONS, SOURCE, run_batch

POINTS = {"x": [155000.0, 52.1], "y": [463000.0, 5.3], "h": [2.5, 1.0], "sd_h": [0.05, 0.1], "n": [20, 5]}

# Runs in the fresh environment: the module's figures of POINTS as JSON (which
# writes a double as repr does, the shortest text that reads back to it).
COMPUTE = """
import json, sys, velmora
points = json.loads(sys.argv[2])
r = velmora.Stations(sys.argv[1]).gravity(points["x"], points["y"], points["h"], points["sd_h"], points["n"],
                                           crs="auto")
print(json.dumps({"file": velmora.__file__,
                  "rows": [{k: r[k][i].item() for k in velmora.FIGURES} for i in range(len(points["x"]))]}))
"""


def environment(tmp):
    """The ctest environment without the build tree's package, and a compiler cache when there is one."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(TMPDIR=str(tmp), CMAKE_BUILD_PARALLEL_LEVEL="2")
    if shutil.which("ccache"):
        # pip builds in a new folder under TMPDIR each time: the paths below it are the same.
        env.update(CMAKE_CXX_COMPILER_LAUNCHER="ccache", CCACHE_BASEDIR=str(tmp), CCACHE_NOHASHDIR="1")
    return env


def test_sdist_installs_offline_and_computes_velmora_batchs_doubles(tmp_path):
    tmp = tmp_path.resolve()
    env = environment(tmp)
    dist = tmp / "dist"
    subprocess.run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", str(dist), str(SOURCE)],
                   env=env, check=True, capture_output=True)
    sdist = dist / f"velmora-{velmora.__version__}.tar.gz"
    assert sdist.is_file(), list(dist.iterdir())

    # Everything CMake builds from is in it: every file of src/, apps/ and python/ in the source tree.
    with tarfile.open(sdist) as archive:
        held = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    for folder in ("src", "apps", "python"):
        for path in (SOURCE / folder).rglob("*"):
            if path.is_file() and "__pycache__" not in path.parts:
                assert str(path.relative_to(SOURCE)) in held, path
    assert {"CMakeLists.txt", "setup.py", "pyproject.toml", "examples/CMakeLists.txt"} <= held

    venv = tmp / "env"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], env=env, check=True)
    python = venv / "bin" / "python"
    install = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", str(sdist)],
                             env=env, capture_output=True, text=True, check=False)
    assert install.returncode == 0, install.stdout[-4000:] + install.stderr[-4000:]

    run = subprocess.run([str(python), "-c", COMPUTE, str(EXAMPLE_STATIONS), json.dumps(POINTS)],
                         env=env, cwd=tmp, capture_output=True, text=True, check=True)
    module = json.loads(run.stdout)
    assert module["file"].startswith(str(venv)), module["file"]

    rows, _ = run_batch(EXAMPLE_STATIONS, POINTS)
    assert [row["status"] for row in rows] == ["ok", "ok"]
    for figures, row in zip(module["rows"], rows):
        for name, value in figures.items():
            assert value == type(value)(row[name]), (name, value, row[name])
