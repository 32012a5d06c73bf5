"""The Zabbix template that the packages ship, under a real Zabbix 6.0
server from Debian 12: zabbix_server on PostgreSQL, the template imported
through the frontend's JSON-RPC API, a host linked to it and polled through
the real agent with the shipped user parameter and the tool of this tree.
Its targets are in network namespaces: one behind the delay line, 24 ms
away, and one that never answers.

The servers start once for the suite and stop at its end, whatever fails: a
PostgreSQL cluster in the suite's folder that listens on a Unix socket
only, and in the delay line's client namespace, on its loopback, the Zabbix
server, the agent, and the frontend served by PHP's built-in web server,
which needs no configuration of its own and starts in a moment. The
frontend reads its settings from /etc/zabbix, which a mount namespace of
its own holds for it. Needs root.

    zabbix_server_test.py --exe SORDVANE [unittest options]
"""

import argparse
import contextlib
import glob
import gzip
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import doc_blocks  # noqa: E402
import netlab  # noqa: E402
import suite  # noqa: E402
from monitoring_test import FAR_MS, FAR_SILENT, SERVER, far_hosts, lacks, read, started  # noqa: E402

EXE = None
ZABBIX = os.path.join(doc_blocks.TOP, "packaging", "monitoring", "zabbix")
TEMPLATE = os.path.join(ZABBIX, "sordvane_template.yaml")
AGENT_CONF = os.path.join(ZABBIX, "sordvane.conf")
TEMPLATE_NAME = "sordvane by Zabbix agent"
ZABBIX_SERVER = "/usr/sbin/zabbix_server"
ZABBIX_AGENT = "/usr/sbin/zabbix_agentd"
PHP = "/usr/bin/php"
FRONTEND = "/usr/share/zabbix"
SCHEMA = "/usr/share/zabbix-server-pgsql"
# Debian's PostgreSQL, whichever its major version.
POSTGRES_BIN = (sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda p: int(p.split("/")[-2])) or [""])[-1]
# The namespace is the suite's alone: the ports are fixed.
AGENT_PORT, SERVER_PORT, FRONTEND_PORT = 10050, 10051, 8080
# How long a value or a problem may take to come: the discovery, the
# server's next configuration sync, a silent target's 5 s, the history
# syncer, on a loaded machine.
WAIT_S = 90


def as_user(name):
    return ["setpriv", f"--reuid={name}", f"--regid={pwd.getpwnam(name).pw_gid}", "--init-groups"]


def owned_folder(path, user, group=None, mode=0o700):
    os.mkdir(path)
    os.chmod(path, mode)
    account = pwd.getpwnam(user)
    os.chown(path, account.pw_uid, pwd.getpwnam(group).pw_gid if group else account.pw_gid)
    return path


def unzipped(path):
    with gzip.open(path) as f:
        return f.read()


def php_value(value):
    """value as PHP writes it: a boolean, or a single-quoted string."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


@contextlib.contextmanager
def postgres(folder):
    """(socket folder): a cluster of its own in folder, for the zabbix role,
    with the server package's schema and data loaded; it listens on a
    socket that only root, postgres and the zabbix group reach. Durability
    is not asked of a cluster that lives for one run. The server runs in
    the foreground, a child of the suite's to the end."""
    data = owned_folder(os.path.join(folder, "pg-data"), "postgres")
    sockets = owned_folder(os.path.join(folder, "pg-socket"), "postgres", "zabbix", 0o750)
    suite.run(*as_user("postgres"), f"{POSTGRES_BIN}/initdb", "--pgdata", data, "--auth=trust",
              "--username=postgres", "--encoding=UTF8", "--locale=C.UTF-8", "--no-sync", "--no-instructions")
    with open(os.path.join(data, "postgresql.conf"), "a") as f:
        f.write(f"listen_addresses = ''\nunix_socket_directories = '{sockets}'\n"
                "fsync = off\nfull_page_writes = off\nsynchronous_commit = off\n")
    log = os.path.join(folder, "postgres.log")
    with started([*as_user("postgres"), f"{POSTGRES_BIN}/postgres", "-D", data], log,
                 stdout=subprocess.DEVNULL) as server:
        deadline = time.monotonic() + 30
        while subprocess.run([f"{POSTGRES_BIN}/pg_isready", "--quiet", "--host", sockets]).returncode != 0:
            if server.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"PostgreSQL did not start within 30 s:\n{read(log)}")
            time.sleep(0.1)
        psql = [f"{POSTGRES_BIN}/psql", "--quiet", "--no-psqlrc", "--set=ON_ERROR_STOP=1", "--host", sockets]
        suite.run(*psql, "--username=postgres", "--command=CREATE ROLE zabbix LOGIN",
                  "--command=CREATE DATABASE zabbix OWNER zabbix", "postgres")
        # As the server's package says: the schema, then images, then data.
        sql = b"".join(unzipped(os.path.join(SCHEMA, f"{name}.sql.gz")) for name in ("schema", "images", "data"))
        suite.run(*psql, "--username=zabbix", "zabbix", input=sql, text=False)
        yield sockets


def write_conf(path, settings):
    """A Zabbix daemon's configuration file: a line NAME=VALUE for each of
    settings' pairs."""
    with open(path, "w") as f:
        f.writelines(f"{name}={value}\n" for name, value in settings)
    return path


def server_conf(folder, sockets):
    """zabbix_server's configuration: loopback only, a Timeout that leaves
    room for the shipped file's, and none of the processes that nothing
    here uses."""
    work = owned_folder(os.path.join(folder, "server"), "zabbix")
    return write_conf(os.path.join(folder, "zabbix_server.conf"), [
        ("LogFile", f"{work}/zabbix_server.log"), ("LogFileSize", 0), ("PidFile", f"{work}/zabbix_server.pid"),
        ("SocketDir", work), ("TmpDir", work), ("DBHost", sockets), ("DBName", "zabbix"), ("DBUser", "zabbix"),
        ("ListenIP", "127.0.0.1"), ("ListenPort", SERVER_PORT), ("Timeout", 10), ("HousekeepingFrequency", 0),
        *((name, 0) for name in ("StartPingers", "StartDiscoverers", "StartHTTPPollers", "StartProxyPollers",
                                 "StartODBCPollers")),
        *((name, 1) for name in ("StartAlerters", "StartDBSyncers", "StartHistoryPollers", "StartTrappers",
                                 "StartPreprocessors", "StartLLDProcessors"))])


def agent_conf(folder):
    """The agent's configuration: the shipped file, included as Debian's
    zabbix_agentd.conf includes it, after Debian's Timeout."""
    work = owned_folder(os.path.join(folder, "agent"), "zabbix")
    return write_conf(os.path.join(folder, "zabbix_agentd.conf"), [
        ("LogFile", f"{work}/zabbix_agentd.log"), ("LogFileSize", 0), ("PidFile", f"{work}/zabbix_agentd.pid"),
        ("Server", "127.0.0.1"), ("ListenIP", "127.0.0.1"), ("ListenPort", AGENT_PORT), ("Hostname", "probe"),
        ("Timeout", 3), ("Include", AGENT_CONF)])


def frontend_conf(folder, sockets):
    """A folder to stand for /etc/zabbix, where Debian's frontend reads
    zabbix.conf.php: the settings of the package's example, for this
    database and server."""
    etc = os.path.join(folder, "etc-zabbix")
    os.mkdir(etc)
    os.chmod(etc, 0o755)
    database = {"TYPE": "POSTGRESQL", "SERVER": sockets, "PORT": "0", "DATABASE": "zabbix", "USER": "zabbix",
                "PASSWORD": "", "SCHEMA": "", "ENCRYPTION": False, "KEY_FILE": "", "CERT_FILE": "", "CA_FILE": "",
                "VERIFY_HOST": False, "CIPHER_LIST": "", "DOUBLE_IEEE754": True}
    with open(os.path.join(etc, "zabbix.conf.php"), "w") as f:
        f.write("<?php\n")
        f.writelines(f"$DB[{php_value(name)}] = {php_value(value)};\n" for name, value in database.items())
        f.write(f"$ZBX_SERVER = '127.0.0.1';\n$ZBX_SERVER_PORT = '{SERVER_PORT}';\n$ZBX_SERVER_NAME = '';\n"
                "$IMAGE_FORMAT_DEFAULT = IMAGE_FORMAT_PNG;\n")
    return etc


class Api:
    """The frontend's JSON-RPC API on the namespace's loopback, logged in as
    the Admin that the server package's data creates."""

    def __init__(self, ns):
        self.ns = ns
        self.url = f"http://127.0.0.1:{FRONTEND_PORT}/api_jsonrpc.php"
        # The namespace's loopback only, whatever proxy the environment names.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        self.auth = None

    def call(self, method, params):
        body = {"jsonrpc": "2.0", "method": method, "params": params, "id": 1}
        if self.auth:
            body["auth"] = self.auth
        request = urllib.request.Request(self.url, json.dumps(body).encode(),
                                         {"Content-Type": "application/json-rpc"})
        with netlab.inside(self.ns):
            with self.opener.open(request, timeout=120) as response:
                answer = json.load(response)
        if "error" in answer:
            raise AssertionError(f"{method}: {answer['error']}")
        return answer["result"]

    def wait_until_served(self, frontend, log):
        deadline = time.monotonic() + 30
        while frontend.poll() is None and time.monotonic() < deadline:
            with contextlib.suppress(OSError):
                return self.call("apiinfo.version", {})
            time.sleep(0.1)
        raise AssertionError(f"the frontend did not answer within 30 s:\n{read(log)}")

    def login(self):
        self.auth = self.call("user.login", {"username": "Admin", "password": "zabbix"})


def wait_until(what, get, explain=lambda: ""):
    """get()'s first true result, asked until WAIT_S has passed."""
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        found = get()
        if found:
            return found
        time.sleep(1)
    raise AssertionError(f"no {what} within {WAIT_S} s\n{explain()}")


@suite.needs(lacks(ZABBIX_SERVER, ZABBIX_AGENT, PHP, f"{POSTGRES_BIN}/initdb"), netlab.tun_unavailable,
             netlab.mount_namespace_unavailable)
class Server(unittest.TestCase):
    """A host, probe, linked to the imported template, with a target behind
    the delay line and a silent one; its macros ask for a probe every 2 s
    and a discovery as often, and a slow-target threshold under the delay
    line's 24 ms, so that both triggers have a target to fire for and one
    to leave alone. Another host's targets have a typo."""

    @classmethod
    def setUpClass(cls):
        folder = tempfile.mkdtemp(prefix="sordvane-zabbix-")
        cls.addClassCleanup(suite.remove_tree, folder)
        os.chmod(folder, 0o755)
        os.mkdir(os.path.join(folder, "bin"))
        shutil.copy(EXE, os.path.join(folder, "bin", "sordvane"))
        ns, port = cls.enterClassContext(far_hosts())
        cls.targets = {"delayed": (SERVER, port), "silent": (FAR_SILENT, port)}
        sockets = cls.enterClassContext(postgres(folder))
        in_ns = ["ip", "netns", "exec", ns]
        conf = server_conf(folder, sockets)
        cls.enterClassContext(started([*in_ns, ZABBIX_SERVER, "--foreground", "--config", conf],
                                      os.path.join(folder, "zabbix_server.stderr"), stdout=subprocess.DEVNULL))
        cls.enterClassContext(started([*in_ns, ZABBIX_AGENT, "--foreground", "--config", agent_conf(folder)],
                                      os.path.join(folder, "zabbix_agentd.stderr"), stdout=subprocess.DEVNULL,
                                      env={**os.environ, "PATH": f"{folder}/bin:/usr/sbin:/usr/bin:/sbin:/bin"}))
        cls.logs = [os.path.join(folder, "server", "zabbix_server.log"),
                    os.path.join(folder, "agent", "zabbix_agentd.log")]
        frontend_log = os.path.join(folder, "frontend.log")
        frontend = cls.enterClassContext(started(
            [*in_ns, "unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount --bind "$0" /etc/zabbix && exec "$@"', frontend_conf(folder, sockets),
             *as_user("zabbix"), PHP, "-S", f"127.0.0.1:{FRONTEND_PORT}", "-t", FRONTEND],
            frontend_log, stdout=subprocess.DEVNULL))
        cls.api = Api(ns)
        cls.api.wait_until_served(frontend, frontend_log)
        cls.api.login()
        cls.api.call("configuration.import", {
            "format": "yaml", "source": read(TEMPLATE),
            "rules": {"groups": {"createMissing": True},
                      **{rule: {"createMissing": True, "updateExisting": True}
                         for rule in ("templates", "valueMaps", "items", "discoveryRules", "triggers", "graphs")}}})
        (template,) = cls.api.call("template.get", {"filter": {"host": TEMPLATE_NAME}, "output": ["templateid"]})
        (group,) = cls.api.call("hostgroup.get", {"filter": {"name": "Linux servers"}, "output": ["groupid"]})

        def host(name, targets):
            return cls.api.call("host.create", {
                "host": name, "groups": [group], "templates": [template],
                "interfaces": [{"type": 1, "main": 1, "useip": 1, "ip": "127.0.0.1", "dns": "",
                                "port": str(AGENT_PORT)}],
                "macros": [{"macro": "{$SORDVANE.TARGETS}", "value": targets},
                           {"macro": "{$SORDVANE.INTERVAL}", "value": "2s"},
                           {"macro": "{$SORDVANE.DISCOVERY.INTERVAL}", "value": "2s"},
                           {"macro": "{$SORDVANE.SLOW.MS}", "value": "10"}]})["hostids"][0]
        # Both separators, and a target given twice, which is probed once.
        delayed, silent = (f"{host}:{port}" for host, port in cls.targets.values())
        cls.hostid = host("probe", f"{delayed}, {delayed} {silent}")
        # A target whose port was left out.
        cls.typo_hostid = host("typo", f"{SERVER}")
        # The server reads the configuration from the database once a
        # minute; told to, at once: the new host, whose discovery makes the
        # items, and then the items.
        reload = [ZABBIX_SERVER, "--config", conf, "--runtime-control", "config_cache_reload"]
        suite.run(*reload)
        wait_until("discovered items", lambda: len(cls.api.call("item.get", {
            "hostids": cls.hostid, "output": ["itemid"], "filter": {"flags": 4}})) == 2 * len(cls.targets),
            cls.explain)
        suite.run(*reload)

    @classmethod
    def explain(cls):
        return "\n".join(f"{path}:\n{read(path)[-3000:]}" for path in cls.logs)

    def wait_for(self, what, get):
        return wait_until(what, get, self.explain)

    def item(self, key):
        """The discovered item of the host with that key, once it exists."""
        return self.wait_for(f"item {key}", lambda: self.api.call("item.get", {
            "hostids": self.hostid, "filter": {"key_": key}, "output": ["itemid", "units", "value_type"]}))[0]

    def history(self, key, count):
        item = self.item(key)
        return self.wait_for(f"{count} values of {key}", lambda: len(values := self.api.call("history.get", {
            "itemids": item["itemid"], "history": int(item["value_type"]), "sortfield": "clock",
            "output": ["value"]})) >= count and [int(v["value"]) for v in values])

    def test_the_delayed_target_s_times_arrive_in_history(self):
        host, port = self.targets["delayed"]
        key = f"sordvane.ms[{host},{port}]"
        self.assertEqual(self.item(key)["units"], "ms")
        values = self.history(key, 3)
        # Lateness only adds: every value reaches the link's 24 ms, and the
        # least of them was not held up.
        self.assertIn(min(values), FAR_MS, values)

    def test_each_trigger_fires_for_its_target_only(self):
        # (target, the key its trigger watches, whether it fires): the
        # delayed target is up and, at 24 ms, slower than the host's 10 ms;
        # the silent one is down, and its 0s never count as slow.
        cases = [("delayed", "net.tcp.service[tcp,{},{}]", False), ("delayed", "sordvane.ms[{},{}]", True),
                 ("silent", "net.tcp.service[tcp,{},{}]", True), ("silent", "sordvane.ms[{},{}]", False)]
        def triggers():
            found = self.api.call("trigger.get", {"hostids": self.hostid, "expandExpression": True,
                                                  "output": ["expression", "value", "state", "error"]})
            return {(name, key): trigger for name, key, _ in cases for trigger in found
                    if f"/probe/{key.format(*self.targets[name])}" in trigger["expression"]}
        # Each trigger is computed once its item has had a value; those that
        # fire, once the value that sets them off is in.
        for name, key, _ in cases:
            self.history(key.format(*self.targets[name]), 1)
        self.wait_for("problem for every trigger that fires", lambda: all(
            triggers()[name, key]["value"] == "1" for name, key, fires in cases if fires))
        found = triggers()
        self.assertEqual(len(found), len(cases), found)
        for name, key, fires in cases:
            with self.subTest(target=name, key=key):
                trigger = found[name, key]
                self.assertEqual((trigger["state"], trigger["error"]), ("0", ""), trigger)
                self.assertEqual(trigger["value"], "1" if fires else "0", trigger)

    def test_the_discovery_makes_each_target_s_items_once(self):
        (rule,) = self.api.call("discoveryrule.get", {"hostids": self.hostid, "output": ["state", "error"]})
        self.assertEqual((rule["state"], rule["error"]), ("0", ""))
        keys = [item["key_"] for item in self.api.call("item.get", {"hostids": self.hostid, "output": ["key_"]})]
        self.assertEqual(sorted(keys), sorted(key.format(host, port) for host, port in self.targets.values()
                                              for key in ("sordvane.ms[{},{}]", "net.tcp.service[tcp,{},{}]")))

    def test_a_target_without_a_port_stops_the_discovery(self):
        rule = self.wait_for("error of the discovery", lambda: [
            rule for rule in self.api.call("discoveryrule.get", {"hostids": self.typo_hostid,
                                                                  "output": ["state", "error"]})
            if rule["state"] == "1"])
        self.assertIn(f"not HOST:PORT: {SERVER}", rule[0]["error"])
        self.assertEqual(self.api.call("item.get", {"hostids": self.typo_hostid, "output": ["key_"]}), [])

    def test_each_target_has_its_graph(self):
        for name, (host, port) in self.targets.items():
            with self.subTest(name):
                item = self.item(f"sordvane.ms[{host},{port}]")
                graphs = self.wait_for(f"graph of {host}:{port}", lambda: self.api.call("graph.get", {
                    "hostids": self.hostid, "filter": {"name": f"TCP set-up time to {host}:{port}"},
                    "selectItems": ["itemid"], "output": ["name"]}))
                self.assertEqual([i["itemid"] for g in graphs for i in g["items"]], [item["itemid"]])

    def test_the_agent_stays_available_while_a_target_is_silent(self):
        host, port = self.targets["silent"]
        self.assertEqual(self.history(f"net.tcp.service[tcp,{host},{port}]", 1)[:1], [0])
        (interface,) = self.api.call("hostinterface.get", {"hostids": self.hostid,
                                                           "output": ["available", "error"]})
        self.assertEqual((interface["available"], interface["error"]), ("1", ""), self.explain())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    args, rest = parser.parse_known_args()
    EXE = os.path.abspath(args.exe)
    suite.main(rest)
