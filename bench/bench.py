"""The benchmark behind bench/run; prints a Markdown report.

Sections: start-up cost against a C floor and peer tools, accuracy on links
with a known delay, refusal, a silent host, peak memory, and a soak of
sequential probes. Traffic stays on loopback or inside namespaces made here.
"""

import argparse
import datetime
import math
import os
import platform
import random
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
import netlab  # noqa: E402

ARGS = None
WINE64 = "/usr/lib/wine/wine64"
# Start-up rounds in a default run: enough that the ratio to the floor moves
# by less than 0.03 between runs on a busy 2-core machine.
RUNS = 3000


def progress(message):
    print(message, file=sys.stderr, flush=True)


HTTP_REPLY = b"HTTP/1.0 204 No Content\r\n\r\n"


class Listener:
    """Accepts connections on sock in a thread of its own. With reply, it
    answers each connection with it and closes at once (so HTTP clients do
    not wait); without, it counts what each connection sends until it
    closes."""

    def __init__(self, sock, reply=None):
        self.sock = sock
        self.port = sock.getsockname()[1]
        self.reply = reply
        self.connections = 0
        self.bytes = 0
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                self.connections += 1
                try:
                    if self.reply is not None:
                        conn.sendall(self.reply)
                        continue
                    conn.settimeout(2)
                    while chunk := conn.recv(4096):
                        self.bytes += len(chunk)
                except OSError:
                    pass

    def close(self):
        # Wake the thread out of accept before the descriptor is released: a
        # thread still inside accept on a recycled descriptor number would
        # take a connection meant for the next listener.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join()
        self.sock.close()


def loopback_listener(reply=None):
    return Listener(socket.create_server(("127.0.0.1", 0), backlog=4096), reply)


def refusing_port():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    return sock


def wall_times(commands, runs, warmup=20, env=None):
    """Whole-process wall times in ms for each command (a list of arguments),
    run interleaved round by round: one list per command, in round order."""
    argv = [ARGS.spawn_time, str(runs), str(warmup)]
    for i, command in enumerate(commands):
        argv += (["--"] if i else []) + command
    out = subprocess.run(argv, check=True, capture_output=True, text=True, env=env).stdout
    return [[int(t) / 1e6 for t in line.split()] for line in out.splitlines()]


def spread(times):
    """Median, 10th and 90th percentiles."""
    deciles = statistics.quantiles(times, n=10)
    return statistics.median(times), deciles[0], deciles[-1]


def ratio_interval(times, floor_times, rounds=1000):
    """95% bootstrap interval of median(times) / median(floor_times). Rounds
    are resampled whole, so each draw keeps the interleaving's pairing."""
    rng = random.Random(1)
    n = len(times)
    ratios = []
    for _ in range(rounds):
        picks = [rng.randrange(n) for _ in range(n)]
        ratios.append(statistics.median(times[i] for i in picks) /
                      statistics.median(floor_times[i] for i in picks))
    ratios.sort()
    return ratios[int(0.025 * rounds)], ratios[int(0.975 * rounds) - 1]


def startup():
    progress(f"start-up cost: {ARGS.runs} interleaved rounds, then the peers")
    listener = loopback_listener(HTTP_REPLY)
    port = str(listener.port)
    floor = [ARGS.floor, "127.0.0.1", port]
    # The static build is judged against a floor linked as it is, statically
    # against musl: a dynamic floor's loader would flatter it.
    floors = [("floor (C: socket, connect, poll, close)", floor)]
    if ARGS.static_floor:
        floors.append(("static floor (the same C, static-pie against musl)",
                       [ARGS.static_floor, "127.0.0.1", port]))
    ours = [("sordvane", ARGS.sordvane)] + \
        ([("sordvane, static build", ARGS.static)] if ARGS.static else []) + ARGS.also
    peers = [
        ("nc -z", ["nc", "-z", "127.0.0.1", port]),
        ("curl", ["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{port}/"]),
        ("nping --tcp-connect -c 1", ["nping", "--tcp-connect", "-c", "1", "-p", port, "127.0.0.1"]),
    ]
    # The ratio to the floor needs many rounds; the peers, several times
    # slower, need only enough to rank them, in a run of their own.
    times = wall_times([argv for _, argv in floors] + [[path, "127.0.0.1", port] for _, path in ours],
                       ARGS.runs)
    peer_times = wall_times([floor, [ARGS.sordvane, "127.0.0.1", port]] + [argv for _, argv in peers],
                            ARGS.peer_runs)
    listener.close()
    print("## Start-up: whole-process wall time per probe (loopback listener)\n")
    print(f"{ARGS.runs} runs of each floor and build after a warm-up, interleaved round by "
          "round (bench/spawn_time.c: posix_spawn, waitpid, monotonic clock). Ratio: median over "
          "a floor's median in the same run, with a 95% bootstrap interval over the rounds.\n")
    if ARGS.quick:
        print(f"**Indicative only:** with {ARGS.runs} rounds the ratio's 95% interval is about 0.2 "
              "wide; quote the default run.\n")
    header = "| tool | median ms | p10 ms | p90 ms |"
    rule = "|---|---:|---:|---:|"
    for name, _ in floors:
        header += f" ratio to {name.split(' (')[0]} | 95% interval |"
        rule += "---:|---|"
    print(header)
    print(rule)
    names = [name for name, _ in floors] + [name for name, _ in ours]
    ratios = {}
    for i, (name, tool_times) in enumerate(zip(names, times)):
        median, p10, p90 = spread(tool_times)
        row = f"| {name} | {median:.3f} | {p10:.3f} | {p90:.3f} |"
        for k, floor_times in enumerate(times[:len(floors)]):
            ratios[name, k] = median / statistics.median(floor_times)
            interval = "" if i == k else "{:.3f} to {:.3f}".format(*ratio_interval(tool_times, floor_times))
            row += f" {ratios[name, k]:.3f} | {interval} |"
        print(row)
    print(f"\nThe peers, in a run of their own ({ARGS.peer_runs} interleaved rounds with the floor "
          "and sordvane):\n")
    print("| tool | median ms | p10 ms | p90 ms | ratio to floor |")
    print("|---|---:|---:|---:|---:|")
    peer_floor = statistics.median(peer_times[0])
    for name, tool_times in zip(["floor", "sordvane"] + [name for name, _ in peers], peer_times):
        median, p10, p90 = spread(tool_times)
        print(f"| {name} | {median:.3f} | {p10:.3f} | {p90:.3f} | {median / peer_floor:.3f} |")
    ratio = ratios["sordvane", 0]
    below_peers = statistics.median(peer_times[1]) < min(statistics.median(t) for t in peer_times[2:])
    verdict = "met" if ratio <= 1.15 and below_peers else "MISSED"
    print(f"\nTarget (at most 1.15x the floor, below every peer): {verdict}"
          f"{' (indicative)' if ARGS.quick else ''}.")
    if ARGS.static and ARGS.static_floor:
        verdict = "met" if ratios["sordvane, static build", 1] <= 1.10 else "MISSED"
        print(f"\nTarget for the static build (at most 1.10x the static floor): {verdict}"
              f"{' (indicative)' if ARGS.quick else ''}.")
    print()


def binaries():
    progress("binaries")
    print("## What starts: size, relocations and page faults\n")
    print("Relocations: entries in the dynamic relocation sections (`readelf -r`), all "
          "applied before `main`. Page faults: minor and major, counted by `wait4` for one "
          "probe of a loopback listener through bench/peak_rss.c, median of 20 runs.\n")
    listener = loopback_listener()
    port = str(listener.port)
    print("| program | bytes | relocations | page faults |")
    print("|---|---:|---:|---:|")
    for name, path in [("floor", ARGS.floor), ("sordvane", ARGS.sordvane)] + \
            ([("static floor", ARGS.static_floor)] if ARGS.static_floor else []) + \
            ([("sordvane, static build", ARGS.static)] if ARGS.static else []) + ARGS.also:
        relocations = sum(1 for line in subprocess.run(["readelf", "-r", path], check=True,
                                                       capture_output=True, text=True).stdout.splitlines()
                          if re.match(r"^[0-9a-f]{12,} ", line))
        faults = [int(subprocess.run([ARGS.peak_rss, path, "127.0.0.1", port], capture_output=True,
                                     check=True, text=True).stdout.split()[1]) for _ in range(20)]
        print(f"| {name} | {os.path.getsize(path)} | {relocations} | {statistics.median(faults):.0f} |")
    listener.close()
    for exe in ARGS.windows_size:
        print(f"| {exe} | {os.path.getsize(exe)} | | |")
    print()


def run_in(ns, argv):
    return subprocess.run(["ip", "netns", "exec", ns, *argv], capture_output=True, text=True,
                          timeout=30)


def accuracy():
    progress("accuracy on delayed links")
    print("## Accuracy on a delayed link\n")
    print("A relay between two TUN devices holds each packet for half the round trip. "
          "Handshake: from the relay seeing the SYN to it releasing the SYN-ACK, for that "
          "tool's own connection. Target: sordvane prints floor(handshake) or one more.\n")
    print("| round trip | run | handshake ms | sordvane | nping avg rtt (handshake) | "
          "curl time_connect (handshake) |")
    print("|---:|---:|---:|---:|---:|---:|")
    misses = 0
    for round_trip_ms in (8, 80, 500, 1200):
        with netlab.DelayLine(round_trip_ms / 2000) as line:
            listener = Listener(line.listen(), HTTP_REPLY)
            port = str(listener.port)
            for run in range(1, ARGS.accuracy_runs + 1):
                out = run_in(line.client, [ARGS.sordvane, netlab.SERVER_ADDR, port]).stdout
                ours, handshake = int(out), line.handshake_s * 1000
                if ours not in (math.floor(handshake), math.floor(handshake) + 1):
                    misses += 1
                out = run_in(line.client, ["nping", "--tcp-connect", "-c", "1", "--delay", "2s",
                                           "-p", port, netlab.SERVER_ADDR]).stdout
                found = re.search(r"Avg rtt: ([0-9.]+)ms", out)
                nping = f"{float(found.group(1)):.3f} ({line.handshake_s * 1000:.3f})" if found else "gave up (1 s limit)"
                out = run_in(line.client, ["curl", "-s", "-o", "/dev/null", "-w", "%{time_connect}",
                                           f"http://{netlab.SERVER_ADDR}:{port}/"]).stdout
                curl = f"{float(out) * 1000:.3f} ({line.handshake_s * 1000:.3f})"
                print(f"| {round_trip_ms} ms | {run} | {handshake:.3f} | {ours} | {nping} | {curl} |")
            listener.close()
    verdict = "met in every run" if misses == 0 else f"MISSED in {misses} runs"
    print(f"\nTarget: {verdict}.\n")


def start_wine():
    # As in the test suites' Wine sessions (tests/wine_session.sh): no HID
    # or USB bus drivers polling beside the runs, no menu builder writing
    # into the caller's home, and the session's first program, not a second
    # "wineboot --init", brings up its services.
    env = dict(os.environ, WINEPREFIX=os.path.abspath(os.path.join(ARGS.work, "wineprefix")),
               WINEDEBUG="-all", WINEDLLOVERRIDES="winebus.sys=d;wineusb.sys=d;winemenubuilder.exe=d")
    os.makedirs(env["WINEPREFIX"], exist_ok=True)
    subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    subprocess.run([WINE64, "cmd.exe", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return env


def refusal():
    progress("refusal")
    print("## Refusal: a closed loopback port\n")
    print("Probe time is estimated as the median wall time of a refused probe minus that of "
          "a probe that connects to a loopback listener (the same work up to the answer, "
          f"which on loopback comes within microseconds); {ARGS.refusal_runs} runs each.\n")
    print("| build | refused, median ms | connected, median ms | probe time ms |")
    print("|---|---:|---:|---:|")
    closed = refusing_port()
    listener = loopback_listener()
    builds = [("Linux native", [ARGS.sordvane], None)]
    if ARGS.windows_exe and os.path.exists(ARGS.windows_exe):
        builds.append(("Windows x64 exe under Wine", [WINE64, ARGS.windows_exe], start_wine()))
    probe_times = []
    for name, prefix, env in builds:
        refused, connected = (statistics.median(t) for t in wall_times(
            [prefix + ["127.0.0.1", str(closed.getsockname()[1])],
             prefix + ["127.0.0.1", str(listener.port)]],
            ARGS.refusal_runs, env=env))
        probe_times.append(refused - connected)
        print(f"| {name} | {refused:.3f} | {connected:.3f} | {probe_times[-1]:.3f} |")
        if env is not None:
            subprocess.run(["wineserver", "-k"], env=env, check=False)
    listener.close()
    closed.close()
    verdict = "met" if max(probe_times) < 10 else "MISSED"
    print(f"\nTarget (well under 10 ms of probe time): {verdict}.\n")


def silent_host():
    progress("silent host")
    print("## Silent host: a SYN that is never answered\n")
    print("| run | wall time to print 0, s |")
    print("|---:|---:|")
    worst = 0
    with netlab.silent_host() as ns:
        for run in range(1, 4):
            start = time.monotonic()
            out = run_in(ns, [ARGS.sordvane, netlab.SERVER_ADDR, "80"]).stdout
            wall = time.monotonic() - start
            worst = max(worst, wall)
            print(f"| {run} | {wall:.3f} (printed {out.strip()}) |")
    verdict = "met" if 5.0 <= worst <= 5.05 else "MISSED"
    print(f"\nWall time includes starting the process through `ip netns exec`. "
          f"Target (5.000 s plus at most 50 ms): {verdict}.\n")


def memory():
    progress("memory")
    listener = loopback_listener()
    port = str(listener.port)
    print("## Peak memory of one probe (max RSS, loopback listener, largest of 20 runs)\n")
    print("| program | max RSS KiB |")
    print("|---|---:|")
    for name, argv in [("sordvane", [ARGS.sordvane, "127.0.0.1", port]),
                       ("floor", [ARGS.floor, "127.0.0.1", port])] + \
            ([("sordvane, static build", [ARGS.static, "127.0.0.1", port])] if ARGS.static else []) + \
            ([("static floor", [ARGS.static_floor, "127.0.0.1", port])] if ARGS.static_floor else []):
        peaks = [int(subprocess.run([ARGS.peak_rss, *argv], capture_output=True,
                                    check=True).stdout.split()[0]) for _ in range(20)]
        print(f"| {name} | {max(peaks)} |")
    listener.close()
    print()


def soak():
    progress(f"soak: {ARGS.soak_runs} sequential probes")
    listener = loopback_listener()
    port = str(listener.port)
    bad = 0
    start = time.monotonic()
    for _ in range(ARGS.soak_runs):
        done = subprocess.run([ARGS.sordvane, "127.0.0.1", port], capture_output=True, timeout=10)
        if done.returncode != 0 or not re.fullmatch(rb"[0-9]+\n", done.stdout) or done.stderr:
            bad += 1
    elapsed = time.monotonic() - start
    # The listener reads each connection to its end; let it catch up.
    deadline = time.monotonic() + 10
    while listener.connections < ARGS.soak_runs and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(0.5)
    listener.close()
    print("## Soak: sequential probes against a loopback listener that counts bytes\n")
    print("| probes | wall s | bad runs | connections seen | bytes received |")
    print("|---:|---:|---:|---:|---:|")
    print(f"| {ARGS.soak_runs} | {elapsed:.1f} | {bad} | {listener.connections} | {listener.bytes} |")
    verdict = "met" if bad == 0 and listener.bytes == 0 and \
        listener.connections == ARGS.soak_runs else "MISSED"
    print("\nTarget (no hang, every run a number with exit 0, one connection each, zero bytes "
          f"received): {verdict}.\n")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--sordvane", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--peak-rss", required=True)
    parser.add_argument("--spawn-time", required=True)
    parser.add_argument("--windows-exe")
    parser.add_argument("--static", help="the static build, measured beside the glibc one")
    parser.add_argument("--static-floor", help="the floor linked as the static build is")
    parser.add_argument("--work", required=True)
    parser.add_argument("--windows-size", action="append", default=[],
                        help="a Windows exe whose size the binaries table lists")
    parser.add_argument("--also", action="append", default=[], metavar="NAME=PATH",
                        help="another build of the tool to start beside it, such as the "
                             "previous release")
    parser.add_argument("--startup-only", action="store_true",
                        help="only the start-up and binaries sections")
    parser.add_argument("--quick", action="store_true", help="fewer runs, for a smoke test")
    ARGS = parser.parse_args()
    for name in ("sordvane", "floor", "peak_rss", "spawn_time", "static", "static_floor"):
        if getattr(ARGS, name):
            setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    ARGS.also = [(name, os.path.abspath(path)) for name, _, path in
                 (also.partition("=") for also in ARGS.also)]
    ARGS.runs = 30 if ARGS.quick else RUNS
    ARGS.peer_runs = 30 if ARGS.quick else 300
    ARGS.refusal_runs = 30 if ARGS.quick else 100
    ARGS.accuracy_runs = 2 if ARGS.quick else 5
    ARGS.soak_runs = 200 if ARGS.quick else 10000
    netlab.require_root()

    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.processor())
    print("# sordvane benchmarks\n")
    print(f"{datetime.date.today().isoformat()}, {platform.system()} {platform.release()}, "
          f"{os.cpu_count()} cores ({cpu}).\n")
    startup()
    binaries()
    if ARGS.startup_only:
        return
    accuracy()
    refusal()
    silent_host()
    memory()
    soak()


if __name__ == "__main__":
    main()
