"""Prometheus with the files the packages install: promtool's unit tests of
the alerting rules (tests/prometheus_rules_test.yml), and end to end,
Debian's prometheus server scraping Debian's node exporter, fed by the
textfile service's commands (tests/monitoring_test.py runs them as systemd
would), with the rules loaded through the docs' rule_files line. The
targets are a host 24 ms away and one that never answers, in network
namespaces; the servers listen on loopback only, start once for the suite
and stop at its end, whatever fails. Through the server's HTTP API the far
target must read its time in seconds, and the silent one's alert must
fire.

    prometheus_test.py --exe SORDVANE [unittest options]
"""

import argparse
import contextlib
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import monitoring_test as monitoring  # noqa: E402
import netlab  # noqa: E402
import suite  # noqa: E402

PROMETHEUS = "/usr/bin/prometheus"
PROMTOOL = "/usr/bin/promtool"
RULES = os.path.join(monitoring.SHIPPED, "prometheus", "sordvane.rules.yml")
FAR = f"{monitoring.SERVER}:{monitoring.FAR_PORT}"
SILENT = f"{monitoring.FAR_SILENT}:{monitoring.FAR_PORT}"
# Scrapes and rule evaluations this often, so that the silent target's
# alert, which waits a minute, fires a second or two after that.
INTERVAL = "1s"
# The alert's minute, the first scrapes, and a loaded machine's slack.
FIRING_WITHIN_S = 150


@suite.needs(monitoring.lacks(PROMTOOL))
class Rules(unittest.TestCase):
    def test_rules_fire_as_their_tests_say(self):
        done = subprocess.run([PROMTOOL, "check", "rules", RULES], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        done = subprocess.run([PROMTOOL, "test", "rules", os.path.join(HERE, "prometheus_rules_test.yml")],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


def get(port, path, **query):
    """The data of a JSON answer of the server's HTTP API on 127.0.0.1:port."""
    url = f"http://127.0.0.1:{port}{path}?{urllib.parse.urlencode(query)}"
    with urllib.request.urlopen(url, timeout=10) as response:
        answer = json.load(response)
    assert answer["status"] == "success", answer
    return answer["data"]


def answering(port, process, log, what):
    """Waits until a server on 127.0.0.1:port answers HTTP."""
    deadline = time.monotonic() + 60
    while process.poll() is None and time.monotonic() < deadline:
        with contextlib.suppress(OSError):
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5):
                return
        time.sleep(0.2)
    raise AssertionError(f"{what} did not answer:\n{monitoring.read(log)}")


@suite.needs(monitoring.lacks(PROMETHEUS, monitoring.NODE_EXPORTER), netlab.tun_unavailable)
class EndToEnd(unittest.TestCase):
    """One node exporter and one Prometheus for every test, started once;
    the textfile written through the far hosts before they start, taken
    again while the far host's time came out late."""

    @classmethod
    def setUpClass(cls):
        stack = contextlib.ExitStack()
        cls.addClassCleanup(stack.close)
        cls.folder = stack.enter_context(monitoring.work_folder())
        service = monitoring.TextfileService(cls.folder)
        def measure():
            done = service.run([FAR, SILENT], ns)
            assert done == (0, "", ""), done
            written = monitoring.read(os.path.join(service.runtime, "sordvane.prom"))
            seconds = monitoring.sample(written, f'sordvane_connect_seconds{{target="{FAR}"}}')
            return round(float(seconds) * 1000), written

        with monitoring.far_hosts() as (ns, _):
            _, cls.written = monitoring.far_measurement(measure)
        exporter_port = monitoring.free_loopback_port()
        exporter_log = os.path.join(cls.folder, "node-exporter.log")
        exporter = stack.enter_context(monitoring.started(
            ["setpriv", "--reuid=prometheus", "--regid=prometheus", "--clear-groups", monitoring.NODE_EXPORTER,
             "--collector.disable-defaults", "--collector.textfile",
             f"--collector.textfile.directory={service.collector}",
             f"--web.listen-address=127.0.0.1:{exporter_port}"], exporter_log, stdout=subprocess.DEVNULL))
        answering(exporter_port, exporter, exporter_log, "node exporter")
        # The docs' rule_files line, with the tree's copy of the rules.
        rule_files = monitoring.monitoring_block("prometheus-rules").replace(monitoring.INSTALLED,
                                                                               service.installed)
        config = os.path.join(cls.folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write(f"global:\n  scrape_interval: {INTERVAL}\n  evaluation_interval: {INTERVAL}\n{rule_files}"
                    f"scrape_configs:\n  - job_name: node\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{exporter_port}']\n")
        data = os.path.join(cls.folder, "data")
        os.mkdir(data)
        subprocess.run(["chown", "prometheus:prometheus", data], check=True)
        cls.port = monitoring.free_loopback_port()
        log = os.path.join(cls.folder, "prometheus.log")
        cls.server = stack.enter_context(monitoring.started(
            ["setpriv", "--reuid=prometheus", "--regid=prometheus", "--clear-groups", PROMETHEUS,
             f"--config.file={config}", f"--storage.tsdb.path={data}",
             f"--web.listen-address=127.0.0.1:{cls.port}"], log, stdout=subprocess.DEVNULL))
        cls.log = log
        answering(cls.port, cls.server, log, "prometheus")

    def query(self, expression, timeout_s=60):
        """The result of an instant query, once it has one."""
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            result = get(self.port, "/api/v1/query", query=expression)["result"]
            if result:
                return result
            time.sleep(0.5)
        self.fail(f"no result for {expression} in {timeout_s} s:\n{monitoring.read(self.log)}")

    def test_the_far_target_reads_its_time_in_seconds(self):
        (series,) = self.query(f'sordvane_connect_seconds{{target="{FAR}"}}')
        self.assertEqual(series["metric"]["job"], "node")
        seconds = float(series["value"][1])
        self.assertIn(round(seconds * 1000), monitoring.FAR_MS, self.written)
        # As the file has it.
        self.assertIn(f'sordvane_connect_seconds{{target="{FAR}"}} {seconds:.3f}\n', self.written)
        (ran,) = self.query(f'sordvane_probe_ran{{target="{FAR}"}}')
        self.assertEqual(ran["value"][1], "1")

    def test_the_silent_target_s_alert_fires(self):
        deadline = time.monotonic() + FIRING_WITHIN_S
        while time.monotonic() < deadline:
            alerts = get(self.port, "/api/v1/alerts")["alerts"]
            firing = [(a["labels"]["alertname"], a["labels"].get("target")) for a in alerts if a["state"] == "firing"]
            if firing:
                break
            time.sleep(1)
        self.assertEqual(firing, [("SordvaneNoConnection", SILENT)], monitoring.read(self.log))
        # Nothing else is even on its way: the far target is neither slow
        # nor silent, and the file is fresh.
        pending = [(a["labels"]["alertname"], a["labels"].get("target")) for a in alerts if a["state"] == "pending"]
        self.assertEqual(pending, [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    args, rest = parser.parse_known_args()
    monitoring.EXE = os.path.abspath(args.exe)
    suite.main(rest)
