"""UTF-8 validation in the core (through a ctypes shim) against CPython's own UTF-8 decoder,
which validates as it decodes: on ASCII, on mostly non-ASCII prose, and on text with one
invalid byte near its end (the lossy decoder's worst case: validate, then decode with
replacement)."""
from __future__ import annotations

import ctypes
import os
import pathlib

from runner import Case

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("KORVEL_BUILD_DIR", ROOT / "build" / "dev"))


def _texts():
    ascii_text = ("The agent calls the search tool with the query and returns the answer. " * 15000).encode()
    mixed = ("Größe und Maß, naïve café — 東京の天気は晴れ、気温は二十度です。Привет, мир! 🙂 " * 6000).encode()
    broken = mixed[:-7] + b"\xff" + mixed[-6:]
    return ascii_text, mixed, broken


def cases():
    lib = ctypes.CDLL(str(BUILD / "libutf8_shim.so"))
    valid = lib.korvel_utf8_valid
    valid.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    valid.restype = ctypes.c_int
    lossy = lib.korvel_utf8_lossy_size
    lossy.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    lossy.restype = ctypes.c_size_t

    ascii_text, mixed, broken = _texts()
    for name, data in (("ASCII prose", ascii_text), ("non-ASCII prose (German, Japanese, Russian)", mixed)):
        assert valid(data, len(data)) == 1
        yield Case("UTF-8 validation (core/utf8)", f"{name}, {len(data) >> 10} KiB",
                   lambda d=data: valid(d, len(d)), lambda d=data: d.decode("utf-8"),
                   "bytes.decode('utf-8')", nbytes=len(data))
    assert valid(broken, len(broken)) == 0
    assert lossy(broken, len(broken)) == len(broken.decode("utf-8", "replace").encode())
    yield Case("UTF-8 lossy decoding", f"non-ASCII prose with one bad byte, {len(broken) >> 10} KiB",
               lambda: lossy(broken, len(broken)), lambda: broken.decode("utf-8", "replace"),
               "bytes.decode('utf-8', 'replace')", nbytes=len(broken))
