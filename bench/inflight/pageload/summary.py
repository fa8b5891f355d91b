#!/usr/bin/env python3
"""Page loads in one figure set: good loads, median and p90 of their times.

    summary.py < loads.jsonl     prints "3/3 good, median 812 ms, p90 951 ms"

report.py imports summarise() for its table.
"""
import json
import math
import statistics
import sys


def summarise(records):
    """records: the driver's per-load dicts. p90 is the nearest rank (the largest of <10 loads)."""
    ms = sorted(r["ms"] for r in records if r.get("ok"))
    out = {"loads": len(records), "good": len(ms)}
    if ms:
        out.update(median=statistics.median(ms), p90=ms[math.ceil(0.9 * len(ms)) - 1], min=ms[0], max=ms[-1])
    return out


def main():
    s = summarise([json.loads(line) for line in sys.stdin if line.strip()])
    text = f"{s['good']}/{s['loads']} good"
    if s["good"]:
        text += f", median {s['median']:.0f} ms, p90 {s['p90']:.0f} ms"
    print(text)


if __name__ == "__main__":
    main()
