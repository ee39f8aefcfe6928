"""Builds the extension velmora._velmora with CMake, so that it is compiled with
the flags of the programs (-ffp-contract=off: the same doubles)."""

import os
import pathlib
import shutil
import subprocess
import sys

import pybind11
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = pathlib.Path(__file__).parent.resolve()


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DVELMORA_PYTHON=ON", "-DVELMORA_FRONT_ENDS=OFF", "-DBUILD_TESTING=OFF",
                        # This interpreter and its pybind11, whatever comes first on PATH.
                        f"-DPython3_EXECUTABLE={sys.executable}",
                        f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_velmora",
                        "-j", os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")], check=True)
        built = build / "python" / "velmora" / pathlib.Path(self.get_ext_filename(ext.name)).name
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(ext_modules=[Extension("velmora._velmora", sources=[])], cmdclass={"build_ext": CMakeBuild},
      # Not build/: that is the CMake build folder of the README.
      options={"build": {"build_base": "build-python"}})
