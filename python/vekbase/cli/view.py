"""``vekbase view``: scan files in the browser viewer, served on 127.0.0.1
behind a token once every file has been read in a child."""

from __future__ import annotations

import argparse
import os
import sys

from ._common import (PROG, CommandError, MissingExtra, add_timeout, checked, guard, is_dataset_file, isolated,
                      require_file, started)

_port = checked(int, lambda v: 0 <= v <= 65535, "a port number (0-65535)")


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = commands.add_parser("view", help="look at .h5vek files in the browser (C-, B- and A-scans, gate maps) and "
                                         "label them; needs the 'view' extra")
    p.add_argument("paths", nargs="+", metavar="PATH")
    p.add_argument("--port", type=_port, default=0, help="port on 127.0.0.1 (default: a free one)")
    p.add_argument("--no-browser", action="store_true", help="print the address only; open no browser")
    add_timeout(p)
    return p


def run(args: argparse.Namespace) -> None:
    from ..viewer import data

    # Every file is read whole in a child first, as the viewer reads it: a file
    # the library cannot read, or that would crash it, ends the command before
    # anything is served.  What the child finds (first map, labels) spares the
    # server those reads while the page opens.
    for path in args.paths:
        require_file(path)
        if is_dataset_file(path):
            raise CommandError(path, "the viewer shows scan files (.h5vek), not datasets")
    first, *others = args.paths
    # The server's half a second of imports (Bokeh's) while the first file is
    # read: the child is forked first, without them.
    with started(args, first, data.checked_first_view, first) as running:
        try:
            from ..viewer import Viewer, app, server  # noqa: F401 - imported now, used by Viewer
        except ModuleNotFoundError as e:
            raise MissingExtra(e.name or "bokeh", "view") from e
        first_views = {first: guard(first, running.result)}
    for path in others:
        first_views[path] = isolated(args, path, data.checked_first_view, path)
    try:
        viewer = Viewer(args.paths, port=args.port, first_views=first_views)
    except ModuleNotFoundError as e:
        raise MissingExtra(e.name or "bokeh", "view") from e
    except OSError as e:
        raise CommandError(f"port {args.port}", e.strerror or str(e)) from e
    names = ", ".join(os.path.basename(f.path) for f in viewer.files)
    print(f"{PROG} view: {names} at {viewer.url}", flush=True)
    print("Open that address in a browser on this machine; Ctrl-C stops the viewer.", flush=True)
    if not args.no_browser:
        _open_browser(viewer.url)
    viewer.run()


def _open_browser(url: str) -> None:
    """Opens `url` where a browser can show it, through a page only this user can
    read, so the token never appears in the browser's command line."""
    import tempfile
    import webbrowser

    if sys.platform.startswith("linux") and not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        return
    try:
        browser = webbrowser.get()
    except webbrowser.Error:
        return
    handle, page = tempfile.mkstemp(prefix="vekbase-view-", suffix=".html")  # mode 0600
    with os.fdopen(handle, "w") as f:
        f.write(f'<!doctype html><meta http-equiv="refresh" content="0;url={url}"><a href="{url}">{url}</a>')
    try:
        browser.open("file://" + page)
    except webbrowser.Error:
        pass
