#!/usr/bin/env python3
"""Carries earlier runs forward: prints NEW, then OLD's Reliability section unchanged (written
from bench/faults/run and fuzz/run, which bench/run does not repeat), then a History section with
one row per earlier bench/run result (the headline values of OLD, then OLD's own history rows),
and below it the same for the goals table."""
import re
import sys

FIGURES = ["HTTP ceiling", "limiter cost", "login", "profile", "latency", "memory, idle",
           "memory, 10,000 connections", "scaling"]
GOALS = ["limiter, one address", "limiter, 10,000 addresses", "limiter ÷ Redis, 10,000 keys",
         "profile ÷ /health", "profile ÷ MariaDB", "login, 64 connections", "login, 256 connections",
         "p99 ÷ nginx, 64 connections", "p99 ÷ nginx, 256 connections", "registration burst"]
HEAD = "## History"
GOALS_HEAD = "### Goals"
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


def summary_row(text, figures):
    m = re.search(r"on (\d{4}-\d\d-\d\d \d\d:\d\d) UTC, commit (\w+)", text)
    if not m:
        return None
    values = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 3 and cells[0] in figures:
            values[cells[0]] = cells[2]
    if not values:
        return None
    return "| " + " | ".join([m.group(1), m.group(2)] + [values.get(f, "") for f in figures]) + " |"


def table(rows, figures):
    return ("| run (UTC) | commit | " + " | ".join(figures) + " |\n" +
            "|" + "---|" * (len(figures) + 2) + "\n" + "\n".join(rows) + "\n")


def main():
    new = open(sys.argv[2], encoding="utf-8").read()
    try:
        old = open(sys.argv[1], encoding="utf-8").read()
    except OSError:
        old = ""
    old_body, old_history = split(old)
    old_body, reliability = cut_section(old_body, RELIABILITY)
    main_hist, _, goals_hist = old_history.partition("\n" + GOALS_HEAD + "\n")
    rows, goal_rows = [], []
    for row, out in ((summary_row(old_body, FIGURES), rows), (summary_row(old_body, GOALS), goal_rows)):
        if row:
            out.append(row)
    rows += [l for l in main_hist.splitlines() if l.startswith("| 2")]
    goal_rows += [l for l in goals_hist.splitlines() if l.startswith("| 2")]
    sys.stdout.write(cut_section(split(new)[0], RELIABILITY)[0].rstrip("\n") + "\n")
    if reliability:
        sys.stdout.write("\n" + reliability.rstrip("\n") + "\n")
    if rows or goal_rows:
        sys.stdout.write("\n" + HEAD + "\n\nHeadline values of earlier `bench/run` results, newest first"
                         " (each row was the top table of RESULTS.md when it was written).\n\n")
        if rows:
            sys.stdout.write(table(rows, FIGURES))
        if goal_rows:
            sys.stdout.write("\n" + GOALS_HEAD + "\n\nThe goals table of the same runs, newest first.\n\n")
            sys.stdout.write(table(goal_rows, GOALS))


main()
