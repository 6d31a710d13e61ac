"""Writes the markup, RTF and e-mail files the document tests read: pandoc turns a
small Markdown source into a standalone HTML5 page and an RTF file, Python's email
package writes the messages.

usage: make_markup_docs.py DIR               page.html, page.rtf, *.eml
       make_markup_docs.py DIR --long BYTES  long.html, a page of about BYTES bytes
       make_markup_docs.py DIR --deep BYTES  deep.eml, a text part of about BYTES bytes in
                                             multiparts 64 levels deep; flat.eml, the same text alone
"""

import subprocess
import sys
from email import policy
from email.message import EmailMessage
from pathlib import Path

SOURCE = """\
# Harbour Report

The crews moved grain, timber and machine parts through the northern docks during the
long winter season, and the café by the gate stayed open for every shift of them.

- Grain sheds
    - North shed
    - South shed
- Timber yard

1. Unload
2. Weigh

| Dock | Tonnes |
|------|--------|
| North | 1200 |
| South | 800 |

```
crane --lift 40
```

> Keep the east gate closed at night.
"""

PLAIN = "Dear crew,\n\nthe east gate stays closed at night.\nThe café opens at six.\n"
HTML = (
    "<html><body><h1>Notice</h1><p>The east gate stays closed at night.</p>"
    "<ul><li>North shed</li><li>South shed</li></ul></body></html>"
)


def pandoc(source: str, target: str, out: Path) -> None:
    subprocess.run(
        ["pandoc", "-f", "markdown", "-t", target, "-s", "--metadata", "title=Harbour Report", "-o", str(out)],
        input=source.encode(),
        check=True,
    )


def message(subject: str) -> EmailMessage:
    msg = EmailMessage()
    msg["Subject"] = subject
    msg["From"] = "Dock Office <office@harbour.example>"
    msg["To"] = "crew@harbour.example"
    msg["Date"] = "Tue, 01 Dec 2026 08:00:00 +0000"
    return msg


def write_messages(out: Path) -> None:
    for name, cte in [("plain", "8bit"), ("quoted", "quoted-printable"), ("base64", "base64")]:
        msg = message(f"Gate notice ({name})")
        msg.set_content(PLAIN, cte=cte)
        (out / f"{name}.eml").write_bytes(msg.as_bytes())

    alternative = message("Gate notice (alternative)")
    alternative.set_content(PLAIN)
    alternative.add_alternative(HTML, subtype="html")
    (out / "alternative.eml").write_bytes(alternative.as_bytes())

    html_only = message("Gate notice (html)")
    html_only.set_content(HTML, subtype="html")
    (out / "html.eml").write_bytes(html_only.as_bytes())

    # mixed( alternative(plain, html), attachment ), written with CRLF line ends.
    nested = message("Gate notice (nested)")
    nested.set_content(PLAIN)
    nested.add_alternative(HTML, subtype="html")
    nested.add_attachment(b"\x00\x01binary", maintype="application", subtype="octet-stream", filename="log.bin")
    (out / "nested.eml").write_bytes(nested.as_bytes(policy=policy.SMTP))

    # An attachment first: the reader must pass over it to the text part.
    attachment = message("Gate notice (attachment)")
    attachment.make_mixed()
    part = EmailMessage()
    part.set_content("crane log\n", subtype="csv", disposition="attachment", filename="crane.csv")
    part.replace_header("Content-Type", "application/octet-stream")
    attachment.attach(part)
    text = EmailMessage()
    text.set_content(PLAIN)
    attachment.attach(text)
    (out / "attachment.eml").write_bytes(attachment.as_bytes())


def deep_messages(out: Path, size: int) -> None:
    line = "The crews moved grain, timber and machine parts through the docks.\n"
    text = line * (size // len(line))
    flat = message("Gate log (flat)")
    flat.set_content(text)
    (out / "flat.eml").write_bytes(flat.as_bytes())
    part = EmailMessage()
    part.set_content(text)
    for _ in range(63):
        outer = EmailMessage()
        outer.make_mixed()
        outer.attach(part)
        part = outer
    deep = message("Gate log (deep)")
    deep.make_mixed()
    deep.attach(part)
    (out / "deep.eml").write_bytes(deep.as_bytes())


def long_source(size: int) -> str:
    sections = []
    total = 0
    n = 0
    while total < size:
        n += 1
        section = (
            f"## Section {n}\n\n"
            f"Paragraph {n} tells how the crews moved *grain*, **timber** and [parts](https://example.com/{n}) "
            "through the northern docks during the long winter season, shift after shift.\n\n"
            f"- item {n}.1 with a few words\n- item {n}.2 with a few more words\n\n"
            f"| Dock | Tonnes |\n|------|--------|\n| North {n} | {n * 3} |\n| South {n} | {n * 2} |\n\n"
        )
        sections.append(section)
        # The HTML of a section is about five thirds of its Markdown.
        total += len(section) * 5 // 3
    return "".join(sections)


def main() -> None:
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    if len(sys.argv) > 3 and sys.argv[2] == "--long":
        pandoc(long_source(int(sys.argv[3])), "html5", out / "long.html")
        return
    if len(sys.argv) > 3 and sys.argv[2] == "--deep":
        deep_messages(out, int(sys.argv[3]))
        return
    pandoc(SOURCE, "html5", out / "page.html")
    pandoc(SOURCE, "rtf", out / "page.rtf")
    write_messages(out)


if __name__ == "__main__":
    main()
