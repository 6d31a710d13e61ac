"""Times the Python readers the default parser is compared with, on one file:
python-docx reading every paragraph's text, or openpyxl (read-only) reading every
cell value. Prints the median seconds of RUNS reads, the file opened each time and
the interpreter's start-up and imports left out.

usage: zip_reference.py FILE RUNS
"""

import statistics
import sys
import time

import docx
import openpyxl


def read_docx(path: str) -> int:
    return sum(len(p.text) for p in docx.Document(path).paragraphs)


def read_xlsx(path: str) -> int:
    wb = openpyxl.load_workbook(path, read_only=True)
    count = 0
    for ws in wb.worksheets:
        for row in ws.iter_rows(values_only=True):
            count += sum(1 for v in row if v is not None)
    wb.close()
    return count


def main() -> None:
    path, runs = sys.argv[1], int(sys.argv[2])
    read = read_docx if path.endswith(".docx") else read_xlsx
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        read(path)
        times.append(time.perf_counter() - start)
    print(statistics.median(times))


if __name__ == "__main__":
    main()
