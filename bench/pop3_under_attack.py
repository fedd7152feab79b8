#!/usr/bin/python3
"""Runs varnokd's local POP3 server under hostile clients while an honest mail program and a fetch go on.

Usage: /usr/bin/python3 bench/pop3_under_attack.py [BIN_DIR] [--seconds S] [--garbage N] [--guessers N]
                                                   [--messages M] [--phases LIST] [--seed SEED]

BIN_DIR is the build's bin folder with varnokd, libvarnok.so and libVarnokEngine.so (default: build/bin of this
checkout). Needs dovecot (dovecot-pop3d). Everything runs in a private folder on 127.0.0.1 and is stopped at the
end. varnokd serves one account whose local login is kept as an Argon2id hash of the strength the product stores;
the account fetches from Dovecot at start-up and every minute. Dovecot's mailbox holds M messages (default 1000) of
about 20 KB at the start of each phase, and 10 more arrive every second. The phases (LIST, default all three, comma
separated) each run on a fresh varnokd for S seconds (default 75, so that the scheduled fetch falls inside):

  quiet     no other client;
  garbage   N clients (default 20) that send random bytes, USER/PASS/APOP/AUTH/RETR/TOP/LIST with odd arguments,
            70 KB lines and lines without a line end, reconnecting whenever they are closed;
  guessing  N clients (default 8) that send USER and a wrong PASS in a loop (half on the account's login name,
            half on a name nobody has), reconnecting whenever they are closed.

Each hostile client connects from an address of its own (127.0.1.x, 127.0.2.x), as clients of other machines
would; the honest client connects from 127.0.0.1. The honest client (Python's poplib) logs in, asks STAT and
retrieves a message once the first message is stored, before the hostile clients start (a mail program runs when
an attack begins), and then every 0.2 s throughout the phase; in the middle of the phase a second local login of
the account, never used before, logs in once (a first login during the attack, which needs its password verified).
At the end of the phase varnokd gets SIGTERM while the hostile clients go on.

Printed per phase: the honest rounds (goal: each within 1 s), varnokd's peak thread count (goal <= 128) and peak
resident memory (goal <= 128 MiB), how many messages the fetch stored during the phase and when the mailbox was
empty (goal: the fetch keeps storing), and how long varnokd took to end after SIGTERM (goal <= 5 s), with any
"terminate called" line on its standard error.
"""
import argparse
import base64
import os
import poplib
import random
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ left in the checkout
# The peers and varnokd's private setup are those of the fetch comparison.
from fetch_vs_fetchmail import (LOCAL_PASSWORD, LOCAL_USER, NOBODY, local_login_peers, make_message,  # noqa: E402
                                require_varnokd_and_dovecot)

MESSAGE_SIZE = 20000
UNKNOWN_USER = "nobody-has-this-name"
# A second local login of the account (the same password), used once in the middle of each phase.
SECOND_USER = "second"
# The account's schedule fetches every minute (and at start-up).
SCHEDULE_SECONDS = 60
HONEST_PAUSE = 0.2
HONEST_TIMEOUT = 10.0
HONEST_GOAL = 1.0
THREADS_GOAL = 128
RSS_GOAL_MIB = 128
STOP_GOAL = 5.0
STOP_LIMIT = 60.0
LONG_LINE = 70 * 1024
# New mail arriving during a phase, numbered apart from the mailbox's first messages.
ARRIVALS_PER_SECOND = 10
ARRIVAL_BASE = 1_000_000


def connect_from(source, port, timeout):
    """A connection to varnokd from the loopback address `source`."""
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    connection.settimeout(timeout)
    connection.bind((source, 0))
    connection.connect(("127.0.0.1", port))
    return connection


def drain(connection):
    """Reads whatever the server has sent, without waiting; False when the server closed the connection."""
    connection.setblocking(False)
    try:
        while True:
            data = connection.recv(65536)
            if not data:
                return False
    except BlockingIOError:
        return True
    finally:
        connection.setblocking(True)


class Attackers:
    """`count` threads, each running `behaviour(number, random)` on connections of its own, over and over."""

    def __init__(self, port, count, source_net, behaviour, seed):
        self.port = port
        self.stop_event = threading.Event()
        self.lock = threading.Lock()
        self.connections = 0
        self.refused = 0
        self.errors = []
        self.behaviour = behaviour
        self.threads = [threading.Thread(target=self.run, args=(f"{source_net}.{i + 1}", i, random.Random(seed + i)))
                        for i in range(count)]
        for thread in self.threads:
            thread.start()

    def run(self, source, number, rng):
        while not self.stop_event.is_set():
            try:
                with connect_from(source, self.port, 5) as connection:
                    with self.lock:
                        self.connections += 1
                    greeting = connection.recv(200)
                    if not greeting.startswith(b"+OK"):
                        with self.lock:
                            self.refused += 1
                        time.sleep(0.05)
                        continue
                    self.behaviour(self, connection, number, rng)
            except OSError:
                time.sleep(0.01)

    def stop(self):
        self.stop_event.set()
        for thread in self.threads:
            thread.join()


def odd_argument(rng):
    return rng.choice(["", "-1", "0", "99999999999999999999", "x", "1 2 3", "%s%s%n", "\x00\x7f", "1e9",
                       "A" * rng.randint(1, 900), base64.b64encode(rng.randbytes(rng.randint(1, 300))).decode()])


def garbage(attackers, connection, number, rng):
    """Random bytes, commands with odd arguments, 70 KB lines and lines without a line end, until closed or it
    hangs up itself (one time in twenty)."""
    while not attackers.stop_event.is_set():
        kind = rng.randrange(20)
        if kind == 19:
            return
        if kind == 0:
            data = rng.randbytes(rng.randint(1, 2000))
        elif kind == 1:
            data = ("b" * LONG_LINE + "\r\n").encode()
        elif kind == 2:
            data = rng.randbytes(rng.randint(1, 500)).replace(b"\n", b"")  # a line without its end
        else:
            word = rng.choice(["USER", "PASS", "APOP", "AUTH", "AUTH PLAIN", "RETR", "TOP", "LIST", "DELE",
                               "UIDL", "STAT", "user", "pAsS", "CAPA", "STLS"])
            data = f"{word} {odd_argument(rng)}\r\n".encode("utf-8", "surrogateescape")
        connection.sendall(data)
        if not drain(connection):
            return


def guess(attackers, connection, number, rng):
    """USER and a wrong PASS, over and over, each answer awaited."""
    user = LOCAL_USER if number % 2 == 0 else UNKNOWN_USER
    reader = connection.makefile("rb")
    connection.settimeout(120)
    attempt = 0
    while not attackers.stop_event.is_set():
        attempt += 1
        connection.sendall(f"USER {user}\r\nPASS guess-{number}-{attempt}\r\n".encode())
        if not reader.readline() or not reader.readline():
            return


def honest_round(port, user=LOCAL_USER):
    """Login, STAT and RETR 1 (of a maildrop that has a message) by poplib from 127.0.0.1; the seconds it took, or
    None when it failed."""
    started = time.monotonic()
    try:
        client = poplib.POP3("127.0.0.1", port, timeout=HONEST_TIMEOUT)
        client.user(user)
        client.pass_(LOCAL_PASSWORD)
        count, _ = client.stat()
        if count > 0:
            _, lines, _ = client.retr(1)
            if sum(len(line) + 2 for line in lines) < MESSAGE_SIZE:
                raise poplib.error_proto("a message shorter than expected")
        client.quit()
    except (OSError, poplib.error_proto):
        return None
    return time.monotonic() - started


class Arrivals:
    """New mail in Dovecot's mailbox, `per_second` messages a second, for the scheduled fetch."""

    def __init__(self, dovecot, per_second):
        self.dovecot = dovecot
        self.pause = 1.0 / per_second
        self.count = 0
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        new = os.path.join(self.dovecot.maildir, "new")
        tmp = os.path.join(self.dovecot.maildir, "tmp")
        while not self.stop_event.wait(self.pause):
            name = f"{int(time.time())}.A{self.count}P{os.getpid()}.bench"
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(make_message(ARRIVAL_BASE + self.count, MESSAGE_SIZE))
            if os.geteuid() == 0:
                os.chown(os.path.join(tmp, name), NOBODY, NOBODY)
            os.rename(os.path.join(tmp, name), os.path.join(new, name))
            self.count += 1

    def stop(self):
        self.stop_event.set()
        self.thread.join()


class Watch:
    """Samples varnokd's thread count and resident memory, and the stored message count, every 0.1 s."""

    def __init__(self, varnokd):
        self.varnokd = varnokd
        self.stop_event = threading.Event()
        self.started = time.monotonic()
        self.threads = 0
        self.rss_kib = 0
        self.stored = []  # (seconds since start, stored count)
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop_event.is_set():
            try:
                with open(f"/proc/{self.varnokd.process.pid}/status") as f:
                    for line in f:
                        if line.startswith("Threads:"):
                            self.threads = max(self.threads, int(line.split()[1]))
                        elif line.startswith("VmRSS:"):
                            self.rss_kib = max(self.rss_kib, int(line.split()[1]))
            except OSError:
                pass
            now = time.monotonic() - self.started
            try:
                with sqlite3.connect(self.varnokd.data + "mail.db", timeout=5) as db:
                    self.stored.append((now, db.execute("select count(*) from messages").fetchone()[0]))
            except sqlite3.Error:
                pass
            time.sleep(0.1)

    def stop(self):
        self.stop_event.set()
        self.thread.join()


def run_phase(name, dovecot, varnokd, messages, seconds, make_attackers):
    dovecot.refill()
    varnokd.clear()
    varnokd.start()
    watch = Watch(varnokd)
    arrivals = Arrivals(dovecot, ARRIVALS_PER_SECOND)
    # The mail program runs when the attack begins: its first login is over once a message is stored.
    while varnokd.process.poll() is None:
        with sqlite3.connect(varnokd.data + "mail.db", timeout=5) as db:
            if db.execute("select count(*) from messages").fetchone()[0] > 0:
                break
        time.sleep(0.05)
    first = honest_round(varnokd.port)
    attackers = make_attackers(varnokd.port)
    honest = []
    new_login = None
    crashed = None
    started = time.monotonic()
    while time.monotonic() < started + seconds:
        if varnokd.process.poll() is not None:
            crashed = varnokd.process.returncode
            break
        if new_login is None and time.monotonic() >= started + seconds / 2:
            # Another mail program logs in for the first time in the middle of the attack.
            new_login = (honest_round(varnokd.port, SECOND_USER),)
        honest.append(honest_round(varnokd.port))
        time.sleep(HONEST_PAUSE)
    arrivals.stop()
    # SIGTERM under load: the hostile clients go on until varnokd has ended.
    stop_started = time.monotonic()
    stop_seconds = None
    if crashed is None:
        varnokd.process.send_signal(signal.SIGTERM)
        try:
            varnokd.process.wait(STOP_LIMIT)
            stop_seconds = time.monotonic() - stop_started
        except subprocess.TimeoutExpired:
            varnokd.process.kill()
            varnokd.process.wait()
    watch.stop()
    if attackers is not None:
        attackers.stop()
    errors = varnokd.process.stderr.read()
    return {
        "name": name, "first": first, "new_login": new_login[0] if new_login else None, "honest": honest,
        "threads": watch.threads, "rss_kib": watch.rss_kib, "stored": watch.stored,
        "arrived": arrivals.count, "messages": messages, "stop": stop_seconds, "crashed": crashed, "exit": varnokd.process.returncode,
        "terminate": [line for line in errors.splitlines() if "terminate called" in line],
        "attackers": attackers,
    }


def seconds_or_failed(value):
    return f"{value:.3f} s" if value is not None else "failed"


def report(result, seconds):
    honest = result["honest"]
    done = [t for t in honest if t is not None]
    within = sum(1 for t in done if t <= HONEST_GOAL)
    print(f"{result['name']}:")
    print(f"  honest client's first login (before the attack) {seconds_or_failed(result['first'])}; a first login of "
          f"another mail program in the middle of the phase {seconds_or_failed(result['new_login'])}")
    if result["crashed"] is not None:
        print(f"  varnokd ENDED during the phase with status {result['crashed']}")
    if done:
        print(f"  honest rounds {len(honest)}: {within} within {HONEST_GOAL:.0f} s, {len(honest) - len(done)} failed; "
              f"median {statistics.median(done):.3f} s, max {max(done):.3f} s "
              f"(goal: every round within {HONEST_GOAL:.0f} s: {'met' if within == len(honest) else 'missed'})")
    else:
        print(f"  honest rounds {len(honest)}: none succeeded (goal missed)")
    print(f"  varnokd peak threads {result['threads']} (goal <= {THREADS_GOAL}: "
          f"{'met' if result['threads'] <= THREADS_GOAL else 'missed'}), "
          f"peak RSS {result['rss_kib'] / 1024:.1f} MiB (goal <= {RSS_GOAL_MIB}: "
          f"{'met' if result['rss_kib'] <= RSS_GOAL_MIB * 1024 else 'missed'})")
    stored = result["stored"]
    def stored_at(moment):
        return max((n for t, n in stored if t <= moment), default=0)
    startup = next((t for t, n in stored if n >= result["messages"]), None)
    last = stored[-1][1] if stored else 0
    # Between the start-up fetch and the scheduled one nothing is fetched.
    before_schedule = stored_at(SCHEDULE_SECONDS / 2)
    print(f"  fetch: start-up fetch of {result['messages']} " +
          (f"stored after {startup:.1f} s" if startup is not None else "not all stored") +
          f"; {result['arrived']} messages arrived during the phase; the fetch at about {SCHEDULE_SECONDS} s stored "
          f"{last - before_schedule}; {last} stored in all")
    print("  stored by time: " + ", ".join(f"{t} s: {stored_at(t)}" for t in range(10, int(seconds) + 1, 10)))
    if result["stop"] is not None:
        print(f"  SIGTERM under load: ended after {result['stop']:.2f} s with status {result['exit']} "
              f"(goal <= {STOP_GOAL:.0f} s: {'met' if result['stop'] <= STOP_GOAL else 'missed'})")
    elif result["crashed"] is None:
        print(f"  SIGTERM under load: still running after {STOP_LIMIT:.0f} s, killed (goal missed)")
    for line in result["terminate"]:
        print(f"  standard error: {line}")
    attackers = result["attackers"]
    if attackers is not None:
        print(f"  hostile connections {attackers.connections}, of them turned away at the greeting "
              f"{attackers.refused}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bin_dir", nargs="?", default=os.path.join(here, "..", "build", "bin"))
    parser.add_argument("--seconds", type=float, default=75)
    parser.add_argument("--phases", default="quiet,garbage,guessing")
    parser.add_argument("--garbage", type=int, default=20)
    parser.add_argument("--guessers", type=int, default=8)
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    bin_dir = require_varnokd_and_dovecot(args.bin_dir)

    phases = {
        "quiet": ("quiet", lambda port: None),
        "garbage": (f"garbage ({args.garbage} clients)",
                    lambda port: Attackers(port, args.garbage, "127.0.1", garbage, args.seed)),
        "guessing": (f"guessing ({args.guessers} clients)",
                     lambda port: Attackers(port, args.guessers, "127.0.2", guess, args.seed)),
    }
    results = []
    with local_login_peers(bin_dir, args.messages, MESSAGE_SIZE) as (dovecot, varnokd):
        with sqlite3.connect(varnokd.data + "mail.db") as db:
            # Fetched at start-up and every minute.
            db.execute("update accounts set ChkType=0, ChkIntervalMinutes=?", (SCHEDULE_SECONDS // 60,))
            # A second account that fetches nothing, whose local login has the same password.
            db.execute("insert into accounts (UserID, Description, \"Email Address\", Pop3ServerName, Pop3UserName, "
                       "Pop3Password, Pop3Port, Pop3Timeout, ChkType, ChkOnStartUp, LocalUserName, LocalPassword) "
                       "select UserID, 'second', \"Email Address\", Pop3ServerName, Pop3UserName, Pop3Password, "
                       "Pop3Port, Pop3Timeout, 3, 0, ?, LocalPassword from accounts where LocalUserName=?",
                       (SECOND_USER, LOCAL_USER))
        for phase in args.phases.split(","):
            name, make_attackers = phases[phase]
            results.append(run_phase(name, dovecot, varnokd, args.messages, args.seconds, make_attackers))
    print(f"varnokd of {bin_dir}; {args.seconds:.0f} s per phase, {args.messages} messages upstream, loopback")
    for result in results:
        report(result, args.seconds)


if __name__ == "__main__":
    main()
