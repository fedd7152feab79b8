#!/usr/bin/python3
"""Measures varnok-listd's memory while one network floods it with reports under a fresh cookie each.

Usage: /usr/bin/python3 bench/listd_refused_reports.py [BIN_DIR] [--reports N] [--connections C] [--threads T]

BIN_DIR is the build's bin folder with varnok-listd (default: build/bin of this checkout). Needs wrk
(scripts/install-deps.sh installs it). Everything runs in a private folder on 127.0.0.1 and is stopped at
the end.

varnok-listd starts on an empty SQLite store with its default limits (600 reports a network an hour). wrk
sends block.asp reports from 127.0.0.1, each with a reporter's cookie that no request used before, until N
(default 1,000,000) have been sent: the first 600 are admitted, every later one is refused with 429. The
resident memory after the first 10,000 and after all N is printed, and their difference. Goal: the growth
stays within 16 MiB.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# Each request a cookie of its own: the wrk thread's number, a random part and the thread's request count,
# 32 lower-case hexadecimal digits as the service makes them.
WRK_SCRIPT = """
local counter = 0
local id = 0
local threads = 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end
function init(args)
  math.randomseed(os.time() + id)
end
request = function()
  counter = counter + 1
  local cookie = string.format("%08x%08x%08x%08x", id, math.random(0, 0x7fffffff),
                               math.floor(counter / 0x10000000), counter % 0x10000000)
  return wrk.format("GET", "/varnok/block.asp?Sender=SPAM%40BAD.EXAMPLE&from=&recipient=&subject=&Domain=BAD.EXAMPLE&BlockType=1",
                    {["Cookie"] = "VarnokReporter=" .. cookie, ["User-Agent"] = "Mozilla/3.0 (compatible; Indy Library)"})
end
"""
WARM_UP = 10_000


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def run_wrk(port, script, args, seconds):
    out = subprocess.run(["wrk", "-t%d" % args.threads, "-c%d" % args.connections, "-d%ds" % seconds, "-s", script,
                          "http://127.0.0.1:%d" % port], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"(\d+) requests in", out).group(1)), float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("bin_dir", nargs="?", default=os.path.join(here, "..", "build", "bin"))
    parser.add_argument("--reports", type=int, default=1_000_000)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is not installed (scripts/install-deps.sh installs it)")

    folder = tempfile.mkdtemp(prefix="listd-refused-")
    script = os.path.join(folder, "fresh-cookies.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT)
    log = open(os.path.join(folder, "listd.log"), "w+")
    listd = subprocess.Popen([os.path.join(args.bin_dir, "varnok-listd"), "--listen", "127.0.0.1:0", "--store",
                              os.path.join(folder, "list.db")], stderr=log)
    try:
        port = None
        while port is None:
            log.seek(0)
            # The start line; a build that loads the list after it says so in a second line.
            text = log.read()
            found = re.search(r"listening on 127\.0\.0\.1:(\d+);.*entries listed", text, re.S)
            if found:
                port = int(found.group(1))
            elif listd.poll() is not None:
                raise RuntimeError("varnok-listd did not start: " + text)
            else:
                time.sleep(0.05)
        start_rss = rss_mib(listd.pid)
        sent, _ = run_wrk(port, script, args, 1)
        while sent < WARM_UP:
            sent += run_wrk(port, script, args, 1)[0]
        warm_rss = rss_mib(listd.pid)
        started = time.monotonic()
        rates = []
        while sent < args.reports:
            # About the rest at the last rate, at least a second.
            seconds = max(1, min(30, int((args.reports - sent) / (rates[-1] if rates else 20000)) + 1))
            count, rate = run_wrk(port, script, args, seconds)
            sent += count
            rates.append(rate)
        end_rss = rss_mib(listd.pid)
        print("varnok-listd %s: %d reports with fresh cookies from one network in %.0f s" % (
            args.bin_dir, sent, time.monotonic() - started))
        print("RSS at start %.1f MiB, after %d reports %.1f MiB, after %d reports %.1f MiB" % (
            start_rss, WARM_UP, warm_rss, sent, end_rss))
        growth = end_rss - warm_rss
        print("growth: %.1f MiB (goal <= 16 MiB)  %s" % (growth, "met" if growth <= 16 else "MISSED"))
    finally:
        listd.terminate()
        listd.wait(timeout=30)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
