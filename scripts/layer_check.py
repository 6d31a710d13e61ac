#!/usr/bin/env python3
"""Holds the project's #include lines to the allowed directions between folders.

The table (layers.txt beside this script) names the include roots and the layers
from the top down. A folder is the first path component under a root; files at a
root itself belong to the root's library (its first path component: "base",
"src", ...). A file may include its own folder and every folder of a lower layer;
inside one layer only where a line "a -> b" of that layer allows it. A library
whose files sit under one prefix folder ("lane" of lane/src/lane, ...) is one
folder of its layer; a line "library x: a b" under the layer names the folders
inside it (files at the prefix itself belong to the folder named as the library),
and lines "a -> b" indented below it allow includes between them as in a layer.
A line "private: f/h.hpp ..." names headers that only files of their own folder
may include. An include is resolved as the compiler does for quotes: next to the
including file first, then under each root in turn. Directories named "tests" hold
tests, which may include anything they test, and are not read.

Exit status 0 when every include keeps to the table, 1 otherwise, with one line
per offending include.
"""

from __future__ import annotations

import argparse
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc"}


class TableError(Exception):
    pass


@dataclass
class Table:
    roots: list[str] = field(default_factory=list)
    layer_names: list[str] = field(default_factory=list)
    layer_of: dict[str, int] = field(default_factory=dict)  # folder -> layer index, 0 at the top
    sideways: set[tuple[str, str]] = field(default_factory=set)
    libraries: dict[str, Library] = field(default_factory=dict)  # by the folder of the library
    private: list[str] = field(default_factory=list)  # headers as they are included


@dataclass
class Library:
    folders: set[str] = field(default_factory=set)
    sideways: set[tuple[str, str]] = field(default_factory=set)


def read_table(path: Path) -> Table:
    table = Table()
    library: tuple[str, int] | None = None  # the library whose lines follow, and its indent
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            continue
        where = f"{path}:{number}"
        indent = len(line) - len(line.lstrip())
        if library and indent <= library[1]:
            library = None
        if line.startswith("roots:"):
            table.roots = line.split(":", 1)[1].split()
        elif line.startswith("private:"):
            table.private += line.split(":", 1)[1].split()
        elif line.startswith("layer "):
            name, _, folders = line[len("layer ") :].partition(":")
            index = len(table.layer_names)
            table.layer_names.append(name.strip())
            for folder in folders.split():
                if folder in table.layer_of:
                    raise TableError(f"{where}: folder {folder} is in two layers")
                table.layer_of[folder] = index
        elif indent and line.lstrip().startswith("library "):
            if not table.layer_names:
                raise TableError(f"{where}: a library line before any layer")
            current = len(table.layer_names) - 1
            name, _, folders = line.lstrip()[len("library ") :].partition(":")
            name = name.strip()
            if table.layer_of.get(name) != current:
                raise TableError(f"{where}: {name} is not a folder of layer {table.layer_names[current]}")
            if name in table.libraries:
                raise TableError(f"{where}: library {name} is named twice")
            table.libraries[name] = Library(set(folders.split()))
            library = (name, indent)
        elif "->" in line and indent:
            source, _, targets = line.partition("->")
            source = source.strip()
            if library:
                name = library[0]
                for folder in [source, *targets.split()]:
                    if folder not in table.libraries[name].folders:
                        raise TableError(f"{where}: {folder} is not a folder of library {name}")
                table.libraries[name].sideways.update((source, target) for target in targets.split())
                continue
            if not table.layer_names:
                raise TableError(f"{where}: a sideways line before any layer")
            current = len(table.layer_names) - 1
            for folder in [source, *targets.split()]:
                if table.layer_of.get(folder) != current:
                    raise TableError(f"{where}: {folder} is not a folder of layer {table.layer_names[current]}")
            table.sideways.update((source, target) for target in targets.split())
        else:
            raise TableError(f"{where}: cannot read {raw!r}")
    if not table.roots:
        raise TableError(f"{path}: no roots line")
    for edges in [table.sideways, *(lib.sideways for lib in table.libraries.values())]:
        cycle = sideways_cycle(edges)
        if cycle:
            raise TableError(f"{path}: the sideways lines go round in a circle: {' -> '.join(cycle)}")
    return table


def sideways_cycle(edges: set[tuple[str, str]]) -> list[str] | None:
    """A circle of folders that the sideways lines allow, or None."""
    following: dict[str, list[str]] = {}
    for source, target in sorted(edges):
        following.setdefault(source, []).append(target)
    done: set[str] = set()

    def visit(folder: str, path: list[str]) -> list[str] | None:
        if folder in path:
            return path[path.index(folder) :] + [folder]
        if folder in done:
            return None
        for target in following.get(folder, []):
            found = visit(target, path + [folder])
            if found:
                return found
        done.add(folder)
        return None

    for folder in sorted(following):
        found = visit(folder, [])
        if found:
            return found
    return None


def folder_of(path: Path, tree: Path, roots: list[str]) -> str | None:
    rel = path.relative_to(tree)
    for root in sorted(roots, key=len, reverse=True):
        root_path = Path(root)
        if rel.is_relative_to(root_path):
            inner = rel.relative_to(root_path)
            return inner.parts[0] if len(inner.parts) > 1 else root_path.parts[0]
    return None


@dataclass(frozen=True)
class Place:
    """Where a file belongs: its folder and, inside a library the table divides, the
    folder there."""

    folder: str | None
    inner: str | None = None

    def __str__(self) -> str:
        return f"{self.inner} of library {self.folder}" if self.inner else str(self.folder)


def place_of(path: Path, tree: Path, table: Table) -> Place:
    folder = folder_of(path, tree, table.roots)
    if folder not in table.libraries:
        return Place(folder)
    rel = path.relative_to(tree)
    for root in table.roots:
        prefix = Path(root) / folder
        if rel.is_relative_to(prefix):
            inner = rel.relative_to(prefix)
            return Place(folder, inner.parts[0] if len(inner.parts) > 1 else folder)
    return Place(folder)


def resolve(include: str, including: Path, tree: Path, roots: list[str]) -> Path | None:
    for base in [including.parent, *(tree / root for root in roots)]:
        candidate = base / include
        if candidate.is_file():
            return candidate.resolve()
    return None


def sources(tree: Path, roots: list[str]):
    for root in roots:
        for path in sorted((tree / root).rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and "tests" not in path.relative_to(tree / root).parts:
                yield path


def check(tree: Path, table: Table) -> list[str]:
    tree = tree.resolve()
    problems = []
    private: set[Path] = set()
    for header in table.private:
        found = next((c.resolve() for root in table.roots if (c := tree / root / header).is_file()), None)
        if found is None:
            problems.append(f'private header "{header}" is no file under the roots')
        else:
            private.add(found)
    for path in sources(tree, table.roots):
        source = place_of(path, tree, table)
        rel = path.relative_to(tree)
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            include = match.group(1)
            where = f"{rel}:{number}"
            target_path = resolve(include, path, tree, table.roots)
            if target_path is None:
                problems.append(f'{where}: "{include}" is no file under the roots')
                continue
            target = place_of(target_path, tree, table)
            if target == source:
                continue
            if target_path in private:
                problems.append(f'{where}: "{include}" is private to folder {target}')
                continue
            if target.folder == source.folder:
                problem = check_inside_library(source, target, table.libraries[source.folder])
                if problem:
                    problems.append(f'{where}: "{include}"{problem}')
                continue
            unknown = [f for f in (source.folder, target.folder) if f not in table.layer_of]
            if unknown:
                problems.append(f'{where}: "{include}": folder {unknown[0]} is in no layer of the table')
                continue
            here, there = table.layer_of[source.folder], table.layer_of[target.folder]
            if there > here or (there == here and (source.folder, target.folder) in table.sideways):
                continue
            how = "sideways without a line that allows it" if there == here else "upwards"
            problems.append(
                f'{where}: "{include}" goes {how}: {source.folder} ({table.layer_names[here]}) '
                f"-> {target.folder} ({table.layer_names[there]})"
            )
    return problems


def check_inside_library(source: Place, target: Place, library: Library) -> str | None:
    """What is wrong with an include between two folders of one library, or None."""
    unknown = [f for f in (source.inner, target.inner) if f not in library.folders]
    if unknown:
        return f": folder {unknown[0]} is not a folder of library {source.folder}"
    if (source.inner, target.inner) in library.sideways:
        return None
    return f" goes sideways without a line that allows it: {source} -> {target}"


def main(argv: list[str]) -> int:
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tree", type=Path, default=here.parent, help="the source tree (default: this repository)")
    parser.add_argument("--table", type=Path, default=here / "layers.txt", help="the table of allowed directions")
    args = parser.parse_args(argv)
    try:
        table = read_table(args.table)
    except TableError as error:
        print(error, file=sys.stderr)
        return 2
    problems = check(args.tree, table)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
