#!/usr/bin/python3
"""Makes the user guide's HTML page from its Markdown: each heading gets an anchor of its words
("## The main window" gives #the-main-window), which the programs' Help buttons open.

Usage: /usr/bin/python3 scripts/guide-to-html.py docs/user-guide.md OUTPUT.html
"""
import sys

import markdown

PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{title}</title>
<style>
body {{ font-family: sans-serif; max-width: 50em; margin: 2em auto; padding: 0 1em; line-height: 1.45; }}
code, pre {{ background: #f3f3f3; }}
pre {{ padding: 0.5em; overflow-x: auto; }}
table {{ border-collapse: collapse; }}
th, td {{ border: 1px solid #ccc; padding: 0.2em 0.5em; }}
</style>
</head>
<body>
{body}
</body>
</html>
"""


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    title = next((line[2:].strip() for line in text.splitlines() if line.startswith("# ")), "Varnok")
    body = markdown.markdown(text, extensions=["toc", "tables", "fenced_code"])
    with open(target, "w", encoding="utf-8") as f:
        f.write(PAGE.format(title=title, body=body))


if __name__ == "__main__":
    main()
