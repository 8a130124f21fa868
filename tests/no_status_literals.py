#!/usr/bin/env python3
"""No status text is spelled in the sources of a folder (ql502ctl's): they name the vocabulary's
constants (device/status.h) instead, so a text changed there cannot leave a stale copy here.

    no_status_literals.py FOLDER
"""
import pathlib
import re
import sys

cyrillic = re.compile("[\u0400-\u04ff]")
found = [str(p) for p in sorted(pathlib.Path(sys.argv[1]).glob("*"))
         if p.suffix in (".cpp", ".h") and cyrillic.search(p.read_text(encoding="utf-8"))]
for path in found:
    print(f"not ok - a Russian text in {path}")
print("ok - no Russian text in the sources" if not found else f"{len(found)} failed")
sys.exit(1 if found else 0)
