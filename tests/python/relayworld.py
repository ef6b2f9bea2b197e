"""The relay and the virtual headset in a temporary folder, for the Python tests.

The programs come from VANTREL_BIN_DIR (the build's bin folder). The relay runs with its
settings, documents and device folder in the temporary folder and under a program name of its
own, so it never takes another test's relay (or the user's) for a second instance.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

# Bounds for waits on what a program says: generous, as a waited-for line normally comes at once.
WAIT = 30.0


class Program:
    """A child process whose standard error (or, with `watch_stdout`, standard output) is
    collected line by line; the other one is discarded."""

    def __init__(self, args, env, watch_stdout=False):
        self.process = subprocess.Popen(
            args, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if watch_stdout else subprocess.DEVNULL,
            stderr=subprocess.DEVNULL if watch_stdout else subprocess.PIPE)
        self._stream = self.process.stdout if watch_stdout else self.process.stderr
        self._lines = []
        self.after = 0
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self._stream:
            with self._changed:
                self._lines.append(raw.decode("utf-8", errors="replace").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._lines.append(None)  # end of output
            self._changed.notify_all()

    def wait_for(self, pattern, timeout=WAIT, start=0):
        """The first match of `pattern` in a line from index `start` on; raises when the
        program ends or the bound passes without one. `after` is then the index of the line
        that follows the match."""
        regex = re.compile(pattern)
        at = start
        # The bound is for the whole wait: a program that goes on talking without the line
        # must not hold the test for ever.
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                while at < len(self._lines):
                    line = self._lines[at]
                    if line is None:
                        raise AssertionError("ended without %r:\n%s" % (pattern, self.text()))
                    match = regex.search(line)
                    if match:
                        self.after = at + 1
                        return match
                    at += 1
                if not self._changed.wait(max(0.0, deadline - time.monotonic())):
                    raise AssertionError("no %r within %s s:\n%s" % (pattern, timeout,
                                                                     self.text()))

    def text(self):
        return "\n".join(line for line in self._lines if line is not None)

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(WAIT)
        self._stream.close()


class RelayWorld:
    """A temporary folder with a virtual headset and relays in it."""

    def __init__(self):
        self.bin_dir = os.environ["VANTREL_BIN_DIR"]
        self.root = tempfile.mkdtemp(prefix="vantrel-py-")
        self.devices = os.path.join(self.root, "devices")
        for folder in ("home", "config", "documents", "run", "bin", "devices"):
            os.makedirs(os.path.join(self.root, folder), mode=0o700)
        # The kernel keeps 15 bytes of a program's name.
        self.relay_link = os.path.join(self.root, "bin", "vrpy-%d" % os.getpid())
        os.symlink(os.path.join(self.bin_dir, "vantrel-relay"), self.relay_link)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": os.path.join(self.root, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_DOCUMENTS_DIR": os.path.join(self.root, "documents"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            # No system bus listens there: the machine's BlueZ and logind stay out of the tests.
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.root, "no-system-bus"),
        })
        self.programs = []

    def start_sim(self, *args):
        """A virtual headset in the device folder, once it says it is ready."""
        sim = Program([os.path.join(self.bin_dir, "vantrel-sim"), "--device-dir",
                       self.devices, *args], self.env)
        self.programs.append(sim)
        sim.wait_for(r"ready: ")
        return sim

    def start_relay(self, port=0, *args):
        """A relay watching the device folder; returns it and the port it listens on."""
        relay = Program([self.relay_link, "--device-dir", self.devices, "--port", str(port),
                         *args], self.env)
        self.programs.append(relay)
        bound = int(relay.wait_for(r"Listening on port (\d+)").group(1))
        return relay, bound

    def close(self):
        # The relays first: they would try the headset's link again as soon as it went.
        for program in reversed(self.programs):
            program.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
