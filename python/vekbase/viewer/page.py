"""What every view of a tab's page shares: its document, the message line,
the guard that turns a handler's failure into a message there, slow work run
off the server's thread, and the keyboard shortcuts (each the click of a
button, so a key does what the button does).

A view gets the page, builds its models and wires its handlers through
:meth:`Page.guarded`; the session (`app`) lays the views out.
"""

from __future__ import annotations

import contextlib
import functools
import html
import traceback
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Coroutine, Iterator, Optional, TypeVar

from bokeh.document import Document, without_document_lock
from bokeh.events import DocumentReady
from bokeh.models import Button, CustomJS, Div

__all__ = ["Page", "error_text"]

T = TypeVar("T")
Job = Callable[[], Coroutine[Any, Any, None]]

# Heavy work (reading a file, saving) runs here, one job at a time, so the
# server keeps answering while it runs.
_worker = ThreadPoolExecutor(max_workers=1, thread_name_prefix="vekbase-view")


# A key pressed outside the text fields clicks the button it is bound to.
# Keys are named as KeyboardEvent.key names them, with 'ctrl+' (Ctrl or Cmd)
# and 'shift+' (for letters) before them.
SHORTCUTS_JS = """
if (window.__vekbase_shortcuts) { return; }
window.__vekbase_shortcuts = true;
const {ButtonClick} = Bokeh.require('core/bokeh_events');
document.addEventListener('keydown', (event) => {
  const target = event.composedPath()[0];
  if (target && ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName)) { return; }
  const letter = event.key.length == 1;
  const key = letter ? event.key.toLowerCase() : event.key;
  const name = (event.ctrlKey || event.metaKey ? 'ctrl+' : '') + (event.shiftKey && letter ? 'shift+' : '') + key;
  const button = buttons[name];
  if (button == null) { return; }
  event.preventDefault();
  button.trigger_event(new ButtonClick());
});
"""


def error_text(error: BaseException) -> str:
    """An exception as one line of the page."""
    return " ".join(str(error).split()) or type(error).__name__


class Page:
    """One tab's document and message line."""

    def __init__(self, doc: Document) -> None:
        self.doc = doc
        self.message = Div(disable_math=True, text="", name="message", width=900, height=20,
                           styles={"white-space": "nowrap", "overflow": "hidden"})
        self.drawn = False
        self._after_drawn: Optional[Job] = None
        self._shortcuts: dict[str, Button] = {}
        self._held = 0
        doc.on_event(DocumentReady, self.guarded(lambda event: self._on_drawn()))

    @contextlib.contextmanager
    def batch(self) -> Iterator[None]:
        """The changes made inside reach the browser together, in one message
        (each would be a message of its own, and the page would work on each).
        Their Python callbacks run at the end too: for figures and sources, not
        for widgets whose handlers must see each change as it is made."""
        self._held += 1
        if self._held == 1:
            self.doc.hold("combine")
        try:
            yield
        finally:
            self._held -= 1
            if self._held == 0:
                self.doc.unhold()

    def shortcut(self, button: Button, *keys: str) -> None:
        """Binds `keys` ('Delete', 'ctrl+z', ...) to clicking `button`."""
        for key in keys:
            self._shortcuts[key] = button

    def install_shortcuts(self) -> None:
        """Listens for the keys bound so far, once the page is drawn."""
        self.doc.js_on_event(DocumentReady, CustomJS(args=dict(buttons=dict(self._shortcuts)), code=SHORTCUTS_JS))

    def say(self, text: str, error: bool = False) -> None:
        colour = "#b00020" if error else "#1b5e20"
        self.message.text = f'<span style="color:{colour}">{html.escape(text, quote=False)}</span>'

    def guarded(self, handler: Callable[..., None]) -> Callable[..., None]:
        """`handler` whose failures become a message in the page."""

        @functools.wraps(handler)
        def run(*args: Any) -> None:
            try:
                handler(*args)
            except (ValueError, IndexError, KeyError, TypeError, RuntimeError, OSError, MemoryError,
                    OverflowError) as e:
                self.say(error_text(e), error=True)
            except Exception as e:  # noqa: BLE001 - the session goes on; the message says what happened
                traceback.print_exc()
                self.say(f"internal error: {type(e).__name__}: {e}", error=True)

        return run

    def job(self, work: Callable[[], T], done: Callable[[T], None], failed: Callable[[str], None]) -> Job:
        """A callback of the document that runs `work` on the worker, then,
        back on the document's thread, `done` with its result or `failed` with
        the text of its error."""

        @without_document_lock
        async def run() -> None:
            import asyncio

            try:
                result = await asyncio.get_running_loop().run_in_executor(_worker, work)
            except Exception as e:  # noqa: BLE001 - reported in the page
                message = error_text(e)
                self.doc.add_next_tick_callback(lambda: failed(message))
                return
            self.doc.add_next_tick_callback(lambda: done(result))

        return run

    def run(self, job: Job) -> None:
        """Starts `job` at the document's next tick."""
        self.doc.add_next_tick_callback(job)  # type: ignore[arg-type]

    def run_once_drawn(self, job: Job) -> None:
        """Starts `job` once the browser has drawn the page (at once if it has):
        a job holding the interpreter for long would make the page wait for it
        otherwise.  A later job replaces one still waiting."""
        if self.drawn:
            self.run(job)
        else:
            self._after_drawn = job

    def _on_drawn(self) -> None:
        self.drawn = True
        if self._after_drawn is not None:
            self.run(self._after_drawn)
            self._after_drawn = None
