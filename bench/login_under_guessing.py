#!/usr/bin/python3
"""Times an honest login and the fetching while clients guess a local login's password, side by side.

Usage: /usr/bin/python3 bench/login_under_guessing.py [BIN_DIR] [--guessers N] [--rounds R] [--messages M]

BIN_DIR is the build's bin folder with varnokd, libvarnok.so and libVarnokEngine.so (default: build/bin of this
checkout). Needs dovecot (dovecot-pop3d). Everything runs in a private folder on 127.0.0.1 and is stopped at the
end. varnokd serves one account whose local login is kept as an Argon2id hash of the strength the product stores,
and fetches that account from Dovecot when it starts. Each part is measured twice in the same run: quiet, and
while N clients (default 8; half of them on the account's login name, half on a name nobody has) send USER and
a wrong PASS in a loop on the local POP3 server.

(a) An honest client (Python's poplib) logs in, asks STAT and retrieves a message of about 20 KB, R times (default
    10), once the first messages are stored and every guesser has had a guess refused (they loop from then on).
    Goal: at most 1 s each while the guessing goes on.
(b) varnokd's start-up fetch of M messages (default 2000) of about 20 KB from Dovecot, from its start until Dovecot's mailbox is empty (every
    message is stored and synced before the QUIT that deletes it upstream). Goal: the messages keep arriving
    while the guessing goes on, the whole fetch taking at most twice its quiet time (the guessers' hashing takes
    processor time from it, the login must not take the tables from it).
(c) The guesses: how many were answered and how long a refused PASS took, by kind.
"""
import argparse
import os
import poplib
import socket
import sqlite3
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ left in the checkout
# The peers and varnokd's private setup are those of the fetch comparison.
from fetch_vs_fetchmail import LOCAL_PASSWORD, LOCAL_USER, local_login_peers, require_varnokd_and_dovecot  # noqa: E402

MESSAGE_SIZE = 20000
UNKNOWN_USER = "nobody-has-this-name"
# How long a fetch may take before the run gives up on it.
FETCH_LIMIT = 300.0
HONEST_GOAL = 1.0
FETCH_GOAL_RATIO = 2.0


class Guessers:
    """N threads that each keep one connection and send USER and a wrong PASS on it, over and over."""

    def __init__(self, port, count):
        self.port = port
        self.stop_event = threading.Event()
        self.lock = threading.Lock()
        self.refusals = {LOCAL_USER: [], UNKNOWN_USER: []}
        self.unexpected = []
        self.threads = [threading.Thread(target=self.guess, args=(LOCAL_USER if i % 2 == 0 else UNKNOWN_USER, i))
                        for i in range(count)]
        for thread in self.threads:
            thread.start()

    def guess(self, user, number):
        attempt = 0
        while not self.stop_event.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=60) as connection:
                    reader = connection.makefile("rb")
                    reader.readline()
                    while not self.stop_event.is_set():
                        attempt += 1
                        connection.sendall(f"USER {user}\r\n".encode())
                        reader.readline()
                        started = time.monotonic()
                        connection.sendall(f"PASS guess-{number}-{attempt}\r\n".encode())
                        reply = reader.readline()
                        elapsed = time.monotonic() - started
                        with self.lock:
                            if reply.startswith(b"-ERR"):
                                self.refusals[user].append(elapsed)
                            else:
                                self.unexpected.append(reply)
            except OSError:
                time.sleep(0.01)

    def wait_until_looping(self, limit):
        """Waits until every guesser has had a guess refused: from then on they loop."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with self.lock:
                if sum(len(times) for times in self.refusals.values()) >= len(self.threads):
                    return
            time.sleep(0.01)

    def stop(self):
        self.stop_event.set()
        for thread in self.threads:
            thread.join()


def honest_round(port):
    """Login, STAT and RETR 1 by poplib; the seconds it took."""
    started = time.monotonic()
    client = poplib.POP3("127.0.0.1", port, timeout=60)
    client.user(LOCAL_USER)
    client.pass_(LOCAL_PASSWORD)
    count, _ = client.stat()
    if count == 0:
        raise RuntimeError("the honest client found no message")
    _, lines, _ = client.retr(1)
    if sum(len(line) + 2 for line in lines) < MESSAGE_SIZE:
        raise RuntimeError("the honest client got a message shorter than expected")
    client.quit()
    return time.monotonic() - started


def stored_count(varnokd):
    with sqlite3.connect(varnokd.data + "mail.db") as db:
        return db.execute("select count(*) from messages").fetchone()[0]


def run_phase(dovecot, varnokd, messages, rounds, guessers):
    """Starts varnokd on a full upstream mailbox (its start-up fetch begins at once), with `guessers` guessing
    clients from its start; runs `rounds` honest rounds meanwhile. Returns the fetch time, the honest times and
    the guessers (stopped)."""
    dovecot.refill()
    before = stored_count(varnokd)
    started = time.monotonic()
    varnokd.start()
    guessing = Guessers(varnokd.port, guessers)
    fetch = {}

    def watch():
        while dovecot.count() > 0 and time.monotonic() - started < FETCH_LIMIT:
            time.sleep(0.005)
        if dovecot.count() == 0:
            fetch["seconds"] = time.monotonic() - started

    watcher = threading.Thread(target=watch)
    watcher.start()
    honest = []
    try:
        # The honest client needs a stored message (the first phase waits for its fetch to store some), and
        # meets the guessers once they loop, not the moment they and varnokd start.
        while stored_count(varnokd) == 0 and time.monotonic() - started < FETCH_LIMIT:
            time.sleep(0.01)
        guessing.wait_until_looping(FETCH_LIMIT)
        for _ in range(rounds):
            honest.append(honest_round(varnokd.port))
            time.sleep(0.5)
        watcher.join()
    finally:
        guessing.stop()
        varnokd.stop()
    if "seconds" in fetch and stored_count(varnokd) - before != messages:
        raise RuntimeError(f"varnokd stored {stored_count(varnokd) - before} of {messages} messages")
    return fetch.get("seconds"), honest, guessing


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bin_dir", nargs="?", default=os.path.join(here, "..", "build", "bin"))
    parser.add_argument("--guessers", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--messages", type=int, default=2000)
    args = parser.parse_args()
    bin_dir = require_varnokd_and_dovecot(args.bin_dir)

    with local_login_peers(bin_dir, args.messages, MESSAGE_SIZE) as (dovecot, varnokd):
        quiet_fetch, quiet_honest, _ = run_phase(dovecot, varnokd, args.messages, args.rounds, 0)
        busy_fetch, busy_honest, guessing = run_phase(dovecot, varnokd, args.messages, args.rounds, args.guessers)

    def times(label, values):
        return (f"  {label:<16} median {statistics.median(values):6.3f} s  max {max(values):6.3f} s  "
                f"({', '.join(f'{v:.3f}' for v in values)})")

    def fetched(label, seconds):
        return f"  {label:<16} " + (f"{seconds:6.3f} s" if seconds is not None else f"not done within {FETCH_LIMIT:.0f} s")

    print(f"varnokd of {bin_dir}; {args.guessers} guessing clients, {args.rounds} honest rounds, loopback")
    print(f"(a) honest login + STAT + RETR of a {MESSAGE_SIZE}-octet message")
    print(times("quiet", quiet_honest))
    print(times("while guessing", busy_honest))
    met = max(busy_honest) <= HONEST_GOAL
    print(f"  goal <= {HONEST_GOAL:.1f} s each while guessing: {'met' if met else 'missed'}")
    print(f"(b) start-up fetch of {args.messages} messages from Dovecot")
    print(fetched("quiet", quiet_fetch))
    print(fetched("while guessing", busy_fetch))
    if quiet_fetch is not None and busy_fetch is not None:
        ratio = busy_fetch / quiet_fetch
        print(f"  ratio while guessing / quiet: {ratio:.2f}x (goal <= {FETCH_GOAL_RATIO:.1f}x: "
              f"{'met' if ratio <= FETCH_GOAL_RATIO else 'missed'})")
    print("(c) the guesses")
    for user, label in ((LOCAL_USER, "wrong password"), (UNKNOWN_USER, "unknown name")):
        refusals = guessing.refusals[user]
        if refusals:
            print(f"  {label:<16} {len(refusals):5d} refused, each after median {statistics.median(refusals):.3f} s "
                  f"(min {min(refusals):.3f}, max {max(refusals):.3f})")
        else:
            print(f"  {label:<16} none answered")
    if guessing.unexpected:
        print(f"  {len(guessing.unexpected)} guesses were not refused: {guessing.unexpected[0]!r}")


if __name__ == "__main__":
    main()
