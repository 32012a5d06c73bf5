"""The monitoring recipes, each run with the files the packages install
(packaging/monitoring) as docs/monitoring.md sets them up, against the agent
from Debian 12, with the tool of this tree on the agent's PATH: the Zabbix
agent's user parameter through `zabbix_agentd -t`, node exporter's textfile
collector fed by the textfile service's commands and scraped on loopback,
check_tcp's command line as Nagios runs it, and collectd's exec plugin under
collectd. Each is run against an open loopback port, a closed one and a
rejected port and, where network namespaces can be made (root), against a
host that never answers and one 24 ms away, whose time must come through.
The agents listen on loopback only, and are stopped at the end of each test.

    monitoring_test.py --exe SORDVANE [unittest options]
"""

import argparse
import concurrent.futures
import contextlib
import glob
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import doc_blocks  # noqa: E402
import netlab  # noqa: E402
import suite  # noqa: E402

EXE = None
MONITORING = "docs/monitoring.md"
# What the packages install in INSTALLED, as it is in the tree.
SHIPPED = os.path.join(doc_blocks.TOP, "packaging", "monitoring")
INSTALLED = "/usr/share/sordvane"
# The port of a target that sordvane rejects: a service's name, which the
# agents' users may well write for a number.
REJECTED_PORT = "http"
# A target in the silent host's namespace: its SYN is never answered.
SILENT = netlab.SERVER_ADDR
# The far host's address, seen from its client's namespace.
SERVER = netlab.SERVER_ADDR
# What the tool prints for a loopback listener: 0 on a quiet machine, a few
# milliseconds with every core busy, never a second.
LOOPBACK_MS = r"[0-9]{1,3}"
# The far host: the delay line holds each packet 12 ms each way, so a
# set-up takes at least 24 ms. The relay is a thread of the suite's, which
# a busy machine wakes late: 63 ms was read with the monitoring suites side
# by side while other builds kept every core busy. Allowed 50 ms late, as
# netns_test allows the tool; seconds for milliseconds, or another
# target's time, stay far outside.
FAR_HOLD_S = 0.012
FAR_MS = range(24, 24 + 50)
# Lateness only adds: a measurement that came out later still, with the
# whole release tree's suites running beside it (152 ms was seen), is taken
# again, up to this many times in all.
FAR_TRIES = 3
FAR_PORT = 5432
# A host routed from the far host's client into a TUN device nobody reads.
FAR_SILENT_LOCAL, FAR_SILENT = "198.18.1.1", "198.18.1.2"
ZABBIX_AGENT = "/usr/sbin/zabbix_agentd"
# The port a Zabbix agent listens on in a namespace of the suite's own.
ZABBIX_AGENT_PORT = 10050
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
CHECK_TCP = "/usr/lib/nagios/plugins/check_tcp"
COLLECTD = "/usr/sbin/collectd"
# Where Debian's Nagios and Icinga find the plugins: $USER1$ in their
# resource.cfg.
USER1 = "/usr/lib/nagios/plugins"


def shipped(name):
    """The text of a file the packages install, by its path under INSTALLED."""
    return read(os.path.join(SHIPPED, name))


def monitoring_block(block_id):
    return doc_blocks.block(MONITORING, block_id)


def lacks(*programs):
    """A check for suite.require: the reason one of programs is missing."""
    def check():
        for program in programs:
            if not os.access(program, os.X_OK):
                return f"{program} not found (script/test installs the monitoring agents)"
        return None
    return check


@contextlib.contextmanager
def work_folder():
    """A folder that the unprivileged users the agents run as can read,
    holding the tool (a copy, since the tree may sit where they cannot
    reach) in bin/, which goes first on the agents' PATH."""
    folder = tempfile.mkdtemp(prefix="sordvane-monitoring-")
    try:
        os.chmod(folder, 0o755)
        os.mkdir(os.path.join(folder, "bin"))
        shutil.copy(EXE, os.path.join(folder, "bin", "sordvane"))
        yield folder
    finally:
        suite.remove_tree(folder)


def agent_env(folder):
    return {**os.environ, "PATH": f"{folder}/bin:/usr/sbin:/usr/bin:/sbin:/bin"}


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


@contextlib.contextmanager
def ports():
    """(open, closed): a listening loopback port, and one bound but not
    listening, which refuses."""
    with socket.create_server(("127.0.0.1", 0), backlog=64) as listener, socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        yield listener.getsockname()[1], closed.getsockname()[1]


@contextlib.contextmanager
def silent_host_with_listener():
    """(namespace, port): the silent host's namespace, where SILENT never
    answers, with a loopback port of that namespace listening."""
    with netlab.silent_host() as ns:
        with netlab.inside(ns):
            listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        with listener:
            yield ns, listener.getsockname()[1]


@contextlib.contextmanager
def far_hosts():
    """(namespace, port): a client namespace where SERVER_ADDR:port listens
    FAR_HOLD_S away each way, and FAR_SILENT never answers."""
    with netlab.DelayLine(FAR_HOLD_S) as line, contextlib.closing(line.listen(FAR_PORT)) as listener:
        silent = netlab.open_tun(line.client, FAR_SILENT_LOCAL, FAR_SILENT)
        try:
            yield line.client, listener.getsockname()[1]
        finally:
            os.close(silent)


def far_measurement(measure):
    """measure()'s result, (ms, ...), taken again while ms lies outside
    FAR_MS, FAR_TRIES times at most; the last one taken."""
    for _ in range(FAR_TRIES):
        result = measure()
        if result[0] in FAR_MS:
            break
    return result


def free_loopback_port():
    with socket.create_server(("127.0.0.1", 0)) as sock:
        return sock.getsockname()[1]


@contextlib.contextmanager
def started(argv, log, **kwargs):
    """argv running in a session of its own, its standard error going to
    the file log; ended with its children."""
    with open(log, "w") as errors:
        process = subprocess.Popen(argv, start_new_session=True, stdin=subprocess.DEVNULL, stderr=errors,
                                   text=True, **kwargs)
    try:
        yield process
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        if process.stdout:
            process.stdout.close()


def read(path):
    with open(path) as f:
        return f.read()


def passive_check(ns, key):
    """(value, when it came) of key, asked of the agent on ns's loopback as a
    server asks for a passive check: Zabbix's header, the key's length and
    the key."""
    with netlab.inside(ns):
        sock = socket.socket()
    with sock:
        sock.settimeout(30)
        sock.connect(("127.0.0.1", ZABBIX_AGENT_PORT))
        data = key.encode()
        sock.sendall(b"ZBXD\x01" + struct.pack("<II", len(data), 0) + data)
        answer = b""
        while chunk := sock.recv(4096):
            answer += chunk
    when = time.monotonic()
    if answer[:5] != b"ZBXD\x01":
        raise AssertionError(f"not a Zabbix answer: {answer!r}")
    (length,) = struct.unpack_from("<I", answer, 5)
    return answer[13:13 + length].decode(), when


@suite.needs(lacks(ZABBIX_AGENT))
class Zabbix(unittest.TestCase):
    """The shipped user parameter in an agent configuration of the test's
    own: its main file sets Debian's defaults, Timeout=3 and StartAgents=3,
    before including the folder through the docs' Include line, moved into
    the test's folder, where the docs' line copies the file."""

    def setUp(self):
        self.folder = self.enterContext(work_folder())
        conf_d = os.path.join(self.folder, "zabbix_agentd.conf.d")
        os.mkdir(conf_d)
        with open(os.path.join(conf_d, "sordvane.conf"), "w") as f:
            f.write(shipped("zabbix/sordvane.conf"))
        (copy,) = monitoring_block("zabbix-install").splitlines()
        self.assertEqual(shlex.split(copy), ["sudo", "cp", f"{INSTALLED}/zabbix/sordvane.conf",
                                             "/etc/zabbix/zabbix_agentd.conf.d/"])
        include = monitoring_block("zabbix-include")
        self.assertTrue(include.startswith("Include=/etc/zabbix/zabbix_agentd.conf.d/"), include)
        # Where the agent, run as a daemon, writes its process id as the
        # user it switches to.
        run = os.path.join(self.folder, "run")
        os.mkdir(run)
        shutil.chown(run, "zabbix", "zabbix")
        self.conf = os.path.join(self.folder, "zabbix_agentd.conf")
        with open(self.conf, "w") as f:
            f.write(f"LogType=console\nPidFile={run}/zabbix_agentd.pid\nServer=127.0.0.1\nListenIP=127.0.0.1\n"
                    f"ListenPort={ZABBIX_AGENT_PORT}\nTimeout=3\nStartAgents=3\n"
                    + include.replace("/etc/zabbix/zabbix_agentd.conf.d/", conf_d + "/"))

    def check(self, key, ns=None):
        """(type, value, message) of the key as zabbix_agentd -t gives it,
        and the seconds it took."""
        argv = [ZABBIX_AGENT, "-c", self.conf, "-t", key]
        if ns:
            argv = ["ip", "netns", "exec", ns, *argv]
        start = time.monotonic()
        done = subprocess.run(argv, capture_output=True, text=True, timeout=60, env=agent_env(self.folder))
        took = time.monotonic() - start
        self.assertEqual(done.returncode, 0, done.stderr)
        found = re.fullmatch(rf"{re.escape(key)} +\[(\w)\|([^]]*)\](?: \[(.*)\])?\n", done.stdout)
        self.assertTrue(found, done.stdout)
        return found.groups(), took

    def test_each_target_reads_with_its_pair(self):
        # (target's port, sordvane.ms's result, net.tcp.service's): the pair
        # tells a target under 1 ms from a dead one, and flags a rejected
        # port that sordvane.ms alone reads as 0.
        with ports() as (open_port, closed_port):
            for name, port, ms, service in (
                    ("open", open_port, ("t", LOOPBACK_MS, None), ("u", "1", None)),
                    ("closed", closed_port, ("t", "0", None), ("u", "0", None)),
                    ("rejected", REJECTED_PORT, ("t", "0", None),
                     ("m", "ZBX_NOTSUPPORTED", "Invalid third parameter."))):
                with self.subTest(name):
                    (kind, value, message), _ = self.check(f"sordvane.ms[127.0.0.1,{port}]")
                    self.assertEqual((kind, message), (ms[0], ms[2]))
                    self.assertRegex(value, rf"^{ms[1]}$")
                    self.assertEqual(self.check(f"net.tcp.service[tcp,127.0.0.1,{port}]")[0], service)

    def test_a_missing_port_is_rejected_not_shifted(self):
        # Unquoted, the tool would get one argument and print its usage line.
        self.assertEqual(self.check("sordvane.ms[127.0.0.1]")[0], ("t", "0", None))

    def test_shell_characters_in_a_parameter_are_refused(self):
        ran = os.path.join(self.folder, "ran")
        with ports() as (open_port, _):
            (kind, value, _), _ = self.check(f"sordvane.ms[$(touch {ran}),{open_port}]")
        self.assertEqual((kind, value), ("m", "ZBX_NOTSUPPORTED"))
        self.assertFalse(os.path.exists(ran), "the agent ran the command in the parameter")

    def test_the_docs_check_prints_what_it_shows(self):
        command, shown = monitoring_block("zabbix-test").splitlines()
        self.assertTrue(command.startswith("$ "), command)
        argv = shlex.split(command[2:])
        self.assertEqual(argv[:2], ["zabbix_agentd", "-t"])
        key = argv[2]
        # The substitution: a listening loopback port for the shown port.
        shown_port = re.fullmatch(r"sordvane\.ms\[127\.0\.0\.1,([0-9]+)\]", key).group(1)
        with ports() as (open_port, _):
            key = key.replace(shown_port, str(open_port))
            done = subprocess.run([ZABBIX_AGENT, "-c", self.conf, "-t", key], capture_output=True, text=True,
                                  timeout=60, env=agent_env(self.folder))
        # The value shown, [t|0], is a quiet machine's.
        (shown_key, shown_value), (key_printed, value) = (shown.split(), done.stdout.split())
        self.assertEqual((key_printed, shown_value), (shown_key.replace(shown_port, str(open_port)), "[t|0]"))
        self.assertRegex(value, rf"^\[t\|{LOOPBACK_MS}\]$")
        # The triggers watch the keys of the recipe.
        triggers = monitoring_block("zabbix-triggers")
        self.assertRegex(triggers, r"/net\.tcp\.service\[tcp,([^],]+),([0-9]+)\]\)")
        self.assertRegex(triggers, r"/sordvane\.ms\[([^],]+),([0-9]+)\],")

    @contextlib.contextmanager
    def agent(self, ns):
        """The agent as its service runs it, listening on ns's loopback,
        once it answers."""
        log = os.path.join(self.folder, "zabbix_agentd.log")
        output = self.enterContext(open(log, "a"))
        with started(["ip", "netns", "exec", ns, ZABBIX_AGENT, "--foreground", "-c", self.conf], log,
                     stdout=output, env=agent_env(self.folder)) as agent:
            deadline = time.monotonic() + 30
            while True:
                try:
                    passive_check(ns, "agent.ping")
                    break
                except OSError:
                    if agent.poll() is not None or time.monotonic() > deadline:
                        self.fail(f"the agent did not answer within 30 s:\n{read(log)}")
                    time.sleep(0.1)
            yield

    def test_agent_ping_is_answered_while_eight_silent_targets_are_probed(self):
        # Each check holds one of the agent's processes until it has its
        # value. With the main file's StartAgents=3, agent.ping would wait
        # for the silent targets' 5 s, beyond a server's Timeout.
        suite.require(netlab.tun_unavailable)
        with silent_host_with_listener() as (ns, _), self.agent(ns):
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                probes = [pool.submit(passive_check, ns, f"sordvane.ms[{SILENT},{80 + i}]") for i in range(8)]
                time.sleep(1)
                asked = time.monotonic()
                ping, answered = passive_check(ns, "agent.ping")
                results = [probe.result() for probe in probes]
        self.assertEqual(ping, "1")
        self.assertLess(answered - asked, 1)
        # The eight were still waiting on their targets then, side by side:
        # three at a time, they would take 15 s.
        self.assertEqual([value for value, _ in results], ["0"] * 8)
        self.assertGreater(min(when for _, when in results), answered)
        self.assertLess(max(when for _, when in results) - asked, 8)

    def test_a_far_target_s_time_comes_through(self):
        suite.require(netlab.tun_unavailable)
        def measure():
            (kind, value, message), _ = self.check(f"sordvane.ms[{SERVER},{port}]", ns)
            self.assertEqual((kind, message), ("t", None))
            return int(value), value

        with far_hosts() as (ns, port):
            ms, _ = far_measurement(measure)
            service, _ = self.check(f"net.tcp.service[tcp,{SERVER},{port}]", ns)
        self.assertEqual(service, ("u", "1", None))
        self.assertIn(ms, FAR_MS, "not the far host's time")

    def test_a_silent_host_reads_0_within_the_timeout(self):
        suite.require(netlab.tun_unavailable)
        with silent_host_with_listener() as (ns, _):
            result, took = self.check(f"sordvane.ms[{SILENT},80]", ns)
            self.assertEqual(result, ("t", "0", None), "the agent gave up before the probe")
            self.assertGreater(took, 4.5, "the probe did not wait for the host")
            service, _ = self.check(f"net.tcp.service[tcp,{SILENT},80]", ns)
            self.assertEqual(service, ("u", "0", None))


def metrics(port):
    """The text of node exporter's /metrics on 127.0.0.1:port."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as response:
        return response.read().decode()


# The user a service with DynamicUser runs as: a number of systemd's range
# for them, which no account on the machine has.
DYNAMIC_UID = 61234


def unit_settings(name):
    """{key: [value, ...]} of a shipped systemd unit."""
    settings = {}
    for line in shipped(name).splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def environment_file(text):
    """{name: value} of a systemd EnvironmentFile without quotes."""
    return dict(line.split("=", 1) for line in text.splitlines() if line and not line.startswith("#"))


def expand(argv, env):
    """argv of an Exec line with $NAME words as systemd expands them, into
    a word for each of the value's words; no other form is used."""
    words = []
    for word in argv:
        name = re.fullmatch(r"\$(\w+)", word)
        if name:
            words += env[name.group(1)].split()
        else:
            assert "$" not in word, word
            words.append(word)
    return words


class TextfileService:
    """The shipped textfile service's commands, run as systemd runs them,
    in a folder of the test's own: its EnvironmentFile written from the
    docs' line with the test's targets, its RuntimeDirectory made and given
    to DYNAMIC_UID, ExecStartPre as root, ExecStart as DYNAMIC_UID with no
    groups. The installed files are the tree's, the collector's folder and
    /run the test's."""

    UNIT = "prometheus/sordvane-textfile.service"
    # Debian's --collector.textfile.directory.
    COLLECTOR = "/var/lib/prometheus/node-exporter"

    def __init__(self, folder):
        self.settings = unit_settings(self.UNIT)
        self.folder = folder
        self.installed = os.path.join(folder, "share")
        shutil.copytree(SHIPPED, self.installed)
        self.collector = os.path.join(folder, "textfiles")
        os.mkdir(self.collector)
        self.run_folder = os.path.join(folder, "run")
        os.mkdir(self.run_folder)
        (runtime,) = self.settings["RuntimeDirectory"]
        self.runtime = os.path.join(self.run_folder, runtime)

    def paths(self, line):
        return (line.replace(INSTALLED, self.installed).replace(self.COLLECTOR, self.collector)
                .replace("/run/", self.run_folder + "/"))

    def start(self, targets, ns=None, umask=0o077):
        """The service's run for targets, its main process running: (Popen,
        its start on the monotonic clock)."""
        # The substitution: the test's targets in the docs' file.
        (name,) = environment_file(monitoring_block("textfile-targets"))
        env = {name: " ".join(targets)}
        os.makedirs(self.runtime, exist_ok=True)
        os.chown(self.runtime, DYNAMIC_UID, DYNAMIC_UID)
        os.chmod(self.runtime, int(self.settings["RuntimeDirectoryMode"][0], 8))
        for line in self.settings.get("ExecStartPre", []):
            # + : with full privileges, outside the sandbox.
            assert line.startswith("+"), line
            subprocess.run(expand(shlex.split(self.paths(line[1:])), env), check=True, timeout=60)
        (line,) = self.settings["ExecStart"]
        argv = ["setpriv", f"--reuid={DYNAMIC_UID}", f"--regid={DYNAMIC_UID}", "--clear-groups",
                *expand(shlex.split(self.paths(line)), env)]
        if ns:
            argv = ["ip", "netns", "exec", ns, *argv]
        start = time.monotonic()
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=agent_env(self.folder), preexec_fn=lambda: os.umask(umask))
        return process, start

    def run(self, targets, ns=None):
        process, _ = self.start(targets, ns)
        out, err = process.communicate(timeout=60)
        return process.returncode, out, err


def scrape(collector, folder):
    """(node exporter's /metrics, its log) read from the collector's folder
    by an exporter that runs as nobody, on a free loopback port."""
    log = os.path.join(folder, "node-exporter.log")
    for _ in range(3):
        port = free_loopback_port()
        argv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", NODE_EXPORTER,
                "--collector.disable-defaults", "--collector.textfile",
                f"--collector.textfile.directory={collector}", f"--web.listen-address=127.0.0.1:{port}"]
        with started(argv, log, stdout=subprocess.DEVNULL) as exporter:
            deadline = time.monotonic() + 30
            while exporter.poll() is None and time.monotonic() < deadline:
                with contextlib.suppress(OSError):
                    return metrics(port), read(log)
                time.sleep(0.1)
            if exporter.poll() is None:
                raise AssertionError(f"node exporter did not answer within 30 s:\n{read(log)}")
        # Another program took the port meanwhile: again, on another.
    raise AssertionError(f"node exporter kept stopping:\n{read(log)}")


def sample(text, series):
    """The value of one series in a scrape, as a string; None if absent."""
    found = re.findall(rf"^{re.escape(series)} (\S+)$", text, re.M)
    assert len(found) <= 1, found
    return found[0] if found else None


@suite.needs(lacks(NODE_EXPORTER))
class NodeExporter(unittest.TestCase):
    """The textfile service's commands, with the collector's folder and the
    targets changed; then node exporter, as an unprivileged user, reading
    the folder and scraped on loopback."""

    def setUp(self):
        self.folder = self.enterContext(work_folder())
        self.service = TextfileService(self.folder)

    def scrape(self):
        text, log = scrape(self.service.collector, self.folder)
        # A file it could not read, or a series twice, it logs, and drops
        # the whole file.
        self.assertNotIn("level=error", log)
        self.assertIn("\nnode_textfile_scrape_error 0\n", text)
        return text

    def test_the_unit_links_where_debian_s_exporter_reads(self):
        done = subprocess.run([NODE_EXPORTER, "--help"], capture_output=True, text=True, timeout=60)
        self.assertIn(f'--collector.textfile.directory="{TextfileService.COLLECTOR}"', done.stdout + done.stderr)
        settings = self.service.settings
        self.assertEqual(settings["DynamicUser"], ["yes"])
        (env_file,) = settings["EnvironmentFile"]
        self.assertIn(f"in `{env_file}`:", read(os.path.join(doc_blocks.TOP, MONITORING)))
        (runtime,) = settings["RuntimeDirectory"]
        (link,) = settings["ExecStartPre"]
        self.assertEqual(shlex.split(link)[-2:],
                         [f"/run/{runtime}/sordvane.prom", f"{TextfileService.COLLECTOR}/sordvane.prom"])
        (start,) = settings["ExecStart"]
        self.assertEqual(shlex.split(start)[:2], [f"{INSTALLED}/prometheus/sordvane-textfile", f"/run/{runtime}"])
        # The docs' folder for the file's age is Debian's.
        docs = read(os.path.join(doc_blocks.TOP, MONITORING))
        self.assertIn(f'node_textfile_mtime_seconds{{file="{TextfileService.COLLECTOR}/sordvane.prom"}}', docs)

    def test_units_are_valid(self):
        suite.require(lacks("/usr/bin/systemd-analyze"), netlab.mount_namespace_unavailable)
        # Where the units look for the script: an overlay on /usr/share in a
        # mount namespace of the test's own.
        for name in ("upper", "work"):
            os.mkdir(os.path.join(self.folder, name))
        units = [os.path.join(SHIPPED, "prometheus", f"sordvane-textfile.{kind}") for kind in ("service", "timer")]
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
             'mount -t overlay overlay -o "lowerdir=/usr/share,upperdir=$1/upper,workdir=$1/work" /usr/share'
             ' && mkdir -p "$(dirname "$2")" && cp "$3" "$2" && systemd-analyze verify "$4" "$5"',
             "sh", self.folder, f"{INSTALLED}/prometheus/sordvane-textfile",
             os.path.join(SHIPPED, "prometheus", "sordvane-textfile"), *units],
            capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_scraped_series(self):
        with ports() as (open_port, closed_port):
            targets = [f"127.0.0.1:{open_port}", f"127.0.0.1:{closed_port}", f"127.0.0.1:{REJECTED_PORT}"]
            # Listed twice, probed once.
            self.assertEqual(self.service.run([*targets, targets[0]]), (0, "", ""))
        # One file, whole, that the exporter's user can read, linked from the
        # collector's folder; the script's own folder is gone.
        self.assertEqual(os.listdir(self.service.runtime), ["sordvane.prom"])
        self.assertEqual(os.stat(os.path.join(self.service.runtime, "sordvane.prom")).st_mode & 0o777, 0o644)
        text = self.scrape()
        # The exporter shows the values in its own form: 0.000 as 0.
        for name, target, seconds, ran in (("open", targets[0], range(0, 1000), "1"),
                                           ("closed", targets[1], [0], "1"),
                                           ("rejected", targets[2], [0], "0")):
            with self.subTest(name):
                labels = f'{{target="{target}"}}'
                self.assertIn(round(float(sample(text, f"sordvane_connect_seconds{labels}")) * 1000), seconds)
                self.assertEqual(sample(text, f"sordvane_probe_ran{labels}"), ran)
        self.assertEqual(text.count(f'sordvane_connect_seconds{{target="{targets[0]}"}}'), 1)
        # The series of the file's age, by the name the collector's folder
        # gives it.
        self.assertIn(f'\nnode_textfile_mtime_seconds{{file="{self.service.collector}/sordvane.prom"}} ', text)

    def test_a_tool_that_prints_nothing_leaves_the_file_readable(self):
        # Not on the timer's PATH: the time reads 0, the probe did not run,
        # and the other lines of the file still count.
        os.remove(os.path.join(self.folder, "bin", "sordvane"))
        self.service.run(["127.0.0.1:1"])
        text = self.scrape()
        self.assertEqual(sample(text, 'sordvane_connect_seconds{target="127.0.0.1:1"}'), "0")
        self.assertEqual(sample(text, 'sordvane_probe_ran{target="127.0.0.1:1"}'), "0")

    def test_a_far_target_s_time_comes_through(self):
        # The docs' example, as shown: a target 24 ms away, a silent one and
        # a rejected port.
        suite.require(netlab.tun_unavailable)
        shown = monitoring_block("textfile-metrics")
        targets = list(dict.fromkeys(re.findall(r'target="([^"]+)"', shown)))
        self.assertEqual(targets, [f"{SERVER}:{FAR_PORT}", f"{FAR_SILENT}:{FAR_PORT}", f"{SERVER}:{REJECTED_PORT}"])
        far = f'sordvane_connect_seconds{{target="{targets[0]}"}}'

        def measure():
            self.assertEqual(self.service.run(targets, ns), (0, "", ""))
            text = self.scrape()
            measured = sample(text, far)
            self.assertRegex(measured or "", r"^0\.0[0-9]{1,2}$")
            return round(float(measured) * 1000), measured, text

        with far_hosts() as (ns, _):
            ms, measured, text = far_measurement(measure)
        self.assertIn(ms, FAR_MS, "not the far host's time")
        for line in shown.replace(f"{far} 0.024", f"{far} {measured}").splitlines():
            with self.subTest(line):
                self.assertIn(f"\n{line}\n", text)

    def test_targets_are_probed_side_by_side(self):
        suite.require(netlab.tun_unavailable)
        with silent_host_with_listener() as (ns, open_port):
            process, start = self.service.start([f"{SILENT}:80", f"{SILENT}:81", f"127.0.0.1:{open_port}"], ns)
            # While the probes wait, no .prom file is in the service's folder
            # for the exporter to read.
            time.sleep(2)
            self.assertEqual([name for name in os.listdir(self.service.runtime) if name.endswith(".prom")], [])
            process.communicate(timeout=60)
            took = time.monotonic() - start
        self.assertEqual(process.returncode, 0)
        # One after the other, the two silent hosts alone would take 10 s.
        self.assertLess(took, 9)
        text = read(os.path.join(self.service.runtime, "sordvane.prom"))
        self.assertIn(f'\nsordvane_connect_seconds{{target="{SILENT}:81"}} 0.000\n', text)


@suite.needs(lacks(CHECK_TCP))
class Nagios(unittest.TestCase):
    """check_tcp's command line from the shipped definitions, as Nagios
    runs it: its macros filled in from the service's check_command, through
    sh."""

    def command_line(self, port, address="127.0.0.1"):
        text = shipped("nagios/check_tcp_time.cfg")
        line = re.search(r"^ *command_line +(.*)$", text, re.M).group(1)
        args = re.search(r"^ *check_command +check_tcp_time!(.*)$", text, re.M).group(1).split("!")
        self.assertEqual(args[0], "5432")
        # The substitution: the target's port for the shown one.
        args[0] = str(port)
        line = line.replace("$USER1$", USER1).replace("$HOSTADDRESS$", address)
        for number, arg in enumerate(args, 1):
            line = line.replace(f"$ARG{number}$", arg)
        return line

    def test_states_and_performance_data(self):
        shown = doc_blocks.block(MONITORING, "nagios-output").rstrip("\n")
        with ports() as (open_port, closed_port):
            # The measured times vary; the thresholds and the time-out are
            # the command line's.
            expected = re.escape(shown.replace("port 5432", f"port {open_port}"))
            expected = expected.replace(r"0\.000\ second", r"[0-9]+\.[0-9]{3}\ second")
            expected = expected.replace("time=0\\.000123s", r"time=[0-9]+\.[0-9]{6}s")
            refused = r"\Aconnect to address 127\.0\.0\.1 and port [0-9]+: Connection refused\n"
            for name, port, status, output in (("open", open_port, 0, rf"\A{expected}\n\Z"),
                                               ("closed", closed_port, 2, refused)):
                with self.subTest(name):
                    done = subprocess.run(["sh", "-c", self.command_line(port)], capture_output=True,
                                          text=True, timeout=60)
                    self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                    self.assertRegex(done.stdout, output)

    def test_a_far_host_s_time_in_the_performance_data(self):
        suite.require(netlab.tun_unavailable)
        def measure():
            done = subprocess.run(["ip", "netns", "exec", ns, "sh", "-c", self.command_line(port, SERVER)],
                                  capture_output=True, text=True, timeout=60)
            measured = re.search(r"\|time=([0-9.]+)s;", done.stdout)
            self.assertTrue(measured, done.stdout + done.stderr)
            return int(float(measured.group(1)) * 1000), done

        with far_hosts() as (ns, port):
            ms, done = far_measurement(measure)
        self.assertIn(ms, FAR_MS, done.stdout)
        # Under the shipped warning threshold, 0.1 s.
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_a_silent_host_is_critical_after_the_time_out(self):
        suite.require(netlab.tun_unavailable)
        line = self.command_line(80, SILENT)
        with netlab.silent_host() as ns:
            start = time.monotonic()
            done = subprocess.run(["ip", "netns", "exec", ns, "sh", "-c", line], capture_output=True, text=True,
                                  timeout=60)
            took = time.monotonic() - start
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        # -t 6 on the command line.
        self.assertGreater(took, 5.5, done.stdout)
        self.assertLess(took, 15, done.stdout)


def running(script):
    """The ids of the processes that run script."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if script.encode() in f.read().split(b"\0"):
                    pids.append(int(pid))
    return pids


def csv_rows(folder, identifier):
    """[value] that the csv plugin wrote under folder for identifier
    (HOST/PLUGIN/TYPE), in its files of one day each, TYPE-DATE."""
    plugin, type_ = identifier.rsplit("/", 1)
    rows = []
    for name in glob.glob(os.path.join(glob.escape(os.path.join(folder, plugin)), f"{type_}-*")):
        rows += [float(line.split(",")[1]) for line in read(name).splitlines()[1:]]
    return rows


@suite.needs(lacks(COLLECTD))
class Collectd(unittest.TestCase):
    """The exec plugin's script: under collectd with the shipped Exec
    block, writing through the csv plugin into the test's folder; and as
    the exec plugin starts it, in the silent host's namespace."""

    def setUp(self):
        self.folder = self.enterContext(work_folder())
        self.script = write_script(os.path.join(self.folder, "bin", "sordvane-collectd"),
                                   shipped("collectd/sordvane-collectd"))

    def exec_block(self, targets):
        """The shipped exec block with this test's script and targets."""
        text = shipped("collectd/sordvane.conf")
        line = re.search(r"^ *Exec (.*)$", text, re.M).group(1)
        user, script, *_ = shlex.split(line)
        self.assertEqual(script, f"{INSTALLED}/collectd/sordvane-collectd")
        exec_line = " ".join(f'"{word}"' for word in (user, self.script, *targets))
        return text.replace(line, exec_line)

    def collect(self, targets, ns=None):
        """{target: ([ms], [status])} that collectd wrote through the csv
        plugin, running the exec block for targets (in namespace ns) until
        each has two of each, and collectd's log; once collectd has
        stopped, nothing of the script runs."""
        csv = os.path.join(self.folder, "csv")
        conf = os.path.join(self.folder, "collectd.conf")
        with open(conf, "w") as f:
            f.write(f'Hostname "probe"\nFQDNLookup false\nInterval 1\nBaseDir "{self.folder}"\n'
                    f'PIDFile "{self.folder}/collectd.pid"\nTypesDB "/usr/share/collectd/types.db"\n'
                    'LoadPlugin logfile\n<Plugin logfile>\n  File stderr\n  LogLevel info\n</Plugin>\n'
                    f'LoadPlugin csv\n<Plugin csv>\n  DataDir "{csv}"\n</Plugin>\n' + self.exec_block(targets))
        ids = {target: "probe/sordvane-{}_{}".format(*target.rsplit(":", 1)) for target in targets}
        log = os.path.join(self.folder, "collectd.log")
        argv = [COLLECTD, "-f", "-C", conf]
        if ns:
            argv = ["ip", "netns", "exec", ns, *argv]
        with started(argv, log, stdout=subprocess.DEVNULL, env=agent_env(self.folder)) as collectd:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and collectd.poll() is None and \
                    min(len(csv_rows(csv, f"{i}/gauge-{kind}")) for i in ids.values()
                        for kind in ("ms", "status")) < 2:
                time.sleep(0.2)
            # Stopped as its init script stops it, by its own id; what is
            # left of its group then goes at the end of the block.
            collectd.terminate()
            collectd.wait(timeout=30)
            left = running(self.script)
            deadline = time.monotonic() + 10
            while left and time.monotonic() < deadline:
                time.sleep(0.2)
                left = running(self.script)
        self.assertEqual(left, [], "the script's loops outlived collectd")
        log = read(log)
        self.assertNotIn("error", log.lower(), log)
        return {target: (csv_rows(csv, f"{i}/gauge-ms"), csv_rows(csv, f"{i}/gauge-status"))
                for target, i in ids.items()}, log

    def test_values_under_collectd(self):
        with ports() as (open_port, closed_port):
            cases = {"open": (open_port, LOOPBACK_MS, 0), "closed": (closed_port, "0", 0),
                     "rejected": (REJECTED_PORT, "0", 1)}
            targets = [f"127.0.0.1:{port}" for port, _, _ in cases.values()]
            values, log = self.collect(targets)
        for (name, (_, ms, status)), target in zip(cases.items(), targets):
            with self.subTest(name):
                ms_rows, status_rows = values[target]
                self.assertGreaterEqual(len(ms_rows), 2, log)
                for value in ms_rows:
                    self.assertTrue(value.is_integer(), ms_rows)
                    self.assertRegex(str(int(value)), rf"^{ms}$")
                self.assertEqual(set(status_rows), {float(status)})

    def test_a_far_host_s_time_comes_through(self):
        suite.require(netlab.tun_unavailable)
        with far_hosts() as (ns, port):
            target = f"{SERVER}:{port}"
            values, log = self.collect([target], ns)
        ms_rows, status_rows = values[target]
        self.assertGreaterEqual(len(ms_rows), 2, log)
        # Every value the link's at least; the least, the link's.
        self.assertGreaterEqual(min(ms_rows), FAR_MS[0], ms_rows)
        self.assertIn(min(ms_rows), FAR_MS, ms_rows)
        self.assertEqual(set(status_rows), {0.0})

    def test_a_tool_that_prints_nothing_still_gives_a_value(self):
        # Not on the agent's PATH: collectd would drop a value left empty.
        os.remove(os.path.join(self.folder, "bin", "sordvane"))
        env = {**agent_env(self.folder), "COLLECTD_HOSTNAME": "probe", "COLLECTD_INTERVAL": "10.000"}
        with started([self.script, "127.0.0.1:1"], os.path.join(self.folder, "script.log"),
                     stdout=subprocess.PIPE, env=env) as script:
            lines = [script.stdout.readline() for _ in range(2)]
        self.assertEqual(lines, ['PUTVAL "probe/sordvane-127.0.0.1_1/gauge-ms" interval=10.000 N:0\n',
                                 'PUTVAL "probe/sordvane-127.0.0.1_1/gauge-status" interval=10.000 N:127\n'])

    def test_a_silent_target_slows_only_its_own_values(self):
        suite.require(netlab.tun_unavailable)
        lines = []
        with silent_host_with_listener() as (ns, open_port):
            argv = ["ip", "netns", "exec", ns, self.script, f"{SILENT}:80", f"127.0.0.1:{open_port}"]
            env = {**agent_env(self.folder), "COLLECTD_HOSTNAME": "probe", "COLLECTD_INTERVAL": "2.000"}
            with started(argv, os.path.join(self.folder, "script.log"), stdout=subprocess.PIPE, env=env) as script:
                def read():
                    for line in script.stdout:
                        lines.append((time.monotonic(), line))
                reader = threading.Thread(target=read, daemon=True)
                reader.start()
                time.sleep(8.5)
        open_times = [when for when, line in lines if re.fullmatch(
            rf'PUTVAL "probe/sordvane-127\.0\.0\.1_{open_port}/gauge-ms" interval=2\.000 N:{LOOPBACK_MS}\n', line)]
        silent = [line for _, line in lines if f"/sordvane-{SILENT}_80/" in line]
        self.assertGreaterEqual(len(open_times), 3, lines)
        # Its values come every 2 s; the silent target's wait would hold
        # them for 5.
        self.assertLess(max(b - a for a, b in zip(open_times, open_times[1:])), 4, lines)
        self.assertIn(f'PUTVAL "probe/sordvane-{SILENT}_80/gauge-ms" interval=2.000 N:0\n', silent)
        self.assertIn(f'PUTVAL "probe/sordvane-{SILENT}_80/gauge-status" interval=2.000 N:0\n', silent)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    args, rest = parser.parse_known_args()
    EXE = os.path.abspath(args.exe)
    suite.main(rest)
