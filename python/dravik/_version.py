"""_version.py - the package's version.
The C library's (the project's) version, whose major number names the shared library."""

__version__ = "0.1.0"
