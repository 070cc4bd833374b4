"""mosquitto_child.py - mosquitto as a child of a test.
A free loopback port, a configuration in the test's folder, restartable on that port.

Used by the tests of the bridge and of the fleet panel; every wait has a deadline.
"""

import getpass
import os
import shutil
import socket
import subprocess
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(0.02)
    raise AssertionError(f"not within {timeout} s: {what}")


class Broker:
    """mosquitto on a free loopback port, configured in a temporary folder; restartable on that port."""

    def __init__(self, folder, password=None, tls=None):
        self.folder = folder
        self.port = free_port()
        self.tls = tls
        # Started as root, mosquitto would become the user "mosquitto", who cannot read our private folder.
        lines = [f"listener {self.port} 127.0.0.1", "persistence false", f"user {getpass.getuser()}"]
        if password:
            user, secret = password
            path = os.path.join(folder, "passwords")
            subprocess.run(["mosquitto_passwd", "-c", "-b", path, user, secret], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lines += ["allow_anonymous false", f"password_file {path}"]
        else:
            lines.append("allow_anonymous true")
        if tls:
            lines += [f"cafile {tls['ca']}", f"certfile {tls['server_cert']}", f"keyfile {tls['server_key']}"]
            if tls.get("require_client"):
                lines.append("require_certificate true")
        self.config = os.path.join(folder, "mosquitto.conf")
        with open(self.config, "w") as config:
            config.write("\n".join(lines) + "\n")
        self.process = None
        self.start()

    def start(self):
        program = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.log = open(os.path.join(self.folder, "mosquitto.log"), "ab")
        self.process = subprocess.Popen([program, "-c", self.config], stdout=self.log, stderr=subprocess.STDOUT)

        def accepts():
            assert self.process.poll() is None, f"mosquitto ended: {self.read_log()}"
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", self.port)) == 0
        wait_until(accepts, 10, "mosquitto accepts connections")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.log.close()

    def read_log(self):
        with open(os.path.join(self.folder, "mosquitto.log"), errors="replace") as log:
            return log.read()

    def url(self):
        return f"mqtts://localhost:{self.port}" if self.tls else f"mqtt://127.0.0.1:{self.port}"

    def client_options(self):
        """mosquitto_sub's and mosquitto_pub's options for this broker."""
        options = ["-h", "localhost" if self.tls else "127.0.0.1", "-p", str(self.port)]
        if self.tls:
            options += ["--cafile", self.tls["ca"]]
            if self.tls.get("require_client"):
                options += ["--cert", self.tls["client_cert"], "--key", self.tls["client_key"]]
        return options
