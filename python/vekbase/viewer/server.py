"""The viewer's web server: Bokeh's server on 127.0.0.1, on a free port, behind
a token.

Every request passes one guard before Bokeh sees it (page, data, websocket and
Bokeh's own scripts alike):

- its ``Host`` must be this server's loopback address (a page elsewhere that
  makes its name resolve to 127.0.0.1 gets nothing);
- it must carry the token: the address printed at start holds it as
  ``?token=...``; that first request is answered with a cookie holding the
  token (HttpOnly, SameSite=Strict, this port only) and a redirect to the same
  page without it, so the token leaves the address bar and every later request
  (scripts, websocket) carries the cookie;
- a request with an ``Origin`` (every websocket a browser opens) must come from
  this server's own pages.

Anything else is answered 403.  Bokeh's session ids are generated and signed
with a secret of this process, so a client cannot choose or forge one, and
nothing of the request (headers, cookies) is copied into a session.
"""

from __future__ import annotations

import hmac
import secrets
from typing import Any, Callable, Optional

from bokeh.application import Application
from bokeh.application.handlers.function import FunctionHandler
from bokeh.document import Document
from bokeh.resources import Resources
from bokeh.server.server import BaseServer
from bokeh.server.tornado import BokehTornado
from tornado.httpserver import HTTPServer
from tornado.httputil import HTTPServerRequest
from tornado.ioloop import IOLoop
from tornado.netutil import bind_sockets
from tornado.web import RequestHandler

__all__ = ["ViewerServer", "ADDRESS"]

#: The only address the viewer listens on.
ADDRESS = "127.0.0.1"
# Bytes of randomness in a token (256 bits, as URL-safe text).
TOKEN_BYTES = 32
# How long a session outlives its page's last connection.
UNUSED_SESSION_MS = 5000
# BokehJS's bundles the page loads.  A server's page loads every bundle by
# default, since it cannot know what its sessions will show; the viewer draws
# no WebGL and no TeX (its texts say so), which spares the browser 2 MB of
# script to parse before the first map.
BUNDLES = ["bokeh", "bokeh-widgets", "bokeh-tables"]


class _Refused(RequestHandler):
    """403 for every method, websocket handshakes included."""

    def initialize(self, reason: str) -> None:
        self.reason = reason

    def prepare(self) -> None:
        self.set_status(403)
        self.set_header("Content-Type", "text/plain; charset=utf-8")
        self.finish(f"403 Forbidden: {self.reason}\n")


class _Enter(RequestHandler):
    """The printed address: trades the token in the URL for a cookie, then shows the page."""

    def initialize(self, cookie: str, token: str) -> None:
        self.cookie = cookie
        self.token = token

    def get(self) -> None:
        self.set_cookie(self.cookie, self.token, path="/", httponly=True, samesite="Strict")
        self.set_header("Referrer-Policy", "no-referrer")
        self.redirect(self.request.path, status=303)


class _GuardedTornado(BokehTornado):
    """Bokeh's application with the guard in front of its routing."""

    def __init__(self, *args: Any, token: str, port: int, **kwargs: Any) -> None:
        self._token = token.encode()
        self._port = port
        self._cookie = f"vekbase-view-{port}"
        self._hosts = {f"{ADDRESS}:{port}", f"localhost:{port}"}
        self._origins = {f"http://{host}" for host in self._hosts}
        super().__init__(*args, **kwargs)

    def resources(self, absolute_url: Any = None) -> Resources:
        return super().resources(absolute_url).clone(components=list(BUNDLES))  # type: ignore[arg-type]

    def _token_matches(self, given: bytes) -> bool:
        return hmac.compare_digest(given, self._token)

    def refusal(self, request: HTTPServerRequest) -> Optional[str]:
        """Why `request` is refused, or None when it may pass."""
        if request.headers.get("Host", "") not in self._hosts:
            return "this server answers only at its own loopback address"
        origin = request.headers.get("Origin")
        if origin is not None and origin not in self._origins:
            return "requests from other sites are refused"
        given = request.query_arguments.get("token")
        if given is not None:
            if len(given) == 1 and self._token_matches(given[0]):
                return None
            return "wrong token"
        cookie = request.cookies.get(self._cookie) if "Cookie" in request.headers else None
        if cookie is not None and self._token_matches(cookie.value.encode()):
            return None
        return "this viewer needs the address it printed at start, with its token"

    def find_handler(self, request: HTTPServerRequest, **kwargs: Any) -> Any:
        try:
            reason = self.refusal(request)
        except Exception:  # noqa: BLE001 - a malformed header or cookie is a refusal, not a crash
            reason = "malformed request"
        if reason is not None:
            return self.get_handler_delegate(request, _Refused, {"reason": reason})
        if "token" in request.query_arguments and request.method == "GET" and request.path == "/":
            return self.get_handler_delegate(request, _Enter, {"cookie": self._cookie,
                                                               "token": self._token.decode()})
        return super().find_handler(request, **kwargs)


class ViewerServer:
    """A Bokeh server for `make_document` on 127.0.0.1 and a free port (or `port`).

    Built on the current Tornado IOLoop; :meth:`start` installs it there, and
    :meth:`run` also runs the loop until interrupted.
    """

    def __init__(self, make_document: Callable[[Document], None], port: int = 0) -> None:
        self.token = secrets.token_urlsafe(TOKEN_BYTES)
        sockets = bind_sockets(port, ADDRESS)
        self.port = int(sockets[0].getsockname()[1])
        application = Application(FunctionHandler(make_document))
        hosts = [f"{ADDRESS}:{self.port}", f"localhost:{self.port}"]
        self._app = _GuardedTornado(
            {"/": application},
            token=self.token,
            port=self.port,
            extra_websocket_origins=hosts,
            secret_key=secrets.token_bytes(TOKEN_BYTES),
            sign_sessions=True,
            generate_session_ids=True,
            include_headers=[],
            include_cookies=[],
            # A tab's session ends soon after its page goes (the page never
            # reconnects): a closed browser's unsaved labels are then at once
            # restorable from their journal.
            unused_session_lifetime_milliseconds=UNUSED_SESSION_MS,
            check_unused_sessions_milliseconds=UNUSED_SESSION_MS // 5,
        )
        self._http = HTTPServer(self._app)
        self._http.add_sockets(sockets)
        self._loop = IOLoop.current()
        self._server = BaseServer(self._loop, self._app, self._http)

    @property
    def url(self) -> str:
        """The address to open: the page, with the token."""
        return f"http://{ADDRESS}:{self.port}/?token={self.token}"

    @property
    def io_loop(self) -> IOLoop:
        return self._loop

    def start(self) -> None:
        self._server.start()

    def stop(self) -> None:
        self._server.stop(wait=False)

    def run(self) -> None:
        """Serves until Ctrl-C or SIGTERM."""
        self._server.run_until_shutdown()
