"""Builds the native module of the jalt package against libjalt.

The library is looked for, in order: JALT_INCLUDE_DIR / JALT_LIBRARY_DIR
from the environment; the source tree around this folder with its build in
JALT_BUILD_DIR or ../build; the system's (an installed libjalt-dev). Built
against a tree, the module finds that tree's libjalt.so at run time (rpath).
"""
import os

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup

here = os.path.dirname(os.path.abspath(__file__))
tree = os.path.dirname(here)
include_dir = os.environ.get("JALT_INCLUDE_DIR")
library_dir = os.environ.get("JALT_LIBRARY_DIR")
if not include_dir and os.path.exists(os.path.join(tree, "include", "jalt.h")):
    include_dir = os.path.join(tree, "include")
if not library_dir:
    build = os.environ.get("JALT_BUILD_DIR", os.path.join(tree, "build"))
    if os.path.exists(os.path.join(build, "lib", "libjalt.so")):
        library_dir = os.path.join(os.path.abspath(build), "lib")

ext = Pybind11Extension(
    "jalt._jalt",
    [os.path.join("src", "_jalt.cpp")],
    include_dirs=[include_dir] if include_dir else [],
    library_dirs=[library_dir] if library_dir else [],
    runtime_library_dirs=[library_dir] if library_dir else [],
    libraries=["jalt"],
    cxx_std=17,
    extra_compile_args=["-Wall", "-Wextra"],
)

setup(ext_modules=[ext])
