"""dravikd_child.py - dravikd as a child of a test.
A private device directory, a deadline on every wait, a kill at the end.

Used by the Python tests (as a module) and by the install tests (as a program):

    python3 dravikd_child.py DRAVIKD [DRAVIKD-OPTION ...] -- PROGRAM [ARGUMENT ...]

runs PROGRAM against a dravikd of its own and exits with PROGRAM's exit code (the daemon's
output is shown when PROGRAM fails).
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


class DravikdChild:
    """dravikd started in a private temporary folder; a context manager that stops and removes it."""

    def __init__(self, dravikd, arguments=(), ready_timeout=10.0):
        self.folder = tempfile.mkdtemp(prefix="dravikd-")  # mode 0700
        self.device_dir = os.path.join(self.folder, "devices")
        self.registry = os.path.join(self.folder, "registry.reg")
        self.log_path = os.path.join(self.folder, "dravikd.log")
        os.mkdir(self.device_dir, 0o700)
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([dravikd, "--device-dir", self.device_dir, *arguments],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            self._wait_ready(ready_timeout)
        except BaseException:
            self.close()
            raise

    def _wait_ready(self, timeout):
        # Ready once a client can connect: the socket's file appears at bind, before listen.
        deadline = time.monotonic() + timeout
        path = os.path.join(self.device_dir, "DRAVIK.VXD")
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"dravikd ended with code {self.process.returncode} before it was ready:\n{self.log()}")
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as probe:
                try:
                    probe.connect(path)
                    return
                except OSError:
                    pass
            time.sleep(0.01)
        raise RuntimeError(f"dravikd was not ready within {timeout} s:\n{self.log()}")

    def environment(self):
        """What a client of this daemon needs in its environment: its folder, a registry of its own and
        a state folder of its own (where a bridge keeps its next bdSeq)."""
        return {"DRAVIK_DEVICE_DIR": self.device_dir, "DRAVIK_REGISTRY": self.registry,
                "XDG_STATE_HOME": os.path.join(self.folder, "state")}

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def stop(self, timeout=10.0):
        """Stops it with SIGTERM (SIGKILL after the timeout); returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def close(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


def main(arguments):
    if "--" not in arguments or arguments.index("--") < 1 or arguments.index("--") == len(arguments) - 1:
        print(__doc__, file=sys.stderr)
        return 2
    split = arguments.index("--")
    dravikd, options, program = arguments[0], arguments[1:split], arguments[split + 1:]
    with DravikdChild(dravikd, options) as daemon:
        environment = dict(os.environ, **daemon.environment())
        try:
            result = subprocess.run(program, env=environment, timeout=60)
            code = result.returncode
        except subprocess.TimeoutExpired:
            print(f"{program[0]} did not end within 60 s", file=sys.stderr)
            code = 1
        if code != 0:
            print(f"{program[0]} failed ({code}); dravikd said:\n{daemon.log()}", file=sys.stderr)
        return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
