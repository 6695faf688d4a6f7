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


#: The window sizes the page must fit: a laptop's and a desktop's screen.
WINDOW_SIZES = ((1400, 900), (1920, 1080))


def chromium(size: tuple[int, int] = (1800, 1300), downloads: Any = None):
    """A headless Chromium driven by Selenium (the Debian packages the Makefile
    installs), its window `size`; files the page downloads go to `downloads`."""
    if CHROMIUM is None or CHROMEDRIVER is None:
        pytest.skip(NO_BROWSER)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", f"--window-size={size[0]},{size[1]}",
                "--force-device-scale-factor=1", "--disable-gpu", "--no-first-run", "--disable-extensions"):
        options.add_argument(arg)
    options.binary_location = CHROMIUM
    # The browser runs without the sanitizer preload the server may run under.
    driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER, env=env_without_preload()))
    driver.set_script_timeout(PATIENCE)
    driver.set_page_load_timeout(PATIENCE)
    if downloads is not None:
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads),
                                                                "eventsEnabled": True})
    return driver


def downloaded(folder: Any, name: str) -> bytes:
    """The bytes of the file `name` the browser downloads into `folder`, once complete."""
    from pathlib import Path

    path = Path(folder) / name
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        if path.exists() and not (Path(folder) / (name + ".crdownload")).exists():
            return path.read_bytes()
        time.sleep(0.1)
    raise AssertionError(f"{name} was not downloaded; the folder holds {sorted(p.name for p in Path(folder).iterdir())}")


def press_keys(driver, *keys: str) -> None:
    """Presses keys on the page's body as a person does: 'Delete', 'ctrl+z', 'ctrl+shift+z', 'ArrowUp'."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    driver.execute_script("document.activeElement && document.activeElement.blur()")
    for key in keys:
        *held, last = key.split("+")
        named = {"ctrl": Keys.CONTROL, "shift": Keys.SHIFT}
        actions = ActionChains(driver)
        for k in held:
            actions.key_down(named[k])
        actions.send_keys(getattr(Keys, {"Delete": "DELETE", "Escape": "ESCAPE", "ArrowUp": "ARROW_UP",
                                         "ArrowDown": "ARROW_DOWN", "ArrowLeft": "ARROW_LEFT",
                                         "ArrowRight": "ARROW_RIGHT"}[last]) if len(last) > 1 else last)
        for k in reversed(held):
            actions.key_up(named[k])
        actions.perform()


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


def next_frame(driver) -> None:
    """Waits for the page to draw its next frame (after a change of ranges, say)."""
    driver.execute_script("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")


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
    # As a person does: select what the field holds and type over it (clearing
    # it first would send an empty value of its own).
    from selenium.webdriver.common.action_chains import ActionChains

    driver.execute_script("arguments[0].focus(); arguments[0].select()", element)
    ActionChains(driver).send_keys((text or Keys.BACKSPACE) + Keys.ENTER).perform()


def choose(driver, name: str, value: str) -> None:
    """Chooses the entry of value `value` from the list `name`, as a person does: by the text it shows."""
    from selenium.webdriver.support.ui import Select

    options = driver.execute_script(f"return {MODEL}.options", name)
    labels = [label for v, label in (o if isinstance(o, list) else (o, o) for o in options) if v == value]
    assert labels, f"no entry {value!r} in the list {name!r}: {options}"
    Select(widget_element(driver, name, "input_el")).select_by_visible_text(labels[0])


def toolbar_button(driver, figure: str, title: str):
    """The button `title` ('Lasso Select', 'Save', ...) of a figure's toolbar."""
    return driver.execute_script(f"""
        const toolbar = Bokeh.index.find_one({MODEL}).toolbar_panel.toolbar_view;
        return Array.from(toolbar.shadow_el.querySelectorAll('[title]')).find(e => e.title == arguments[1]);""",
                                 figure, title)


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


def hover_values(driver, x: float, y: float) -> dict[str, str]:
    """The hover read-out shown with the pointer at (x, y): each row's label and value."""
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(int(round(x)), int(round(y)))
    actions.perform()
    rows = wait_for(driver, """
        const found = [];
        const walk = (root) => {
          for (const e of root.querySelectorAll('*')) {
            if (e.shadowRoot) { walk(e.shadowRoot); }
            if (e.classList.contains('bk-tooltip-row-label') && e.offsetParent !== null) {
              found.push([e.textContent, e.nextElementSibling ? e.nextElementSibling.textContent : '']);
            }
          }
        };
        walk(document);
        return found.length ? found : null;""", what="the hover read-out")
    return {label.strip().rstrip(":").strip(): value.strip() for label, value in rows}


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
