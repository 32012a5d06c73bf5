"""The monitoring recipes of the docs, each run as written against the agent
from Debian 12, with the tool of this tree on the agent's PATH: the Zabbix
agent's user parameter through `zabbix_agentd -t`, node exporter's textfile
collector through a scrape of its /metrics on loopback, check_tcp's command
line as Nagios runs it, and collectd's exec plugin under collectd. Each is
run against an open loopback port, a closed one and a rejected port and,
where network namespaces can be made (root), against a host that never
answers. The agents listen on loopback only, and are stopped at the end of
each test.

The Zabbix recipe lives in the README, the others in docs/monitoring.md.

    monitoring_test.py --exe SORDVANE [unittest options]
"""

import argparse
import contextlib
import glob
import os
import re
import shlex
import shutil
import signal
import socket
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
# The port of a target that sordvane rejects: a service's name, which the
# agents' users may well write for a number.
REJECTED_PORT = "http"
# A target in the silent host's namespace: its SYN is never answered.
SILENT = netlab.SERVER_ADDR
# What the tool prints for a loopback listener: 0 on a quiet machine, a few
# milliseconds with every core busy, never a second.
LOOPBACK_MS = r"[0-9]{1,3}"
ZABBIX_AGENT = "/usr/sbin/zabbix_agentd"
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
CHECK_TCP = "/usr/lib/nagios/plugins/check_tcp"
COLLECTD = "/usr/sbin/collectd"
# Where Debian's Nagios and Icinga find the plugins: $USER1$ in their
# resource.cfg.
USER1 = "/usr/lib/nagios/plugins"


def readme_block(block_id):
    """A block of the README's Monitoring section, the Zabbix recipe's home."""
    return doc_blocks.block("README.md", block_id)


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


@suite.needs(lacks(ZABBIX_AGENT))
class Zabbix(unittest.TestCase):
    """The README's recipe in an agent configuration of the test's own: its
    main file sets the Debian default Timeout=3 before including the folder
    through the recipe's Include line, moved into the test's folder."""

    def setUp(self):
        self.folder = self.enterContext(work_folder())
        conf_d = os.path.join(self.folder, "zabbix_agentd.conf.d")
        os.mkdir(conf_d)
        with open(os.path.join(conf_d, "sordvane.conf"), "w") as f:
            f.write(readme_block("zabbix-agent-conf"))
        include = readme_block("zabbix-include")
        self.assertTrue(include.startswith("Include=/etc/zabbix/zabbix_agentd.conf.d/"), include)
        self.conf = os.path.join(self.folder, "zabbix_agentd.conf")
        with open(self.conf, "w") as f:
            f.write(f"LogType=console\nPidFile={self.folder}/zabbix_agentd.pid\nServer=127.0.0.1\nTimeout=3\n"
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

    def test_the_readme_s_check_prints_what_it_shows(self):
        command, shown = readme_block("zabbix-test").splitlines()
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
        triggers = readme_block("zabbix-triggers")
        self.assertRegex(triggers, r"/net\.tcp\.service\[tcp,([^],]+),([0-9]+)\]\)")
        self.assertRegex(triggers, r"/sordvane\.ms\[([^],]+),([0-9]+)\],")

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


@suite.needs(lacks(NODE_EXPORTER))
class NodeExporter(unittest.TestCase):
    """The textfile script, run with the arguments its unit gives it, the
    collector's folder and the targets changed; then node exporter, as an
    unprivileged user, reading the folder and scraped on loopback."""

    def setUp(self):
        self.folder = self.enterContext(work_folder())
        self.script = write_script(os.path.join(self.folder, "bin", "sordvane-textfile"),
                                   doc_blocks.block(MONITORING, "textfile-script"))
        self.textfiles = os.path.join(self.folder, "textfiles")
        os.mkdir(self.textfiles)

    def exec_start(self):
        (line,) = [l for l in doc_blocks.block(MONITORING, "textfile-service").splitlines()
                   if l.startswith("ExecStart=")]
        return shlex.split(line[len("ExecStart="):])

    def run_script(self, targets, ns=None, env=None):
        # The substitution: this test's copy of the script, its folder for
        # the collector's and its targets for the unit's. Run under a umask
        # that a hardened root may have, which leaves new files to their
        # owner alone.
        argv = [self.script, self.textfiles, *targets]
        if ns:
            argv = ["ip", "netns", "exec", ns, *argv]
        start = time.monotonic()
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=env or agent_env(self.folder), preexec_fn=lambda: os.umask(0o077))
        return process, start

    def test_the_unit_writes_where_debian_s_exporter_reads(self):
        script, folder, *targets = self.exec_start()
        self.assertEqual(script, "/usr/local/bin/sordvane-textfile")
        self.assertTrue(targets)
        done = subprocess.run([NODE_EXPORTER, "--help"], capture_output=True, text=True, timeout=60)
        self.assertIn(f'--collector.textfile.directory="{folder}"', done.stdout + done.stderr)

    def test_units_are_valid(self):
        suite.require(lacks("/usr/bin/systemd-analyze"), netlab.mount_namespace_unavailable)
        for name in ("service", "timer"):
            with open(os.path.join(self.folder, f"sordvane-textfile.{name}"), "w") as f:
                f.write(doc_blocks.block(MONITORING, f"textfile-{name}"))
        # Where the unit looks for the script, in a mount namespace of the
        # test's own.
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
             'mount -t tmpfs -o mode=755 tmpfs /usr/local/bin && cp "$1" /usr/local/bin/sordvane-textfile'
             ' && systemd-analyze verify "$2" "$3"', "sh", self.script,
             *(os.path.join(self.folder, f"sordvane-textfile.{name}") for name in ("service", "timer"))],
            capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_scraped_series(self):
        with ports() as (open_port, closed_port):
            process, _ = self.run_script([f"127.0.0.1:{open_port}", f"127.0.0.1:{closed_port}",
                                          f"127.0.0.1:{REJECTED_PORT}"])
            out, err = process.communicate(timeout=60)
        self.assertEqual((process.returncode, out, err), (0, "", ""))
        # One file, whole, that the exporter's user can read; the script's
        # own folder is gone.
        self.assertEqual(os.listdir(self.textfiles), ["sordvane.prom"])
        self.assertEqual(os.stat(os.path.join(self.textfiles, "sordvane.prom")).st_mode & 0o777, 0o644)
        text = self.scrape()
        for name, port, ms, status in (("open", open_port, LOOPBACK_MS, 0), ("closed", closed_port, "0", 0),
                                       ("rejected", REJECTED_PORT, "0", 1)):
            with self.subTest(name):
                labels = f'{{host="127.0.0.1",port="{port}"}}'
                self.assertRegex(text, rf"\nsordvane_connect_milliseconds{re.escape(labels)} {ms}\n")
                self.assertIn(f"\nsordvane_exit_status{labels} {status}\n", text)
        self.assertIn("\nnode_textfile_scrape_error 0\n", text)
        # The series the docs give for the file's age.
        docs = read(os.path.join(doc_blocks.TOP, MONITORING))
        age = re.search(r'`(node_textfile_mtime_seconds\{file=".*?"\})`', docs)
        shown_folder = self.exec_start()[1]
        self.assertIn("\n" + age.group(1).replace(shown_folder, self.textfiles) + " ", text)
        # The docs' example, for the open port.
        shown = doc_blocks.block(MONITORING, "textfile-metrics").replace('port="5432"', f'port="{open_port}"')
        for line in shown.splitlines():
            with self.subTest(line):
                self.assertIn(f"\n{line}\n", text)

    def test_a_tool_that_prints_nothing_leaves_the_file_readable(self):
        # Not on the timer's PATH: the time reads 0, the status 127, and the
        # other lines of the file still count.
        os.remove(os.path.join(self.folder, "bin", "sordvane"))
        process, _ = self.run_script(["127.0.0.1:1"])
        process.communicate(timeout=60)
        text = self.scrape()
        self.assertIn('\nsordvane_connect_milliseconds{host="127.0.0.1",port="1"} 0\n', text)
        self.assertIn('\nsordvane_exit_status{host="127.0.0.1",port="1"} 127\n', text)
        self.assertIn("\nnode_textfile_scrape_error 0\n", text)

    def scrape(self):
        """node exporter's /metrics, read from the collector's folder by an
        exporter that runs as nobody, on a free loopback port."""
        for _ in range(3):
            port = free_loopback_port()
            argv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", NODE_EXPORTER,
                    "--collector.disable-defaults", "--collector.textfile",
                    f"--collector.textfile.directory={self.textfiles}", f"--web.listen-address=127.0.0.1:{port}"]
            log = os.path.join(self.folder, "node-exporter.log")
            with started(argv, log, stdout=subprocess.DEVNULL) as exporter:
                deadline = time.monotonic() + 30
                while exporter.poll() is None and time.monotonic() < deadline:
                    with contextlib.suppress(OSError):
                        return metrics(port)
                    time.sleep(0.1)
                if exporter.poll() is None:
                    self.fail(f"node exporter did not answer within 30 s:\n{read(log)}")
            # Another program took the port meanwhile: again, on another.
        self.fail(f"node exporter kept stopping:\n{read(log)}")

    def test_targets_are_probed_side_by_side(self):
        suite.require(netlab.tun_unavailable)
        with silent_host_with_listener() as (ns, open_port):
            process, start = self.run_script([f"{SILENT}:80", f"{SILENT}:81", f"127.0.0.1:{open_port}"], ns)
            # While the probes wait, no other .prom file is in the folder
            # for the exporter to read.
            time.sleep(2)
            self.assertEqual([name for name in os.listdir(self.textfiles) if name.endswith(".prom")], [])
            process.communicate(timeout=60)
            took = time.monotonic() - start
        self.assertEqual(process.returncode, 0)
        # One after the other, the two silent hosts alone would take 10 s.
        self.assertLess(took, 9)
        with open(os.path.join(self.textfiles, "sordvane.prom")) as f:
            text = f.read()
        self.assertIn(f'\nsordvane_connect_milliseconds{{host="{SILENT}",port="81"}} 0\n', text)


@suite.needs(lacks(CHECK_TCP))
class Nagios(unittest.TestCase):
    """check_tcp's command line from the docs, as Nagios runs it: its
    macros filled in from the service's check_command, through sh."""

    def command_line(self, port):
        text = doc_blocks.block(MONITORING, "nagios-command")
        line = re.search(r"^ *command_line +(.*)$", text, re.M).group(1)
        args = re.search(r"^ *check_command +check_tcp_time!(.*)$", text, re.M).group(1).split("!")
        self.assertEqual(args[0], "5432")
        # The substitution: the target's port for the shown one.
        args[0] = str(port)
        line = line.replace("$USER1$", USER1).replace("$HOSTADDRESS$", "127.0.0.1")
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

    def test_a_silent_host_is_critical_after_the_time_out(self):
        suite.require(netlab.tun_unavailable)
        line = self.command_line(80).replace("127.0.0.1", SILENT)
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
    """The exec plugin's script: under collectd with the docs' Exec line,
    writing through the csv plugin into the test's folder; and as the exec
    plugin starts it, in the silent host's namespace."""

    def setUp(self):
        self.folder = self.enterContext(work_folder())
        self.script = write_script(os.path.join(self.folder, "bin", "sordvane-collectd"),
                                   doc_blocks.block(MONITORING, "collectd-script"))

    def exec_block(self, targets):
        """The docs' exec block with this test's script and targets."""
        text = doc_blocks.block(MONITORING, "collectd-exec")
        line = re.search(r"^ *Exec (.*)$", text, re.M).group(1)
        user, script, *_ = shlex.split(line)
        self.assertEqual(script, "/usr/local/bin/sordvane-collectd")
        exec_line = " ".join(f'"{word}"' for word in (user, self.script, *targets))
        return text.replace(line, exec_line)

    def test_values_under_collectd(self):
        csv = os.path.join(self.folder, "csv")
        with ports() as (open_port, closed_port):
            targets = {"open": (open_port, 0), "closed": (closed_port, 0), "rejected": (REJECTED_PORT, 1)}
            ms_of = {"open": LOOPBACK_MS, "closed": "0", "rejected": "0"}
            conf = os.path.join(self.folder, "collectd.conf")
            with open(conf, "w") as f:
                f.write(f'Hostname "probe"\nFQDNLookup false\nInterval 1\nBaseDir "{self.folder}"\n'
                        f'PIDFile "{self.folder}/collectd.pid"\nTypesDB "/usr/share/collectd/types.db"\n'
                        'LoadPlugin logfile\n<Plugin logfile>\n  File stderr\n  LogLevel info\n</Plugin>\n'
                        f'LoadPlugin csv\n<Plugin csv>\n  DataDir "{csv}"\n</Plugin>\n'
                        + self.exec_block([f"127.0.0.1:{port}" for port, _ in targets.values()]))
            ids = {name: f"probe/sordvane-127.0.0.1_{port}" for name, (port, _) in targets.items()}
            log = os.path.join(self.folder, "collectd.log")
            with started([COLLECTD, "-f", "-C", conf], log, stdout=subprocess.DEVNULL,
                         env=agent_env(self.folder)) as collectd:
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and collectd.poll() is None and \
                        min(len(csv_rows(csv, f"{i}/gauge-{kind}")) for i in ids.values()
                            for kind in ("ms", "status")) < 2:
                    time.sleep(0.2)
                # Stopped as its init script stops it, by its own id; what
                # is left of its group then goes at the end of the block.
                collectd.terminate()
                collectd.wait(timeout=30)
                # Once collectd has stopped it, nothing of the script runs.
                left = running(self.script)
                deadline = time.monotonic() + 10
                while left and time.monotonic() < deadline:
                    time.sleep(0.2)
                    left = running(self.script)
            self.assertEqual(left, [], "the script's loops outlived collectd")
        log = read(log)
        self.assertNotIn("error", log.lower(), log)
        for name, (port, status) in targets.items():
            with self.subTest(name):
                ms_rows = csv_rows(csv, f"{ids[name]}/gauge-ms")
                status_rows = csv_rows(csv, f"{ids[name]}/gauge-status")
                self.assertGreaterEqual(len(ms_rows), 2, log)
                for ms in ms_rows:
                    self.assertTrue(ms.is_integer(), ms_rows)
                    self.assertRegex(str(int(ms)), rf"^{ms_of[name]}$")
                self.assertEqual(set(status_rows), {float(status)})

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
        open_times = [when for when, line in lines
                      if line == f'PUTVAL "probe/sordvane-127.0.0.1_{open_port}/gauge-ms" interval=2.000 N:0\n']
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
