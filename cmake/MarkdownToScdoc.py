#!/usr/bin/env python3
"""Turns a guide in docs/ into an scdoc manual page, so page and guide say the same.

    MarkdownToScdoc.py GUIDE.md NAME SECTION "SUMMARY" > NAME.SECTION.scd

Reads the plain Markdown the guides are written in: a "# Title" line (dropped: the page has
its NAME line instead), "## Section" and "### Subsection" headings, paragraphs, "- " lists
whose items may go on over indented lines, fenced code blocks and `code` spans. Sections
become the page's upper-case sections after NAME and DESCRIPTION (what stands before the
first "##"); code spans become bold; code blocks stay literal; each paragraph and list item
becomes one line.
"""

import re
import sys


def inline(text):
    """Escapes scdoc's markup characters and makes `code` spans bold."""
    out = []
    for index, part in enumerate(re.split(r"`([^`]*)`", text)):
        part = part.replace("\\", "\\\\").replace("*", "\\*").replace("_", "\\_")
        out.append("*" + part + "*" if index % 2 else part)
    return "".join(out)


def convert(lines, name, section, summary):
    out = ['%s(%s) "Vantrel Relay"' % (name, section), "", "# NAME", "",
           "%s - %s" % (name, summary), "", "# DESCRIPTION", ""]
    in_code = False
    # The paragraph or list item being gathered: one line each, as a line of a paragraph
    # that began with "-" would start a list in scdoc.
    block = None

    def flush():
        nonlocal block
        if block is not None:
            out.append(block)
            block = None

    for line in lines[1:] if lines and lines[0].startswith("# ") else lines:
        line = line.rstrip("\n")
        if line.startswith("```"):
            flush()
            in_code = not in_code
            out.append("```")
        elif in_code:
            # scdoc hands a literal block to roff as it stands, and roff would read a backslash
            # as the start of an escape.
            out.append(line.replace("\\", "\\\\"))
        elif not line.strip():
            flush()
            out.append("")
        elif line.startswith("### "):
            flush()
            out.append("## " + inline(line[4:]))
        elif line.startswith("## "):
            flush()
            out.append("# " + inline(line[3:]).upper())
        elif line.startswith("- "):
            flush()
            block = "- " + inline(line[2:])
        elif block is not None:
            block += " " + inline(line.strip())
        else:
            block = inline(line.strip())
    flush()
    return "\n".join(out) + "\n"


def main():
    guide, name, section, summary = sys.argv[1:5]
    with open(guide, encoding="utf-8") as source:
        sys.stdout.write(convert(source.readlines(), name, section, summary))


if __name__ == "__main__":
    main()
