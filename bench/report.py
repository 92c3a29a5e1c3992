#!/usr/bin/env python3
"""Turns the key=value figures that bench/run recorded into the Markdown of RESULTS.md."""
import os
import statistics
import sys

import svg

GROW = (10000, 1000000)
# name suffix, what was driven, connections
GROW_ROUTES = [("profile", "GET /api/user/profile", 256), ("login", "POST /api/auth/login", 64),
               ("list", "GET /api/admin/users, page 1", 64),
               ("listfar", "GET /api/admin/users, offset 900,000", 64)]

RUNS = [  # name, what was driven, connections
    ("nginx", "nginx `return 200`, same bytes as /health", 256),
    ("nginx64", "nginx `return 200`, same bytes as /health", 64),
    ("health_off", "GET /health, limiter off", 256),
    ("health_metrics", "GET /health, limiter off, metrics on (scraped every second)", 256),
    ("health_on", "GET /health, limiter on", 256),
    ("latency64", "GET /health, limiter on", 64),
    ("login", "POST /api/auth/login, one user", 64),
    ("login256", "POST /api/auth/login, one user", 256),
    ("register", "POST /api/auth/register, a new name each request", 256),
    ("profile", "GET /api/user/profile, valid token", 256),
    ("profile_revocation", "GET /api/user/profile, valid token, auth.revocation on", 256),
    ("profile_devpool", "GET /api/user/profile, valid token, pool of config/dev.yaml", 256),
    ("profile_devpool_ps", "GET /api/user/profile, valid token, pool of config/dev.yaml, MariaDB timing statements",
     256),
    ("xff_single", "GET /health, limiter on, 10,000 client addresses, one Redis node", 256),
    ("xff_off", "GET /health, limiter off, 10,000 client addresses", 256),
    ("xff_cluster", "GET /health, limiter on, 10,000 client addresses, Redis Cluster of 3 masters", 256),
    ("galera_one", "GET /api/user/profile, limiter off, Galera: one node, causal reads", 256),
    ("galera_three", "GET /api/user/profile, limiter off, Galera: three nodes (spread), causal reads", 256),
    ("galera_three_off", "GET /api/user/profile, limiter off, Galera: three nodes (spread), no causal reads", 256),
] + [(f"grow{n}.{route}", f"{what}, {n:,} accounts", c) for n in GROW for route, what, c in GROW_ROUTES]


def load(path):
    r = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            k, sep, v = line.rstrip("\n").partition("=")
            if sep:
                r[k] = v
    return r


def scalar(r, k):
    try:
        return float(r[k])
    except (KeyError, ValueError):
        return None


def reps(r, key):
    """Values of NAME.FIELD over the repetitions NAME.1.FIELD, NAME.2.FIELD, ..."""
    name, _, field = key.rpartition(".")
    out, i = [], 1
    while True:
        v = scalar(r, f"{name}.{i}.{field}")
        if v is None:
            return out
        out.append(v)
        i += 1


def num(r, k):
    """A recorded figure: the value itself, or the median (sum for counts) of its repetitions."""
    v = scalar(r, k)
    if v is not None:
        return v
    vals = reps(r, k)
    if not vals:
        return None
    if k.endswith((".errors", ".requests", ".non200")):
        return sum(vals)
    return statistics.median(vals)


def csv_rps(path):
    import csv
    with open(path, encoding="utf-8") as f:
        rows = [row for row in csv.reader(f) if len(row) > 1]
    return float(rows[-1][1])


def spread(vals):
    return f"{min(vals):,.0f} – {max(vals):,.0f}" if len(vals) > 1 else ""


def ms(us):
    return "" if us is None else f"{us / 1000:.2f} ms"


def fmt_int(x):
    return "n/a" if x is None else f"{x:,.0f}"


def total(r, key):
    """The sum over the repetitions of a per-run figure (counts and seconds)."""
    vals = reps(r, key)
    return sum(vals) if vals else None


def grow_section(r, w, cores):
    """Cost as the table grows: the routes at both sizes, the statements' own times, what bounds the list."""
    if not any(num(r, f"grow{n}.{route}.rps") is not None for n in GROW for route, _, _ in GROW_ROUTES):
        return
    small, big = GROW
    w("## Cost as the table grows")
    w("")
    w(f"The accounts table filled in bulk to {small:,} rows ({r.get(f'grow.{small}.fill_s', '?')} s) and then to "
      f"{big:,} ({r.get(f'grow.{big}.fill_s', '?')} s): one INSERT … SELECT from MariaDB's sequence engine, every "
      "row with the same precomputed bcrypt hash; account 1 (the administrator) is the benchmark user. Runs of "
      f"{min(int(r.get('duration', '5')), 5)} s each, req/s with p50 / p99.")
    w("")
    w(f"| route | connections | {small:,} accounts | {big:,} accounts | {big:,} ÷ {small:,} |")
    w("|---|---|---|---|---|")

    def cell(name):
        v = num(r, name + ".rps")
        if v is None:
            return "n/a"
        e = num(r, name + ".errors")
        return (f"{v:,.0f} ({ms(num(r, name + '.p50_us'))} / {ms(num(r, name + '.p99_us'))})"
                f"{f' ⚠ {e:.0f} failed' if e else ''}")

    for route, what, c in GROW_ROUTES:
        a, b = num(r, f"grow{small}.{route}.rps"), num(r, f"grow{big}.{route}.rps")
        w(f"| {what} | {c} | {cell(f'grow{small}.{route}')} | {cell(f'grow{big}.{route}')} | "
          f"{f'{b / a:.2f}' if a and b else 'n/a'} |")
    w("")
    w("The list's statements on their own (the mariadb client, one connection, no other load; SHOW PROFILES, "
      "mean of 5 runs, 3 at offset 900,000):")
    w("")
    w(f"| statement | {small:,} accounts | {big:,} accounts |")
    w("|---|---|---|")
    for key, what in (("count_ms", "SELECT count(*) FROM `user`"), ("page1_ms", "SELECT * FROM `user` LIMIT 10 OFFSET 0"),
                      ("pagefar_ms", "SELECT * FROM `user` LIMIT 10 OFFSET 900000")):
        vals = [num(r, f"grow.{n}.{key}") for n in GROW]
        w(f"| `` {what} `` | " + " | ".join("n/a" if v is None else f"{v:.2f} ms" for v in vals) + " |")
    narrow = num(r, f"grow.{big}.count_narrow_ms")
    if narrow is not None:
        w("")
        w(f"With an index on `status` added (a narrow index count(*) scans instead of the name index; "
          f"dropped before the runs), count(*) at {big:,} accounts took {narrow:.2f} ms.")
    w("")
    w(f"What bounds the list at {big:,} accounts: MariaDB's own time for the request's two statements while "
      "the route ran (performance_schema, `statement/com/Execute`, statements timed in these runs only), "
      "split by the statements' times on their own above.")
    w("")
    for route, page_key, what in (("list", "page1_ms", "page 1"), ("listfar", "pagefar_ms", "offset 900,000")):
        name = f"grow{big}.{route}"
        rps, secs, n = num(r, name + ".rps"), total(r, name + ".ps_seconds"), total(r, name + ".ps_count")
        count, page = num(r, f"grow.{big}.count_ms"), num(r, f"grow.{big}.{page_key}")
        if rps is None or not n or count is None or page is None:
            continue
        per_req = 2 * secs / n * 1000  # two statements a request
        top = "count(*)" if count >= page else "the page query"
        w(f"- {what}: {per_req:.1f} ms of MariaDB per request under load (p50 of the request "
          f"{ms(num(r, name + '.p50_us'))}); on their own count(*) {count:.1f} ms and the page query "
          f"{page:.1f} ms, so {top} dominates ({max(count, page) / (count + page):.0%}). At {rps:,.0f} req/s "
          f"MariaDB was working on {rps * per_req / 1000:.1f} of the 64 requests at any moment ({cores} cores): "
          f"the database bounds the route.")
    w("")


svgs = {}


def picture(w, kind, what):
    """A link to the SVG of this kind, written next to the table (main() writes the files)."""
    if svg_prefix:
        w(f"![{what}]({os.path.basename(svg_prefix)}-{kind}.svg)")
        w("")


svg_prefix = None


def main():
    global svg_prefix
    if sys.argv[1] == "--csv-rps":
        print(f"{csv_rps(sys.argv[2]):.0f}")
        return
    if "--svg" in sys.argv:
        i = sys.argv.index("--svg")
        svg_prefix = sys.argv[i + 1]
        del sys.argv[i:i + 2]
    r = load(sys.argv[1])
    cores = int(r.get("cores", "1"))
    out = []
    w = out.append

    def cores_used(name):
        parts = [(label, num(r, f"{name}.cores_{key}")) for label, key in
                 (("server", "server"), ("wrk", "wrk"), ("Redis", "redis"))]
        parts = [f"{label} {v:.1f}" for label, v in parts if v is not None]
        return f"cores used (CPU s ÷ wall s): {', '.join(parts)}" if parts else ""

    def errs(name):
        e = num(r, name + ".errors")
        return f" ⚠ {e:.0f} failed requests" if e else ""

    def ratio_row(figure, a_name, a, b_name, b, goal, notes="", a_key=None, b_key=None, at_most=False,
                  fmt=lambda x: f"{x:,.0f}", vfmt="{:.2f}"):
        sign = "≤" if at_most else "≥"
        if a is None or b is None or b == 0:
            w(f"| {figure} | {a_name} vs {b_name} | n/a | {sign} {goal} | n/a |{notes}")
            return
        q = a / b
        # Interleaved repetitions: the median of the ratios of runs made side by side cancels
        # most of the drift of a shared machine.
        ra, rb = (reps(r, a_key) if a_key else []), (reps(r, b_key) if b_key else [])
        if len(ra) > 1 and len(ra) == len(rb) and all(rb):
            q = statistics.median(x / y for x, y in zip(ra, rb))
        met = q <= goal if at_most else q >= goal
        w(f"| {figure} | {a_name} {fmt(a)} vs {b_name} {fmt(b)} | {vfmt.format(q)} | {sign} {goal} | "
          f"{'yes' if met else 'no'} |{notes}")

    w("# Benchmark results")
    w("")
    w(f"Written by `bench/run` ({r.get('mode', '?')} mode, {r.get('duration', '?')} s per run) on "
      f"{r.get('date', '?')}, commit {r.get('commit', '?')}.")
    w(f"Machine: {cores} cores ({r.get('cpu', '?')}), Linux {r.get('kernel', '?')}. "
      f"Tools: {r.get('tools', '?')}.")
    w("Everything ran on this one machine over loopback; the load generator shares the cores "
      "with the server except in the pinned scaling curve. Ratios compare two runs of the same "
      "invocation, so they travel between machines better than the absolute numbers.")
    w("")
    w("Values are ratios of medians, or with repeated runs the median of the ratios of the runs "
      "made side by side.")
    w("")
    w("| figure | measured (req/s, medians) | value | goal | met | notes |")
    w("|---|---|---|---|---|---|")

    nginx, off, on = num(r, "nginx.rps"), num(r, "health_off.rps"), num(r, "health_on.rps")
    ratio_row("HTTP ceiling", "/health (limiter off)", off, "nginx", nginx, 0.8,
              f" {errs('health_off') or errs('nginx')} |", "health_off.rps", "nginx.rps")
    ratio_row("limiter cost", "limiter on", on, "limiter off", off, 0.6, f" {errs('health_on')} |",
              "health_on.rps", "health_off.rps")
    ratio_row("metrics cost", "/health (limiter off), metrics on", num(r, "health_metrics.rps"), "metrics off", off,
              0.97, f" operations listener on and scraped once a second{errs('health_metrics')} |",
              "health_metrics.rps", "health_off.rps")

    bcrypt_ms, login = num(r, "bcrypt.ms"), num(r, "login.rps")
    bound = cores / (bcrypt_ms / 1000.0) if bcrypt_ms else None
    ratio_row("login", "logins/s", login, "bcrypt bound", bound, 0.9,
              f" bound = {cores} cores ÷ {bcrypt_ms} ms per cost-10 check (Google Benchmark of "
              f"`CheckPassword`, one thread); {cores} threads at once managed "
              f"{fmt_int(num(r, 'bcrypt.allcores_per_s'))} checks/s{errs('login')} |"
              if bcrypt_ms else f" {errs('login')} |")
    prof = num(r, "profile.rps")
    ratio_row("profile", "/api/user/profile", prof, "/health (limiter on)", on, 0.5, f" {errs('profile')} |",
              "profile.rps", "health_on.rps")
    ratio_row("revocation cost", "/api/user/profile, revocation on", num(r, "profile_revocation.rps"),
              "revocation off", prof, 0.95,
              f" generation read at most every 500 ms per thread and account{errs('profile_revocation')} |",
              "profile_revocation.rps", "profile.rps")

    p99 = num(r, "latency64.p99_us")
    if p99 is None:
        w("| latency | p99 of /health (limiter on) at 64 connections | n/a | ≤ 2 ms | n/a | |")
    else:
        w(f"| latency | p99 of /health (limiter on) at 64 connections | {p99 / 1000:.2f} ms | ≤ 2 ms | "
          f"{'yes' if p99 <= 2000 else 'no'} | p50 {num(r, 'latency64.p50_us') / 1000:.2f} ms{errs('latency64')} |")

    idle, busy = num(r, "rss.idle_kib"), num(r, "rss.busy_kib")
    conns = r.get("rss.conns", "10000")
    mib = lambda k: k / 1024.0
    if idle is None:
        w("| memory, idle | VmRSS after start and one request | n/a | ≤ 30 MiB | n/a | |")
    else:
        after = num(r, "rss.after_load_kib")
        w(f"| memory, idle | VmRSS after start and one request | {mib(idle):.1f} MiB | ≤ 30 MiB | "
          f"{'yes' if mib(idle) <= 30 else 'no'} | "
          f"{f'{mib(after):.1f} MiB after all the load runs' if after else ''} |")
    if busy is None:
        w(f"| memory, 10,000 connections | VmRSS with 10,000 idle keep-alive connections | n/a | "
          f"≤ 120 MiB | n/a | {r.get('rss.note', '')} |")
    else:
        w(f"| memory, {int(conns):,} connections | VmRSS with {int(conns):,} idle keep-alive connections, "
          f"each after one GET /health | {mib(busy):.1f} MiB | ≤ 120 MiB | "
          f"{'yes' if mib(busy) <= 120 else 'no'} | {(busy - idle) / int(conns):.1f} KiB per connection |")

    redis_rps = num(r, "redis_script.rps")
    cmd = r.get("limiter.command", "")
    note = (f" redis-benchmark, 256 connections, 4 threads: `{cmd}` as captured from the server"
            if cmd else " the server sent no limiter script")
    ratio_row("scaling", f"/health (limiter on, all {cores} cores)", on, "Redis serving the limiter script",
              redis_rps, 0.7, note + " |", "health_on.rps", "redis_script.rps")
    single, clus = num(r, "xff_single.rps"), num(r, "xff_cluster.rps")
    ratio_row("Redis Cluster", "3 masters", clus, "one Redis node", single, 2.0,
              f" GET /health, limiter on, {int(r.get('xff.addrs', '10000')):,} client addresses (X-Forwarded-For, "
              f"trusted proxy); keys per node {r.get('xff.cluster_keys', '?')}; {cores} cores shared by the server, "
              f"wrk and every Redis process; 3 masters: {cores_used('xff_cluster')}; one node: "
              f"{cores_used('xff_single')}{(' — ' + r['xff.note']) if 'xff.note' in r else ''}"
              f"{errs('xff_single') or errs('xff_cluster')} |",
              "xff_cluster.rps", "xff_single.rps")
    g1, g3, g3off = num(r, "galera_one.rps"), num(r, "galera_three.rps"), num(r, "galera_three_off.rps")
    gnote = (" — " + r["galera.note"]) if "galera.note" in r else ""
    ratio_row("Galera, 3 nodes ÷ 1", "three nodes", g3, "one node", g1, 1.0,
              f" GET /api/user/profile, causal reads on, 3 nodes on the same {cores} cores as the server and wrk"
              f"{gnote}{errs('galera_one') or errs('galera_three')} |", "galera_three.rps", "galera_one.rps")
    ratio_row("causal reads cost", "on", g3, "off", g3off, 0.8,
              f" GET /api/user/profile on three nodes, wsrep_sync_wait=1 vs untouched sessions"
              f"{gnote}{errs('galera_three_off')} |", "galera_three.rps", "galera_three_off.rps")
    w("")

    w("## Goals: the limits, measured in the same run")
    w("")
    w("Each figure set against what the limit itself manages on this machine in the same run: "
      "the server with the limiter off, nginx, Redis running the limiter script under "
      "redis-benchmark, MariaDB under sysbench, and bcrypt under Google Benchmark.")
    w("")
    w("| figure | measured (medians) | value | goal | met | notes |")
    w("|---|---|---|---|---|---|")
    ratio_row("limiter, one address", "limiter on", on, "limiter off", off, 0.8,
              f" GET /health, 256 connections, every request on one key{errs('health_on') or errs('health_off')} |",
              "health_on.rps", "health_off.rps")
    xon, xoff = num(r, "xff_single.rps"), num(r, "xff_off.rps")
    addrs = int(r.get("xff.addrs", "10000"))
    ratio_row(f"limiter, {addrs:,} addresses", "limiter on", xon, "limiter off", xoff, 0.7,
              f" GET /health, 256 connections, X-Forwarded-For from the wrk script (trusted proxy), one "
              f"Redis node; its keys afterwards: {r.get('xff.single_keys', '?')}; limiter on: "
              f"{cores_used('xff_single')}; limiter off: {cores_used('xff_off')}"
              f"{errs('xff_single') or errs('xff_off')} |",
              "xff_single.rps", "xff_off.rps")
    keys = reps(r, "redis_keys.keys")
    kcmd = r.get("redis_keys.command", "")
    ratio_row(f"limiter ÷ Redis, {addrs:,} keys", "limiter on", xon, "redis-benchmark -P 32",
              num(r, "redis_keys.rps"), 0.7,
              (f" `redis-benchmark -c 256 --threads 4 -P 32 -r {addrs}`: `{kcmd}`; keys it made "
               f"(DBSIZE of its own database after each run): {', '.join(f'{k:,.0f}' for k in keys)} |")
              if kcmd else " the server sent no limiter script |",
              "xff_single.rps", "redis_keys.rps")
    ratio_row("profile ÷ /health", "/api/user/profile", prof, "/health (limiter on)", on, 0.7,
              f" {errs('profile')} |", "profile.rps", "health_on.rps")
    sb_err = num(r, "sysbench.errors")
    ratio_row("profile ÷ MariaDB", "/api/user/profile", prof, "sysbench point selects/s",
              num(r, "sysbench.qps"), 0.5,
              f" `sysbench oltp_point_select`, 256 threads, one table of {r.get('sysbench.rows', '?')} rows in a "
              f"database of its own on the same MariaDB, over TCP; sysbench p99 "
              f"{ms(num(r, 'sysbench.p99_us')) or '?'}"
              f"{f' ⚠ {sb_err:.0f} sysbench errors' if sb_err else ''}"
              f"{(' — ' + r['sysbench.note']) if 'sysbench.note' in r else ''} |",
              "profile.rps", "sysbench.qps")
    pool = f"maxIdleConns {r.get('devpool.idle', '?')}, maxOpenConns {r.get('devpool.open', '?')}"
    devp = num(r, "profile_devpool.rps")
    ratio_row("profile, dev.yaml pool ÷ idle = open", f"dev.yaml pool ({pool})", devp, "idle = open = 100", prof,
              0.9, f" GET /api/user/profile, 256 connections; the dev-pool server's operations listener is on"
                   f"{errs('profile_devpool')} |", "profile_devpool.rps", "profile.rps")
    dials, stmts, runs = total(r, "profile_devpool.dials"), total(r, "profile_devpool.stmts"), len(reps(r, "profile_devpool.rps"))
    dur = float(r.get("duration", "0") or 0)
    ratio_row("new connections ÷ statements, dev.yaml pool", "dials", dials, "statements", stmts, 0.001,
              (f" `orvex_db_pool_dials_total` over the measured runs ÷ MariaDB's `Com_stmt_execute` (SHOW GLOBAL "
               f"STATUS) over the same time; {dials / (dur * runs):.1f} dials/s; "
               f"{fmt_int(num(r, 'profile_devpool.requests'))} requests answered |")
              if dials is not None and dur and runs else " `orvex_db_pool_dials_total` not read |",
              at_most=True, vfmt="{:.5f}")
    hold_s, hold_n = total(r, "profile_devpool_ps.hold_sum"), total(r, "profile_devpool_ps.hold_count")
    ps_s, ps_n = total(r, "profile_devpool_ps.ps_seconds"), total(r, "profile_devpool_ps.ps_count")
    hold_us = hold_s / hold_n * 1e6 if hold_s is not None and hold_n else None
    ps_us = ps_s / ps_n * 1e6 if ps_s is not None and ps_n else None
    # Lookups that arrive together share a statement: the hold per request answered as well.
    answered = num(r, "profile_devpool_ps.requests")
    per_request = (f"; per request answered {hold_s / answered * 1e6:.1f} µs held, "
                   f"{hold_s / answered * 1e6 / ps_us:.2f} × one statement's own time"
                   if hold_s is not None and answered and ps_us else "")
    ratio_row("connection hold ÷ MariaDB's time, 256 connections", "mean hold", hold_us, "MariaDB's mean", ps_us, 3,
              f" dev-pool server, statements timed; hold: `orvex_db_conn_hold_seconds` (sum ÷ count over the runs"
              f"{'' if hold_us is not None else ': not exported by this server'}); MariaDB: "
              f"performance_schema, `statement/com/Execute` (the profile's prepared SELECT, the only one "
              f"running), {fmt_int(ps_n)} statements, mean {ps_us or 0:.1f} µs{per_request} |",
              at_most=True, fmt=lambda us: f"{us:,.1f} µs")
    for figure, on_key, off_key in (("statement timing cost, profile", "profile_devpool_ps.rps", "profile_devpool.rps"),
                                    ("statement timing cost, sysbench", "sysbench_ps.qps", "sysbench.qps")):
        ratio_row(figure, "timed", num(r, on_key), "not timed", num(r, off_key), 0.95,
                  " performance_schema's `statement/%` instruments on vs off (off in every other run; "
                  "performance_schema itself stays on) |", on_key, off_key)
    for route, what, _ in GROW_ROUTES[:2]:
        big, small = f"grow{GROW[1]}.{route}.rps", f"grow{GROW[0]}.{route}.rps"
        ratio_row(f"{route}, {GROW[1]:,} ÷ {GROW[0]:,} accounts", f"{GROW[1]:,}", num(r, big),
                  f"{GROW[0]:,}", num(r, small), 0.9,
                  f" {what}; the table filled in bulk (section below){errs(big[:-4]) or errs(small[:-4])} |",
                  big, small)
    for name, c in (("login", 64), ("login256", 256)):
        ratio_row(f"login, {c} connections", "logins/s", num(r, name + ".rps"), "bcrypt bound", bound, 0.95,
                  f" bound as above{errs(name)} |")
    for ours, theirs, c in (("latency64", "nginx64", 64), ("health_on", "nginx", 256)):
        ratio_row(f"p99 ÷ nginx, {c} connections", "p99 of /health (limiter on)", num(r, ours + ".p99_us"),
                  "nginx", num(r, theirs + ".p99_us"), 1.5,
                  f" {errs(ours) or errs(theirs)} |", ours + ".p99_us", theirs + ".p99_us", at_most=True,
                  fmt=lambda us: f"{us / 1000:.2f} ms")
    hash_ms = num(r, "bcrypt.hash_ms")
    hbound = cores / (hash_ms / 1000.0) if hash_ms else None
    bad = num(r, "register.non200")
    ratio_row("registration burst", "registrations/s", num(r, "register.rps"), "bcrypt hash bound", hbound, 0.9,
              (f" 256 connections, every request a new name; bound = {cores} cores ÷ {hash_ms} ms per cost-10 "
               f"hash (Google Benchmark of `SetPassword`, one thread); {cores} threads at once managed "
               f"{fmt_int(num(r, 'bcrypt.hash_allcores_per_s'))} hashes/s; "
               f"{f'⚠ {bad:.0f} registrations not answered 200' if bad else 'every registration answered 200'}; "
               f"{r.get('register.users', '?')} users in the table afterwards (warm-up, measured runs and the "
               f"requests still in flight when wrk stopped)"
               f"{errs('register') if not bad else ''} |") if hash_ms else f" {errs('register')} |")
    w("")

    grow_section(r, w, cores)

    w("## Scaling curve")
    w("")
    w("GET /health with the limiter on, 256 connections; the server pinned with `taskset` to the "
      "first K cores, wrk and Redis to the remaining ones. The server sizes its own thread pools; "
      "pinning only limits the cores they run on.")
    w("")
    picture(w, "scaling", "the scaling curve")
    w("| cores | req/s | vs 1 core | notes |")
    w("|---|---|---|---|")
    one = num(r, "curve.1.rps")
    for k in (1, 2, 4, 8):
        x = num(r, f"curve.{k}.rps")
        if x is None:
            w(f"| {k} | n/a | | {r.get(f'curve.{k}.note', '')} |")
        else:
            rel = f"{x / one:.2f}×" if one else ""
            w(f"| {k} | {x:,.0f} | {rel} | {errs(f'curve.{k}').strip()} |")
    w(f"| {cores} (unpinned) | {fmt_int(on)} | {f'{on / one:.2f}×' if on and one else ''} | "
      "wrk shares the cores |")
    w("")

    w("## Runs")
    w("")
    w(f"wrk, {r.get('wrk_threads', '4')} threads, keep-alive, {r.get('duration', '?')} s per run after a "
      f"warm-up, {r.get('repeat', '1')} run(s) each, interleaved; figures above use the medians. "
      "Failed requests are non-2xx answers plus socket errors and time-outs. "
      f"Load average before: {r.get('loadavg.start', '?')}, after: {r.get('loadavg.end', '?')} "
      "(other work on the machine shows here).")
    w("")
    w("| run | connections | req/s (median) | range over runs | p50 | p99 | requests | failed |")
    w("|---|---|---|---|---|---|---|---|")
    rows = RUNS + [(f"curve.{k}", f"GET /health, limiter on, server on {k} core{'s' if k > 1 else ''}", 256)
                   for k in (1, 2, 4, 8)]
    for name, what, c in rows:
        rps = num(r, name + ".rps")
        if rps is None:
            continue
        w(f"| {what} | {c} | {rps:,.0f} | {spread(reps(r, name + '.rps'))} | "
          f"{ms(num(r, name + '.p50_us'))} | {ms(num(r, name + '.p99_us'))} | "
          f"{fmt_int(num(r, name + '.requests'))} | {fmt_int(num(r, name + '.errors'))} |")
    rb = reps(r, "redis_script.rps")
    if rb:
        w(f"| redis-benchmark, limiter script | 256 | {statistics.median(rb):,.0f} | {spread(rb)} | | | | |")
    rb = reps(r, "redis_keys.rps")
    if rb:
        w(f"| redis-benchmark, limiter script, pipelined 32 deep, {int(r.get('xff.addrs', '10000')):,} keys | 256 | "
          f"{statistics.median(rb):,.0f} | {spread(rb)} | | | | |")
    for name, what in (("sysbench", ""), ("sysbench_ps", ", MariaDB timing statements")):
        sq = reps(r, name + ".qps")
        if sq:
            w(f"| sysbench oltp_point_select (queries/s){what} | 256 threads | {statistics.median(sq):,.0f} | "
              f"{spread(sq)} | | {ms(num(r, name + '.p99_us'))} | {fmt_int(num(r, name + '.requests'))} | "
              f"{fmt_int(num(r, name + '.errors'))} |")
    w("")
    picture(w, "latency", "the latency percentiles of every run")
    svgs["latency"] = svg.latency(
        "Latency percentiles of every run (wrk, medians over the runs)",
        [(f"{what} ({c})", {q: num(r, f"{name}.p{q}_us") for q in (50, 75, 90, 99)
                            if num(r, f"{name}.p{q}_us") is not None})
         for name, what, c in rows])
    pinned = [(k, num(r, f"curve.{k}.rps")) for k in (1, 2, 4, 8) if num(r, f"curve.{k}.rps") is not None]
    svgs["scaling"] = svg.scaling("GET /health, limiter on, 256 connections", pinned,
                                  (cores, on) if on else None)
    w(f"Response sizes (headers+body bytes): server {r.get('health_off.bytes', '?')}, "
      f"nginx {r.get('nginx.bytes', '?')}.")
    print("\n".join(out))
    for kind, doc in svgs.items():
        if svg_prefix and doc:
            with open(f"{svg_prefix}-{kind}.svg", "w", encoding="utf-8") as f:
                f.write(doc)


if __name__ == "__main__":
    main()
