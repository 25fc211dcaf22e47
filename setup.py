"""Builds the two extension modules with the project's CMake build and packages them."""
import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext


class CMakeBuild(build_ext):
    """Configures CMake once for both modules and writes them into the package's build tree."""

    def run(self):
        root = os.path.dirname(os.path.abspath(__file__))
        out = os.path.abspath(os.path.join(self.build_lib, "vesk_mla"))
        build_dir = os.path.join(root, "build", "wheel")
        env = dict(os.environ, PATH="/usr/local/cuda/bin:" + os.environ.get("PATH", ""))
        subprocess.check_call(
            ["cmake", "-S", root, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             f"-DPython3_EXECUTABLE={sys.executable}", f"-DVESK_PY_OUT={out}", "-DVESK_BUILD_TESTS=OFF"],
            env=env)
        subprocess.check_call(
            ["cmake", "--build", build_dir, "--target", "_vesk_mla_rolkadenupfix", "_vesk_mla_rolkadenupfix_sim"],
            env=env)


setup(ext_modules=[Extension("vesk_mla._vesk_mla_rolkadenupfix", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
