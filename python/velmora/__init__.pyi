import datetime
import os
from typing import Any

import numpy as np
import numpy.typing as npt

__version__: str
FIGURES: tuple[str, ...]
UNITS: dict[str, str]
MAX_SUPPORT_POINTS: int
STATUSES: tuple[str, ...]
STATUS: dict[int, str]
DEFAULT_H: float
DEFAULT_SD_H: float
DEFAULT_N: int

class NoResult(ValueError):
    status: str
    status_code: int
    def __init__(self, status_code: int) -> None: ...

class Figures:
    """One array per figure, all of ``shape``; float64 but for n, support_points (int32),
    status_code (uint8), status and nearest_station (str)."""

    shape: tuple[int, ...]
    def __init__(self, arrays: dict[str, np.ndarray], shape: tuple[int, ...], index: Any = None) -> None: ...
    @property
    def names(self) -> tuple[str, ...]: ...
    def __getitem__(self, name: str) -> np.ndarray: ...
    def __getattr__(self, name: str) -> np.ndarray: ...
    def __len__(self) -> int: ...
    status: npt.NDArray[np.str_]
    status_code: npt.NDArray[np.uint8]
    phi: npt.NDArray[np.float64]  # degrees
    lab: npt.NDArray[np.float64]  # degrees
    h: npt.NDArray[np.float64]  # m
    sd_h: npt.NDArray[np.float64]  # m
    n: npt.NDArray[np.int32]
    support_points: npt.NDArray[np.int32]
    anomaly: npt.NDArray[np.float64]  # mGal
    sd_anomaly: npt.NDArray[np.float64]  # mGal
    normal_gravity: npt.NDArray[np.float64]  # mGal
    height_correction: npt.NDArray[np.float64]  # mGal
    sd_height: npt.NDArray[np.float64]  # mGal
    g: npt.NDArray[np.float64]  # mGal
    sd_g: npt.NDArray[np.float64]  # mGal
    g_ms2: npt.NDArray[np.float64]  # m/s^2
    two_sd_ms2: npt.NDArray[np.float64]  # m/s^2
    nearest_station: npt.NDArray[np.str_]
    nearest_distance: npt.NDArray[np.float64]  # m
    def to_pandas(self, index: Any = None) -> Any: ...
    def to_xarray(self, dims: tuple[str, ...] | None = None, coords: dict[str, Any] | None = None) -> Any: ...

_ArrayLike = npt.ArrayLike
# A str, an EPSG code, or a CRS with to_epsg() or to_wkt() (pyproj.CRS).
_Crs = str | int | Any

class Stations:
    path: str
    def __init__(self, path: str | os.PathLike[str]) -> None: ...
    @property
    def size(self) -> int: ...
    @property
    def unreadable_line(self) -> int | None: ...
    def gravity(self, x: _ArrayLike | Any, y: _ArrayLike | None = None, h: _ArrayLike | None = None,
                sd_h: _ArrayLike | None = None, n: _ArrayLike | None = None, *, crs: _Crs | None = None,
                jobs: int | None = None, threads: int | None = None) -> Figures: ...
    def grid(self, extent: tuple[float, float, float, float], resolution: tuple[float, float],
             crs: _Crs = "EPSG:28992", h: _ArrayLike | None = None, sd_h: float = ..., n: int = ..., *,
             dem: str | os.PathLike[str] | None = None, jobs: int | None = None,
             threads: int | None = None) -> Any: ...
    def sheet(self, x: float, y: float, h: float = ..., sd_h: float = ..., n: int = ..., *,
              crs: _Crs = "EPSG:28992", for_whom: str = "", by_whom: str = "",
              when: datetime.datetime | None = None) -> str: ...
    def check(self) -> Any: ...
    def crossval(self, n: int = ..., jobs: int | None = None, threads: int | None = None) -> Any: ...

def grid_dataset(values: Any, geometry: dict[str, Any], **attrs: Any) -> Any: ...
