#!/usr/bin/env python3
"""Turns one profile's data-<profile>.tsv into RESULTS-<profile>.md, tables on stdout, burst-<profile>.png
and, when the run made page loads, pageload-<profile>.png."""
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "pageload"))
from summary import summarise  # noqa: E402

SIZES_KIB = [2, 15, 60, 250, 1024, 3072]
BIG_BYTES = 20 * 1024 * 1024
ROW_ORDER = ["direct-cubic", "direct-bbr", "ours-tcp1", "ours-tcp4", "ours-tcp8", "ours-quic", "ours-quic-nofec",
             "ssh-cubic", "ssh-bbr", "ss-cubic", "ss-bbr", "kcp-cubic", "kcp-bbr"]
# gnuplot lines shared by the bar charts.
BARS = """set style fill solid 0.5
set boxwidth 0.6
set xtics rotate by -40
set grid ytics"""
LABELS = {
    "direct-cubic": "direct, origin cubic", "direct-bbr": "direct, origin BBR",
    "ours-tcp1": "ours striped, 1 carrier", "ours-tcp4": "ours striped, 4 carriers",
    "ours-tcp8": "ours striped, 8 carriers", "ours-quic": "ours QUIC", "ours-quic-nofec": "ours QUIC, relay without FEC",
    "ssh-cubic": "ssh -D, sshd cubic", "ssh-bbr": "ssh -D, sshd BBR",
    "ss-cubic": "shadowsocks, ss-server cubic", "ss-bbr": "shadowsocks, ss-server BBR",
    "kcp-cubic": "kcptun+ss, ground cubic", "kcp-bbr": "kcptun+ss, ground BBR",
}


def parse(path):
    """Also returns page: {"loads": {row: [driver JSON]}, "meta": {row: {k: v}}, "net": {row: netlog JSON}}."""
    head, bursts, dl, meta, fails, linkem = {}, {}, {}, {}, set(), []
    page = {"loads": {}, "meta": {}, "net": {}}
    with open(path) as f:
        for raw in f:
            parts = raw.rstrip("\n").split("\t")
            kind = parts[0]
            if kind == "burst":
                row, fields = parts[1], parts[3].split()
                wall, nfail = float(fields[0]), int(fields[1])
                bursts.setdefault(row, []).append((wall, nfail, fields[2:]))
            elif kind == "dl":
                f2 = parts[2].split() if len(parts) > 2 else []
                dl[row_of(parts)] = (int(f2[0]), float(f2[1])) if len(f2) == 2 else None
            elif kind == "meta":
                meta[parts[1]] = dict(p.split("=", 1) for p in parts[2:] if "=" in p)
            elif kind == "fail":
                fails.add(parts[1])
            elif kind == "linkem":
                linkem.append("\t".join(parts[1:]))
            elif kind == "page":
                page["loads"].setdefault(parts[1], []).append(json.loads(parts[2]))
            elif kind == "pagemeta":
                page["meta"][parts[1]] = dict(p.split("=", 1) for p in parts[2:] if "=" in p)
            elif kind == "pagenet":
                page["net"][parts[1]] = json.loads(parts[2]) if len(parts) > 2 and parts[2] else {}
            else:
                head[kind] = "\t".join(parts[1:])
    return head, bursts, dl, meta, fails, linkem, page


def row_of(parts):
    return parts[1]


def fmt(x, nd=2):
    return "–" if x is None else f"{x:.{nd}f}"


def main():
    tsv, out_dir = sys.argv[1], sys.argv[2]
    head, bursts, dl, meta, fails, linkem, page = parse(tsv)
    profile = head["profile"]
    rtt_ms, loss, down, up = head["params"].split()
    rtt, loss, down = float(rtt_ms) / 1000, float(loss), float(down)
    size_bytes = sum(SIZES_KIB) * 1024
    goodput = down * 1e6 * (1448 / 1500) * (1 - loss)
    xfer = size_bytes * 8 / goodput
    ideal = {2: 2 * rtt + xfer, 3: 3 * rtt + xfer}

    rows = [r for r in ROW_ORDER if r in bursts or r in fails]
    med = {r: statistics.median(w for w, _, _ in bursts[r]) for r in rows if r in bursts}
    peers = {r: m for r, m in med.items() if r.split("-")[0] in ("ssh", "ss", "kcp")}
    best_peer = min(peers, key=peers.get) if peers else None

    table = []
    hdr = ["row", "CC cabin / ground / seen on link", "burst median s", "min", "max", "failed fetches",
           "× direct (same CC)", "× best peer", "× ideal (k)", "2 KiB file s", "20 MiB Mbit/s"]
    table.append(hdr)
    plot_rows = []
    for r in rows:
        m = meta.get(r, {})
        sender = m.get("sender", "")
        cc = f"{m.get('cc_cabin', '?')} / {m.get('cc_ground', '?')} / {m.get('observed', '') or 'none open'}"
        if r.startswith("ours-quic"):
            cc += " (UDP; engine reports quic-bbr)"
        elif r.startswith("ours-"):
            cc += " (relay sets BBR per socket)"
        elif r.startswith("kcp-"):
            cc += " (UDP on the link)"
        if r not in bursts:
            table.append([LABELS.get(r, r), cc, "did not start"] + [""] * (len(hdr) - 3))
            continue
        walls = [w for w, _, _ in bursts[r]]
        nfail = sum(n for _, n, _ in bursts[r])
        k = 3 if r.startswith("direct-") else 2
        ref = med.get(f"direct-{sender}")
        ratio_direct = med[r] / ref if ref else None
        ratio_peer = med[r] / med[best_peer] if best_peer else None
        d = dl.get(r)
        mbps = d[0] * 8 / d[1] / 1e6 if d and d[1] > 0 else None
        mb = fmt(mbps, 2) + ("" if not d or d[0] >= BIG_BYTES else f" (cut at {d[1]:.0f} s, {d[0] / 1048576:.1f} MiB)")
        small = [float(t[0]) for _, _, t in bursts[r] if t and t[0] != "x"]
        table.append([LABELS.get(r, r), cc, fmt(med[r]), fmt(min(walls)), fmt(max(walls)), str(nfail),
                      fmt(ratio_direct), fmt(ratio_peer), f"{med[r] / ideal[k]:.2f} (k={k})",
                      fmt(statistics.median(small)) if small else "x", mb])
        plot_rows.append((r, med[r], min(walls), max(walls), mbps or 0))

    def md_table(t):
        lines = ["| " + " | ".join(t[0]) + " |", "|" + "---|" * len(t[0])]
        lines += ["| " + " | ".join(x) + " |" for x in t[1:]]
        return "\n".join(lines)

    def print_table(t):
        widths = [max(len(row[i]) for row in t) for i in range(len(t[0]))]
        for row in t:
            print("  ".join(c.ljust(w) for c, w in zip(row, widths)))

    per_file = ["| row | rep | " + " | ".join(f"{s} KiB" for s in SIZES_KIB) + " |",
                "|---|---|" + "---|" * len(SIZES_KIB)]
    for r in rows:
        for i, (_, _, times) in enumerate(bursts.get(r, []), 1):
            per_file.append(f"| {r} | {i} | " + " | ".join(times) + " |")

    notes = sorted({f"- {r}: {meta[r].get('note', '')}" + (f"; engine: {meta[r]['status']}" if meta[r].get("status") else "")
                    for r in rows if r in meta})
    png = f"burst-{profile}.png"
    md = f"""## {profile}: RTT {rtt_ms} ms, loss {loss * 100:g} % per direction, {down:g}/{up} Mbit/s

- Date: {head.get('date', '?')}
- Machine: {head.get('machine', '?')}
- Tools: {head.get('versions', '?')}
- Server host ("ground") tuning, for every server row alike: {head.get('tuning', 'none')}
- Command: `{head.get('command', '?')}` (linkem seed {head.get('seed', '?')}, {head.get('reps', '?')} bursts per row)
- Burst: six files of {', '.join(map(str, SIZES_KIB))} KiB ({size_bytes} bytes) from nginx over HTTPS (TLS 1.3, HTTP/1.1),
  fetched at once by six curl processes (`-sS -L --max-time 60 -o /dev/null -w %{{time_total}}` plus
  `--socks5-hostname 127.0.0.1:PORT`, or `--noproxy '*' --resolve` for direct); wall time around all six.
  Tunnel rows ask for the origin by IP address and start on a warm tunnel (one small fetch first).
- Physical limit: T_ideal = k·RTT + S/G with G = {down:g} Mbit/s · 1448/1500 · (1 − {loss:g}) = {goodput / 1e6:.2f} Mbit/s;
  k = 2 through a tunnel (TLS + request over a warm proxy): {ideal[2]:.2f} s; k = 3 direct by IP (TCP + TLS + request): {ideal[3]:.2f} s.
- "× direct" divides by the direct row whose data sender uses the same congestion control (ours: BBR, set by the relay).
  "× best peer" divides by the fastest peer tunnel here: {LABELS.get(best_peer, '–') if best_peer else '–'}{f' ({med[best_peer]:.2f} s)' if best_peer else ''}.
- "2 KiB file": median time_total of the smallest file in the burst (how long a small object waits behind big ones).
- 20 MiB: one download per row, capped at the script's --download-max; a cut download counts the bytes that arrived.

{md_table(table)}

![burst times, {profile}]({png})

Rows:
{chr(10).join(notes)}

Per-file times (curl time_total, s; x = failed):

{chr(10).join(per_file)}
"""
    page_rows = [r for r in ROW_ORDER if r in page["loads"] or r in page["meta"]]
    page_table, page_plot = page_loads(page, page_rows)
    if page_rows:
        n_loads, cap, browser, made = (head.get("pageload", "").split("\t") + ["?"] * 4)[:4]
        requests, size, names, seed = (made.split() + ["?"] * 4)[:4]
        md += f"""
### Page loads in headless Chromium

- Page: {requests} requests (the document and {int(requests) - 1 if requests.isdigit() else '?'} resources), {size} bytes of bodies,
  {names} `.test` names (page seed {seed}); nginx over HTTPS with HTTP/2, TLS 1.3 without resumption, no caching.
- {browser or 'Chromium'}, headless; {n_loads} loads per row, each in a fresh browser context (no cache, no open
  connections), at most {cap} s each. Time: the navigation entry's loadEventEnd − startTime. A load counts
  as good when the document saw all its resources (an error page has none).
- Direct rows map the names to the origin inside the browser; tunnel rows send only `.test` names to the
  row's SOCKS5 proxy through a PAC file, and the tunnel's far end resolves them.
- p90 is the nearest rank: the slowest load when a row has fewer than ten. "pass s": wall time of the row's loads,
  browser start included.

{md_table(page_table)}
"""
        if page_plot:
            md += f"\n![page loads, {profile}](pageload-{profile}.png)\n"
        if page["net"]:
            md += "\nWhere the browser connected (its network log):\n\n" + "\n".join(
                f"- {r}: TCP {page['net'][r].get('tcp')}, UDP {page['net'][r].get('udp')}, "
                f"lookups {page['net'][r].get('lookups')}, DNS {page['net'][r].get('dns')}"
                for r in page_rows if r in page["net"]) + "\n"
    if linkem:
        md += "\nlinkem counters at teardown:\n\n```\n" + "\n".join(linkem) + "\n```\n"
    with open(os.path.join(out_dir, f"RESULTS-{profile}.md"), "w") as f:
        f.write(md)

    print(f"\n{profile}: ideal through a tunnel {ideal[2]:.2f} s, direct {ideal[3]:.2f} s, G = {goodput / 1e6:.2f} Mbit/s")
    print_table(table)
    if page_rows:
        print(f"\n{profile}: page loads")
        print_table(page_table)

    if plot_rows:
        dat = os.path.join(out_dir, f".plot-{profile}.dat")
        gp = f"""
set terminal pngcairo size 1400,560 font ",10"
set output "{os.path.join(out_dir, png)}"
set multiplot layout 1,2 title "{profile}: RTT {rtt_ms} ms, loss {loss * 100:g} %, {down:g}/{up} Mbit/s"
{BARS}
set logscale y
set yrange [{min(ideal[2], min(p[2] for p in plot_rows)) * 0.6:.3f}:*]
set title "six-file burst (median, min-max), s, log scale"
plot "{dat}" using 1:3:xtic(2) with boxes lc rgb "#4477aa" notitle, \\
     "" using 1:3:4:5 with yerrorbars lc rgb "black" pt 0 notitle, \\
     {ideal[2]:.3f} with lines dt 2 lc rgb "#228833" title "ideal, tunnel (k=2)", \\
     {ideal[3]:.3f} with lines dt 3 lc rgb "#cc6677" title "ideal, direct (k=3)"
unset logscale y
set yrange [0:*]
set title "20 MiB download, Mbit/s"
plot "{dat}" using 1:6:xtic(2) with boxes lc rgb "#ccbb44" notitle, \\
     {goodput / 1e6:.3f} with lines dt 2 lc rgb "#228833" title "G"
unset multiplot
"""
        gnuplot(dat, plot_rows, gp)
    if page_plot:
        plot_page_loads(page_plot, out_dir, profile, f"RTT {rtt_ms} ms, loss {loss * 100:g} %, {down:g}/{up} Mbit/s")


def page_loads(page, rows):
    """The page-load table, and (row, median, p90, min, max) in seconds for the rows with good loads."""
    table = [["row", "good loads", "median ms", "p90 ms", "min ms", "max ms", "KB moved (median)", "protocols",
              "pass s"]]
    plot = []
    for r in rows:
        loads = page["loads"].get(r, [])
        s = summarise(loads)
        good = [x for x in loads if x.get("ok")]
        protocols = sorted({p for x in good for p in x.get("protocols", {})})
        kb = statistics.median(x["bytes"] for x in good) / 1000 if good else None
        failed = sorted({x.get("error", "") for x in loads if not x.get("ok")})
        cells = [fmt(s.get(k), 0) for k in ("median", "p90", "min", "max")]
        table.append([LABELS.get(r, r), f"{s['good']}/{s['loads']}" + (f" ({'; '.join(failed)})" if failed else ""),
                      *cells, fmt(kb, 0), ",".join(protocols) or "–", page["meta"].get(r, {}).get("secs", "–")])
        if s["good"]:
            plot.append((r, *(s[k] / 1000 for k in ("median", "p90", "min", "max"))))
    return table, plot


def plot_page_loads(rows, out_dir, profile, link):
    dat = os.path.join(out_dir, f".plot-page-{profile}.dat")
    gp = f"""
set terminal pngcairo size 900,520 font ",10"
set output "{os.path.join(out_dir, f'pageload-{profile}.png')}"
set title "{profile}: page load in headless Chromium (median, min-max; p90 marked), s\\n{link}"
{BARS}
set yrange [0:*]
plot "{dat}" using 1:3:xtic(2) with boxes lc rgb "#4477aa" notitle, \\
     "" using 1:3:5:6 with yerrorbars lc rgb "black" pt 0 notitle, \\
     "" using 1:4 with points pt 7 lc rgb "#cc6677" title "p90"
"""
    gnuplot(dat, rows, gp)


def gnuplot(dat, rows, script):
    """Runs a script that plots `dat`, written first from rows (label, numbers...), one per x."""
    with open(dat, "w") as f:
        for i, (label, *values) in enumerate(rows):
            f.write(f'{i} "{label}" ' + " ".join(f"{v:.3f}" for v in values) + "\n")
    subprocess.run(["gnuplot"], input=script, text=True, check=False)
    os.remove(dat)


if __name__ == "__main__":
    main()
