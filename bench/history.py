#!/usr/bin/env python3
"""Carries earlier runs forward: prints NEW, then OLD's Reliability section unchanged (written
from bench/faults/run and fuzz/run, which bench/run does not repeat), then a History section with
one row per earlier bench/run result (the headline values of OLD, then OLD's own history rows)."""
import re
import sys

FIGURES = ["HTTP ceiling", "limiter cost", "login", "profile", "latency", "memory, idle",
           "memory, 10,000 connections", "scaling"]
HEAD = "## History"
RELIABILITY = "## Reliability"


def split(text):
    i = text.find("\n" + HEAD + "\n")
    return (text, "") if i < 0 else (text[:i + 1], text[i + 1:])


def cut_section(text, title):
    """(text without the section, the section) for a level-2 section with this title."""
    i = text.find("\n" + title + "\n")
    if i < 0:
        return text, ""
    j = text.find("\n## ", i + 1)
    j = len(text) if j < 0 else j + 1
    return text[:i + 1] + text[j:], text[i + 1:j]


def summary_row(text):
    m = re.search(r"on (\d{4}-\d\d-\d\d \d\d:\d\d) UTC, commit (\w+)", text)
    if not m:
        return None
    values = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 3 and cells[0] in FIGURES:
            values[cells[0]] = cells[2]
    return "| " + " | ".join([m.group(1), m.group(2)] + [values.get(f, "") for f in FIGURES]) + " |"


def main():
    new = open(sys.argv[2], encoding="utf-8").read()
    try:
        old = open(sys.argv[1], encoding="utf-8").read()
    except OSError:
        old = ""
    old_body, old_history = split(old)
    old_body, reliability = cut_section(old_body, RELIABILITY)
    rows = []
    row = summary_row(old_body)
    if row:
        rows.append(row)
    rows += [l for l in old_history.splitlines() if l.startswith("| 2")]
    sys.stdout.write(cut_section(split(new)[0], RELIABILITY)[0].rstrip("\n") + "\n")
    if reliability:
        sys.stdout.write("\n" + reliability.rstrip("\n") + "\n")
    if rows:
        sys.stdout.write("\n" + HEAD + "\n\nHeadline values of earlier `bench/run` results, newest first"
                         " (each row was the top table of RESULTS.md when it was written).\n\n")
        sys.stdout.write("| run (UTC) | commit | " + " | ".join(FIGURES) + " |\n")
        sys.stdout.write("|" + "---|" * (len(FIGURES) + 2) + "\n")
        sys.stdout.write("\n".join(rows) + "\n")


main()
