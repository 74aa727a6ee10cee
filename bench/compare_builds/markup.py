"""A results record's strings as Markdown shows them: every renderer of Markdown (the report,
the loop table, the model's table, docs/machines.md) puts a record's string into its text
through these, so that a build, a machine, a compiler or a proof's reason is shown as it is,
never read as markup, a table's column or a line of its own. A leaf: it imports nothing."""

import re

# What a record's string becomes in Markdown: shown as it is, never as markup, a table's column
# or a line of its own. The backslash first, so that an escape's own is never doubled.
MARKDOWN = {"\\": "\\\\", "|": "\\|", "`": "\\`", "&": "&amp;", "<": "&lt;", ">": "&gt;",
            "\n": "\\n", "\r": "\\r"}


def md(text):
    """A string from a record as Markdown text, in a line or a table's cell: |, backticks and
    backslashes escaped, <, > and & as HTML's entities, a line's end as \\n, so that a build, a
    machine or a proof's reason can neither split a table nor put HTML in the page."""
    return "".join(MARKDOWN.get(char, char) for char in str(text))


def code(text):
    """A string from a record (a compiler and its flags) as Markdown's code: between more
    backticks than any run of them inside, so that none ends it; a line's end as \\n."""
    text = str(text).replace("\n", "\\n").replace("\r", "\\r")
    fence = "`" * (max(map(len, re.findall("`+", text)), default=0) + 1)
    pad = " " if text.startswith("`") or text.endswith("`") else ""
    return f"{fence}{pad}{text}{pad}{fence}"
