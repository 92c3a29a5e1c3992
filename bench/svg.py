"""Hand-written SVG charts for RESULTS.md: the scaling curve and the latency percentiles."""
import math
from xml.sax.saxutils import escape

COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd"]
FONT = 'font-family="sans-serif" font-size="12"'


def _nice_step(span, ticks=5):
    raw = span / ticks
    mag = 10 ** math.floor(math.log10(raw))
    for m in (1, 2, 2.5, 5, 10):
        if raw <= m * mag:
            return m * mag
    return 10 * mag


def _text(x, y, s, anchor="start", extra=""):
    return f'<text x="{x:.1f}" y="{y:.1f}" text-anchor="{anchor}" {FONT}{extra}>{escape(s)}</text>'


def _legend(x, y, items):
    """items: (label, colour, marker shape); one row, left to right."""
    out = []
    for label, colour, shape in items:
        out.append(_marker(x + 6, y - 4, colour, shape))
        out.append(_text(x + 16, y, label))
        x += 26 + 7 * len(label)
    return out


def _marker(x, y, colour, shape):
    if shape == "square":
        return f'<rect x="{x - 4:.1f}" y="{y - 4:.1f}" width="8" height="8" fill="{colour}"/>'
    if shape == "diamond":
        return (f'<path d="M{x:.1f},{y - 5:.1f} L{x + 5:.1f},{y:.1f} L{x:.1f},{y + 5:.1f} '
                f'L{x - 5:.1f},{y:.1f} Z" fill="{colour}"/>')
    if shape == "triangle":
        return (f'<path d="M{x:.1f},{y - 5:.1f} L{x + 5:.1f},{y + 4:.1f} L{x - 5:.1f},{y + 4:.1f} Z" '
                f'fill="{colour}"/>')
    return f'<circle cx="{x:.1f}" cy="{y:.1f}" r="4" fill="{colour}"/>'


def _doc(width, height, body):
    return "\n".join([f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
                      f'viewBox="0 0 {width} {height}">',
                      f'<rect width="{width}" height="{height}" fill="white"/>', *body, "</svg>", ""])


def scaling(title, pinned, unpinned):
    """pinned: [(cores, req/s)] of the pinned curve; unpinned: (cores, req/s) or None."""
    W, H, L, R, T, B = 640, 400, 80, 20, 36, 50
    pts = list(pinned) + ([unpinned] if unpinned else [])
    if not pts:
        return None
    xmax = max(c for c, _ in pts) + 1  # a margin, so the last point is not cut
    ymax = max(v for _, v in pts)
    if pinned:
        ymax = max(ymax, pinned[0][1] * max(c for c, _ in pinned))  # room for the linear line
    ystep = _nice_step(ymax)
    ymax = ystep * math.ceil(ymax / ystep)
    xstep = 1 if xmax <= 10 else 2
    px = lambda c: L + (W - L - R) * c / xmax
    py = lambda v: H - B - (H - T - B) * v / ymax
    body = [_text(W / 2, 20, title, "middle", ' font-weight="bold"')]
    c = 0
    while c <= xmax:
        body.append(f'<line x1="{px(c):.1f}" y1="{H - B}" x2="{px(c):.1f}" y2="{T}" stroke="#eee"/>')
        body.append(_text(px(c), H - B + 16, str(c), "middle"))
        c += xstep
    v = 0
    while v <= ymax + 1e-9:
        body.append(f'<line x1="{L}" y1="{py(v):.1f}" x2="{W - R}" y2="{py(v):.1f}" stroke="#eee"/>')
        body.append(_text(L - 6, py(v) + 4, f"{v / 1000:,.0f}k" if v else "0", "end"))
        v += ystep
    body.append(f'<line x1="{L}" y1="{H - B}" x2="{W - R}" y2="{H - B}" stroke="black"/>')
    body.append(f'<line x1="{L}" y1="{H - B}" x2="{L}" y2="{T}" stroke="black"/>')
    body.append(_text((L + W - R) / 2, H - 12, "cores the server may run on", "middle"))
    body.append(_text(18, (T + H - B) / 2, "requests per second", "middle",
                      f' transform="rotate(-90 18 {(T + H - B) / 2:.1f})"'))
    legend = []
    if pinned:
        c1, v1 = pinned[0]
        cl = max(c for c, _ in pinned)
        body.append(f'<line x1="{px(c1):.1f}" y1="{py(v1):.1f}" x2="{px(cl):.1f}" y2="{py(v1 * cl / c1):.1f}" '
                    f'stroke="#999" stroke-dasharray="4 4"/>')
        path = " ".join(f"{'M' if i == 0 else 'L'}{px(c):.1f},{py(v):.1f}" for i, (c, v) in enumerate(pinned))
        body.append(f'<path d="{path}" fill="none" stroke="{COLOURS[0]}" stroke-width="2"/>')
        body += [_marker(px(c), py(v), COLOURS[0], "circle") for c, v in pinned]
        legend += [("pinned (taskset), wrk and Redis on the other cores", COLOURS[0], "circle"),
                   ("linear from the first point", "#999", "square")]
    if unpinned:
        body.append(_marker(px(unpinned[0]), py(unpinned[1]), COLOURS[1], "diamond"))
        legend.append(("all cores, unpinned (wrk shares them)", COLOURS[1], "diamond"))
    # One entry a line, inside the plot's top left, where the curve starts low.
    for i, item in enumerate(legend):
        body += _legend(L + 10, T + 14 + 16 * i, [item])
    return _doc(W, H, body)


def latency(title, rows, percentiles=(50, 75, 90, 99)):
    """rows: [(label, {percentile: microseconds})]; one line per row on a logarithmic ms axis."""
    rows = [(label, p) for label, p in rows if p]
    if not rows:
        return None
    LW, PW, R, T, RH = 620, 440, 20, 60, 20
    W, H = LW + PW + R, T + RH * len(rows) + 50
    values = [v / 1000 for _, p in rows for v in p.values() if v > 0]
    lo = 10 ** math.floor(math.log10(min(values)))
    hi = 10 ** math.ceil(math.log10(max(values)))
    if hi <= lo:
        hi = lo * 10
    px = lambda ms: LW + PW * (math.log10(ms) - math.log10(lo)) / (math.log10(hi) - math.log10(lo))
    body = [_text(W / 2, 20, title, "middle", ' font-weight="bold"')]
    bottom = T + RH * len(rows)
    # Labels at 5 × 10^k too only while they have room.
    halves = math.log10(hi) - math.log10(lo) <= 3
    decade = lo
    while decade <= hi * 1.0001:
        for m in (1, 2, 5):
            v = decade * m
            if v > hi * 1.0001:
                break
            body.append(f'<line x1="{px(v):.1f}" y1="{T - 6}" x2="{px(v):.1f}" y2="{bottom}" '
                        f'stroke="{"#ccc" if m == 1 else "#f0f0f0"}"/>')
            if m == 1 or (m == 5 and halves):
                body.append(_text(px(v), bottom + 16, f"{v:g}", "middle"))
        decade *= 10
    body.append(f'<line x1="{LW}" y1="{bottom}" x2="{LW + PW}" y2="{bottom}" stroke="black"/>')
    body.append(_text(LW + PW / 2, bottom + 36, "latency, ms (logarithmic)", "middle"))
    shapes = ["circle", "square", "diamond", "triangle"]
    for i, (label, p) in enumerate(rows):
        y = T + RH * i + RH / 2
        body.append(_text(LW - 8, y + 4, label, "end"))
        xs = [px(p[q] / 1000) for q in percentiles if p.get(q, 0) > 0]
        if xs:
            body.append(f'<line x1="{min(xs):.1f}" y1="{y:.1f}" x2="{max(xs):.1f}" y2="{y:.1f}" stroke="#bbb"/>')
        for j, q in enumerate(percentiles):
            if p.get(q, 0) > 0:
                body.append(_marker(px(p[q] / 1000), y, COLOURS[j], shapes[j]))
    body += _legend(LW, 42, [(f"p{q}", COLOURS[j], shapes[j]) for j, q in enumerate(percentiles)])
    return _doc(W, H, body)
