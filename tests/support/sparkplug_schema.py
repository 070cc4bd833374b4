"""sparkplug_schema.py - the tool's Sparkplug B schema, compiled for Python by protoc.
A test reads payloads with it, by code that is not the tool's.
"""

import contextlib
import importlib
import os
import shutil
import subprocess
import sys
import tempfile


@contextlib.contextmanager
def compiled_schema(proto):
    """The module protoc makes of the schema file `proto`, imported from a temporary folder, removed at the end."""
    folder = tempfile.mkdtemp(prefix="sparkplug-")
    subprocess.run(["protoc", f"-I{os.path.dirname(proto)}", f"--python_out={folder}", proto], check=True)
    sys.path.insert(0, folder)
    try:
        yield importlib.import_module("sparkplug_b_pb2")
    finally:
        sys.path.remove(folder)
        shutil.rmtree(folder, ignore_errors=True)
