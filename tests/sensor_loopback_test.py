#!/usr/bin/env python3
"""`vyn sensor --loopback` end to end.

Starts the built program with a temporary data directory and free ports on
127.0.0.1, waits for the 1-minute Vyn Score, checks the summary (through
`vyn summary`), stops the sensor with SIGTERM, starts it again on the same
directory and checks that the records stored by the first run are read back.

Usage: sensor_loopback_test.py <path to vyn>
"""
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from e2e import free_port, loopback_env

VYN = None
SCORE_TIMEOUT_S = 90
STOP_TIMEOUT_S = 20


class Sensor:
    def __init__(self, data_dir, env, log_path):
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(
            [VYN, "sensor", "--loopback", "--data-dir", data_dir, "--score-every", "2s"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("sensor did not stop within %d s of SIGTERM" % STOP_TIMEOUT_S)
        finally:
            self.log.close()
        return rc, time.monotonic() - start


class SensorLoopbackTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vyn_e2e_")
        self.data_dir = os.path.join(self.tmp.name, "data")
        self.log_path = os.path.join(self.tmp.name, "sensor.log")
        self.local_port = free_port()
        self.env = loopback_env(free_port(tcp_and_udp=True), self.local_port)
        self.sensors = []

    def tearDown(self):
        for s in self.sensors:
            if s.proc.poll() is None:
                s.proc.kill()
                s.proc.wait()
        if os.path.exists(self.log_path) and os.environ.get("VYN_E2E_SHOW_LOG"):
            sys.stderr.write(open(self.log_path, errors="replace").read())
        self.tmp.cleanup()

    def start(self):
        s = Sensor(self.data_dir, self.env, self.log_path)
        self.sensors.append(s)
        return s

    def summary(self, *args):
        return subprocess.run([VYN, "summary", "--port", str(self.local_port), *args],
                              env=self.env, capture_output=True, text=True, timeout=20)

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_for_score(self, sensor):
        deadline = time.monotonic() + SCORE_TIMEOUT_S
        last = None
        while time.monotonic() < deadline:
            if sensor.proc.poll() is not None:
                self.fail("sensor exited early (%s):\n%s" % (sensor.proc.returncode, self.log_text()[-4000:]))
            r = self.summary("--json")
            if r.returncode == 0:
                last = json.loads(r.stdout)
                for w in last.get("vyn_scores") or []:
                    # A few seconds measured, so the digest has something to say.
                    if (w.get("duration_ms") == 60000 and "display" in w
                            and (w.get("digest") or {}).get("measured_ms", 0) >= 5000):
                        return last
            time.sleep(1)
        self.fail("no 1-minute score within %d s; last summary: %s\nlog:\n%s"
                  % (SCORE_TIMEOUT_S, last, self.log_text()[-4000:]))

    def records(self, dataset, client):
        url = "http://127.0.0.1:%d/api/v2/datasets/%s.json?id=%s" % (self.local_port, dataset, client)
        # Loopback literal, no proxy: nothing leaves the machine.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(url, timeout=10) as resp:
            self.assertEqual(resp.status, 200)
            return json.loads(resp.read())

    def test_score_stop_and_restart(self):
        # Before any sensor runs, the summary command says so.
        r = self.summary()
        self.assertEqual(r.returncode, 1)
        self.assertIn("no sensor is running", r.stderr)

        first = self.start()
        summary = self.wait_for_score(first)
        self.assertEqual(summary["version"], "2.0.0")
        self.assertLess(abs(summary["created_ts"] / 1000 - time.time()), 30)
        windows = {w["duration_ms"]: w for w in summary["vyn_scores"]}
        self.assertEqual(sorted(windows), [60000, 300000, 3600000, 86400000])
        one = windows[60000]
        self.assertTrue(0 <= one["display"] <= 100, one)
        self.assertTrue(0 <= one["score"] <= 1, one)
        self.assertGreater(one["digest"]["measured_ms"], 0, one)
        self.assertGreater(one["digest"]["lag_count"], 0, one)
        # Pings over loopback answer in well under a millisecond or so: a
        # healthy path scores high.
        self.assertGreaterEqual(one["display"], 50, one)
        self.assertEqual(summary["vyn_score"]["duration_ms"], 60000)

        text = self.summary()
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertIn("1 minute", text.stdout)
        self.assertIn("24 hours", text.stdout)
        self.assertIn("Vyn Score  1m: ", self.log_text())

        # The measure routes on the sensor port are what the loopback speed
        # tests and HTTPS pings run against.
        tls = ssl.create_default_context()
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE  # the loopback sensor's own certificate
        down = "https://127.0.0.1:%s/__down?bytes=1000" % self.env["VYN_SENSOR_API_PORT"]
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                             urllib.request.HTTPSHandler(context=tls))
        with opener.open(down, timeout=10) as resp:
            self.assertEqual(resp.status, 200)
            self.assertEqual(len(resp.read()), 1000)

        before = self.records("responsiveness_1s", "e2e-first")
        self.assertGreater(len(before), 0)
        newest_before = max(r["timestamp"] for r in before)

        rc, took = first.stop()
        self.assertEqual(rc, 0, self.log_text()[-4000:])
        self.assertIn("vyn stopped, executed all shutdown tasks", self.log_text())

        second = self.start()
        deadline = time.monotonic() + 30
        again = None
        while time.monotonic() < deadline:
            try:
                again = self.records("responsiveness_1s", "e2e-second")
                break
            except OSError:
                time.sleep(0.5)
        self.assertIsNotNone(again, "the restarted sensor never served its records")
        stamps = {r["timestamp"] for r in again}
        self.assertIn(newest_before, stamps, "records of the first run were not read back")
        rc, _ = second.stop()
        self.assertEqual(rc, 0, self.log_text()[-4000:])


if __name__ == "__main__":
    VYN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
