"""Plain-text output of the command-line tool: tables and a progress line."""

from __future__ import annotations

import json
import shutil
import sys
from typing import Any, List, Optional, Sequence, TextIO

__all__ = ["cell_text", "render_table", "Progress"]

MAX_CELL = 60


def cell_text(value: Any) -> str:
    """A value as a table cell: JSON for containers, plain text otherwise,
    cut to a readable width."""
    if value is None:
        text = "NULL"
    elif isinstance(value, bool):
        text = "true" if value else "false"
    elif isinstance(value, (list, dict)):
        text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    else:
        text = str(value)
    text = text.replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t")
    if len(text) > MAX_CELL:
        text = text[: MAX_CELL - 3] + "..."
    return text


def render_table(headers: Sequence[str], rows: Sequence[Sequence[str]]) -> List[str]:
    """Lines of a table with a header row and a rule under it; columns are
    as wide as their widest cell."""
    widths = [len(h) for h in headers]
    for row in rows:
        for i, cell in enumerate(row):
            widths[i] = max(widths[i], len(cell))

    def line(cells: Sequence[str]) -> str:
        return "  ".join(cell.ljust(widths[i]) for i, cell in enumerate(cells)).rstrip()

    out = [line(headers), "  ".join("-" * w for w in widths)]
    out.extend(line(row) for row in rows)
    return out


class Progress:
    """A progress line rewritten in place on a terminal; silent otherwise."""

    def __init__(self, stream: Optional[TextIO] = None) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.active = bool(getattr(self.stream, "isatty", lambda: False)())
        self.shown = False

    def update(self, text: str) -> None:
        if not self.active:
            return
        width = max(20, shutil.get_terminal_size().columns - 1)
        self.stream.write("\r" + text[:width].ljust(width))
        self.stream.flush()
        self.shown = True

    def clear(self) -> None:
        if self.shown:
            width = max(20, shutil.get_terminal_size().columns - 1)
            self.stream.write("\r" + " " * width + "\r")
            self.stream.flush()
            self.shown = False
