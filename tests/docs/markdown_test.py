#!/usr/bin/python3
"""Renders every Markdown file of the source tree with a CommonMark renderer (markdown-it)
and checks what a reader would see: each code block closed by a bare fence and holding no
fence that was meant to end it, each opening fence naming at most a language, and each
table row of the source inside a rendered table.

    markdown_test.py SOURCE_DIR
"""
import os
import re
import sys

from markdown_it import MarkdownIt

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})(.*)$")
SKIPPED = (".git", "dist")  # and every build folder


def markdown_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not (folder == root and (d.startswith("build") or d in SKIPPED)))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def problems(text):
    """Each problem as (line number, what), lines counted from 1."""
    lines = text.split("\n")
    tokens = MarkdownIt("commonmark").enable("table").parse(text)
    found, in_tables, in_code = [], set(), set()
    for token in tokens:
        if token.type == "table_open":
            in_tables.update(range(*token.map))
        if token.type in ("fence", "code_block"):
            in_code.update(range(*token.map))
        if token.type != "fence":
            continue
        start, end = token.map
        if not re.fullmatch(r"[\w+-]*", token.info.strip()):
            found.append((start + 1, "a fence opens with text after it (%r): is it a closing fence?" % token.info))
        last = lines[end - 1] if end - 1 > start else ""
        closing = FENCE.match(last)
        if not closing or closing.group(2).strip() or not closing.group(1).startswith(token.markup):
            found.append((start + 1, "the code block is never closed by a bare fence"))
        for number in range(start + 1, end - 1):
            if FENCE.match(lines[number]) and lines[number].lstrip().startswith(token.markup[0]):
                found.append((number + 1, "a fence with text after it stays inside the code block: %r"
                              % lines[number]))
    for number, line in enumerate(lines):
        if line.startswith("|") and number not in in_tables and number not in in_code:
            found.append((number + 1, "a table row that renders as text: %r" % line[:60]))
    return found


# Faults the check must see, each in a small document, and one it must pass.
SAMPLES = [
    ("```\n$ run\n``` The text goes on\n\n```\nnext\n```\n", 3),
    ("text\n\n```sh\nnever closed\n", 3),
    ("```\nblock\n```\n\n``` Prose after a fence\nline\n```\n", 5),
    ("| a | b |\n| c |\n", 1),
    ("| a | b |\n|---|---|\n| 1 | 2 |\n\n```json\n{}\n```\n\n```\n| in code |\n```\n", None),
]


def main():
    root = sys.argv[1]
    failed, count = False, 0
    for text, line in SAMPLES:
        seen = [number for number, _ in problems(text)]
        if (line is None and seen) or (line is not None and line not in seen):
            print("the check itself is wrong on %r: problems at lines %r" % (text, seen))
            failed = True
    for path in markdown_files(root):
        count += 1
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for number, what in problems(text):
            print("%s:%d: %s" % (os.path.relpath(path, root), number, what))
            failed = True
    if count == 0:
        print("no Markdown file under %s" % root)
        return 1
    print("%d Markdown files checked" % count)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
