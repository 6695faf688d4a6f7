"""Driving `vekbase view` as a person does: the command started in a child
process, its page opened in Debian's headless Chromium through Selenium, and
the page's Bokeh models read back to check what is shown.

Waits are on conditions with generous limits (the machine may be busy); no
test asserts a duration."""

from __future__ import annotations

import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
from typing import Any

import pytest

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
NO_BROWSER = ("no browser: the viewer's page is tested in Debian's chromium with chromium-driver, which "
              "`make test` installs when run as root (apt-get install chromium chromium-driver)")
# Long enough for a 2-core machine busy with other work.
PATIENCE = 120.0


class ViewerProcess:
    """`vekbase view FILES --no-browser` in a child process, its address read from its first line."""

    def __init__(self, *paths: Any, extra: tuple[str, ...] = ()) -> None:
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([sys.executable, "-m", "vekbase", "view", *map(str, paths), "--no-browser",
                                      *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines: queue.Queue[str] = queue.Queue()
        self.stderr: list[str] = []
        self._readers = [threading.Thread(target=lambda: [lines.put(line) for line in self.proc.stdout], daemon=True),
                         threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True)]
        for reader in self._readers:
            reader.start()
        try:
            first = lines.get(timeout=PATIENCE)
        except queue.Empty:
            self.stop()
            raise AssertionError(f"vekbase view printed no address; stderr: {''.join(self.stderr)}") from None
        self.url = first.split(" at ", 1)[1].strip()
        self.port = int(self.url.split(":")[2].split("/")[0])
        self.base = f"http://127.0.0.1:{self.port}"

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for reader in self._readers:
            reader.join(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self) -> ViewerProcess:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


def chromium():
    """A headless Chromium driven by Selenium (the Debian packages the Makefile installs)."""
    if CHROMIUM is None or CHROMEDRIVER is None:
        pytest.skip(NO_BROWSER)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1800,1300",
                "--force-device-scale-factor=1", "--disable-gpu", "--no-first-run", "--disable-extensions"):
        options.add_argument(arg)
    options.binary_location = CHROMIUM
    # The browser runs without the sanitizer preload the server may run under.
    driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER, env=env_without_preload()))
    driver.set_script_timeout(PATIENCE)
    driver.set_page_load_timeout(PATIENCE)
    return driver


# JavaScript run in the page.
MODEL = "Bokeh.documents[0].get_model_by_name(arguments[0])"


def wait_for(driver, condition_js: str, *args: Any, timeout: float = PATIENCE, what: str = "") -> Any:
    """Polls `condition_js` (a function body returning a truthy value when done) until it holds."""
    deadline = time.monotonic() + timeout
    last: Any = None
    while time.monotonic() < deadline:
        try:
            last = driver.execute_script(condition_js, *args)
        except Exception as e:  # noqa: BLE001 - the page may still be loading
            last = e
        if last and not isinstance(last, Exception):
            return last
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what or condition_js}: last {last!r}")


def open_page(driver, viewer: ViewerProcess) -> None:
    driver.get(viewer.url)
    wait_for(driver, "return window.Bokeh && Bokeh.documents.length > 0 && "
                     "Bokeh.documents[0].get_model_by_name('message') != null", what="the page")


def message(driver) -> str:
    return driver.execute_script(f"const m = {MODEL}; return m ? m.text : ''", "message")


def wait_message(driver, text: str) -> str:
    return wait_for(driver, f"const t = {MODEL}.text; return t.includes(arguments[1]) ? t : null", "message", text,
                    what=f"the message {text!r}")


def wait_shown(driver, name: str = "") -> str:
    """Waits until the file `name` (any file by default) is shown with its
    samples read: the map, and the A-scan and B-scans at the cursor, drawn."""
    return wait_for(driver, f"""const t = {MODEL}.text;
                                return t.includes(arguments[1] + ' shown in') && !t.includes('reading') ? t : null""",
                    "message", name, what=f"{name or 'the file'} shown with its samples read")


def data_of(driver, source: str, column: str) -> Any:
    """A column of a ColumnDataSource as the page holds it (a list; images as (shape, flat values))."""
    return driver.execute_script(f"""
        const v = {MODEL}.data[arguments[1]];
        if (Array.isArray(v) && v.length == 1 && v[0].shape) {{ return [Array.from(v[0].shape), Array.from(v[0])]; }}
        return Array.from(v);""", source, column)


def screen_point(driver, figure: str, x: float, y: float) -> tuple[float, float]:
    """Viewport coordinates of the data point (x, y) of a figure."""
    return tuple(driver.execute_script(f"""
        const view = Bokeh.index.find_one({MODEL});
        const rect = view.canvas_view.el.getBoundingClientRect();
        return [rect.left + view.frame.x_scale.compute(arguments[1]),
                rect.top + view.frame.y_scale.compute(arguments[2])];""", figure, x, y))


def click_at(driver, x: float, y: float) -> None:
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(int(round(x)), int(round(y))).click()
    actions.perform()


def drag(driver, points: list[tuple[float, float]]) -> None:
    """Presses at the first point, moves through the others and lets go at the last."""
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    actions = ActionBuilder(driver)
    p = actions.pointer_action
    x, y = points[0]
    p.move_to_location(int(round(x)), int(round(y))).pointer_down()
    for x, y in points[1:]:
        p.move_to_location(int(round(x)), int(round(y)))
    p.pointer_up()
    actions.perform()


def widget_element(driver, name: str, part: str):
    """The DOM element of a widget (its `input_el`, `button_el`, ...), inside its shadow root."""
    return driver.execute_script(f"return Bokeh.index.find_one({MODEL})[arguments[1]]", name, part)


def type_into(driver, name: str, text: str) -> None:
    from selenium.webdriver.common.keys import Keys

    element = widget_element(driver, name, "input_el")
    element.clear()
    element.send_keys(text + Keys.ENTER)


def press(driver, name: str) -> None:
    widget_element(driver, name, "button_el").click()


def set_value(driver, name: str, value: Any) -> None:
    """Sets a model's value from the page's script, as a hostile page could."""
    driver.execute_script(f"{MODEL}.value = arguments[1]", name, value)


def skip_under_sanitizer():
    from sandbox import UNDER_ASAN

    return pytest.mark.skipif(UNDER_ASAN, reason="the browser tests run against the regular build "
                                                 "(Chromium does not start under the sanitizer preload)")


def in_a_browser() -> list:
    """The marks of a module whose tests open the page in Chromium: skipped,
    saying why, where Chromium or its driver is missing."""
    return [skip_under_sanitizer(), pytest.mark.skipif(CHROMIUM is None or CHROMEDRIVER is None, reason=NO_BROWSER)]


def rgb(css: str) -> tuple[int, int, int]:
    css = css.lstrip("#")
    return tuple(int(css[i:i + 2], 16) for i in (0, 2, 4))


def env_without_preload() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def hover_text(driver, x: float, y: float) -> str:
    """The hover read-out shown with the pointer at (x, y), as text."""
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(int(round(x)), int(round(y)))
    actions.perform()
    return wait_for(driver, """
        const found = [];
        const walk = (root) => {
          for (const e of root.querySelectorAll('*')) {
            if (e.shadowRoot) { walk(e.shadowRoot); }
            if (e.classList.contains('bk-tooltip-content') && e.offsetParent !== null) { found.push(e); }
          }
        };
        walk(document);
        return found.length ? found.map(e => e.textContent).join(' | ') : null;""", what="the hover read-out")


# Fixtures of the browser tests' modules (imported there): the viewer serving
# the module's `scan_file`, and one Chromium for all the module's tests.
@pytest.fixture(scope="module")
def viewer(scan_file):
    with ViewerProcess(scan_file) as v:
        yield v


@pytest.fixture(scope="module")
def driver():
    d = chromium()
    yield d
    d.quit()
