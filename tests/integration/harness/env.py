"""Environment: a temporary directory and everything a test starts in it."""

import os
import shutil
import tempfile


class Environment:
    """Owns a fresh temporary directory and a list of things to stop; close()
    stops them newest first (every one, even when one fails) and removes the
    directory. As a context manager it closes on exit, errors during set-up
    included. Not thread-safe."""

    def __init__(self, prefix="scopegate-test-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self._on_close = []

    def path(self, *names):
        """A path inside the directory."""
        return os.path.join(self.dir, *names)

    def add(self, thing):
        """Registers thing (anything with a stop() method) to be stopped on close;
        returns it, so `env.add(Thing(...)).start()` reads naturally."""
        self.on_close(thing.stop)
        return thing

    def on_close(self, callback):
        """Registers callback (no arguments) to run on close."""
        self._on_close.append(callback)

    def close(self, keep_dir=False):
        while self._on_close:
            callback = self._on_close.pop()
            try:
                callback()
            except Exception:  # keep stopping the rest
                pass
        if not keep_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
