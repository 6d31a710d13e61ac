#!/usr/bin/env python3
"""The layer check on small trees made for each case: a tree that keeps to its
table passes; each kind of wrong include is reported with its place."""

from __future__ import annotations

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import layer_check  # noqa: E402

TABLE = """\
roots: app/src lib/src kit/src
private: util/detail.hpp
layer top: app engine ui
  engine -> ui
layer bottom: util lib kit
  util -> lib
  library kit: kit wire codec
    wire -> codec kit
"""

# engine -> ui and util -> lib (allowed sideways), ui -> util (down), engine -> lib's
# root file (down); inside the library kit, wire -> codec and wire -> the files at
# its prefix (allowed), engine -> kit's wire (down); util's private header from util.
CLEAN = {
    "lib/src/error.hpp": "",
    "lib/src/util/strings.hpp": '#include "error.hpp"\n',
    "app/src/ui/view.hpp": '#include "util/strings.hpp"\n',
    "app/src/engine/run.hpp": '#include "ui/view.hpp"\n#include "error.hpp"\n',
    "app/src/settings.hpp": "",
    "app/src/strings.hpp": "",
    "kit/src/kit/kit.hpp": "",
    "kit/src/kit/codec/codec.hpp": "",
    "kit/src/kit/wire/wire.hpp": '#include "kit/codec/codec.hpp"\n#include "kit/kit.hpp"\n',
    "app/src/engine/send.cpp": '#include "kit/wire/wire.hpp"\n',
    "lib/src/util/detail.hpp": "",
    "lib/src/util/format.cpp": '#include "util/detail.hpp"\n',
}


def make_tree(root: Path, files: dict[str, str]) -> None:
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (root / "layers.txt").write_text(TABLE)


class LayerCheck(unittest.TestCase):
    def problems(self, extra: dict[str, str], table: str = TABLE) -> list[str]:
        with tempfile.TemporaryDirectory() as tmp:
            tree = Path(tmp)
            make_tree(tree, {**CLEAN, **extra})
            (tree / "layers.txt").write_text(table)
            return layer_check.check(tree, layer_check.read_table(tree / "layers.txt"))

    def test_reports_each_include_against_the_table(self):
        cases = [
            ("a tree that keeps to the table", {}, None),
            (
                "an include up a layer",
                {"lib/src/util/bad.cpp": '#include "engine/run.hpp"\n'},
                'lib/src/util/bad.cpp:1: "engine/run.hpp" goes upwards: util (bottom) -> engine (top)',
            ),
            (
                "a sideways include against its line",
                {"app/src/ui/back.cpp": '#include <vector>\n#include "engine/run.hpp"\n'},
                'app/src/ui/back.cpp:2: "engine/run.hpp" goes sideways without a line that allows it: '
                "ui (top) -> engine (top)",
            ),
            (
                "a root file of a higher library",
                {"lib/src/util/up.cpp": '#include "settings.hpp"\n'},
                'lib/src/util/up.cpp:1: "settings.hpp" goes upwards: util (bottom) -> app (top)',
            ),
            (
                "a folder the table does not name",
                {"app/src/extra/x.cpp": '#include "ui/view.hpp"\n'},
                'app/src/extra/x.cpp:1: "ui/view.hpp": folder extra is in no layer of the table',
            ),
            (
                "an include of no file",
                {"app/src/ui/z.cpp": '#include "ui/missing.hpp"\n'},
                'app/src/ui/z.cpp:1: "ui/missing.hpp" is no file under the roots',
            ),
            # Found next to the including file before under the roots, as the compiler does.
            ("a file next to the including one", {"lib/src/util/strings.cpp": '#include "strings.hpp"\n'}, None),
            ("a test of a lower folder", {"lib/src/util/tests/run_test.cpp": '#include "engine/run.hpp"\n'}, None),
            (
                "an include between a library's folders against its line",
                {"kit/src/kit/codec/back.cpp": '#include "kit/wire/wire.hpp"\n'},
                'kit/src/kit/codec/back.cpp:1: "kit/wire/wire.hpp" goes sideways without a line that allows it: '
                "codec of library kit -> wire of library kit",
            ),
            (
                "a library's own files including one of its folders against its line",
                {"kit/src/kit/kit.cpp": '#include "kit/codec/codec.hpp"\n'},
                'kit/src/kit/kit.cpp:1: "kit/codec/codec.hpp" goes sideways without a line that allows it: '
                "kit of library kit -> codec of library kit",
            ),
            (
                "a folder the library does not name",
                {"kit/src/kit/extra/x.cpp": '#include "kit/kit.hpp"\n'},
                'kit/src/kit/extra/x.cpp:1: "kit/kit.hpp": folder extra is not a folder of library kit',
            ),
            (
                "a library's folder including another folder of the library's layer",
                {"kit/src/kit/wire/up.cpp": '#include "util/strings.hpp"\n'},
                'kit/src/kit/wire/up.cpp:1: "util/strings.hpp" goes sideways without a line that allows it: '
                "kit (bottom) -> util (bottom)",
            ),
            (
                "a private header from outside its folder",
                {"app/src/engine/peek.cpp": '#include "util/detail.hpp"\n'},
                'app/src/engine/peek.cpp:1: "util/detail.hpp" is private to folder util',
            ),
            (
                "a private header from a test",
                {"app/src/engine/tests/peek_test.cpp": '#include "util/detail.hpp"\n'},
                None,
            ),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                self.assertEqual(self.problems(extra), [want] if want else [])

    def test_reports_a_private_header_that_is_no_file(self):
        table = TABLE.replace("private: util/detail.hpp", "private: util/detail.hpp util/gone.hpp")
        self.assertEqual(self.problems({}, table), ['private header "util/gone.hpp" is no file under the roots'])

    def test_exit_status_follows_the_findings(self):
        script = Path(layer_check.__file__)
        for extra, status in [({}, 0), ({"lib/src/util/bad.cpp": '#include "ui/view.hpp"\n'}, 1)]:
            with self.subTest(status=status), tempfile.TemporaryDirectory() as tmp:
                tree = Path(tmp)
                make_tree(tree, {**CLEAN, **extra})
                run = subprocess.run(
                    [sys.executable, str(script), "--tree", tmp, "--table", str(tree / "layers.txt")],
                    capture_output=True,
                    text=True,
                )
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertEqual(bool(run.stdout), status == 1)

    def test_refuses_a_table_it_cannot_hold_to(self):
        cases = [
            ("roots: a\nlayer one: x y\n  x -> y\n  y -> x\n", "go round in a circle: x -> y -> x"),
            ("roots: a\nlayer one: x\nlayer two: y\n  x -> y\n", "x is not a folder of layer two"),
            ("roots: a\nlayer one: x\nlayer two: x\n", "folder x is in two layers"),
            ("layer one: x\n", "no roots line"),
            ("roots: a\nlayer one: k\n  library k: x y\n    x -> y\n    y -> x\n", "go round in a circle: x -> y -> x"),
            ("roots: a\nlayer one: k\n  library k: x\n    x -> z\n", "z is not a folder of library k"),
            ("roots: a\nlayer one: x\n  library k: y\n", "k is not a folder of layer one"),
            ("roots: a\nlayer one: k\n  library k: x\n  library k: y\n", "library k is named twice"),
            # A line indented no deeper than the library's belongs to the layer.
            ("roots: a\nlayer one: k m\n  library k: x y\n    x -> y\n  m -> x\n", "x is not a folder of layer one"),
        ]
        for text, want in cases:
            with self.subTest(want), tempfile.TemporaryDirectory() as tmp:
                table = Path(tmp) / "layers.txt"
                table.write_text(text)
                with self.assertRaises(layer_check.TableError) as caught:
                    layer_check.read_table(table)
                self.assertIn(want, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
