"""The browser viewer: look at scans (C-, B- and A-scans, gate maps) and label them.

``vekbase view FILE...`` starts it; from Python::

    from vekbase.viewer import Viewer
    viewer = Viewer(["scan.h5vek"])
    print(viewer.url)      # http://127.0.0.1:<port>/?token=...
    viewer.run()           # serves until Ctrl-C

The server listens on 127.0.0.1 only, on a free port; its address carries a
token without which nothing is served (see :mod:`vekbase.viewer.server`).  It
serves only the files it was started with and writes only the files the user
saves.  Needs the ``view`` extra (Bokeh); nothing else imports this package.
"""

from __future__ import annotations

import os
from typing import Any, Mapping, Optional, Sequence

from .._errors import StrPath, readable

__all__ = ["Viewer"]


class Viewer:
    """A viewer of the scan files `paths`, ready to serve on the current Tornado IOLoop.

    Only the headers are read here; the samples of a file are read once its
    page has been drawn.
    `first_views` (path to what ``data.checked_first_view`` returns) spares the
    server computing what the files open with.  Check damaged files before
    (``vekbase view`` reads each one in a child process first, finding its
    first view there).
    """

    def __init__(self, paths: Sequence[StrPath], port: int = 0,
                 first_views: Optional[Mapping[str, Any]] = None) -> None:
        from . import data
        from .app import make_document_factory
        from .server import ViewerServer

        if not paths:
            raise ValueError("give at least one .h5vek file to view")
        files, seen = [], set()
        for path in paths:
            p = os.path.abspath(readable(path))
            if p not in seen:
                seen.add(p)
                files.append(data.describe(p))
        self.files = files
        for path, view in (first_views or {}).items():
            data.remember_first_view(os.path.abspath(path), view)
        self._server = ViewerServer(make_document_factory(files), port=port)

    @property
    def url(self) -> str:
        """The page's address, with the token."""
        return self._server.url

    @property
    def port(self) -> int:
        return self._server.port

    def start(self) -> None:
        """Installs the server on the current IOLoop without running the loop."""
        self._server.start()

    def stop(self) -> None:
        self._server.stop()

    def run(self) -> None:
        """Serves until Ctrl-C or SIGTERM."""
        self._server.run()


def __dir__() -> list[str]:
    return list(__all__)
