#!/usr/bin/env python3
"""`vyn speedtest` through a running `vyn sensor --loopback`.

Starts the built program with a temporary data directory and free ports on
127.0.0.1, checks the access file the sensor leaves for local clients, the
sensor port's answers to clients without the access file's identity (Python's
own TLS stack as the peer), runs `vyn speedtest` through the sensor (a peak
test as text, a content test as JSON), runs a standalone test against the sensor's measure routes and
checks that the access file is gone after the sensor stopped.

The peak test of the built-in recipe runs 15 s per direction, so this test
takes about 45 s.

Usage: speedtest_sensor_test.py <path to vyn>
"""
import http.client
import json
import os
import re
import signal
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from e2e import free_port, loopback_env

VYN = None
START_TIMEOUT_S = 60
STOP_TIMEOUT_S = 20
SPEEDTEST_TIMEOUT_S = 150


class SpeedtestThroughSensorTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vyn_st_e2e_")
        self.root = os.path.join(self.tmp.name, "data")
        # `vyn sensor --data-dir DIR` keeps its data in DIR/.config/vyn.
        self.access_path = os.path.join(self.root, ".config", "vyn", "loopback-access.json")
        self.log_path = os.path.join(self.tmp.name, "sensor.log")
        self.port = free_port(tcp_and_udp=True)
        # A standalone fallback of the command stays on loopback too.
        self.env = loopback_env(self.port, free_port(), VYN_LOOPBACK="1")
        self.log = open(self.log_path, "ab")
        self.sensor = subprocess.Popen(
            [VYN, "sensor", "--loopback", "--data-dir", self.root],
            env=self.env, stdout=self.log, stderr=subprocess.STDOUT)

    def tearDown(self):
        if self.sensor.poll() is None:
            self.sensor.kill()
            self.sensor.wait()
        self.log.close()
        if os.environ.get("VYN_E2E_SHOW_LOG"):
            sys.stderr.write(open(self.log_path, errors="replace").read())
        self.tmp.cleanup()

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()[-4000:]

    def wait_for_access_file(self):
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.sensor.poll() is not None:
                self.fail("sensor exited early (%s):\n%s" % (self.sensor.returncode, self.log_text()))
            if os.path.exists(self.access_path):
                return
            time.sleep(0.2)
        self.fail("no access file within %d s:\n%s" % (START_TIMEOUT_S, self.log_text()))

    def request(self, method, path, cert=None, key=None):
        """One request to the sensor port; (status, body) or the TLS error."""
        ctx = ssl.create_default_context(cafile=self.cert_file)
        ctx.check_hostname = False  # the certificate names IP 127.0.0.1; pinned by cafile
        if cert:
            ctx.load_cert_chain(cert, key)
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=10)
        try:
            conn.request(method, path, body=b"" if method == "POST" else None)
            resp = conn.getresponse()
            return resp.status, resp.read().decode(errors="replace")
        except (ssl.SSLError, ConnectionResetError, BrokenPipeError) as e:
            return None, str(e)
        finally:
            conn.close()

    def speedtest(self, *args):
        return subprocess.run([VYN, "speedtest", "--data-dir", self.root, *args], env=self.env,
                              capture_output=True, text=True, timeout=SPEEDTEST_TIMEOUT_S)

    def test_speedtest_through_the_sensor(self):
        self.wait_for_access_file()

        # The access file: private, naming the actual port and the identity.
        mode = stat.S_IMODE(os.stat(self.access_path).st_mode)
        self.assertEqual(mode, 0o600, oct(mode))
        with open(self.access_path) as f:
            access = json.load(f)
        self.assertEqual(access["port"], self.port)
        self.cert_file = os.path.join(self.tmp.name, "sensor.pem")
        key_file = os.path.join(self.tmp.name, "sensor.key")
        with open(self.cert_file, "w") as f:
            f.write(access["certificate"])
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(access["key"])

        # Without the identity the sensor port admits nobody to its API: no
        # client certificate is a 401, another self-signed one fails the
        # handshake (it does not chain to the sensor's client CA).
        for method, path in (("GET", "/api/v1/summary"),
                             ("POST", "/api/v1/events/bandwidth.top.refresh/trigger")):
            status, body = self.request(method, path)
            self.assertEqual(status, 401, body)
            self.assertEqual(body, "Valid client certificate required\n")
        other_cert = os.path.join(self.tmp.name, "other.pem")
        other_key = os.path.join(self.tmp.name, "other.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", other_key, "-out", other_cert, "-days", "1",
                        "-subj", "/CN=vyn loopback", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        status, body = self.request("POST", "/api/v1/events/bandwidth.top.refresh/trigger",
                                    other_cert, other_key)
        self.assertIsNone(status, "a foreign certificate was answered: %s %s" % (status, body))
        # With it, the API answers; the member-only routes stay member-only.
        status, body = self.request("GET", "/api/v1/device", self.cert_file, key_file)
        self.assertEqual(status, 200, body)
        status, body = self.request("POST", "/api/v2/events/bandwidth.top.refresh/trigger",
                                    self.cert_file, key_file)
        self.assertEqual(status, 403, body)

        # Options that only a test run here can honour are refused.
        r = self.speedtest("-n", "2")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("only apply to tests run here", r.stderr)

        # The sensor runs a content test of its own 10 s after it started
        # (the network it finds at start counts as a change), and a network
        # change aborts a running test: let that one finish first.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            status, body = self.request("GET", "/api/v2/datasets/speed_results.json?id=e2e-wait",
                                        self.cert_file, key_file)
            self.assertEqual(status, 200, body)
            if json.loads(body):
                break
            time.sleep(0.5)
        else:
            self.fail("the sensor's own first speed test did not finish:\n" + self.log_text())

        # The peak test, as text.
        started = time.monotonic()
        r = self.speedtest()
        took = time.monotonic() - started
        self.assertEqual(r.returncode, 0, "%s\n%s\n%s" % (r.stdout, r.stderr, self.log_text()))
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 3, r.stdout)
        self.assertRegex(lines[0], r"^Server:   https://127\.0\.0\.1:%d \(engine \w+(, PoP .+)?\)$" % self.port)
        rate = r"\d+(\.\d+)? [kMG]?bps$"
        self.assertRegex(lines[1], r"^Download: " + rate)
        self.assertRegex(lines[2], r"^Upload:   " + rate)
        sys.stderr.write("peak test through the sensor: %.1f s\n" % took)

        # The content test, as JSON.
        r = self.speedtest("--content", "--json")
        self.assertEqual(r.returncode, 0, "%s\n%s\n%s" % (r.stdout, r.stderr, self.log_text()))
        j = json.loads(r.stdout)
        self.assertEqual(j["path"], "sensor")
        self.assertEqual(j["test_type"], "content")
        self.assertEqual(j["server_url"], "https://127.0.0.1:%d" % self.port)
        self.assertRegex(j["test_uuid"], r"^[0-9a-f-]{36}$")
        self.assertGreater(j["download_kbps"], 0)
        self.assertGreater(j["upload_kbps"], 0)
        self.assertNotIn("error", j)

        # --standalone runs the testers here, against the running sensor's
        # measure routes, its certificate checked against the access file.
        r = self.speedtest("--standalone", "--content", "--bytes", "1000000", "--json")
        self.assertEqual(r.returncode, 0, "%s\n%s" % (r.stdout, r.stderr))
        j = json.loads(r.stdout)
        self.assertEqual(j["path"], "standalone")
        self.assertEqual(j["server_url"], "https://127.0.0.1:%d" % self.port)
        self.assertEqual(j["download_summary"]["total_bytes"], 1000000)

        # Stopped, the sensor takes its access file with it.
        self.sensor.send_signal(signal.SIGTERM)
        self.assertEqual(self.sensor.wait(timeout=STOP_TIMEOUT_S), 0, self.log_text())
        self.assertFalse(os.path.exists(self.access_path))


if __name__ == "__main__":
    VYN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
