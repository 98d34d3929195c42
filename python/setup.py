"""dibkit's Python package: pure Python over libdibkit_c.so.1 through ctypes.

Nothing is compiled, so `pip install ./python` needs only setuptools (and no
network): the C library comes from a dibkit install or build, found at run
time (see dibkit/_native.py)."""

from setuptools import setup

setup(
    name="dibkit",
    version="0.1.0",
    description="Windows bitmaps, icons and cursors through dibkit's C library, with a Pillow plugin",
    packages=["dibkit"],
    python_requires=">=3.8",
    extras_require={"pillow": ["Pillow"], "numpy": ["numpy"]},
)
