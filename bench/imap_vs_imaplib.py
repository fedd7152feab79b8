#!/usr/bin/python3
"""Times Varnok's watch of an IMAP account beside bare IMAP clients on loopback, and prints the ratios.

Usage: /usr/bin/python3 bench/imap_vs_imaplib.py [BIN_DIR] [--messages N] [--size BYTES] [--deliveries D]
                                                 [--rounds R]

BIN_DIR is the build's bin folder with varnokd, libvarnok.so and libVarnokEngine.so (default: build/bin of this
checkout). Needs dovecot (dovecot-imapd). Everything runs in a private folder on 127.0.0.1 and is stopped at the
end. varnokd runs with the engine of this build, its classifier trained as in fetch_vs_fetchmail.py, and one IMAP
account on Dovecot whose INBOX it watches; one message in ten comes from a blocked domain and is junk.

(a) Delivery to Junk: D junk messages are delivered into INBOX one at a time (a rename into the Maildir's new/, as
    a delivery agent does) while varnokd waits in IDLE; each one's time runs from the rename until its file shows
    in the Junk folder. Beside it, a bare client (Python's imaplib, IDLE by hand) times the same deliveries from the
    rename until Dovecot's "* N EXISTS" reaches it: the part of the latency that Dovecot itself adds (0.5 s).
    Goal: varnokd's median at most 1 s.
(b) First judging: an INBOX of N messages of about BYTES octets, and an account that judges the last day's mail at
    its first look. varnokd's time runs from its start until every message has its verdict in the mail tables
    (junk moved); a bare client (imaplib) logs in, UID FETCHes every message whole with BODY.PEEK[] and logs out.
    They take turns in every round, each from the same full INBOX. Goals: varnokd's median at most 2x the bare
    client's; varnokd's peak resident memory (VmHWM) at most 64 MiB.
"""
import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fetch_vs_fetchmail import (JUNK_DOMAIN, JUNK_EVERY, NOBODY, PASSWORD, USER, Varnokd,  # noqa: E402
                                dovecot_config, free_port, make_message, password_hash,
                                require_varnokd_and_dovecot, wait_for_port)

LOCAL_PASSWORD = "localpass"


def give_to_nobody(root):
    if os.geteuid() != 0:
        return
    os.chown(root, NOBODY, NOBODY)
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            os.chown(os.path.join(top, name), NOBODY, NOBODY)


class ImapDovecot:
    """Dovecot IMAP on 127.0.0.1 with one user, INBOX and a \\Junk folder; the INBOX refilled from a pristine copy.
    `more` is added to its configuration."""

    def __init__(self, root, messages, more=""):
        self.dir = os.path.join(root, "dovecot")
        self.port = free_port()
        for sub in ("run", "state", "mail"):
            os.makedirs(os.path.join(self.dir, sub))
        for folder in (root, self.dir, os.path.join(self.dir, "run")):
            os.chmod(folder, 0o755)
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            f.write(f"{USER}:{{PLAIN}}{PASSWORD}\n")
        # Changes reach an IDLE by inotify; the check interval is only the fallback poll.
        config = dovecot_config(self.dir, self.port, "imap",
                                "mailbox_idle_check_interval = 1 secs\n"
                                "namespace inbox {\n  inbox = yes\n  separator = /\n"
                                "  mailbox Junk {\n    special_use = \\Junk\n    auto = subscribe\n  }\n}\n" + more)
        self.config = os.path.join(self.dir, "dovecot.conf")
        with open(self.config, "w") as f:
            f.write(config)
        self.maildir = os.path.join(self.dir, "mail", USER)
        self.pristine = os.path.join(root, "pristine")
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.pristine, sub))
        for i, message in enumerate(messages):
            with open(os.path.join(self.pristine, "new", f"{1000000000 + i}.M{i}P1.bench"), "wb") as f:
                f.write(message)
        self.delivered = 0
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", self.config])
        wait_for_port(self.port)

    def stop(self):
        self.process.terminate()
        self.process.wait(30)

    def refill(self, full):
        """Stops Dovecot, puts back the full INBOX (or an empty one) without any index, and starts it again."""
        if self.process:
            self.stop()
        shutil.rmtree(self.maildir, ignore_errors=True)
        if full:
            shutil.copytree(self.pristine, self.maildir)
        else:
            for sub in ("new", "cur", "tmp"):
                os.makedirs(os.path.join(self.maildir, sub))
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.maildir, ".Junk", sub))
        give_to_nobody(os.path.join(self.dir, "mail"))
        self.start()

    def count(self, folder=""):
        path = os.path.join(self.maildir, folder)
        return sum(len(os.listdir(os.path.join(path, sub))) for sub in ("new", "cur"))

    def deliver(self, message):
        """Delivers a message into INBOX as a delivery agent does; gives the moment of its rename into new/."""
        self.delivered += 1
        name = f"{2000000000 + self.delivered}.M{self.delivered}P2.bench"
        temporary = os.path.join(self.maildir, "tmp", name)
        with open(temporary, "wb") as f:
            f.write(message)
        if os.geteuid() == 0:
            os.chown(temporary, NOBODY, NOBODY)
        started = time.monotonic()
        os.rename(temporary, os.path.join(self.maildir, "new", name))
        return started


def make_imap_account(varnokd, port, judge_days):
    """Turns the benchmark's account into an IMAP account of Dovecot's IMAP port that judges `judge_days` days back."""
    with sqlite3.connect(varnokd.data + "mail.db") as db:
        db.execute("update accounts set Pop3Port=? where ID=1", (port,))
        db.execute("insert or replace into imapaccounts (AccountID, Folders, JunkFolder, JudgeDays) "
                   "values (1, 'INBOX', '', ?)", (judge_days,))


def clear_verdicts(varnokd):
    with sqlite3.connect(varnokd.data + "mail.db") as db:
        db.execute("delete from imapfolders")
        db.execute("delete from imapjudged")


def verdicts(varnokd):
    """The verdicts on the messages of INBOX (the watch also notes its own moves into Junk), and how many are junk."""
    db = sqlite3.connect(varnokd.data + "mail.db")
    try:
        return db.execute("select count(*), coalesce(sum(Junk), 0) from imapjudged where Folder='INBOX'").fetchone()
    finally:
        db.close()


def watch_begun(varnokd):
    db = sqlite3.connect(varnokd.data + "mail.db")
    try:
        return db.execute("select count(*) from imapfolders where Folder='INBOX'").fetchone()[0] > 0
    finally:
        db.close()


def junk_message(i):
    message = make_message(i * JUNK_EVERY, 2000)
    assert JUNK_DOMAIN.encode() in message
    return message


IDLE_CLIENT = """
import imaplib, sys, time
client = imaplib.IMAP4("127.0.0.1", int(sys.argv[1]))
client.login(sys.argv[2], sys.argv[3])
client.select("INBOX")
count = int(sys.argv[4])
tag = client._new_tag()
client.send(tag + b" IDLE\\r\\n")
assert client.readline().startswith(b"+")
print("idling", flush=True)
heard = 0
while heard < count:
    line = client.readline()
    if line.endswith(b"EXISTS\\r\\n"):
        heard += 1
        print(time.monotonic(), flush=True)
client.send(b"DONE\\r\\n")
client.logout()
"""


def delivery_latencies(dovecot, varnokd, deliveries):
    """(varnokd's latencies, the bare IDLE client's), each over `deliveries` junk messages."""
    dovecot.refill(full=False)
    clear_verdicts(varnokd)
    make_imap_account(varnokd, dovecot.port, 0)
    varnokd.start()
    # The watch has begun once it noted INBOX.
    while not watch_begun(varnokd):
        time.sleep(0.01)
    time.sleep(0.5)  # into its IDLE
    mine = []
    for i in range(deliveries):
        before = dovecot.count(".Junk")
        started = dovecot.deliver(junk_message(i + 1))
        while dovecot.count(".Junk") == before:
            time.sleep(0.002)
        mine.append(time.monotonic() - started)
        time.sleep(0.7)  # apart, as mail arrives
    varnokd.stop()

    dovecot.refill(full=False)
    bare = subprocess.Popen(["/usr/bin/python3", "-c", IDLE_CLIENT, str(dovecot.port), USER, PASSWORD,
                             str(deliveries)], stdout=subprocess.PIPE, text=True)
    assert bare.stdout.readline().strip() == "idling"
    theirs = []
    for i in range(deliveries):
        started = dovecot.deliver(junk_message(i + 1))
        theirs.append(float(bare.stdout.readline()) - started)
        time.sleep(0.7)
    bare.wait(30)
    return mine, theirs


BARE_FETCH = """
import imaplib, sys
client = imaplib.IMAP4("127.0.0.1", int(sys.argv[1]))
client.login(sys.argv[2], sys.argv[3])
client.select("INBOX")
status, data = client.uid("FETCH", "1:*", "(BODY.PEEK[])")
assert status == "OK"
print(sum(1 for part in data if isinstance(part, tuple)))
client.logout()
"""


def time_first_judging(dovecot, varnokd, expected):
    dovecot.refill(full=True)
    clear_verdicts(varnokd)
    make_imap_account(varnokd, dovecot.port, 1)
    elapsed, peak = varnokd.timed_run(lambda: verdicts(varnokd)[0] >= expected, "judging", poll=0.01)
    judged, junk = verdicts(varnokd)
    expected_junk = (expected + JUNK_EVERY - 1) // JUNK_EVERY
    if junk != expected_junk or dovecot.count(".Junk") != expected_junk:
        raise RuntimeError(f"{junk} judged junk and {dovecot.count('.Junk')} in Junk, not {expected_junk}")
    return elapsed, peak


def time_bare_fetch(dovecot, expected):
    dovecot.refill(full=True)
    started = time.monotonic()
    out = subprocess.run(["/usr/bin/python3", "-c", BARE_FETCH, str(dovecot.port), USER, PASSWORD], check=True,
                         capture_output=True, text=True).stdout
    elapsed = time.monotonic() - started
    if int(out) != expected:
        raise RuntimeError(f"the bare client fetched {out.strip()} of {expected} messages")
    return elapsed


def imap_bench_arguments(options):
    """The command line of an IMAP benchmark: BIN_DIR (default build/bin of this checkout) and `options`, a list of
    (name, default); exits when varnokd or Dovecot IMAP is missing. Gives the arguments and the bin folder."""
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", nargs="?",
                        default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bin"))
    for name, default in options:
        parser.add_argument(name, type=type(default), default=default)
    args = parser.parse_args()
    bin_dir = require_varnokd_and_dovecot(args.bin_dir)
    if not os.path.exists("/usr/lib/dovecot/imap"):
        sys.exit("dovecot-imapd is needed (scripts/install-deps.sh installs it)")
    return args, bin_dir


def main():
    args, bin_dir = imap_bench_arguments([("--messages", 10_000), ("--size", 4000), ("--deliveries", 20),
                                          ("--rounds", 3)])
    with tempfile.TemporaryDirectory(prefix="varnok-bench-") as root:
        dovecot = ImapDovecot(root, [make_message(i, args.size) for i in range(args.messages)])
        try:
            varnokd = Varnokd(root, bin_dir, dovecot.port, password_hash(LOCAL_PASSWORD))
            mine, theirs = delivery_latencies(dovecot, varnokd, args.deliveries)
            print(f"(a) delivery to Junk, {args.deliveries} junk messages: varnokd median "
                  f"{statistics.median(mine):.3f} s (max {max(mine):.3f} s); Dovecot's EXISTS to a bare IDLE "
                  f"client median {statistics.median(theirs):.3f} s; goal: at most 1 s")
            ours, bare, peaks = [], [], []
            for _ in range(args.rounds):
                elapsed, peak = time_first_judging(dovecot, varnokd, args.messages)
                ours.append(elapsed)
                peaks.append(peak)
                bare.append(time_bare_fetch(dovecot, args.messages))
            ratio = statistics.median(ours) / statistics.median(bare)
            print(f"(b) first judging of {args.messages} messages of about {args.size} octets, {args.rounds} rounds: "
                  f"varnokd median {statistics.median(ours):.2f} s, bare imaplib UID FETCH "
                  f"{statistics.median(bare):.2f} s, ratio {ratio:.2f} (goal at most 2); varnokd peak memory "
                  f"{max(peaks) / 1024:.1f} MiB (goal at most 64 MiB)")
        finally:
            dovecot.stop()


if __name__ == "__main__":
    main()
