"""The peak memory one reader takes for one spreadsheet, measured in this (child)
interpreter: how far its resident memory rises above what it held before the
read. Prints the bytes.

usage: document_memory.py uruz FILE       the rir_uruz module on PYTHONPATH, read the
                                          way a host reads a file: a session's
                                          agentic_parse call
       document_memory.py openpyxl FILE   openpyxl in read-only mode reading every cell
"""

import sys
from pathlib import Path


def kib(field: str) -> int:
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])
    raise RuntimeError(field)


def main() -> None:
    reader, path = sys.argv[1], Path(sys.argv[2]).resolve()
    if reader == "uruz":
        import rir_uruz

        hcl = (
            'default_model = "openai/gpt-4o"\nproviders {\n  name = "openai"\n  api_key = "k"\n'
            '  base_url = "http://127.0.0.1:9"\n  models {\n    id = "gpt-4o"\n  }\n}\n'
        )
        session = rir_uruz.Agent.create(hcl).session(str(path.parent), permissive=True)
        session.tool("ls", {"path": "."})

        def read() -> None:
            result = session.tool("agentic_parse", {"path": path.name})
            if not result.output.startswith("# Agentic Parse:"):
                raise RuntimeError(result.output[:200])

    else:
        import openpyxl

        def read() -> None:
            wb = openpyxl.load_workbook(path, read_only=True)
            for ws in wb.worksheets:
                for row in ws.iter_rows(values_only=True):
                    sum(1 for v in row if v is not None)
            wb.close()

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = kib("VmRSS:")
    read()
    print((kib("VmHWM:") - before) * 1024)


if __name__ == "__main__":
    main()
