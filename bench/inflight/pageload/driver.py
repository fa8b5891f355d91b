#!/usr/bin/env python3
"""Loads the page set in headless Chromium N times, each in a fresh browser context, and prints
one JSON line per load with the browser's own load time.

    driver.py --site DIR/site.json --loads N (--origin ADDR | --socks HOST:PORT) [options]

--origin: names are mapped to ADDR inside the browser (no DNS). --socks: a data: PAC sends only
.test names to that SOCKS5 proxy, which resolves them; every other name goes to a closed port.
Run it only inside a network namespace with no route out: the browser calls home whatever the
flags say.

A line: {"load": i, "ok": bool, "ms": loadEventEnd - startTime of the navigation entry,
"resources": resource timing entries, "bytes": transferSize of the document and those entries,
"late": entries that ended after loadEventStart, "protocols": {nextHopProtocol: count},
"error": why the load is not ok}. A load is ok when it has all the page's resources (an
error page has none) and did not pass --load-max.
Exit status: 0 loads were made (ok or not), 1 the browser did not start or died, 2 usage.
"""
import argparse
import base64
import collections
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

NOISE = [
    "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-extensions",
    "--disable-domain-reliability", "--disable-client-side-phishing-detection", "--no-pings",
    "--metrics-recording-only", "--disable-breakpad", "--safebrowsing-disable-auto-update",
    "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,Translate,MediaRouter,"
    "AutofillServerCommunication,CertificateTransparencyComponentUpdater,DialMediaRouteProvider,"
    "InterestFeedContentSuggestions",
]

# Waits for loadEventEnd (set once the load handlers returned), then reads the entries.
MEASURE = """new Promise(ok => { const f = () => {
  const n = performance.getEntriesByType('navigation')[0];
  if (!n || !n.loadEventEnd) return setTimeout(f, 5);
  const rs = performance.getEntriesByType('resource'), protocols = {};
  let bytes = n.transferSize, late = 0;
  for (const e of [n, ...rs]) protocols[e.nextHopProtocol || '?'] = (protocols[e.nextHopProtocol || '?'] || 0) + 1;
  for (const r of rs) { bytes += r.transferSize; if (r.responseEnd > n.loadEventStart) late++; }
  ok({ms: n.loadEventEnd - n.startTime, resources: rs.length, bytes, late, protocols, url: location.href});
}; f() })"""


class BrowserGone(Exception):
    pass


class Cdp:
    """DevTools protocol over --remote-debugging-pipe: NUL-terminated JSON, sessions flattened."""

    def __init__(self, wfd, rfd):
        self.wfd, self.rfd, self.buf, self.last_id = wfd, rfd, b"", 0
        self.events = collections.deque()

    def _next(self, deadline):
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.rfd], [], [], left)[0]:
                raise TimeoutError
            chunk = os.read(self.rfd, 1 << 16)
            if not chunk:
                raise BrowserGone("the browser closed its pipe")
            self.buf += chunk
        msg, _, self.buf = self.buf.partition(b"\0")
        return json.loads(msg)

    def call(self, method, params=None, sid=None, timeout=30):
        self.last_id += 1
        msg = {"id": self.last_id, "method": method, "params": params or {}}
        if sid:
            msg["sessionId"] = sid
        data = json.dumps(msg).encode() + b"\0"
        try:
            while data:
                data = data[os.write(self.wfd, data):]
        except BrokenPipeError:
            raise BrowserGone("the browser closed its pipe")
        deadline = time.monotonic() + timeout
        while True:
            m = self._next(deadline)
            if m.get("id") == self.last_id:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error'].get('message')}")
                return m.get("result", {})
            if "method" in m:
                self.events.append(m)

    def wait(self, method, sid, timeout):
        deadline = time.monotonic() + timeout
        while True:
            while self.events:
                m = self.events.popleft()
                if m["method"] == method and m.get("sessionId") == sid:
                    return m
            self.events.append(self._next(deadline))


class Browser:
    def __init__(self, chromium, flags):
        self.profile = tempfile.mkdtemp(prefix="pageload-profile-")
        a_r, a_w = os.pipe()   # to the browser (its fd 3)
        b_r, b_w = os.pipe()   # from the browser (its fd 4)
        # Above 10 first: dup2 onto the same number would keep close-on-exec.
        ca, cb = (fcntl.fcntl(f, fcntl.F_DUPFD_CLOEXEC, 10) for f in (a_r, b_w))
        argv = [chromium, "--headless=new", "--remote-debugging-pipe", f"--user-data-dir={self.profile}",
                *(["--no-sandbox"] if os.geteuid() == 0 else []), *NOISE, *flags, "about:blank"]
        self.proc = subprocess.Popen(argv, close_fds=False, stdin=subprocess.DEVNULL,
                                     preexec_fn=lambda: (os.dup2(ca, 3), os.dup2(cb, 4)))
        for f in (a_r, b_w, ca, cb):
            os.close(f)
        self.cdp = Cdp(a_w, b_r)
        self.version = self.cdp.call("Browser.getVersion", timeout=60)["product"]

    def load(self, url, expect, load_max):
        c, rec, ctx = self.cdp, {}, None
        c.events.clear()
        try:
            ctx = c.call("Target.createBrowserContext")["browserContextId"]
            t = c.call("Target.createTarget", {"url": "about:blank", "browserContextId": ctx})
            sid = c.call("Target.attachToTarget", {"targetId": t["targetId"], "flatten": True})["sessionId"]
            c.call("Page.enable", sid=sid)
            nav = c.call("Page.navigate", {"url": url}, sid)
            if nav.get("errorText"):
                rec["error"] = nav["errorText"]   # an error page still loads: measured, then dropped
            c.wait("Page.loadEventFired", sid, load_max)
            got = c.call("Runtime.evaluate", {"expression": MEASURE, "awaitPromise": True, "returnByValue": True},
                         sid)["result"]["value"]
            rec.update(got, ms=round(got["ms"], 1))
            if got["url"] != url:
                rec.setdefault("error", f"ended on {got['url']}")
            elif got["resources"] != expect:
                rec.setdefault("error", f"{got['resources']} resources, not {expect}")
        except TimeoutError:
            rec["error"] = f"no load event in {load_max:g} s"
        except RuntimeError as e:
            rec["error"] = str(e)
        finally:
            if ctx:
                try:
                    c.call("Target.disposeBrowserContext", {"browserContextId": ctx})
                except (TimeoutError, RuntimeError) as e:
                    raise BrowserGone(f"context not disposed: {e}")
        rec["ok"] = "error" not in rec
        rec.pop("url", None)
        return rec

    def close(self):
        try:
            self.cdp.call("Browser.close", timeout=5)
        except (TimeoutError, BrowserGone, RuntimeError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for f in (self.cdp.wfd, self.cdp.rfd):
            os.close(f)
        shutil.rmtree(self.profile, ignore_errors=True)


def flags_for(a, site):
    spki = f"--ignore-certificate-errors-spki-list={site['spki']}"
    if a.origin:
        # Only the page's names resolve, and only here; nothing else has an address.
        return [spki, "--no-proxy-server", f"--host-resolver-rules=MAP *.test {a.origin}, MAP * ~NOTFOUND"]
    pac = ("function FindProxyForURL(u, h) { return dnsDomainIs(h, '.test') ? "
           f"'SOCKS5 {a.socks}' : 'PROXY 127.0.0.1:9'; }}")
    return [spki, "--proxy-pac-url=data:application/x-ns-proxy-autoconfig;base64," +
            base64.b64encode(pac.encode()).decode()]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--site", required=True, help="site.json written by pageset.py")
    ap.add_argument("--loads", type=int, required=True)
    how = ap.add_mutually_exclusive_group(required=True)
    how.add_argument("--origin", metavar="ADDR", help="load directly, every .test name mapped to ADDR")
    how.add_argument("--socks", metavar="HOST:PORT", help="load through this SOCKS5 proxy")
    ap.add_argument("--load-max", type=float, default=120, help="seconds a load may take (default 120)")
    ap.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    ap.add_argument("--net-log", metavar="FILE", help="the browser's network log (--log-net-log)")
    ap.add_argument("--version-file", metavar="FILE", help="write the browser's version here")
    a = ap.parse_args()
    if a.loads < 1 or a.load_max <= 0:
        ap.error("--loads and --load-max want positive numbers")
    with open(a.site) as f:
        site = json.load(f)
    flags = flags_for(a, site) + ([f"--log-net-log={os.path.abspath(a.net_log)}"] if a.net_log else [])

    try:
        browser = Browser(a.chromium, flags)
    except (OSError, TimeoutError, BrowserGone) as e:
        print(f"driver: the browser did not start: {e or type(e).__name__}", file=sys.stderr)
        return 1
    if a.version_file:
        with open(a.version_file, "w") as f:
            f.write(browser.version + "\n")
    status = 0
    try:
        for i in range(1, a.loads + 1):
            rec = {"load": i, **browser.load(site["url"], site["resources"], a.load_max)}
            print(json.dumps(rec, sort_keys=True), flush=True)
    except BrowserGone as e:
        print(f"driver: {e}", file=sys.stderr)
        status = 1
    finally:
        browser.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
