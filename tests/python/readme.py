"""Reading README.md: its fenced code blocks and its tables, for the tests that hold the README to
what the module does."""
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
# A comment line of this form right before a block keeps the README test from running it (blocks
# that install packages or build).
SKIP_MARK = "<!-- readme-test: skip"

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)
CODE_SPAN = re.compile(r"(`+)(.+?)\1")


def text():
    return README.read_text()


def code_blocks():
    """(language, code, line number, skipped) of every fenced block, in order."""
    source = text()
    blocks = []
    for match in FENCE.finditer(source):
        before = source[:match.start()].rstrip("\n").rsplit("\n", 1)[-1]
        line = source.count("\n", 0, match.start()) + 1
        blocks.append((match.group(1), match.group(2), line, before.startswith(SKIP_MARK)))
    return blocks


def section(heading):
    """The text under `heading` (a whole heading line such as "### Search settings") up to the next
    heading of the same or a higher level."""
    source = text()
    level = heading.split(" ", 1)[0]
    start = source.index("\n" + heading + "\n") + len(heading) + 2
    # A comment line of a code block ("# Instead: ...") is no heading.
    fences = [(m.start(), m.end()) for m in FENCE.finditer(source)]
    ends = [m.start() for m in re.finditer(r"^#{1,%d} " % len(level), source[start:], re.M)
            if not any(a <= start + m.start() < b for a, b in fences)]
    return source[start:start + ends[0]] if ends else source[start:]


def table(heading, number=0):
    """The `number`th table under `heading` as a list of dicts from column titles to cell texts."""
    tables, rows = [], []
    for line in section(heading).splitlines() + [""]:
        if line.startswith("|"):
            rows.append(line)
        elif rows:
            tables.append(rows)
            rows = []
    header, _, *body = tables[number]
    titles = cells(header)
    return [dict(zip(titles, cells(row), strict=True)) for row in body]


def cells(row):
    """The cells of one table row; pipes inside code spans do not split."""
    out, current, in_code = [], "", None
    i = 0
    row = row.strip()[1:-1]
    while i < len(row):
        run = re.match(r"`+", row[i:])
        if run:
            ticks = run.group(0)
            if in_code is None:
                in_code = ticks
            elif ticks == in_code:
                in_code = None
            current += ticks
            i += len(ticks)
            continue
        if row[i] == "|" and in_code is None:
            out.append(current.strip())
            current = ""
        else:
            current += row[i]
        i += 1
    out.append(current.strip())
    return out


def spans(cell):
    """The code spans of a cell, in order, as their texts (one space each side trimmed when both
    are there, as Markdown does)."""
    found = []
    for match in CODE_SPAN.finditer(cell):
        content = match.group(2)
        if len(content) > 1 and content.startswith(" ") and content.endswith(" "):
            content = content[1:-1]
        found.append(content)
    return found


def span(cell):
    """The cell's first code span."""
    return spans(cell)[0]


def formula(expression):
    """A formula as the README writes it, turned into Python."""
    return expression.replace("×", "*").replace("÷", "/").replace("−", "-")
