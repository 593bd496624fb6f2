"""The stand-in simulator inside another program (the demo, ``simwire
bridge --standin``), in a private pipe folder and registry file on POSIX, so
that it meets no other program and no other program finds it."""

import os
import shutil
import tempfile
from typing import Any, Optional


class BackgroundStandIn:
    """Starts the stand-in at once; ``stop`` ends it and removes its folder.

    On POSIX it points SIMWIRE_PIPE_DIR and SIMWIRE_REGISTRY of this process
    at the private folder, so that this program's own client finds it."""

    def __init__(self, **options: Any) -> None:
        # The stand-in's modules are loaded only by programs that start one.
        from .simulator import Simulator

        self.folder: Optional[str] = None
        if os.name != "nt":
            self.folder = tempfile.mkdtemp(prefix="simwire-standin-")
            os.chmod(self.folder, 0o700)
            os.environ["SIMWIRE_PIPE_DIR"] = os.path.join(self.folder, "pipes")
            os.environ["SIMWIRE_REGISTRY"] = os.path.join(self.folder, "registry.ini")
        options.setdefault("warn", None)
        self.simulator = Simulator(**options).start()

    def stop(self) -> None:
        self.simulator.close()
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
