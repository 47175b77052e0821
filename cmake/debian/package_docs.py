#!/usr/bin/env python3
"""Writes the package's manual page, shell completions and Debian changelog.

    package_docs.py --out DIR --template korvane.1.in --readme README.md
        --version V --epoch SECONDS --summary S --description D
        --maintainer M --changelog NAME [--set KEY=VALUE ...]
        -- [EMULATOR ...] PROGRAM

Runs the freshly built PROGRAM (through EMULATOR when it is built for
another processor) and writes into DIR:

  korvane.1     the template with its @KEY@ fields filled in: SYNOPSIS and
                COMMANDS from `PROGRAM --help` and `PROGRAM <command> --help`
                down the whole command tree, LOG_RECORDS from the README's
                "Reading the log" section, the rest from the options
  korvane.bash, _korvane, korvane.fish
                `PROGRAM completion bash|zsh|fish` as printed
  NAME          a Debian changelog entry for version V, dated at SECONDS

Any output the page cannot be built from (a help text of an unknown shape,
a missing README section, a template field without a value) fails the run,
so the page never quietly loses a part.
"""

import argparse
import re
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

HEADINGS = ("Usage:", "Aliases:", "Examples:", "Available Commands:", "Flags:")


class DocError(Exception):
    pass


# --- roff -----------------------------------------------------------------


def no_control_line(text):
    return "\\&" + text if text.startswith((".", "'")) else text


def roff_text(text):
    """Plain text as roff input: backslashes escaped, no control line, and
    the hyphens that start a word (an option such as --help) minus signs."""
    return no_control_line(re.sub(r"(?<!\w)-", r"\\-", text.replace("\\", "\\e")))


def roff_literal(text):
    """Text meant to be typed (commands, flags, paths): all its hyphens are
    minus signs, so a copied command still works."""
    return no_control_line(text.replace("\\", "\\e").replace("-", "\\-"))


def roff_inline_markdown(text):
    """README prose: `code` and **strong** in bold."""
    out = []
    for part in re.split(r"(`[^`]*`|\*\*[^*]*\*\*)", text):
        if part.startswith("`") and part.endswith("`") and len(part) > 1:
            out.append("\\fB" + roff_literal(part[1:-1]) + "\\fR")
        elif part.startswith("**") and part.endswith("**") and len(part) > 3:
            out.append("\\fB" + roff_text(part[2:-2]) + "\\fR")
        else:
            out.append(roff_text(part))
    return no_control_line("".join(out))


def roff_usage(line):
    """One usage line, "korvane help [command] [flags]": the words to type
    in bold, the bracketed placeholders ("[file...]" too) in italics."""
    parts = re.split(r" ?(\[\w+(?:\.\.\.)?\]) ?", line)
    return " ".join(
        ("[\\fI" + part[1:-1] + "\\fR]") if part.startswith("[") else "\\fB" + roff_literal(part) + "\\fR"
        for part in parts if part)


def roff_paragraphs(lines):
    """Help prose: blank lines part paragraphs, indented lines are shown as
    they are (commands to type)."""
    out, block = [], []

    def flush():
        if block:
            out.append(" ".join(roff_text(line.strip()) for line in block))
            block.clear()

    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            flush()
            if out and out[-1] != ".PP":
                out.append(".PP")
        elif line.startswith(" "):
            flush()
            out += [".RS 4", ".nf"]
            while i < len(lines) and lines[i].startswith(" "):
                out.append(roff_literal(lines[i].strip()))
                i += 1
            out += [".fi", ".RE"]
            continue
        else:
            block.append(line)
        i += 1
    flush()
    while out and out[-1] == ".PP":
        out.pop()
    return out


# --- help texts -------------------------------------------------------------


@dataclass
class Help:
    description: list = field(default_factory=list)  # lines before "Usage:"
    usage: list = field(default_factory=list)  # "korvane update [flags]"
    examples: list = field(default_factory=list)
    commands: list = field(default_factory=list)  # (name, one-line help)
    flags: list = field(default_factory=list)  # (short, long, type, usage)


FLAG_LINE = re.compile(r"\s+(?:-(\w), )?--([\w-]+)(?: (\w+))?\s{3,}(\S.*)")
COMMAND_LINE = re.compile(r"  (\S+)\s+(\S.*)")


def parse_help(text, what):
    """Splits a help text into its sections, as the command tree writes it:
    the description, then headed sections of lines indented by two spaces,
    then an optional unindented closing hint."""
    help_, section = Help(), None
    for line in text.rstrip("\n").split("\n"):
        if line in HEADINGS:
            section = line[:-1]
            continue
        if section is None:
            help_.description.append(line)
            continue
        if not line.strip() or not line.startswith("  "):
            continue  # the blank before a heading; the closing hint
        if section == "Usage":
            help_.usage.append(line.strip())
        elif section == "Examples":
            help_.examples.append(line[2:])
        elif section == "Available Commands":
            m = COMMAND_LINE.fullmatch(line)
            if not m:
                raise DocError(f"{what}: unreadable command line {line!r}")
            help_.commands.append(m.groups())
        elif section == "Flags":
            m = FLAG_LINE.fullmatch(line)
            if not m:
                raise DocError(f"{what}: unreadable flag line {line!r}")
            help_.flags.append(m.groups())
    while help_.description and not help_.description[-1].strip():
        help_.description.pop()
    if not help_.usage:
        raise DocError(f"{what}: no Usage section in\n{text}")
    return help_


class Program:
    def __init__(self, argv):
        self.argv = argv

    def run(self, *args):
        cmd = self.argv + list(args)
        proc = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if proc.returncode != 0 or not proc.stdout:
            raise DocError(
                f"{' '.join(cmd)} exited with status {proc.returncode}:\n{proc.stderr}")
        return proc.stdout

    def help(self, path):
        return parse_help(self.run(*path, "--help"), " ".join(["korvane", *path, "--help"]))


def render_command(program, path, help_):
    """One command's part of COMMANDS, then its subcommands'. The help flag
    every command has is told about once, in DESCRIPTION."""
    out = ['.SS "' + roff_literal(" ".join(["korvane", *path])) + '"']
    out += roff_paragraphs(help_.description)
    out.append(".PP")
    out.append("\\fIUsage:\\fR " + "\n.br\n".join(roff_usage(u) for u in help_.usage))
    if help_.examples:
        out += [".PP", "\\fIExamples:\\fR", ".RS 4", ".nf"]
        out += [roff_literal(e.strip()) for e in help_.examples]
        out += [".fi", ".RE"]
    flags = [f for f in help_.flags if f[1] != "help"]
    if flags:
        out += [".PP", "\\fIFlags:\\fR", ".RS 4"]
        for short, long, type_, usage in flags:
            names = (f"\\fB\\-{short}\\fR, " if short else "") + f"\\fB\\-\\-{roff_literal(long)}\\fR"
            if type_:
                names += f" \\fI{type_}\\fR"
            out += [".TP", names, roff_text(usage)]
        out.append(".RE")
    if help_.commands:
        out += [".PP", "\\fICommands:\\fR"]
        out.append(", ".join("\\fB" + roff_literal(name) + "\\fR" for name, _ in help_.commands) + ".")
    for name, _ in help_.commands:
        sub = [*path, name]
        out += render_command(program, sub, program.help(sub))
    return out


def build_command_parts(program):
    root = program.help([])
    if not root.commands:
        raise DocError("korvane --help lists no commands")
    synopsis, commands = [], []
    for name, _ in root.commands:
        help_ = program.help([name])
        synopsis += [roff_usage(u) for u in help_.usage]
        commands += render_command(program, [name], help_)
    return {
        "ROOT_HELP": "\n".join(roff_paragraphs(root.description)),
        "SYNOPSIS": "\n.br\n".join(synopsis),
        "COMMANDS": "\n".join(commands),
    }


# --- README -----------------------------------------------------------------


def readme_section(readme, heading):
    """The body of one "### heading" section of the README as roff:
    paragraphs, and two-column tables as tagged paragraphs."""
    lines = readme.split("\n")
    try:
        start = lines.index(heading) + 1
    except ValueError:
        raise DocError(f"README has no {heading!r} section") from None
    level = heading.split(" ")[0]
    body = []
    for line in lines[start:]:
        m = re.match(r"(#+) ", line)
        if m and len(m.group(1)) <= len(level):
            break
        body.append(line)

    out, para, table = [], [], []

    def flush():
        if para:
            out.append(".PP")
            out.append(roff_inline_markdown(" ".join(p.strip() for p in para)))
            para.clear()

    for line in body + [""]:
        if line.startswith("|"):
            flush()
            table.append(line)
            continue
        if table:
            out += roff_table(table, heading)
            table = []
        if not line.strip():
            flush()
        else:
            para.append(line)
    flush()
    if not out:
        raise DocError(f"README section {heading!r} is empty")
    return "\n".join(out[1:] if out[0] == ".PP" else out)


def roff_table(rows, heading):
    cells = [[c.strip() for c in row.strip().strip("|").split("|")] for row in rows]
    if len(cells) < 3 or any(len(c) != 2 for c in cells) or not set(cells[1][0]) <= set("-: "):
        raise DocError(f"README section {heading!r}: expected a two-column table")
    out = []
    for key, meaning in cells[2:]:
        out += [".TP", roff_inline_markdown(key), roff_inline_markdown(meaning)]
    return out


# --- changelog ---------------------------------------------------------------

DAYS = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def rfc2822(epoch):
    t = time.gmtime(epoch)  # locale-free, unlike strftime's names
    return (f"{DAYS[t.tm_wday]}, {t.tm_mday:02d} {MONTHS[t.tm_mon - 1]} {t.tm_year} "
            f"{t.tm_hour:02d}:{t.tm_min:02d}:{t.tm_sec:02d} +0000")


def changelog(version, maintainer, epoch):
    return (f"korvane ({version}) unstable; urgency=medium\n\n"
            f"  * Release {version}.\n\n"
            f" -- {maintainer}  {rfc2822(epoch)}\n")


# --- main -------------------------------------------------------------------


def fill(template, values):
    def value(m):
        if m.group(1) not in values:
            raise DocError(f"template field @{m.group(1)}@ has no value")
        return values[m.group(1)]

    return re.sub(r"@([A-Z_]+)@", value, template)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", type=Path, required=True)
    ap.add_argument("--template", type=Path, required=True)
    ap.add_argument("--readme", type=Path, required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--epoch", type=int, required=True)
    ap.add_argument("--summary", required=True)
    ap.add_argument("--description", required=True)
    ap.add_argument("--maintainer", required=True)
    ap.add_argument("--changelog", required=True)
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE")
    ap.add_argument("program", nargs="+")
    args = ap.parse_args()

    program = Program(args.program)
    values = {
        "VERSION": roff_text(args.version),
        "DATE": time.strftime("%Y-%m-%d", time.gmtime(args.epoch)),
        "SUMMARY": roff_text(args.summary),
        "PACKAGE_DESCRIPTION": roff_text(" ".join(args.description.split())),
        "LOG_RECORDS": readme_section(args.readme.read_text(), "### Reading the log"),
    }
    for item in args.set:
        key, _, val = item.partition("=")
        values[key] = roff_literal(val)
    values.update(build_command_parts(program))

    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "korvane.1").write_text(fill(args.template.read_text(), values))
    for shell, name in (("bash", "korvane.bash"), ("zsh", "_korvane"), ("fish", "korvane.fish")):
        (args.out / name).write_text(program.run("completion", shell))
    (args.out / args.changelog).write_text(changelog(args.version, args.maintainer, args.epoch))


if __name__ == "__main__":
    try:
        main()
    except DocError as e:
        sys.exit(f"package_docs: {e}")
