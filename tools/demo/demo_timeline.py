"""The demo's pictures of what happened: an SVG timeline for a browser and a compact one for the
terminal, one row per thread, the run without the gate above the run with it on one time axis.

The SVG tells the result on its own: the headline figures of both runs at its top, every
refusal drawn as a cross (a refusal takes 100 ms, which as a bar would be a hairline), and the
gate's refusal windows shaded from each slow failure to the probe that ends them.

Below them, when the demo ran them, the loops of short-lived runs: one lookup.exe --count 1 after
another, one row each, with their own figures.

Standard library only. Each lookup is a dict as lookup.exe's jsonl record has it (start_s,
thread, outcome, duration_us); fail level marks are (seconds on the run's clock, level).
`threads` is the number of rows of every run, or a dict of it by run.
"""

from xml.sax.saxutils import escape

SENT = "sent"
ANSWERED = "answered"
WAITED = "waited"
REFUSED = "refused"
# A refusal is one 100 ms pause; a refusal that took this long waited for another lookup or
# the probe first, and followed its outcome.
WAITED_MS = 1000
# A failure that took this long is a slow one: it starts or renews the gate's streak.
SLOW_FAILURE_MS = 5000
# The runs whose lookups one gate refused: their refusal windows and probes are drawn. (In the
# loop without the shared streak every run has a gate of its own, and none refuses.)
GATED = ("gate", "loop-shared")

KINDS = (
    (SENT, "#d62728", "#", "sent to the name service, failed"),
    (ANSWERED, "#2ca02c", "a", "answered"),
    (WAITED, "#ff7f0e", "w", "waited for another lookup or the probe, then refused"),
    (REFUSED, "#333333", "r", "refused by the gate (100 ms)"),
)
COLOR = {kind: color for kind, color, _, _ in KINDS}
CHAR = {kind: char for kind, _, char, _ in KINDS}
# Which kind a second of the terminal timeline shows when several share it.
PRIORITY = {SENT: 4, WAITED: 3, ANSWERED: 2, REFUSED: 1}


def kind_of(lookup):
    if lookup["outcome"] == "answered":
        return ANSWERED
    if lookup["outcome"] == "refused":
        return WAITED if lookup["duration_us"] >= WAITED_MS * 1000 else REFUSED
    return SENT


def end_of(lookup):
    return lookup["start_s"] + lookup["duration_us"] / 1e6


def probes(lookups):
    """The lookups with the gate that went to the name service after the first slow failure had
    come back: the probes."""
    sent = sorted((l for l in lookups if kind_of(l) == SENT), key=lambda l: l["start_s"])
    if not sent:
        return []
    first_end = min(end_of(l) for l in sent)
    return [l for l in sent if l["start_s"] >= first_end]


def refusal_windows(lookups):
    """(start, end, closed) of each stretch in which the gate refused: from the end of a slow
    failure to the start of the probe that followed it, windows that overlap joined; the last
    one, which no probe ended within the run, ends where the run's last lookup did and is not
    closed."""
    # Whatever reached the name service: a probe may fail or be answered.
    reached = sorted((l for l in lookups if kind_of(l) in (SENT, ANSWERED)), key=lambda l: l["start_s"])
    slow_ends = sorted(end_of(l) for l in reached
                       if kind_of(l) == SENT and l["duration_us"] >= SLOW_FAILURE_MS * 1000)
    run_end = max((end_of(l) for l in lookups), default=0.0)
    windows = []
    for start in slow_ends:
        probe = next((l["start_s"] for l in reached if l["start_s"] >= start), None)
        end, closed = (probe, True) if probe is not None else (max(run_end, start), False)
        if windows and start <= windows[-1][1]:
            last = windows[-1]
            windows[-1] = (last[0], max(last[1], end), closed if end >= last[1] else last[2])
        else:
            windows.append((start, end, closed))
    return windows


def story(lookups, threads):
    """Sentences that tell the run with the gate, from its own records."""
    ordered = sorted(lookups, key=lambda l: l["start_s"])
    sent = [l for l in ordered if kind_of(l) == SENT]
    if not sent:
        return ["No lookup reached the name service."]
    first_end = min(end_of(l) for l in sent)
    first_wave = [l for l in sent if l["start_s"] < first_end]
    probe_list = probes(lookups)
    waited = [l for l in ordered if kind_of(l) == WAITED]
    refused = [l for l in ordered if kind_of(l) == REFUSED]
    lines = ["With the gate, %d of %d lookups reached the name service:" % (len(sent), len(ordered))]
    lines.append("  - the first %d together, at %s: the gate lets two lookups be in flight at once, and"
                 % (len(first_wave), ", ".join("%.1f s" % l["start_s"] for l in first_wave)))
    lines.append("    both failed after the service's delay; that started the streak;")
    if probe_list:
        lines.append("  - then %d probe%s, at %s: the first lookup after each refusal window;"
                     % (len(probe_list), "" if len(probe_list) == 1 else "s",
                        ", ".join("%.1f s" % l["start_s"] for l in probe_list)))
    lines.append("  - %d lookups were refused within a second (most after the gate's 100 ms), with no query;"
                 % len(refused))
    if waited:
        low = min(l["duration_us"] for l in waited) / 1e6
        high = max(l["duration_us"] for l in waited) / 1e6
        lines.append("  - %d lookups waited %.1f-%.1f s: they came while the probe (or the first pair) was"
                     % (len(waited), low, high))
        lines.append("    in flight, waited for it, and followed its outcome (refused, no query of their own).")
    return lines


def axis_end(halves):
    end = 0.0
    for lookups, _ in halves.values():
        for lookup in lookups:
            end = max(end, end_of(lookup))
    return max(10, int(end + 4.999) // 5 * 5)


def rows_of(threads, half):
    return threads[half] if isinstance(threads, dict) else threads


def terminal(halves, labels, threads, legend=True):
    """One character per second per thread: # sent, w waited, r refused, a answered, . idle."""
    seconds = axis_end(halves)
    out = []
    scale = " " * 22 + "".join(("%-10d" % s) if s % 10 == 0 else "" for s in range(0, seconds, 10))
    out.append(scale.rstrip() + "  s")
    for half, label in labels:
        lookups, marks = halves[half]
        rows = rows_of(threads, half)
        for thread in range(rows):
            cells = ["."] * seconds
            best = [0] * seconds
            for lookup in lookups:
                if lookup["thread"] != thread:
                    continue
                kind = kind_of(lookup)
                first = int(lookup["start_s"])
                last = min(seconds - 1, int(end_of(lookup) - 1e-6)) if kind in (SENT, WAITED) else first
                for s in range(max(0, first), last + 1):
                    if s < seconds and PRIORITY[kind] > best[s]:
                        best[s] = PRIORITY[kind]
                        cells[s] = CHAR[kind]
            tag = "t%d" % thread if rows > 1 else "  "
            out.append("  %-16s %s  %s" % (label if thread == 0 else "", tag, "".join(cells)))
        if marks:
            row = [" "] * seconds
            for at, level in marks:
                if 0 <= int(at) < seconds:
                    row[int(at)] = str(level)
            out.append("  %-16s     %s" % ("fail level", "".join(row).rstrip()))
    if not legend:
        return out
    legend = ["%s %s" % (char, text) for _, _, char, text in KINDS] + [". idle"]
    out.append("  " + "; ".join(legend[:2]) + ";")
    out.append("  " + "; ".join(legend[2:]))
    out.append("  fail level: the level in each line that logview.exe received, at the second it came")
    return out


# About how wide "fail level N" is at the picture's 12 px.
FAIL_LABEL_W = 72
WINDOW_FILL = "#e8e0f4"
WINDOW_TEXT = "#5b3c8c"
CROSS = 4.5


def cross(cx, cy, color, title=None):
    """A refusal: an X, which reads as "no" at any zoom where a 100 ms bar is a hairline."""
    tip = "<title>%s</title>" % escape(title) if title else ""
    return ('<path class="refusal" d="M %.1f %.1f l %.1f %.1f M %.1f %.1f l %.1f %.1f" stroke="%s" '
            'stroke-width="2.2" stroke-linecap="round">%s</path>'
            % (cx - CROSS, cy - CROSS, 2 * CROSS, 2 * CROSS, cx - CROSS, cy + CROSS, 2 * CROSS, -2 * CROSS,
               color, tip))


def legend_items(halves):
    """The key: only what the picture shows, so that no reader looks for a colour in vain."""
    shown = {kind_of(l) for lookups, _ in halves.values() for l in lookups}
    items = []
    if SENT in shown:
        items.append((COLOR[SENT], "sent to the name service, failed after its delay", "rect"))
    if ANSWERED in shown:
        items.append((COLOR[ANSWERED], "answered", "rect"))
    if WAITED in shown:
        items.append((COLOR[WAITED], "waited for the probe (or the first pair), then refused", "waited"))
    if REFUSED in shown:
        items.append((COLOR[REFUSED], "refused by the gate at once (100 ms), no query", "cross"))
    gated = [l for half in GATED for l in halves.get(half, ([], []))[0]]
    if any(refusal_windows(halves[half][0]) for half in GATED if half in halves):
        items.append((WINDOW_FILL, "refusal window: from a slow failure to the probe", "window"))
    if any(probes(halves[half][0]) for half in GATED if half in halves) and gated:
        items.append(("black", "probe: the first lookup after a refusal window", "probe"))
    if any(marks for _, marks in halves.values()):
        items.append(("#1f3fbf", "fail level line as logview.exe received it", "line"))
    return items


def figure_panel(figures, labels, left, top, width):
    """The headline figures, one row each, a column per run: what the picture is about."""
    parts = []
    col_w = 170
    label_x = left
    first_col = left + width - 2 * col_w
    parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="#f6f6f6" stroke="#ccc"/>'
                 % (left - 12, top - 4, width + 12, 30 + 26 * len(figures)))
    for i, (_, label) in enumerate(labels):
        parts.append('<text x="%.1f" y="%d" text-anchor="end" fill="#555">%s</text>'
                     % (first_col + (i + 1) * col_w - 14, top + 16, escape(label)))
    for row, (title, values) in enumerate(figures):
        y = top + 42 + 26 * row
        parts.append('<text x="%d" y="%d">%s</text>' % (label_x, y, escape(title)))
        for i, value in enumerate(values):
            parts.append('<text x="%.1f" y="%d" text-anchor="end" font-size="17" font-weight="bold" fill="%s">%s</text>'
                         % (first_col + (i + 1) * col_w - 14, y + 1, "#b22222" if i == 0 else "#1b7a1b",
                            escape(str(value))))
    return parts, 30 + 26 * len(figures)


def svg(halves, labels, threads, title, figures=(), loops=None):
    """The whole timeline as an SVG document (a string). figures: (title, (value without,
    value with)) rows for the panel at the top. loops: (labels, figures) of the loops of
    short-lived runs, drawn below the runs with their own panel, one row each."""
    seconds = axis_end(halves)
    # A row leaves room above its bar for the probe's mark, so the mark sits in its own row.
    left, right, row_h, gap = 170, 30, 26, 46
    bar_top, bar_h = 6, 16
    width = 1100
    plot_w = width - left - right

    def x(t):
        return left + plot_w * max(0.0, min(t, seconds)) / seconds

    parts = []
    panel, panel_h = figure_panel(figures, labels, left, 66, plot_w) if figures else ([], 0)
    top = 70 + (panel_h + 24 if figures else 0)
    y = top
    rows_top = {}
    row_names = {}
    shown = list(labels)
    for half, label in labels:
        # Room above the rows for the window's label and the fail level labels.
        rows_top[half] = y + 46
        y += 46 + rows_of(threads, half) * row_h + gap
    loops_top = None
    if loops:
        loop_labels, loop_figures = loops
        loops_top = y
        # A line across, the loops' caption, then their panel.
        loop_panel, loop_panel_h = figure_panel(loop_figures, loop_labels, left, y + 30, plot_w)
        panel += loop_panel
        y += 30 + loop_panel_h + 24
        for half, label in loop_labels:
            rows_top[half] = y + 46
            row_names[half] = "runs"
            y += 46 + row_h + gap
        shown += list(loop_labels)
    axis_y = y - gap + 12
    legend_y = axis_y + 44
    items = legend_items(halves)
    height = legend_y + 26 * ((len(items) - 1) // 2) + 20
    parts.insert(0, '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
                 'font-family="sans-serif" font-size="13">' % (width, height, width, height))
    parts.insert(1, '<rect width="100%" height="100%" fill="white"/>')
    parts.append('<text x="%d" y="30" font-size="18" font-weight="bold">%s</text>' % (left, escape(title)))
    parts.append('<text x="%d" y="50" fill="#555">one row per thread; each bar is one gethostbyname call, '
                 'from its start to its end; each cross a call that the gate refused at once</text>' % left)
    parts.extend(panel)
    if loops_top is not None:
        parts.append('<line x1="10" y1="%d" x2="%d" y2="%d" stroke="#bbb"/>' % (loops_top - 16, width - 10, loops_top - 16))
        parts.append('<text x="10" y="%d" font-size="15" font-weight="bold">lookup.exe --count 1 with dnsgate.dll, '
                     'one run after another: a row per loop, a bar or cross per run</text>' % (loops_top + 8))
    for s in range(0, seconds + 1, 5):
        parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#eee"/>' % (x(s), top, x(s), axis_y - 12))
        parts.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#555">%d</text>' % (x(s), axis_y + 4, s))
    axis_text = "seconds since lookup.exe started" + (" (a loop: since its first run started)" if loops else "")
    parts.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#555">%s</text>'
                 % (left + plot_w / 2, axis_y + 22, axis_text))
    for half, label in shown:
        lookups, marks = halves[half]
        base = rows_top[half]
        rows = 1 if half in row_names else rows_of(threads, half)
        parts.append('<text x="10" y="%d" font-weight="bold">%s</text>' % (base - 30, escape(label)))
        if half in GATED:
            for start, end, closed in refusal_windows(lookups):
                wx0, wx1 = x(start), x(end)
                parts.append('<rect class="refusal-window" x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"/>'
                             % (wx0, base - 2, max(1.0, wx1 - wx0), rows * row_h + 2, WINDOW_FILL))
                text = "refusal window, %.0f s%s" % (end - start, "" if closed else " (still open at the end)")
                parts.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"/>'
                             % (wx0, base - 44, max(1.0, wx1 - wx0), 16, WINDOW_FILL))
                parts.append('<text x="%.1f" y="%d" fill="%s" font-size="12">%s</text>'
                             % (wx0 + 4, base - 32, WINDOW_TEXT, escape(text)))
        for thread in range(rows):
            ry = base + thread * row_h
            middle = ry + bar_top + bar_h // 2
            parts.append('<text x="%d" y="%d" text-anchor="end" fill="#333">%s</text>'
                         % (left - 10, middle + 5, row_names.get(half, "thread %d" % thread)))
            parts.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#ddd"/>' % (left, middle, left + plot_w, middle))
        probe_ids = {id(l) for l in probes(lookups)} if half in GATED else set()
        for lookup in lookups:
            kind = kind_of(lookup)
            ry = base + lookup["thread"] * row_h
            middle = ry + bar_top + bar_h / 2
            x0, x1 = x(lookup["start_s"]), x(end_of(lookup))
            tip = "%s: +%.3f s, %d ms, %s" % (lookup["name"], lookup["start_s"], lookup["duration_us"] // 1000,
                                             kind if kind != SENT else "error %s" % lookup.get("code"))
            if kind == REFUSED:
                parts.append(cross(x0 + CROSS, middle, COLOR[REFUSED], tip))
                continue
            # Calls back to back (a thread that retries at once) keep a hairline apart.
            parts.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"><title>%s</title></rect>'
                         % (x0, ry + bar_top, max(2.0, x1 - x0 - 1.5), bar_h, COLOR[kind], escape(tip)))
            if kind == WAITED:
                # It ended as a refusal: the cross where it ended.
                parts.append(cross(max(x0 + CROSS, x1 - CROSS - 1.5), middle, COLOR[REFUSED]))
            if id(lookup) in probe_ids:
                parts.append('<path d="M %.1f %d l 5 -6 l -10 0 z" fill="black"><title>probe</title></path>'
                             % (x0, ry + bar_top))
                parts.append('<text x="%.1f" y="%d" font-size="11">probe</text>' % (x0 + 7, ry + bar_top - 1))
        label_end = None
        for at, level in sorted(marks):
            mx = x(at)
            # A label that would run into the one before goes up a line, and its line with it.
            raised = label_end is not None and mx + 3 < label_end
            parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#1f3fbf" stroke-dasharray="4 3"/>'
                         % (mx, base - 4 - (13 if raised else 0), mx, base + rows * row_h))
            parts.append('<text x="%.1f" y="%d" fill="#1f3fbf" font-size="12">fail level %d</text>'
                         % (mx + 3, base - 6 - (13 if raised else 0), level))
            if not raised:
                label_end = mx + 3 + FAIL_LABEL_W
    for i, (color, text, shape) in enumerate(items):
        lx = left + (i % 2) * (plot_w / 2)
        ly = legend_y + (i // 2) * 26
        if shape in ("rect", "window", "waited"):
            parts.append('<rect x="%.1f" y="%d" width="22" height="14" fill="%s"/>' % (lx, ly - 11, color))
            if shape == "waited":
                parts.append(cross(lx + 22 - CROSS - 1, ly - 4, COLOR[REFUSED]))
        elif shape == "cross":
            parts.append(cross(lx + 11, ly - 4, color))
        elif shape == "probe":
            parts.append('<path d="M %.1f %d l 6 -8 l -12 0 z" fill="black"/>' % (lx + 11, ly + 1))
        else:
            parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="%s" stroke-dasharray="4 3"/>'
                         % (lx + 11, ly - 13, lx + 11, ly + 3, color))
        parts.append('<text x="%.1f" y="%d">%s</text>' % (lx + 30, ly, escape(text)))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"
