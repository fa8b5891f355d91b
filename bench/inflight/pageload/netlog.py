#!/usr/bin/env python3
"""Where a browser's network log says it tried to go.

    netlog.py NETLOG.json [--allow ADDR:PORT]...

Prints one JSON object: TCP connection attempts and UDP connects by address, name lookups the
resolver started (a job: the system's resolver or the browser's own DNS client) and DNS
transactions by name. Lookups answered from a mapping or refused at once start no job. With
--allow, exits 1 when a TCP attempt went anywhere else or any lookup started (a UDP connect,
like the browser's IPv6 reachability probe, sends nothing by itself: listed, not held against it).
"""
import argparse
import collections
import json
import sys


def summary(path):
    with open(path) as f:
        log = json.load(f)
    name = {v: k for k, v in log["constants"]["logEventTypes"].items()}
    begin = log["constants"]["logEventPhase"]["PHASE_BEGIN"]
    out = {k: collections.Counter() for k in ("tcp", "udp", "lookups", "dns")}
    for e in log["events"]:
        kind, p = name.get(e["type"]), e.get("params") or {}
        if e.get("phase") != begin:
            continue
        if kind == "TCP_CONNECT_ATTEMPT":
            out["tcp"][p.get("address", "?")] += 1
        elif kind == "UDP_CONNECT":
            out["udp"][p.get("address", "?")] += 1
        elif kind == "DNS_TRANSACTION":
            out["dns"][p.get("hostname", "?")] += 1
        elif kind == "HOST_RESOLVER_MANAGER_JOB":
            out["lookups"][p.get("host", "?")] += 1
    return {k: dict(v) for k, v in out.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("netlog")
    ap.add_argument("--allow", action="append", default=[], metavar="ADDR:PORT",
                    help="where TCP connections may go (repeat)")
    a = ap.parse_args()
    s = summary(a.netlog)
    elsewhere = sorted(set(s["tcp"]) - set(a.allow))
    s["ok"] = not (elsewhere or s["lookups"] or s["dns"]) if a.allow else None
    print(json.dumps(s, sort_keys=True))
    return 1 if a.allow and not s["ok"] else 0


if __name__ == "__main__":
    sys.exit(main())
