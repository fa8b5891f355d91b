#!/usr/bin/env python3
"""Builds the page the page-load benchmark serves, its certificates and its nginx config.

The page has the make-up of a median desktop page (HTTP Archive, Web Almanac 2024): 71 requests,
2,652 KiB, spread over 16 .test names. Sizes are log-normal within each kind and scaled so each
kind's total is exact; the same seed gives the same bytes. Everything the page asks for ends
before its load event: fonts and other files are preloads, a tag script injects six scripts and
one of those adds three pixels.

    pageset.py --out DIR [--seed N] [--addr 10.77.0.2] [--port 443]

writes DIR/www/<name>/..., DIR/pki/ (one CA, one leaf key, a certificate per name),
DIR/nginx.conf (run as `nginx -c DIR/nginx.conf`), DIR/site.json, which the driver reads, and
DIR/hosts, the names in /etc/hosts form for the servers that resolve them behind a tunnel.
"""
import argparse
import base64
import json
import os
import random
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SEED = 1

# kind: (requests, KiB) per page, the medians of the Web Almanac 2024 page-weight chapter.
# "other" takes what the kinds' medians leave of the page's median 71 requests and 2,652 KiB.
MAKEUP = {"html": (2, 18), "css": (8, 78), "js": (24, 613), "img": (18, 1054), "font": (4, 131), "other": (15, 758)}

# Each kind is spread round-robin over its own names, first-party and third-party alike.
POOLS = {
    "html": ["www.news.test", "frame.adnet.test"],
    "css": ["static.news.test", "fonts.typeface.test", "cdn.widgets.test"],
    "js": ["static.news.test", "cdn.jslib.test", "tag.analytics.test", "ads.adnet.test", "cdn.widgets.test",
           "comments.social.test"],
    "img": ["img.news.test", "img2.news.test", "ads.adnet.test"],
    "pixel": ["pix.tracker.test"],
    "font": ["fonts.typeface.test", "static.news.test"],
    "other": ["api.news.test", "media.news.test", "video.cdnhost.test", "beacon.metrics.test", "cdn.widgets.test"],
}
EXT = {"css": "css", "js": "js", "img": "png", "pixel": "png", "font": "woff2", "other": "bin"}
INJECTED = 6      # scripts the tag script adds
PIXELS = 3        # images the first injected script adds
SIGMA = 1.0       # spread of log(size) within a kind


class Res:
    def __init__(self, kind, host, path):
        self.kind, self.host, self.path, self.size = kind, host, path, 0

    @property
    def url(self):
        return f"https://{self.host}{self.path}"


# ---------------------------------------------------------------- content of an exact size

def filler(rng, n):
    """n printable bytes with no '*', '-' or '<', so they can sit in any comment."""
    return base64.b64encode(rng.randbytes(n * 3 // 4 + 3))[:n]


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(rng, size=None, width=None):
    """A PNG of random RGB pixels, stored uncompressed (zlib level 0) so its pixels cost what
    they weigh, padded by a private chunk to exactly `size` bytes. Without size: a 1x1 pixel."""
    def build(w, h):
        rows = b"".join(b"\0" + rng.randbytes(3 * w) for _ in range(h))
        return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + png_chunk(b"IDAT", zlib.compress(rows, 0)) + png_chunk(b"IEND", b""))
    if size is None:
        return build(1, 1)
    w = width or (256 if size > 40000 else 64 if size > 4000 else 8)
    h = max(1, (size - 80) // (3 * w + 1))
    while True:
        body = build(w, h)
        pad = size - len(body)
        if pad == 0 or pad >= 12 or h == 1:
            break
        h -= 1   # 1-11 bytes left: too few for a chunk, so one row fewer
    if pad < 0 or 0 < pad < 12:
        raise ValueError(f"no PNG of exactly {size} bytes")
    if pad:
        # Ancillary, private, safe to copy: decoders skip it.
        body = body[:-12] + png_chunk(b"cvPd", rng.randbytes(pad - 12)) + body[-12:]
    return body


def split(total, mins, rng):
    """Log-normal shares of `total` over len(mins) files, each at least its minimum; exact sum."""
    weights = [rng.lognormvariate(0, SIGMA) for _ in mins]
    free = total - sum(mins)
    if free < 0:
        raise ValueError("kind's total below the sum of its minimum sizes")
    sizes = [m + int(free * w / sum(weights)) for m, w in zip(mins, weights)]
    sizes[sizes.index(max(sizes))] += total - sum(sizes)
    return sizes


# ---------------------------------------------------------------- the page

def plan():
    """The document and its resources by kind, with names and paths (sizes come later)."""
    res = {}
    for kind, (count, _) in MAKEUP.items():
        if kind == "html":
            continue
        n = count - PIXELS if kind == "img" else count
        pool = POOLS[kind]
        res[kind] = [Res(kind, pool[i % len(pool)], f"/{kind}/{i}.{EXT[kind]}") for i in range(n)]
    res["pixel"] = [Res("pixel", POOLS["pixel"][0], f"/p/{i}.png") for i in range(PIXELS)]
    res["html"] = [Res("html", POOLS["html"][1], "/frame.html")]   # the ad frame
    return Res("doc", POOLS["html"][0], "/"), res


def scripts(res):
    """JS roles: the first JS file on the tag host is the tag, the next INJECTED files are what
    it injects (the first of them adds the pixels); the rest are plain page scripts."""
    js = res["js"]
    tag = next(r for r in js if r.host == "tag.analytics.test")
    rest = [r for r in js if r is not tag]
    return tag, rest[:INJECTED], rest[INJECTED:]


def code(res):
    """The code of each script that does something, by URL; other files are filler only."""
    tag, injected, plain = scripts(res)
    urls = json.dumps([r.url for r in injected])
    pix = json.dumps([r.url for r in res["pixel"]])
    out = {tag.url: ("(function(){" + urls + ".forEach(function(u){var s=document.createElement('script');"
                     "s.src=u;s.async=true;document.head.appendChild(s)})})();\n"),
           injected[0].url: (pix + ".forEach(function(u){var i=document.createElement('img');"
                             "i.width=1;i.height=1;i.alt='';i.src=u;document.body.appendChild(i)});\n")}
    for i, r in enumerate(injected[1:] + plain, 1):
        out[r.url] = f"window.__cv=(window.__cv||0)+{i};\n"
    return out


def document(res):
    """The top document's markup; the filler goes where the marker is."""
    tag, _, plain = scripts(res)
    head = ["<!doctype html>", "<html lang=en><head><meta charset=utf-8>",
            "<meta name=viewport content='width=device-width'>", "<title>Cabin news</title>",
            "<link rel=icon href='data:,'>"]
    head += [f"<link rel=preload href={r.url} as=font type=font/woff2 crossorigin>" for r in res["font"]]
    head += [f"<link rel=preload href={r.url} as=fetch crossorigin>" for r in res["other"]]
    head += [f"<link rel=stylesheet href={r.url}>" for r in res["css"]]
    # A third of the page scripts block the parser in <head>, a third defer, a third run async.
    third = len(plain) // 3
    head += [f"<script src={r.url}></script>" for r in plain[:third]]
    head += [f"<script defer src={r.url}></script>" for r in plain[third:2 * third]]
    body = ["</head><body>", "<h1>Cabin news</h1>"]
    for i, r in enumerate(res["img"]):
        body.append(f"<p class=c{i % 8}><img src={r.url} width=320 height=180 alt=''></p>")
        if i == 3:
            body.append(f"<iframe src={res['html'][0].url} width=300 height=250 title=ad></iframe>")
    body += [f"<script async src={r.url}></script>" for r in plain[2 * third:]]
    body += [f"<script src={tag.url}></script>", "<!--@FILL@-->", "</body></html>", ""]
    return "\n".join(head + body)


def build(out, seed, addr, port):
    rng = random.Random(seed)
    doc, res = plan()
    scripted = code(res)
    markup = document(res).encode()
    frame = b"<!doctype html><html><head><meta charset=utf-8><title>ad</title></head><body><p>ad</p>\n<!--@FILL@-->\n</body></html>\n"
    pixels = [png(rng) for _ in res["pixel"]]

    # Sizes per kind: the HTML pair and the image set include the files whose size is fixed.
    kib = {k: v[1] * 1024 for k, v in MAKEUP.items()}
    doc.size, res["html"][0].size = split(kib["html"], [len(markup), len(frame)], rng)
    for r, p in zip(res["pixel"], pixels):
        r.size = len(p)
    for kind, minimum in (("css", 40), ("js", 0), ("img", 200), ("font", 1), ("other", 1)):
        total = kib[kind] - (sum(map(len, pixels)) if kind == "img" else 0)
        mins = [len(scripted.get(r.url, "")) + 8 if kind == "js" else minimum for r in res[kind]]
        for r, s in zip(res[kind], split(total, mins, rng)):
            r.size = s

    def body(r):
        if r.kind in ("doc", "html"):
            src = markup if r is doc else frame
            n = r.size - len(src) + len(b"@FILL@")
            return src.replace(b"@FILL@", filler(rng, n))
        if r.kind == "css":
            rule = b".c%d{margin:0 0 8px}" % (rng.randrange(8))
            return rule + b"/*" + filler(rng, r.size - len(rule) - 4) + b"*/"
        if r.kind == "js":
            js = scripted[r.url].encode()
            return js + b"/*" + filler(rng, r.size - len(js) - 4) + b"*/"
        if r.kind == "img":
            return png(rng, r.size)
        if r.kind == "pixel":
            return pixels[res["pixel"].index(r)]
        return rng.randbytes(r.size)

    every = [doc] + [r for kind in ("html", "css", "js", "img", "font", "other", "pixel") for r in res[kind]]
    www = os.path.join(out, "www")
    for r in every:
        data = body(r)
        assert len(data) == r.size, (r.url, len(data), r.size)
        path = os.path.join(www, r.host, (r.path.lstrip("/") or "index.html"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    hosts = sorted({r.host for r in every})
    spki = make_pki(os.path.join(out, "pki"), hosts)
    write_nginx(out, hosts, addr, port)
    by_kind = {}
    for r in every:
        k = "img" if r.kind == "pixel" else "html" if r.kind == "doc" else r.kind
        n, b = by_kind.get(k, (0, 0))
        by_kind[k] = (n + 1, b + r.size)
    site = {"seed": seed, "url": doc.url, "hosts": hosts, "requests": len(every),
            "resources": len(every) - 1,   # what the document's resource timing lists
            "bytes": sum(r.size for r in every), "spki": spki, "addr": addr, "port": port,
            "by_kind": {k: {"requests": n, "bytes": b} for k, (n, b) in by_kind.items()}}
    with open(os.path.join(out, "site.json"), "w") as f:
        json.dump(site, f, indent=1)
    with open(os.path.join(out, "hosts"), "w") as f:   # for a proxy that resolves the names
        f.write(f"{addr}\t{' '.join(hosts)}\n")
    return site


# ---------------------------------------------------------------- certificates, nginx

def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw).stdout


def make_pki(d, hosts):
    """One P-256 CA, one leaf key, one certificate per name (that name only, no sharing of
    connections between names). Returns the leaf key's SPKI hash for the browser."""
    os.makedirs(d, exist_ok=True)
    ca, leaf = os.path.join(d, "ca"), os.path.join(d, "leaf")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", ca + ".key", "-out", ca + ".crt", "-days", "2",
        "-subj", "/CN=pageload bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign")
    run("openssl", "req", "-new", *ec, "-keyout", leaf + ".key", "-out", leaf + ".csr", "-subj", "/CN=leaf")
    with open(ca + ".crt", "rb") as f:
        ca_pem = f.read()
    for h in hosts:
        ext = os.path.join(d, h + ".ext")
        with open(ext, "w") as f:
            f.write(f"subjectAltName=DNS:{h}\nextendedKeyUsage=serverAuth\n")
        crt = run("openssl", "x509", "-req", "-in", leaf + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                  "-CAcreateserial", "-days", "2", "-extfile", ext)
        with open(os.path.join(d, h + ".pem"), "wb") as f:
            f.write(crt + ca_pem)   # leaf, then the CA
        os.remove(ext)
    pub = run("openssl", "pkey", "-in", leaf + ".key", "-pubout", "-outform", "der")
    digest = run("openssl", "dgst", "-sha256", "-binary", input=pub)
    return base64.b64encode(digest).decode()


def write_nginx(out, hosts, addr, port):
    with open(os.path.join(HERE, "nginx.conf.in")) as f:
        tmpl = f.read()
    pki, www = os.path.join(out, "pki"), os.path.join(out, "www")
    servers = "\n".join(
        f"  server {{ listen {addr}:{port} ssl http2; server_name {h}; "
        f"ssl_certificate {pki}/{h}.pem; root {www}/{h}; }}" for h in hosts)
    conf = (tmpl.replace("@DIR@", out).replace("@PKI@", pki).replace("@SERVERS@", servers)
            .replace("@USER@", "user root;" if os.geteuid() == 0 else ""))
    os.makedirs(os.path.join(out, "nginx-tmp"), exist_ok=True)
    with open(os.path.join(out, "nginx.conf"), "w") as f:
        f.write(conf)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True, help="directory to write (created)")
    ap.add_argument("--seed", type=int, default=DEFAULT_SEED, help=f"page seed (default {DEFAULT_SEED})")
    ap.add_argument("--addr", default="10.77.0.2", help="address nginx listens on")
    ap.add_argument("--port", type=int, default=443)
    a = ap.parse_args()
    out = os.path.abspath(a.out)
    os.makedirs(out, exist_ok=True)
    try:
        site = build(out, a.seed, a.addr, a.port)
    except subprocess.CalledProcessError as e:
        sys.exit(f"pageset: {' '.join(e.cmd[:3])} failed: {e.stderr.decode(errors='replace').strip()}")
    except OSError as e:
        sys.exit(f"pageset: {e}")
    print(f"pageset: {site['requests']} requests, {site['bytes']} bytes, {len(site['hosts'])} names in {out}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
