#!/usr/bin/env python3
"""Checks of the page set and the result helpers; no browser, no network.

    python3 -m unittest discover -s bench/inflight/pageload -p 'test_*.py'

Needs openssl; the nginx config check runs when nginx is installed.
"""
import base64
import glob
import json
import os
import random
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

import netlog
import pageset
from summary import summarise

URL = re.compile(rb"https://([a-z0-9.-]+\.test)(/[^\s\"'>]*)")


def decode_png(data):
    """(width, height) of a valid 8-bit RGB PNG whose pixel data has the right length; raises otherwise."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "signature"
    pos, idat, kinds = 8, b"", []
    while pos < len(data):
        n, = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        crc, = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])
        assert crc == zlib.crc32(kind + body), f"CRC of {kind}"
        kinds.append(kind)
        if kind == b"IHDR":
            w, h, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 2)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND" and pos == len(data)
    assert len(zlib.decompress(idat)) == h * (1 + 3 * w), "pixel data length"
    return w, h


class PageSet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pageset-test-")
        cls.site = pageset.build(cls.dir, 7, "127.0.0.1", 8443)
        cls.www = os.path.join(cls.dir, "www")
        cls.files = {os.path.relpath(p, cls.www): p for p in glob.glob(f"{cls.www}/*/**/*", recursive=True)
                     if os.path.isfile(p)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def read(self, rel):
        with open(self.files[rel], "rb") as f:
            return f.read()

    def test_makeup_matches_the_median_page(self):
        s = self.site
        self.assertEqual((s["requests"], s["resources"]), (71, 70))
        self.assertTrue(10 <= len(s["hosts"]) <= 20 and all(h.endswith(".test") for h in s["hosts"]))
        for kind, (n, kib) in pageset.MAKEUP.items():
            self.assertEqual(s["by_kind"][kind], {"requests": n, "bytes": kib * 1024}, kind)
        self.assertEqual(len(self.files), 71)
        self.assertEqual(sum(os.path.getsize(p) for p in self.files.values()), s["bytes"])
        # Log-normal, not equal shares: within a kind the sizes spread widely.
        js = [os.path.getsize(p) for r, p in self.files.items() if r.endswith(".js")]
        self.assertGreater(max(js) / min(js), 5)

    def test_every_file_is_asked_for_once_and_every_link_has_a_file(self):
        # Links from the document, the frame and the scripts (the tag's injections, the pixels).
        asked = []
        for rel in self.files:
            if rel.endswith((".html", ".js")):
                asked += [os.path.join(h.decode(), p.decode().lstrip("/")) for h, p in URL.findall(self.read(rel))]
        asked.append("www.news.test/index.html")
        self.assertEqual(sorted(asked), sorted(self.files))
        self.assertEqual(self.site["url"], "https://www.news.test/")

    def test_images_decode(self):
        pngs = [r for r in self.files if r.endswith(".png")]
        self.assertEqual(len(pngs), 18)
        for rel in pngs:
            with self.subTest(rel):
                decode_png(self.read(rel))

    def test_scripts_and_styles_keep_their_filler_in_one_comment(self):
        for rel in self.files:
            if rel.endswith((".js", ".css")):
                body = self.read(rel)
                with self.subTest(rel):
                    self.assertEqual(body.count(b"/*"), 1)
                    self.assertTrue(body.endswith(b"*/") and body.count(b"*/") == 1)

    def test_certificates_name_each_host_and_pin_the_leaf(self):
        pki = os.path.join(self.dir, "pki")
        for h in self.site["hosts"]:
            with self.subTest(h):
                subprocess.run(["openssl", "verify", "-CAfile", f"{pki}/ca.crt", "-verify_hostname", h,
                                f"{pki}/{h}.pem"], check=True, capture_output=True)
        other = subprocess.run(["openssl", "verify", "-CAfile", f"{pki}/ca.crt", "-verify_hostname",
                                "www.news.test", f"{pki}/img.news.test.pem"], capture_output=True)
        self.assertNotEqual(other.returncode, 0, "a certificate must not cover another name")
        pub = subprocess.run(["openssl", "x509", "-in", f"{pki}/www.news.test.pem", "-pubkey", "-noout"],
                             check=True, capture_output=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub, check=True,
                             capture_output=True).stdout
        spki = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der, check=True,
                              capture_output=True).stdout
        self.assertEqual(self.site["spki"], base64.b64encode(spki).decode())

    @unittest.skipUnless(shutil.which("nginx"), "nginx not installed")
    def test_nginx_accepts_the_config(self):
        r = subprocess.run(["nginx", "-t", "-c", os.path.join(self.dir, "nginx.conf")], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_same_seed_same_bytes_other_seed_other_sizes(self):
        again = tempfile.mkdtemp(prefix="pageset-test-")
        other = tempfile.mkdtemp(prefix="pageset-test-")
        try:
            pageset.build(again, 7, "127.0.0.1", 8443)
            pageset.build(other, 8, "127.0.0.1", 8443)
            for rel, p in self.files.items():
                with open(os.path.join(again, "www", rel), "rb") as f:
                    self.assertEqual(f.read(), self.read(rel), rel)
            sizes = {r: os.path.getsize(os.path.join(other, "www", r)) for r in self.files}
            self.assertNotEqual(sizes, {r: os.path.getsize(p) for r, p in self.files.items()})
            self.assertEqual(sum(sizes.values()), self.site["bytes"])
        finally:
            shutil.rmtree(again)
            shutil.rmtree(other)


class Png(unittest.TestCase):
    def test_exact_sizes(self):
        rng = random.Random(3)
        # Every remainder a row of a small and of a large image leaves; past 64 KiB the stored
        # zlib blocks add headers, so some remainders are too short for the padding chunk.
        for size in [*range(120, 146), *range(70_000, 70_000 + 769), 4001, 40001, 1_000_003]:
            data = pageset.png(rng, size)
            self.assertEqual(len(data), size)
            decode_png(data)

    def test_pixel(self):
        self.assertEqual(decode_png(pageset.png(random.Random(1))), (1, 1))


class Summary(unittest.TestCase):
    def test_median_and_nearest_rank_p90_over_good_loads(self):
        ok = lambda ms: {"ok": True, "ms": ms}
        bad = {"ok": False, "ms": 1.0, "error": "3 resources, not 70"}
        cases = [
            ([ok(300), ok(100), ok(200)], {"good": 3, "median": 200, "p90": 300}),
            ([ok(float(i)) for i in range(1, 11)], {"good": 10, "median": 5.5, "p90": 9.0}),
            ([ok(float(i)) for i in range(1, 21)], {"good": 20, "median": 10.5, "p90": 18.0}),
            ([bad, ok(50), bad], {"good": 1, "median": 50, "p90": 50, "loads": 3}),
            ([bad], {"good": 0, "loads": 1}),
        ]
        for loads, want in cases:
            got = summarise(loads)
            self.assertEqual({k: got.get(k) for k in want}, want)
        self.assertNotIn("median", summarise([bad]))


class NetLog(unittest.TestCase):
    def run_on(self, events, allow):
        types = {"TCP_CONNECT_ATTEMPT": 1, "UDP_CONNECT": 2, "DNS_TRANSACTION": 3, "HOST_RESOLVER_MANAGER_JOB": 4}
        log = {"constants": {"logEventTypes": types, "logEventPhase": {"PHASE_BEGIN": 1, "PHASE_END": 2}},
               "events": [{"type": types[t], "phase": ph, "params": p} for t, ph, p in events]}
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(log, f)
        try:
            r = subprocess.run(["python3", netlog.__file__, f.name, *sum((["--allow", a] for a in allow), [])],
                               capture_output=True, text=True)
            return r.returncode, json.loads(r.stdout)
        finally:
            os.remove(f.name)

    def test_verdicts(self):
        proxy = ("TCP_CONNECT_ATTEMPT", 1, {"address": "127.0.0.1:1084"})
        probe = ("UDP_CONNECT", 1, {"address": "[2001:4860:4860::8888]:443"})
        cases = [
            ("proxy only, probe listed", [proxy, proxy, probe], 0),
            ("end phases are not attempts", [proxy, ("TCP_CONNECT_ATTEMPT", 2, {"address": "10.0.0.9:443"})], 0),
            ("a connection elsewhere", [proxy, ("TCP_CONNECT_ATTEMPT", 1, {"address": "10.0.0.9:443"})], 1),
            ("a lookup", [proxy, ("HOST_RESOLVER_MANAGER_JOB", 1, {"host": "https://update.example"})], 1),
            ("a DNS transaction", [("DNS_TRANSACTION", 1, {"hostname": "x.example"})], 1),
        ]
        for name, events, want in cases:
            with self.subTest(name):
                code, out = self.run_on(events, ["127.0.0.1:1084"])
                self.assertEqual(code, want, out)
                self.assertEqual(out["ok"], want == 0)
        code, out = self.run_on([proxy, probe], ["127.0.0.1:1084"])
        self.assertEqual((out["tcp"], out["udp"]), ({"127.0.0.1:1084": 1}, {"[2001:4860:4860::8888]:443": 1}))


if __name__ == "__main__":
    unittest.main()
