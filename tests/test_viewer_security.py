"""What the viewer's server lets through: the loopback address only, a free
port, nothing without the token (page, Bokeh's scripts, websocket), no
websocket from another site, and no path from the browser."""

import asyncio
import http.client
import re

import numpy as np
import pytest

import vekbase
import browser as b

pytestmark = b.skip_under_sanitizer()


@pytest.fixture(scope="module")
def viewer(tmp_path_factory):
    folder = tmp_path_factory.mktemp("secure")
    header = vekbase.Header(nlines=6, cols=9, scanlen=64, samplerate=100.0, tzero=0, resolution=10.0)
    vekbase.Scan.from_array(np.zeros((54, 64), np.int8), header).save(folder / "a.h5vek")
    with b.ViewerProcess(folder / "a.h5vek") as v:
        yield v


def get(viewer, target, host=None, headers=()):
    connection = http.client.HTTPConnection("127.0.0.1", viewer.port, timeout=60)
    connection.putrequest("GET", target, skip_host=True)
    connection.putheader("Host", host or f"127.0.0.1:{viewer.port}")
    for name, value in headers:
        connection.putheader(name, value)
    connection.endheaders()
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, dict(response.getheaders()), body


def token_of(viewer):
    return viewer.url.split("token=", 1)[1]


def entered(viewer):
    """The cookie the printed address hands out."""
    status, headers, _ = get(viewer, f"/?token={token_of(viewer)}")
    assert status == 303 and headers["Location"] == "/"
    cookie = headers["Set-Cookie"]
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    return cookie.split(";", 1)[0]


def test_listens_on_loopback_only_on_a_free_port(viewer):
    assert viewer.url.startswith("http://127.0.0.1:") and viewer.port not in (80, 5006, 8888)
    listening = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                address, port = local.split(":")
                if state == "0A" and int(port, 16) == viewer.port:
                    listening.append(address)
    assert listening == ["0100007F"]  # 127.0.0.1, and nothing on IPv6 or other addresses
    # The token is 256 random bits, different for every start.
    assert len(token_of(viewer)) >= 43


@pytest.mark.parametrize("target", ["/", "/static/js/bokeh.min.js", "/ws", "/metadata", "/autoload.js",
                                    "/favicon.ico", "/nothing"])
@pytest.mark.parametrize("credential", ["none", "wrong token", "wrong cookie", "right token, foreign host"])
def test_nothing_is_served_without_the_token(viewer, target, credential):
    token = token_of(viewer)
    wrong = token[:-4] + ("AAAA" if not token.endswith("AAAA") else "BBBB")
    sep = "&" if "?" in target else "?"
    host, headers = None, []
    if credential == "wrong token":
        target = f"{target}{sep}token={wrong}"
    elif credential == "wrong cookie":
        headers = [("Cookie", f"vekbase-view-{viewer.port}={wrong}")]
    elif credential == "right token, foreign host":
        target, host = f"{target}{sep}token={token}", f"attacker.example:{viewer.port}"
    status, _, body = get(viewer, target, host=host, headers=headers)
    assert status == 403, body


def test_the_token_opens_the_page_and_its_scripts(viewer):
    cookie = entered(viewer)
    status, _, page = get(viewer, "/", headers=[("Cookie", cookie)])
    assert status == 200 and b"Bokeh" in page
    assert token_of(viewer).encode() not in page  # the token is not copied into the page
    scripts = re.findall(rb'src="(/static/js/[^"]+)"', page)
    assert scripts
    for script in scripts:
        assert get(viewer, script.decode(), headers=[("Cookie", cookie)])[0] == 200
        assert get(viewer, script.decode())[0] == 403


async def websocket(viewer, origin, cookie):
    from tornado.httpclient import HTTPClientError, HTTPRequest
    from tornado.websocket import websocket_connect

    headers = {"Origin": origin}
    if cookie:
        headers["Cookie"] = cookie
    request = HTTPRequest(f"ws://127.0.0.1:{viewer.port}/ws", headers=headers, request_timeout=60)
    try:
        connection = await websocket_connect(request)
    except HTTPClientError as e:
        return e.code
    connection.close()
    return 101


@pytest.mark.parametrize("origin, with_cookie, outcome", [
    ("http://attacker.example", True, 403),
    (None, True, 403),  # replaced below by the viewer's own origin on another port
    ("http://127.0.0.1:{port}", False, 403),
    ("http://127.0.0.1:{port}", True, 101),
])
def test_websockets_only_from_the_viewers_own_page(viewer, origin, with_cookie, outcome):
    if origin is None:
        origin = f"http://127.0.0.1:{viewer.port + 1}"
    cookie = entered(viewer) if with_cookie else None
    assert asyncio.run(websocket(viewer, origin.format(port=viewer.port), cookie)) == outcome


def test_each_viewer_has_its_own_port_and_token(viewer, tmp_path):
    header = vekbase.Header(nlines=2, cols=2, scanlen=8, samplerate=100.0, tzero=0, resolution=10.0)
    vekbase.Scan.from_array(np.zeros((4, 8), np.int8), header).save(tmp_path / "b.h5vek")
    with b.ViewerProcess(tmp_path / "b.h5vek") as other:
        assert other.port != viewer.port and token_of(other) != token_of(viewer)
        # One viewer's cookie opens nothing of the other.
        cookie = entered(viewer).replace(f"vekbase-view-{viewer.port}", f"vekbase-view-{other.port}")
        assert get(other, "/", headers=[("Cookie", cookie)])[0] == 403
