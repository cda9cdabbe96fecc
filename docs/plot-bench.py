#!/usr/bin/python3
"""Draws the ratios of one benchmark run as SVG bar charts, by hand (no packages).

    build/bench/bench/photometa_bench --inputs build/bench-inputs \\
        --benchmark_out=build/bench.json --benchmark_out_format=json
    docs/plot-bench.py build/bench.json docs/

reads Google Benchmark's JSON (the medians of the repetitions) and writes
bench-read.svg, bench-strip.svg and bench-filesystems.svg. Each ratio is one
median over another, as in the bench's tables; a chart's axis is logarithmic and
its line at 1 marks parity.
"""
import json
import math
import sys
from html import escape
from pathlib import Path

JPEGS = ["small.jpg", "12mp.jpg", "large.jpg"]
INPUTS = JPEGS + ["12mp.png"]
CONTAINERS = ["12mp.webp", "12mp.heic"]  # read and stripped by photometa alone among the contenders
LEVELS = {"0": "all", "1": "GPS", "2": "GPS+device", "3": "private"}
PLACES = {"build": "build directory", "tmpfs": "tmpfs", "xfs": "XFS with shared extents"}
COLOURS = ["#4e79a7", "#f28e2b", "#e15759", "#76b7b2", "#59a14f", "#b07aa1"]


def medians(path):
    """Median real time in ns of every benchmark, by its name without the time suffix."""
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    out = {}
    for b in json.loads(Path(path).read_text())["benchmarks"]:
        if b.get("run_type") != "aggregate" or b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].rsplit("/", 1)[0]  # drop /real_time or /manual_time
        out[name] = b["real_time"] * scale[b["time_unit"]]
    return out


def ratio(t, a, b):
    return t[a] / t[b] if a in t and b in t and t[b] > 0 else None


def read_groups(t):
    """Each peer and floor over photometa, per read and GPS test (above 1: photometa is faster)."""
    series = [("libexif exif_data_new_from_file", "libexif"),
              ("libexif loader, no fix-ups", "libexif, no fix-ups"),
              ("exiv2 open+readMetadata", "exiv2"),
              ("floor", "floor: 64 KiB read"), ("floor-page", "floor: 4 KiB pread")]
    groups = []
    for op, label in (("read", "exif_read"), ("has_gps", "exif_has_gps")):
        for f in JPEGS + CONTAINERS:
            ours = f"{op}/{f}/photometa"
            bars = []
            for key, name in series:
                other = f"{key}/{f}" if key.startswith("floor") else f"{op}/{f}/{key}"
                bars.append((name, ratio(t, other, ours)))
            groups.append((f"{label} {f}", bars))
    return [s[1] for s in series], groups


def strip_groups(t):
    """exiv2 and the plain copies over photometa, per strip (above 1: photometa is faster)."""
    series = [("exiv2, edit of a copy", "strip/{f}/exiv2/{lv}"),
              ("exiv2, copy + edit", "strip/{f}/exiv2/{lv}/with-copy"),
              ("copy: read+write, 1 MiB", "copy-rw/{f}"),
              ("copy: copy_file_range", "copy-cfr/{f}")]
    groups = []
    for f in INPUTS + CONTAINERS:
        for lv in (["0", "3"] if f.endswith(".png") else ["0", "1", "2", "3"]):
            ours = f"strip/{f}/photometa/{lv}"
            if ours not in t:
                continue
            bars = [(name, ratio(t, key.format(f=f, lv=lv), ours)) for name, key in series]
            groups.append((f"strip {LEVELS[lv]} {f}", bars))
    return [s[0] for s in series], groups


def filesystem_groups(t):
    """photometa over the cheapest copy that bounds it, per filesystem (1 is the limit)."""
    places = sorted({k.split("/")[1] for k in t if k.startswith("fs/")})
    groups = []
    for f in INPUTS:
        for lv in (["0"] if f.endswith(".png") else ["0", "1", "2"]):
            bars = []
            for place in places:
                p = f"fs/{place}/{f}/"
                shifted = [t[p + k] for k in ("cfr-shifted", "rw-shifted") if p + k in t]
                limits = list(shifted)
                if (lv != "0" or f == "small.jpg") and p + "cfr-same" in t:
                    limits.append(t[p + "cfr-same"])
                ours = t.get(p + "photometa/" + lv)
                bars.append((PLACES.get(place, place), ours / min(limits) if ours and limits else None))
            groups.append((f"strip {LEVELS[lv]} {f}", bars))
    return [PLACES.get(p, p) for p in places], groups


def chart(title, note, series, groups, out):
    values = [v for _, bars in groups for _, v in bars if v]
    lo = 10 ** math.floor(math.log10(min(values + [1.0])))
    hi = 10 ** math.ceil(math.log10(max(values + [1.0])))
    left, width, bar, gap = 190, 560, 11, 10
    x = lambda v: left + width * (math.log10(v) - math.log10(lo)) / (math.log10(hi) - math.log10(lo))
    top = 62 + 18 * ((len(series) + 2) // 3)
    height = top + sum(len(b) * bar + gap for _, b in groups) + 40
    svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{left + width + 70}" height="{height}" '
           'font-family="sans-serif" font-size="11">',
           '<rect width="100%" height="100%" fill="white"/>',
           f'<text x="10" y="20" font-size="14" font-weight="bold">{escape(title)}</text>',
           f'<text x="10" y="38" fill="#555">{escape(note)}</text>']
    for i, name in enumerate(series):
        lx, ly = 10 + 250 * (i % 3), 56 + 18 * (i // 3)
        svg.append(f'<rect x="{lx}" y="{ly - 9}" width="10" height="10" fill="{COLOURS[i]}"/>'
                   f'<text x="{lx + 14}" y="{ly}">{escape(name)}</text>')
    bottom = height - 30
    tick = lo
    while tick <= hi * 1.0001:
        for m in (1, 2, 5):
            v = tick * m
            if v > hi * 1.0001:
                break
            colour = "#333" if abs(v - 1) < 1e-9 else "#ddd"
            svg.append(f'<line x1="{x(v):.1f}" y1="{top - 4}" x2="{x(v):.1f}" y2="{bottom}" stroke="{colour}"/>'
                       f'<text x="{x(v):.1f}" y="{bottom + 14}" text-anchor="middle">{v:g}</text>')
        tick *= 10
    y = top
    for label, bars in groups:
        svg.append(f'<text x="{left - 6}" y="{y + len(bars) * bar / 2 + 4:.1f}" text-anchor="end">{escape(label)}</text>')
        for i, (_, v) in enumerate(bars):
            if v:
                svg.append(f'<rect x="{left}" y="{y}" width="{max(x(v) - left, 1):.1f}" height="{bar - 2}" fill="{COLOURS[i]}"/>'
                           f'<text x="{x(v) + 3:.1f}" y="{y + bar - 3}" font-size="9">{v:.2f}</text>')
            y += bar
        y += gap
    svg.append("</svg>")
    Path(out).write_text("\n".join(svg) + "\n")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plot-bench.py BENCH.json OUTPUT_DIR")
    t = medians(sys.argv[1])
    out = Path(sys.argv[2])
    chart("Reads: each contender's median over photometa's", "above 1: photometa is faster; the floors only read the file",
          *read_groups(t), out / "bench-read.svg")
    chart("Strips: each contender's median over photometa's", "above 1: photometa is faster; a plain copy is the limit",
          *strip_groups(t), out / "bench-strip.svg")
    chart("Strips on each filesystem: photometa over the cheapest copy that bounds it",
          "1 is the limit: level 0 and PNG against the shifted copies; levels 1, 2 and small.jpg also the whole-file copy",
          *filesystem_groups(t), out / "bench-filesystems.svg")


if __name__ == "__main__":
    main()
