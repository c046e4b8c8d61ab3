#!/usr/bin/env python3
"""Every relative link in README.md, docs/ and the folders' README files leads to a file or
folder of the checkout, and a link to a heading (#anchor) to a heading of that page.
Usage: doc_links.py SOURCE_DIR"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1]).resolve()
pages = [root / "README.md", *sorted((root / "docs").glob("*.md")),
         *sorted(p for p in root.glob("*/**/README.md") if not p.parts[len(root.parts)].startswith("build"))]
link = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def anchors(page):
    # Headings as a Markdown renderer names them: lower case, punctuation dropped, blanks to -.
    names = set()
    for line in page.read_text(encoding="utf-8").splitlines():
        if line.startswith("#"):
            text = line.lstrip("#").strip().lower()
            names.add(re.sub(r"[^\w\- ]", "", text).replace(" ", "-"))
    return names


broken = []
checked = 0
for page in pages:
    # Code blocks (fenced or indented) hold no links; a link's text may run over lines.
    lines, in_code = [], False
    for line in page.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            in_code = not in_code
        lines.append("" if in_code or line.startswith("```") or line.startswith("    ") else line)
    text = "\n".join(lines)
    for match in link.finditer(text):
        target = match.group(1)
        if re.match(r"^[a-z]+:", target):
            continue  # not relative
        checked += 1
        number = text.count("\n", 0, match.start()) + 1
        path, _, anchor = target.partition("#")
        dest = (page.parent / path).resolve() if path else page
        where = f"{page.relative_to(root)}:{number}: {target}"
        if root not in dest.parents and dest != root:
            broken.append(where + " (leaves the checkout)")
        elif not dest.exists():
            broken.append(where + " (no such file)")
        elif anchor and (dest.suffix != ".md" or anchor not in anchors(dest)):
            broken.append(where + " (no such heading)")
if broken:
    print("\n".join(broken))
    sys.exit(1)
if checked == 0:
    print("no relative link found")
    sys.exit(1)
print(f"{checked} relative links in {len(pages)} pages resolve")
