"""Writes the PDF files the document tests read, with fpdf2.

usage: make_pdfs.py DIR            text.pdf, image.pdf, locked.pdf
       make_pdfs.py DIR --pages N  long.pdf, N pages of running text
       make_pdfs.py DIR --hostile  nested.pdf: a few KB whose page saves the graphics
                                   state a million times without restoring it (a PDF
                                   reader holds every saved state: about 1 GB);
                                   spin.pdf: 20 million save-restore pairs, seconds of
                                   work in little memory
"""

import struct
import sys
import zlib
from pathlib import Path

from fpdf import FPDF

SENTENCE = (
    "The quarterly report describes how the harbour crews moved grain, timber and "
    "machine parts through the northern docks during the long winter season."
)


def png(width: int, height: int) -> bytes:
    """A grey-scale PNG with a diagonal stripe, drawn here so no image file is needed."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b"".join(b"\x00" + bytes(0 if abs(x - y) < 4 else 255 for x in range(width)) for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def text_pdf(pages: int) -> FPDF:
    pdf = FPDF()
    pdf.set_font("Helvetica", size=11)
    for page in range(1, pages + 1):
        pdf.add_page()
        if page == 1:
            pdf.cell(text="Harbour Report")
            pdf.ln(14)
        for line in range(1, 4):
            pdf.multi_cell(0, 6, f"Page {page} paragraph {line}. {SENTENCE}")
            pdf.ln(6)
    return pdf


def operators_pdf(operators: str) -> FPDF:
    """One page of a line of text followed by `operators` as written, compressed."""
    pdf = text_pdf(0)
    pdf.add_page()
    pdf.cell(text="Hostile page")
    pdf._out(operators)
    return pdf


def main() -> None:
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    if len(sys.argv) > 3 and sys.argv[2] == "--pages":
        text_pdf(int(sys.argv[3])).output(str(out / "long.pdf"))
        return
    if len(sys.argv) > 2 and sys.argv[2] == "--hostile":
        operators_pdf("q\n" * 1_000_000).output(str(out / "nested.pdf"))
        operators_pdf("q Q\n" * 20_000_000).output(str(out / "spin.pdf"))
        return
    text_pdf(3).output(str(out / "text.pdf"))

    image = FPDF()
    image.add_page()
    picture = out / "stripe.png"
    picture.write_bytes(png(64, 64))
    image.image(str(picture), x=20, y=20, w=80)
    image.output(str(out / "image.pdf"))

    locked = text_pdf(1)
    locked.set_encryption(owner_password="owner-secret", user_password="user-secret")
    locked.output(str(out / "locked.pdf"))


if __name__ == "__main__":
    main()
