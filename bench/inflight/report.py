#!/usr/bin/env python3
"""Turns one profile's data-<profile>.tsv into RESULTS-<profile>.md, a table on stdout and burst-<profile>.png."""
import os
import statistics
import subprocess
import sys

SIZES_KIB = [2, 15, 60, 250, 1024, 3072]
BIG_BYTES = 20 * 1024 * 1024
ROW_ORDER = ["direct-cubic", "direct-bbr", "ours-tcp1", "ours-tcp4", "ours-tcp8", "ours-quic",
             "ssh-cubic", "ssh-bbr", "ss-cubic", "ss-bbr", "kcp-cubic", "kcp-bbr"]
LABELS = {
    "direct-cubic": "direct, origin cubic", "direct-bbr": "direct, origin BBR",
    "ours-tcp1": "ours striped, 1 carrier", "ours-tcp4": "ours striped, 4 carriers",
    "ours-tcp8": "ours striped, 8 carriers", "ours-quic": "ours QUIC",
    "ssh-cubic": "ssh -D, sshd cubic", "ssh-bbr": "ssh -D, sshd BBR",
    "ss-cubic": "shadowsocks, ss-server cubic", "ss-bbr": "shadowsocks, ss-server BBR",
    "kcp-cubic": "kcptun+ss, ground cubic", "kcp-bbr": "kcptun+ss, ground BBR",
}


def parse(path):
    head, bursts, dl, meta, fails, linkem = {}, {}, {}, {}, set(), []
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
            else:
                head[kind] = "\t".join(parts[1:])
    return head, bursts, dl, meta, fails, linkem


def row_of(parts):
    return parts[1]


def fmt(x, nd=2):
    return "–" if x is None else f"{x:.{nd}f}"


def main():
    tsv, out_dir = sys.argv[1], sys.argv[2]
    head, bursts, dl, meta, fails, linkem = parse(tsv)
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
        if r == "ours-quic":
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
    if linkem:
        md += "\nlinkem counters at teardown:\n\n```\n" + "\n".join(linkem) + "\n```\n"
    with open(os.path.join(out_dir, f"RESULTS-{profile}.md"), "w") as f:
        f.write(md)

    widths = [max(len(row[i]) for row in table) for i in range(len(hdr))]
    print(f"\n{profile}: ideal through a tunnel {ideal[2]:.2f} s, direct {ideal[3]:.2f} s, G = {goodput / 1e6:.2f} Mbit/s")
    for row in table:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)))

    if plot_rows:
        dat = os.path.join(out_dir, f".plot-{profile}.dat")
        with open(dat, "w") as f:
            for i, (r, m, lo, hi, mbps) in enumerate(plot_rows):
                f.write(f'{i} "{r}" {m:.3f} {lo:.3f} {hi:.3f} {mbps:.3f}\n')
        gp = f"""
set terminal pngcairo size 1400,560 font ",10"
set output "{os.path.join(out_dir, png)}"
set multiplot layout 1,2 title "{profile}: RTT {rtt_ms} ms, loss {loss * 100:g} %, {down:g}/{up} Mbit/s"
set style fill solid 0.5
set boxwidth 0.6
set xtics rotate by -40
set grid ytics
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
        subprocess.run(["gnuplot"], input=gp, text=True, check=False)
        os.remove(dat)


if __name__ == "__main__":
    main()
