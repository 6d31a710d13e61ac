"""Writes the ZIP-based documents the document tests read.

usage: make_zip_docs.py DIR GROUP        one group of test files (see GROUPS)
       make_zip_docs.py DIR --bench N    long.docx (N paragraphs), long.xlsx (10 N rows)

The documents come from their real writers (python-docx, openpyxl, python-pptx,
odfpy, pandoc); an edited variant has one member rewritten with zipfile to show
one rule, the encrypted member is written by `zip -P`, the oversized members by
zipfile streaming zeros or blanks through deflate.
"""

import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

import docx
import openpyxl
import pptx
from ebooklib import epub
from odf import meta, style, text
from odf.draw import Frame, Page, TextBox
from odf.opendocument import OpenDocumentPresentation, OpenDocumentSpreadsheet, OpenDocumentText
from odf.table import Table, TableCell, TableRow

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def edited(src: Path, dst: Path, replace: dict[str, bytes | None]) -> None:
    """Copies the archive with the named members replaced (None: left out); new names are added."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for item in zin.infolist():
            if item.filename in replace:
                continue
            zout.writestr(item, zin.read(item.filename))
        for name, data in replace.items():
            if data is not None:
                zout.writestr(name, data)


def word_files(out: Path) -> None:
    d = docx.Document()
    d.add_heading("Short title", 0)  # Title style, judged as text
    d.add_heading("A title that reads as a sentence.", 0)
    d.add_heading("A first-level heading that ends in a full stop and runs on for well over eighty characters.", 1)
    split = d.add_paragraph()
    split.add_run("Harb")
    split.add_run("our cranes")
    joined = d.add_paragraph()
    joined.add_run("a ")
    joined.add_run("b")
    d.add_paragraph("The crews moved grain, timber and machine parts through the docks.")
    table = d.add_table(rows=1, cols=2)
    table.cell(0, 0).text = "Cell one."
    table.cell(0, 1).text = "Cell two."
    d.sections[0].header.paragraphs[0].text = "Header words here."
    d.save(out / "words.docx")

    # pandoc writes the footnotes, python-docx then adds a header and a footer.
    md = out / "notes.md"
    md.write_text("Body text with a note.[^1]\n\n[^1]: The footnote text.\n", encoding="utf-8")
    subprocess.run(["pandoc", str(md), "-o", str(out / "notes.docx")], check=True)
    notes = docx.Document(str(out / "notes.docx"))
    notes.sections[0].header.paragraphs[0].text = "Running header."
    notes.sections[0].footer.paragraphs[0].text = "Running footer."
    notes.save(out / "notes-base.docx")
    # Neither writer makes endnotes: one member added.
    endnotes = f'<w:endnotes {W}><w:endnote w:id="1"><w:p><w:r><w:t>The endnote text.</w:t></w:r></w:p></w:endnote></w:endnotes>'
    edited(out / "notes-base.docx", out / "notes.docx", {"word/endnotes.xml": endnotes.encode()})

    body = (
        f"<w:document {W}><w:body>"
        '<w:p><w:pPr><w:pStyle val="Heading1" w:val="Normal"/></w:pPr><w:r><w:t>Styled by val, a sentence.</w:t></w:r></w:p>'
        '<w:p><w:pPr><w:pStyle val="Normal" w:val="Heading1"/></w:pPr><w:r><w:t>Judged as text, a sentence.</w:t></w:r></w:p>'
        '<w:p><w:pPr><w:pStyle w:val="heading 2"/></w:pPr><w:r><w:t>By w:val alone, a sentence.</w:t></w:r></w:p>'
        "</w:body></w:document>"
    )
    edited(
        out / "words.docx",
        out / "styles.docx",
        {"word/document.xml": body.encode(), "word/header9.xml": f"<w:hdr {W}><w:x>Loose words</w:x></w:hdr>".encode()},
    )

    # Text boxes as Word writes them in VML, inside the paragraphs that anchor them.
    def boxed(inner: str) -> str:
        return (
            '<w:r><w:pict><v:shape type="#_x0000_t202" style="width:160pt;height:40pt"><v:textbox>'
            f"<w:txbxContent>{inner}</w:txbxContent></v:textbox></v:shape></w:pict></w:r>"
        )

    boxes = (
        f'<w:document {W} xmlns:v="urn:schemas-microsoft-com:vml"><w:body>'
        "<w:p><w:r><w:t>Outer words</w:t></w:r>" + boxed("<w:p><w:r><w:t>inner words</w:t></w:r></w:p>") + "</w:p>"
        "<w:p><w:r><w:t>A sentence outside the box.</w:t></w:r>"
        + boxed(
            '<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>A boxed heading, a sentence.</w:t></w:r></w:p>'
        )
        + "</w:p>"
        "<w:p><w:r><w:t>After the boxes, a sentence.</w:t></w:r></w:p>"
        "</w:body></w:document>"
    )
    edited(out / "words.docx", out / "boxes.docx", {"word/document.xml": boxes.encode()})
    edited(out / "words.docx", out / "broken.docx", {"word/document.xml": b"<w:document><w:body></w:document>"})
    edited(
        out / "words.docx",
        out / "latin1.docx",
        {"word/document.xml": f"<w:document {W}>caf\xe9</w:document>".encode("latin-1")},
    )

    # The same document with its body encrypted by zip itself.
    with tempfile.TemporaryDirectory() as tmp:
        with zipfile.ZipFile(out / "words.docx") as z:
            z.extractall(tmp)
        subprocess.run(["zip", "-q", "-r", "-P", "secret", str(out / "encrypted.docx"), "."], cwd=tmp, check=True)

    data = (out / "words.docx").read_bytes()
    (out / "truncated.docx").write_bytes(data[: len(data) // 2])
    (out / "plain.docx").write_text("not an archive at all\n", encoding="utf-8")


def sheet_files(out: Path) -> None:
    wb = openpyxl.Workbook()
    first = wb.active
    first.title = "Stock"
    first.append(["Part", "Count", "Note"])
    first.append(["bolt", 12, "steel"])
    first.append(["left", None, "right"])
    first.append([None, None, None])
    first.append(["", 3.5])
    second = wb.create_sheet("Prices")
    second.append(["crate", 7])
    wb.create_sheet("Empty")
    wb.save(out / "book.xlsx")
    shutil.copy(out / "book.xlsx", out / "book.xlsm")

    empty = openpyxl.Workbook()
    empty.active["A1"] = None
    empty.create_sheet("Also empty")
    empty.save(out / "empty.xlsx")

    strings = b"<sst><si><t>zero</t></si><si><t></t></si><si><r><t> t </t></r><r><t>wo </t></r></si></sst>"
    cells = "".join(f'<c t="s"><v>{v}</v></c>' for v in ["0", "1", "2", "+2", "7", "+7", "x1", "99999999999999999999"])
    sheet = (
        "<worksheet><sheetData>"
        f"<row>{cells}</row>"
        '<row><c t="inlineStr"><is><t> in </t><t>line</t></is></c><c t="n"><v> 5 </v></c><c><v></v></c><c/></row>'
        "</sheetData></worksheet>"
    ).encode()
    edited(out / "book.xlsx", out / "shared.xlsx", {"xl/worksheets/sheet1.xml": sheet, "xl/sharedStrings.xml": strings})
    edited(out / "book.xlsx", out / "nostrings.xlsx", {"xl/worksheets/sheet1.xml": sheet})
    edited(
        out / "book.xlsx",
        out / "badstrings.xlsx",
        {"xl/worksheets/sheet1.xml": sheet, "xl/sharedStrings.xml": b"<sst><si>"},
    )
    edited(out / "book.xlsx", out / "badsheet.xlsx", {"xl/worksheets/sheet2.xml": b"<worksheet><row>"})


def slide_files(out: Path) -> None:
    deck = pptx.Presentation()
    for n in range(1, 12):
        slide = deck.slides.add_slide(deck.slide_layouts[5])  # title only
        slide.shapes.title.text = "Harbour review" if n == 1 else f"Crates counted on day {n}."
    deck.save(out / "deck.pptx")
    with zipfile.ZipFile(out / "deck.pptx") as z:
        first = z.read("ppt/slides/slide1.xml").decode()
    two_parts = first.replace("Harbour review", "Opening words\n\nMore words")
    edited(out / "deck.pptx", out / "parts.pptx", {"ppt/slides/slide1.xml": two_parts.encode()})
    edited(out / "deck.pptx", out / "badslide.pptx", {"ppt/slides/slide3.xml": b"<p:sld>"})


def odf_files(out: Path) -> None:
    def describe(doc, title: str) -> None:
        doc.meta.addElement(meta.UserDefined(name="Title", text=title))
        page_style = style.PageLayout(name="pm1")
        doc.automaticstyles.addElement(page_style)
        master = style.MasterPage(name="Standard", pagelayoutname=page_style)
        header = style.Header()
        header.addElement(text.P(text="Header of every page"))
        master.addElement(header)
        doc.masterstyles.addElement(master)

    odt = OpenDocumentText()
    describe(odt, "Harbour notes")
    odt.text.addElement(text.H(outlinelevel=1, text="Overview"))
    odt.text.addElement(text.P(text="The crews moved grain through the docks."))
    items = text.List()
    item = text.ListItem()
    item.addElement(text.P(text="First item of the list."))
    items.addElement(item)
    odt.text.addElement(items)
    odt.save(str(out / "notes.odt"))

    ods = OpenDocumentSpreadsheet()
    describe(ods, "Harbour stock")
    table = Table(name="Stock")
    for values in (["Part", "Count"], ["bolt", "12"]):
        row = TableRow()
        for value in values:
            cell = TableCell()
            cell.addElement(text.P(text=value))
            row.addElement(cell)
        table.addElement(row)
    ods.spreadsheet.addElement(table)
    ods.save(str(out / "stock.ods"))

    odp = OpenDocumentPresentation()
    describe(odp, "Harbour talk")
    page_layout = style.PageLayout(name="pl1")
    odp.automaticstyles.addElement(page_layout)
    slide_master = style.MasterPage(name="Slides", pagelayoutname=page_layout)
    odp.masterstyles.addElement(slide_master)
    page = Page(masterpagename=slide_master)
    frame = Frame(width="20cm", height="3cm", x="1cm", y="1cm")
    box = TextBox()
    box.addElement(text.P(text="Slide words on the first page."))
    frame.addElement(box)
    page.addElement(frame)
    odp.presentation.addElement(page)
    odp.save(str(out / "talk.odp"))

    edited(out / "notes.odt", out / "nometa.odt", {"meta.xml": None})
    edited(out / "notes.odt", out / "badcontent.odt", {"content.xml": b"<office:document-content><text:p>"})
    edited(out / "notes.odt", out / "loose.odt", {"content.xml": b"<doc><span>Loose content words</span></doc>"})


def epub_files(out: Path) -> None:
    book = epub.EpubBook()
    book.set_identifier("harbour-book")
    book.set_title("Harbour book")
    book.set_language("en")
    chapters = []
    for n, (title, body) in enumerate(
        [
            ("Arrival", "The ships came in before dawn."),
            ("Unloading", "Grain and timber left the holds by noon."),
            ("Departure", "The empty hulls sailed on the evening tide.</p><pre>tide = 6.5;</pre><p>"),
        ],
        start=1,
    ):
        chapter = epub.EpubHtml(title=title, file_name=f"chap_{n:02}.xhtml", lang="en")
        chapter.content = f"<h1>{title}</h1><p>{body}</p>"
        book.add_item(chapter)
        chapters.append(chapter)
    book.toc = chapters
    book.spine = ["nav", *chapters]
    book.add_item(epub.EpubNcx())
    book.add_item(epub.EpubNav())
    epub.write_epub(str(out / "book.epub"), book)

    # A chapter without a document type declaration is read as markup; an empty one
    # gives nothing, not even its marker.
    plain = (
        '<html xmlns="http://www.w3.org/1999/xhtml"><head><meta name="author">Ann Harbour</meta></head>'
        "<body><h1>Arrival</h1><pre>tide = 6.5;</pre></body></html>"
    )
    empty = '<html xmlns="http://www.w3.org/1999/xhtml"><body><p> </p></body></html>'
    edited(
        out / "book.epub",
        out / "edited.epub",
        {"EPUB/chap_01.xhtml": plain.encode(), "EPUB/chap_02.xhtml": empty.encode()},
    )

    md = out / "tale.md"
    md.write_text("# First part\n\nOpening words of the tale.\n\n# Second part\n\nClosing words.\n", encoding="utf-8")
    subprocess.run(
        ["pandoc", str(md), "-t", "epub3", "--metadata", "title=Tale", "-o", str(out / "tale.epub")], check=True
    )


def oversized(out: Path, name: str, members: list, level: int = 1) -> None:
    """A workbook whose worksheets are written by the given fills, streamed through deflate."""
    wb = openpyxl.Workbook()
    wb.active["A1"] = "unused"
    wb.save(out / "base.xlsx")
    with zipfile.ZipFile(out / "base.xlsx") as z:
        keep = [(i, z.read(i.filename)) for i in z.infolist() if not i.filename.startswith("xl/worksheets/")]
    (out / "base.xlsx").unlink()

    with zipfile.ZipFile(out / name, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as z:
        for info, data in keep:
            z.writestr(info, data)
        for member, fill in members:
            with z.open(member, "w") as f:
                fill(f)


def gigabyte(f) -> None:
    """A worksheet of 1 GiB of blanks (deflated to about 1 MiB): well-formed, so
    only the inflation bound stops a reader that streams it."""
    f.write(b"<worksheet>")
    block = b" " * (1 << 20)
    for _ in range(1024):
        f.write(block)
    f.write(b"</worksheet>")


def blanks(f) -> None:
    """A worksheet of 200 MiB of blanks."""
    f.write(b"<worksheet>")
    block = b" " * (1 << 20)
    for _ in range(200):
        f.write(block)
    f.write(b"</worksheet>")


def nodes(f) -> None:
    """A worksheet of more than four million nodes."""
    f.write(b"<worksheet>")
    f.write(b"<a/>" * 4_000_001)
    f.write(b"</worksheet>")


def many_tags(out: Path) -> None:
    """Books with a chapter of more than four million elements, as XML and as HTML."""
    with zipfile.ZipFile(out / "nodes.epub", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("EPUB/a.xhtml", b"<html>" + b"<br/>" * 4_000_001 + b"</html>")
    with zipfile.ZipFile(out / "tags.epub", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("EPUB/a.html", b"<!DOCTYPE html><p>" + b"<br>" * 4_000_001)


def nested(unit: str, close: str, depth: int = 8000) -> bytes:
    return (unit * depth + close * depth).encode()


def hostile_files(out: Path) -> None:
    """Documents built to cost what their size does not show: paragraphs nested
    8,000 and 32,000 deep (nested-{depth}.docx/.odt/.epub), two members of 240 MiB
    of words (docx), and one paragraph that is a single 20 MiB line (docx)."""
    d = docx.Document()
    d.add_paragraph("x")
    d.save(out / "base.docx")
    odt = OpenDocumentText()
    odt.text.addElement(text.P(text="x"))
    odt.save(str(out / "base.odt"))
    book = epub.EpubBook()
    book.set_identifier("nested")
    book.set_title("Nested")
    chapter = epub.EpubHtml(title="One", file_name="one.xhtml")
    chapter.content = "<h1>One</h1><p>x</p>"
    book.add_item(chapter)
    book.spine = [chapter]
    epub.write_epub(str(out / "base.epub"), book)

    for depth in (8000, 32000):
        body = (
            f"<w:document {W}><w:body>".encode()
            + nested("<w:p><w:r><w:t>w</w:t></w:r>", "</w:p>", depth)
            + (b"</w:body></w:document>")
        )
        edited(out / "base.docx", out / f"nested-{depth}.docx", {"word/document.xml": body})
        content = (
            b'<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            b'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text>'
            + nested("<text:p>w ", "</text:p>", depth)
            + b"</office:text></office:body></office:document-content>"
        )
        edited(out / "base.odt", out / f"nested-{depth}.odt", {"content.xml": content})
        page = b'<html xmlns="http://www.w3.org/1999/xhtml"><body>' + nested("<p>w ", "</p>", depth) + b"</body></html>"
        edited(out / "base.epub", out / f"nested-{depth}.epub", {"EPUB/one.xhtml": page})

    paragraph = b"<w:p><w:r><w:t>" + b"words " * 1000 + b"</w:t></w:r></w:p>"

    def words(root: str):
        def fill(f) -> None:
            f.write(f"<w:{root} {W}>".encode())
            for _ in range((240 << 20) // len(paragraph)):
                f.write(paragraph)
            f.write(f"</w:{root}>".encode())

        return fill

    with zipfile.ZipFile(out / "base.docx") as zin, zipfile.ZipFile(out / "words.docx", "w", zipfile.ZIP_DEFLATED) as z:
        for item in zin.infolist():
            if item.filename != "word/document.xml":
                z.writestr(item, zin.read(item.filename))
        for member, root in [("word/document.xml", "document"), ("word/footer1.xml", "ftr")]:
            with z.open(member, "w") as f:
                words(root)(f)

    line = (
        f"<w:document {W}><w:body><w:p><w:r><w:t>".encode()
        + b"needle "
        + b"x" * (20 << 20)
        + b"</w:t></w:r></w:p></w:body></w:document>"
    )
    edited(out / "base.docx", out / "line.docx", {"word/document.xml": line})


def large_files(out: Path) -> None:
    """A workbook of 40 MiB of text: 40,960 rows of one 1 KiB cell (openpyxl writes
    them as inline strings)."""
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Text")
    for n in range(40 * 1024):
        ws.append([f"{n:07d} " + "x" * 1016])
    wb.save(out / "large.xlsx")


GROUPS = {
    "word": word_files,  # words, notes, styles, boxes, broken, latin1, encrypted, truncated, plain (.docx)
    "sheets": sheet_files,  # book.xlsx/.xlsm, empty, shared, nostrings, badstrings, badsheet (.xlsx)
    "slides": slide_files,  # deck, parts, badslide (.pptx)
    "odf": odf_files,
    "epub": epub_files,  # book.epub (EbookLib), edited.epub, tale.epub (pandoc)  # notes.odt, stock.ods, talk.odp, nometa, badcontent, loose (.odt)
    "bomb": lambda out: oversized(out, "bomb.xlsx", [("xl/worksheets/sheet1.xml", gigabyte)], level=9),
    "blanks": lambda out: oversized(out, "blanks.xlsx", [(f"xl/worksheets/sheet{n}.xml", blanks) for n in (1, 2, 3)]),
    "large": large_files,  # large.xlsx
    "hostile": hostile_files,  # nested-{8000,32000}.docx/.odt/.epub, words.docx, line.docx
    "nodes": lambda out: (
        oversized(out, "nodes.xlsx", [("xl/worksheets/sheet1.xml", nodes)]),
        many_tags(out),
    ),
}


def bench_files(out: Path, paragraphs: int) -> None:
    d = docx.Document()
    for n in range(paragraphs):
        if n % 50 == 0:
            d.add_heading(f"Section {n // 50 + 1}", 1)
        d.add_paragraph(f"Paragraph {n}: the harbour crews moved grain, timber and machine parts through the docks.")
    d.save(out / "long.docx")
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Rows")
    for n in range(paragraphs * 10):
        ws.append([n, f"part {n % 97}", n * 0.5, "steel" if n % 2 else "brass"])
    wb.save(out / "long.xlsx")


def main() -> None:
    out = Path(sys.argv[1]).resolve()
    out.mkdir(parents=True, exist_ok=True)
    if len(sys.argv) > 3 and sys.argv[2] == "--bench":
        bench_files(out, int(sys.argv[3]))
        return
    GROUPS[sys.argv[2]](out)


if __name__ == "__main__":
    main()
