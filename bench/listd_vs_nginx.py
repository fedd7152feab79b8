#!/usr/bin/python3
"""Measures varnok-listd's check path beside nginx, the HTTP limit of this machine, and prints the ratios.

Usage: /usr/bin/python3 bench/listd_vs_nginx.py [BIN_DIR] [--entries N] [--duration S] [--connections C]
                                                [--threads T] [--rounds R] [--no-postgres]

BIN_DIR is the build's bin folder with varnok-listd and varnok-listctl (default: build/bin of this
checkout). Needs wrk and nginx (nginx-light), and for the PostgreSQL mode the postgresql-15 server.
Everything runs in a private folder on 127.0.0.1 and is stopped at the end.

A store of N listed sender entries (default 1,000,000) is made, SQLite first. varnok-listd serves it; wrk
sends checkurl.asp requests as the engine sends them (its headers and a reporter's cookie), a mix of 10%
listed senders and 90% misses, over C kept-alive connections from T threads for S seconds. nginx answers a
fixed 15-byte body ("<HTML>OK</HTML>") to the same requests with the same wrk settings. Then a private
PostgreSQL cluster gets the same entries and varnok-listd serves those. The three take turns, R rounds;
the best round of each is compared. Goals: varnok-listd on SQLite at least 0.9x nginx's requests per
second; its resident memory with the N entries loaded at most 256 MiB; the N entries loaded within 1 s
(the time that varnok-listd logs); PostgreSQL mode at least 0.8x the SQLite mode. The p99 latency of each
is printed, and the CPU time the server spent per request (nginx: its master and workers).
"""
import argparse
import os
import random
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

HEADERS = {
    "Accept": "text/html, */*",
    "User-Agent": "Mozilla/3.0 (compatible; Indy Library)",
    "Content-Type": "text/html",
    "Cookie": "VarnokReporter=0123456789abcdef0123456789abcdef",
}
# The request paths that wrk cycles through, 10% of them listed senders.
PATHS = 20000
HIT_SHARE = 0.10
NGINX_CONF = """worker_processes 2;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {dir}; proxy_temp_path {dir}; fastcgi_temp_path {dir}; uwsgi_temp_path {dir}; scgi_temp_path {dir};
  server {{
    listen 127.0.0.1:{port};
    location / {{ default_type text/html; return 200 "<HTML>OK</HTML>"; }}
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sender(i):
    return "SENDER%d@SPAM%d.EXAMPLE" % (i, i % 1000)


def encode(value):
    out = []
    for b in value.encode():
        c = chr(b)
        out.append(c if c.isalnum() or c in "-._~" else "%%%02X" % b)
    return "".join(out)


def check_path(address):
    domain = address.split("@", 1)[1]
    return "/varnok/checkurl.asp?Sender=%s&from=&recipient=&subject=%s&Domain=%s" % (
        encode(address), encode("CHEAP PILLS NOW"), encode(domain))


def write_wrk_script(path, entries):
    rng = random.Random(4711)
    paths = []
    for _ in range(PATHS):
        if rng.random() < HIT_SHARE:
            paths.append(check_path(sender(rng.randrange(1, entries + 1))))
        else:
            paths.append(check_path("MISS%d@HAM%d.EXAMPLE" % (rng.randrange(10 ** 9), rng.randrange(1000))))
    with open(path, "w") as f:
        f.write("local paths = {\n")
        for p in paths:
            f.write('  "%s",\n' % p)
        f.write("}\nlocal headers = {\n")
        for name, value in HEADERS.items():
            f.write('  ["%s"] = "%s",\n' % (name, value))
        f.write("}\nlocal i = 0\n")
        f.write("function setup(thread) thread:set(\"i\", math.random(#paths)) end\n")
        f.write("request = function()\n  i = i % #paths + 1\n  return wrk.format(\"GET\", paths[i], headers)\nend\n")


def cpu_seconds(pids):
    """The CPU time (user and system) that the processes `pids` have used."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / ticks


def server_pids(pid):
    """The process `pid` and its children (nginx's workers)."""
    children = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            children += [int(c) for c in f.read().split()]
    return [pid] + children


def run_wrk(url, script, args, pid):
    """Requests per second, p99 in ms, and the server's CPU microseconds per request."""
    pids = server_pids(pid)
    cpu_before = cpu_seconds(pids)
    out = subprocess.run(["wrk", "-t%d" % args.threads, "-c%d" % args.connections, "-d%ds" % args.duration,
                          "--latency", "-s", script, url], capture_output=True, text=True, check=True).stdout
    cpu = cpu_seconds(pids) - cpu_before
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: .*", out)
    if errors or socket_errors:
        print("  wrk saw errors: %s %s" % (errors.group(0) if errors else "", socket_errors.group(0) if socket_errors else ""))
    return rps, float(p99.group(1)) * scale, cpu * 1e6 / requests


class Listd:
    def __init__(self, bin_dir, store, folder):
        self.log = open(os.path.join(folder, "listd-%d.log" % time.monotonic_ns()), "w+")
        started = time.monotonic()
        self.process = subprocess.Popen([os.path.join(bin_dir, "varnok-listd"), "--listen", "127.0.0.1:0",
                                         "--store", store, "--min-networks", "3"], stderr=self.log)
        while True:
            self.log.seek(0)
            text = self.log.read()
            # The start line, then the line that says the list is loaded and how long that took.
            found = re.search(r"listening on 127\.0\.0\.1:(\d+);.*; (\d+) entries listed, loaded in ([\d.]+) s",
                              text, re.S)
            if found:
                self.port, self.listed = int(found.group(1)), int(found.group(2))
                self.start_seconds = time.monotonic() - started
                self.load_seconds = float(found.group(3))
                return
            if self.process.poll() is not None:
                raise RuntimeError("varnok-listd did not start: " + text)
            time.sleep(0.05)

    def memory_mib(self):
        fields = {}
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        return int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def make_sqlite(bin_dir, path, entries):
    subprocess.run([os.path.join(bin_dir, "varnok-listctl"), "--store", path, "list", "--limit", "1"],
                   check=True, capture_output=True)
    db = sqlite3.connect(path)
    with db:
        db.executemany("insert into entries (kind, sender, domain, subject, blocks, unblocks, virus, seq) "
                       "values (1, ?, '', '', 3, 0, 0, 0)", ((sender(i),) for i in range(1, entries + 1)))
    db.close()


class Postgres:
    def __init__(self, folder):
        bins = sorted(d for d in os.listdir("/usr/lib/postgresql") if os.path.exists(
            "/usr/lib/postgresql/%s/bin/initdb" % d)) if os.path.isdir("/usr/lib/postgresql") else []
        if not bins:
            raise FileNotFoundError("PostgreSQL is not installed")
        self.bin = "/usr/lib/postgresql/%s/bin/" % bins[-1]
        self.dir = os.path.join(folder, "pg")
        os.mkdir(self.dir)
        self.as_user = []
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
            self.as_user = ["runuser", "-u", "postgres", "--"]
        self.port = free_port()
        self.run(self.bin + "initdb", "-D", self.dir + "/data", "-A", "trust", "-U", "varnok", "-E", "UTF8")
        self.run(self.bin + "pg_ctl", "-D", self.dir + "/data", "-l", self.dir + "/server.log", "-o",
                 "-p %d -k %s -c listen_addresses=127.0.0.1" % (self.port, self.dir), "-w", "start")
        self.uri = "postgresql://varnok@127.0.0.1:%d/postgres" % self.port

    def run(self, *argv):
        subprocess.run(self.as_user + list(argv), check=True, capture_output=True)

    def sql(self, statement):
        subprocess.run([self.bin + "psql", "-h", "127.0.0.1", "-p", str(self.port), "-U", "varnok", "-d",
                        "postgres", "-v", "ON_ERROR_STOP=1", "-c", statement], check=True, capture_output=True)

    def stop(self):
        self.run(self.bin + "pg_ctl", "-D", self.dir + "/data", "-m", "fast", "-w", "stop")


def make_postgres(bin_dir, pg, entries):
    subprocess.run([os.path.join(bin_dir, "varnok-listctl"), "--store", pg.uri, "list", "--limit", "1"],
                   check=True, capture_output=True)
    pg.sql("insert into entries (kind, sender, domain, subject, blocks, unblocks, virus, seq) "
           "select 1, convert_to('SENDER' || g || '@SPAM' || (g %% 1000) || '.EXAMPLE', 'UTF8'), "
           "'', '', 3, 0, 0, 0 from generate_series(1, %d) g" % entries)
    pg.sql("analyze entries")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("bin_dir", nargs="?", default=os.path.join(here, "..", "build", "bin"))
    parser.add_argument("--entries", type=int, default=1_000_000)
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--no-postgres", action="store_true")
    args = parser.parse_args()
    for tool in ("wrk", "nginx"):
        if shutil.which(tool) is None:
            sys.exit("%s is not installed (scripts/install-deps.sh installs it)" % tool)

    folder = tempfile.mkdtemp(prefix="listd-bench-")
    os.chmod(folder, 0o755)
    script = os.path.join(folder, "mix.lua")
    write_wrk_script(script, args.entries)
    started = time.monotonic()
    store = os.path.join(folder, "list.db")
    make_sqlite(args.bin_dir, store, args.entries)
    print("SQLite store of %d listed entries made in %.1f s" % (args.entries, time.monotonic() - started))
    pg = None
    if not args.no_postgres:
        try:
            pg = Postgres(folder)
            started = time.monotonic()
            make_postgres(args.bin_dir, pg, args.entries)
            print("PostgreSQL store of %d listed entries made in %.1f s" % (args.entries, time.monotonic() - started))
        except (FileNotFoundError, subprocess.CalledProcessError) as error:
            print("PostgreSQL mode left out: %s" % error)
            pg = None

    nginx_port = free_port()
    with open(os.path.join(folder, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(dir=folder, port=nginx_port))
    nginx = subprocess.Popen(["nginx", "-c", os.path.join(folder, "nginx.conf"), "-g", "daemon off;"],
                             stderr=subprocess.DEVNULL)
    results = {"nginx": [], "listd SQLite": [], "listd PostgreSQL": []}
    memory = {}
    try:
        time.sleep(0.5)
        for round_number in range(args.rounds):
            results["nginx"].append(run_wrk("http://127.0.0.1:%d" % nginx_port, script, args, nginx.pid))
            for name, address in (("listd SQLite", store), ("listd PostgreSQL", pg.uri if pg else None)):
                if address is None:
                    continue
                listd = Listd(args.bin_dir, address, folder)
                try:
                    if listd.listed != args.entries:
                        raise RuntimeError("%s listed %d entries" % (name, listd.listed))
                    rss, peak = listd.memory_mib()
                    results[name].append(run_wrk("http://127.0.0.1:%d" % listd.port, script, args,
                                                 listd.process.pid))
                    after, peak_after = listd.memory_mib()
                    memory[name] = (listd.start_seconds, rss, max(peak, peak_after), after, listd.load_seconds)
                finally:
                    listd.stop()
            print("round %d: %s" % (round_number + 1, ", ".join(
                "%s %.0f req/s" % (name, runs[-1][0]) for name, runs in results.items() if runs)))
    finally:
        nginx.terminate()
        nginx.wait()
        if pg:
            pg.stop()
        shutil.rmtree(folder, ignore_errors=True)

    print()
    print("wrk -t%d -c%d -d%ds, %d%% listed senders, %d entries" % (
        args.threads, args.connections, args.duration, round(HIT_SHARE * 100), args.entries))
    print("%-18s %12s %10s %12s %10s %10s %10s %10s" % ("", "req/s", "p99 ms", "CPU us/req", "start s", "load s",
                                                        "RSS MiB", "peak MiB"))
    best = {}
    for name, runs in results.items():
        if not runs:
            continue
        best[name] = max(runs)
        start, rss, peak, _, load = memory.get(name, (0, 0, 0, 0, 0))
        print("%-18s %12.0f %10.2f %12.1f %10s %10s %10s %10s" % (
            name, best[name][0], min(r[1] for r in runs), min(r[2] for r in runs), "%.1f" % start if start else "-",
            "%.2f" % load if load else "-", "%.0f" % rss if rss else "-", "%.0f" % peak if peak else "-"))
    print()
    ratio = best["listd SQLite"][0] / best["nginx"][0]
    print("listd SQLite / nginx:        %.2fx  (goal >= 0.9x)  %s" % (ratio, "met" if ratio >= 0.9 else "MISSED"))
    load = memory["listd SQLite"][4]
    print("listd SQLite list load:      %.2f s (goal <= 1 s)  %s" % (load, "met" if load <= 1 else "MISSED"))
    peak = memory["listd SQLite"][2]
    print("listd SQLite peak memory:    %.0f MiB (goal <= 256 MiB)  %s" % (peak, "met" if peak <= 256 else "MISSED"))
    if "listd PostgreSQL" in best:
        ratio = best["listd PostgreSQL"][0] / best["listd SQLite"][0]
        print("listd PostgreSQL / SQLite:   %.2fx  (goal >= 0.8x)  %s" % (ratio, "met" if ratio >= 0.8 else "MISSED"))
        peak = memory["listd PostgreSQL"][2]
        print("listd PostgreSQL peak memory: %.0f MiB" % peak)


if __name__ == "__main__":
    main()
