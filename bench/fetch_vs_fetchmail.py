#!/usr/bin/python3
"""Times Varnok's fetching and serving beside real peers on loopback, and prints the ratios.

Usage: /usr/bin/python3 bench/fetch_vs_fetchmail.py [BIN_DIR] [--messages N] [--size BYTES] [--rounds R]
       /usr/bin/python3 bench/fetch_vs_fetchmail.py [BIN_DIR] --one-message-mib M

BIN_DIR is the build's bin folder with varnokd, libvarnok.so and libVarnokEngine.so (default: build/bin of
this checkout). Needs dovecot (dovecot-pop3d) and fetchmail. Everything runs in a private folder on
127.0.0.1 and is stopped at the end.

(a) Fetching: a Dovecot mailbox of N messages of about BYTES octets each, one in ten from a blocked domain.
    varnokd fetches, judges (with the engine of this build, its classifier trained beforehand on 100 junk and
    100 good messages, so that it judges every message the rules leave undecided) and stores all of them (junk with a marked
    subject), from its start until Dovecot's mailbox is empty; fetchmail fetches the same full mailbox into
    a BSMTP file (no delivery agent: one output file, as varnokd writes one database), from its start until
    it exits; a bare client (a Python process with poplib) only RETRs and DELEs every message and keeps
    nothing, from its start until its QUIT is answered. The three take turns in every round. Goals:
    varnokd's time at most 0.35x fetchmail's and at most 1.5x the bare client's. Also varnokd's peak
    resident memory (VmHWM) during the fetch.
(b) Serving: Python's poplib logs in and downloads all N messages (RETR each, then QUIT without DELE) from
    varnokd's local POP3 server, and the same from Dovecot. Goal: at most 1.2x Dovecot's time. Varnok
    checks a local login against a salted Argon2id hash, which costs a noticeable part of a second by
    design; Dovecot is timed twice: with the password in clear in its password file (as the peer recipe
    has it) and with the same Argon2id hash as varnokd's, like for like.

Each measurement is repeated R times, each from the same full mailbox; the medians are compared.

With --one-message-mib M only one thing is measured: varnokd's peak resident memory while it fetches and
stores a single message of M MiB (its default size limit, Pop3 / MaxMessageSize, is 256 MiB).
"""
import argparse
import contextlib
import ctypes
import os
import poplib
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

USER, PASSWORD = "testuser", "testpass"
# A second Dovecot user with the same mailbox, whose password Dovecot keeps as an Argon2id hash of the
# strength Varnok keeps its local logins with: the like-for-like login.
HASHED_USER = "hasheduser"
LOCAL_USER, LOCAL_PASSWORD = "local", "localpass"
NOBODY = 65534


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError(f"nothing listens on port {port}")


# Every tenth message comes from a domain that a block rule names; the proxy marks its subject (HandleSpam 1),
# so every message stays on the account's own login and the marks prove that each was judged.
JUNK_EVERY = 10
JUNK_DOMAIN = "spam.example"


def make_message(i, size):
    domain = JUNK_DOMAIN if i % JUNK_EVERY == 0 else "example.net"
    header = (f"From: Sender {i} <sender{i}@{domain}>\r\nTo: {USER}@example.com\r\n"
              f"Subject: Benchmark message {i}\r\nDate: Tue, 14 May 2024 09:30:00 +0000\r\n"
              f"Message-ID: <bench{i}@example.net>\r\nMIME-Version: 1.0\r\n"
              f"Content-Type: text/plain; charset=us-ascii\r\n\r\n")
    body, line = [], 0
    length = len(header)
    while length < size:
        text = ("." if line % 17 == 5 else "") + f"line {line} of message {i} " + "x" * 48
        body.append(text + "\r\n")
        length += len(text) + 2
        line += 1
    return (header + "".join(body)).encode()


def dovecot_config(folder, port, protocol, more=""):
    """The configuration of a Dovecot of the benchmarks: `protocol` ("pop3" or "imap") on 127.0.0.1 at `port`, the
    users of `folder`/passwd, their Maildirs in `folder`/mail, and `more` (folders, settings)."""
    config = f"""instance_name = varnok-bench-{protocol}-{port}
base_dir = {folder}/run
state_dir = {folder}/state
log_path = {folder}/dovecot.log
protocols = {protocol}
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
mail_location = maildir:{folder}/mail/%u
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {folder}/passwd
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={folder}/mail/%u
}}
service {protocol}-login {{
  inet_listener {protocol} {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener {protocol}s {{
    port = 0
  }}
}}
""" + more
    if os.geteuid() != 0:
        config += ("default_login_user = nobody\ndefault_internal_user = nobody\n"
                   f"default_internal_group = nogroup\nservice {protocol}-login {{\n  chroot =\n}}\n"
                   "service anvil {\n  chroot =\n}\n")
    return config


class Dovecot:
    """Dovecot on 127.0.0.1 with one user and a Maildir that is refilled from a pristine copy."""

    def __init__(self, root, messages, password_hash):
        self.dir = os.path.join(root, "dovecot")
        self.port = free_port()
        for sub in ("run", "state", "mail"):
            os.makedirs(os.path.join(self.dir, sub))
        os.chmod(root, 0o755)
        os.chmod(self.dir, 0o755)
        os.chmod(os.path.join(self.dir, "run"), 0o755)
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            f.write(f"{USER}:{{PLAIN}}{PASSWORD}\n{HASHED_USER}:{{ARGON2ID}}{password_hash}\n")
        config = dovecot_config(self.dir, self.port, "pop3")
        self.config = os.path.join(self.dir, "dovecot.conf")
        with open(self.config, "w") as f:
            f.write(config)
        # The pristine mailbox: one file per message in new/, named so that they sort in order.
        self.pristine = os.path.join(root, "pristine")
        os.makedirs(os.path.join(self.pristine, "new"))
        for sub in ("cur", "tmp"):
            os.makedirs(os.path.join(self.pristine, sub))
        for i, message in enumerate(messages):
            with open(os.path.join(self.pristine, "new", f"{1000000000 + i}.M{i}P1.bench"), "wb") as f:
                f.write(message)
        self.maildir = os.path.join(self.dir, "mail", USER)
        self.hashed_maildir = os.path.join(self.dir, "mail", HASHED_USER)
        self.refill()
        self.process = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", self.config])
        wait_for_port(self.port)

    def refill(self):
        """The same full mailbox again, without Dovecot's index of the last run."""
        for maildir in (self.maildir, self.hashed_maildir):
            shutil.rmtree(maildir, ignore_errors=True)
            shutil.copytree(self.pristine, maildir)
        if os.geteuid() == 0:
            for top, dirs, files in os.walk(os.path.join(self.dir, "mail")):
                os.chown(top, NOBODY, NOBODY)
                for name in dirs + files:
                    os.chown(os.path.join(top, name), NOBODY, NOBODY)

    def count(self):
        return sum(len(os.listdir(os.path.join(self.maildir, sub))) for sub in ("new", "cur"))

    def stop(self):
        self.process.terminate()
        self.process.wait(30)


def require_varnokd_and_dovecot(bin_dir):
    """The absolute path of `bin_dir`; ends the run with a clear message when the build's programs or Dovecot are
    missing."""
    bin_dir = os.path.abspath(bin_dir)
    missing = [name for name in ("varnokd", "libvarnok.so", "libVarnokEngine.so")
               if not os.path.exists(os.path.join(bin_dir, name))]
    if missing:
        sys.exit(f"{', '.join(missing)} missing in {bin_dir}: build the targets varnokd, varnok and VarnokEngine first")
    if not os.path.exists("/usr/sbin/dovecot"):
        sys.exit("dovecot is needed (scripts/install-deps.sh installs it)")
    return bin_dir


def password_hash(password):
    """An Argon2id hash of the strength the product stores (libsodium's interactive limits)."""
    sodium = ctypes.CDLL("libsodium.so.23")
    if sodium.sodium_init() < 0:
        raise RuntimeError("libsodium does not start")
    sodium.crypto_pwhash_opslimit_interactive.restype = ctypes.c_ulonglong
    sodium.crypto_pwhash_memlimit_interactive.restype = ctypes.c_size_t
    out = ctypes.create_string_buffer(128)
    data = password.encode()
    if sodium.crypto_pwhash_str(out, data, ctypes.c_ulonglong(len(data)),
                                ctypes.c_ulonglong(sodium.crypto_pwhash_opslimit_interactive()),
                                ctypes.c_size_t(sodium.crypto_pwhash_memlimit_interactive())) != 0:
        raise RuntimeError("hashing failed")
    return out.value.decode()


class Varnokd:
    """varnokd of the build with a private user: settings, install folder (engine) and data (rules, mail tables)."""

    def __init__(self, root, bin_dir, upstream_port, local_password_hash):
        self.bin_dir = bin_dir
        self.root = os.path.join(root, "varnok")
        self.install = os.path.join(self.root, "install") + "/"
        self.data = data = os.path.join(self.root, "data", "Varnok") + "/"
        registry = os.path.join(self.root, "registry")
        for folder in (self.install, data, registry, os.path.join(self.root, "home"),
                       os.path.join(self.root, "config")):
            os.makedirs(folder, exist_ok=True)
        os.symlink(os.path.join(bin_dir, "libVarnokEngine.so"), self.install + "libVarnokEngine.so")
        self.port = free_port()
        with open(os.path.join(registry, "user.reg"), "w") as f:
            f.write("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Ombrix\\varnok\\Main]\n"
                    f"\"InstallDirectory\"=\"{self.install}\"\n\"DataDirectory\"=\"{data}\"\n"
                    "\"WhiteList\"=\"WhiteList.txt\"\n\n"
                    "[HKEY_CURRENT_USER\\Software\\Ombrix\\varnok\\Pop3]\n"
                    f"\"ServerPort\"=\"{self.port}\"\n\"Active\"=\"1\"\n\"HandleSpam\"=\"1\"\n")
        self.env = dict(os.environ, HOME=os.path.join(self.root, "home"), VARNOK_REGISTRY_DIR=registry,
                        XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                        XDG_DATA_HOME=os.path.join(self.root, "data"), VARNOK_CONNECTION_STATE="offline")
        # A first start makes the tables; then the block rule and the account go in (its POP3 password in the clear form
        # that an earlier installation kept, which the proxy still reads).
        self.start()
        self.stop()
        with sqlite3.connect(data + "varnok.db") as db:
            db.execute("insert into blocklist (DomainName, BlockType) values (?, 2)", (JUNK_DOMAIN.upper(),))
        self.train_classifier()
        with sqlite3.connect(self.data + "mail.db") as db:
            db.execute("insert into accounts (UserID, Description, \"Email Address\", Pop3ServerName, "
                       "Pop3UserName, Pop3Password, Pop3Port, Pop3Timeout, ChkType, ChkOnStartUp, "
                       "LocalUserName, LocalPassword) values (1, 'bench', 'me@example.com', '127.0.0.1', ?, ?, "
                       "?, 60, 3, 1, ?, ?)",
                       (USER, PASSWORD, upstream_port, LOCAL_USER, local_password_hash))

    def train_classifier(self):
        """Teaches the classifier (on by default) junk and mail like the benchmark's through the engine's own
        export, in a process of this user's: untrained, it would judge nothing, and the fetch would not pay
        for judging every message that the rules leave undecided."""
        teach = (
            "import ctypes, os, sys\n"
            "engine = ctypes.CDLL(sys.argv[1])\n"
            "assert engine.LibraryStartup()\n"
            "engine.LearnMessage.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_uint32]\n"
            "for i in range(100):\n"
            "    junk = (f'From: seller{i}@offers.example\\r\\nSubject: Cheap pills {i}\\r\\n\\r\\n'\n"
            "            + 'cheap pills casino bonus winner unsecured credit refinance click now\\r\\n' * 40).encode()\n"
            "    engine.LearnMessage(junk, len(junk), 1)\n"
            "for message in sys.argv[2:]:\n"
            "    good = open(message, 'rb').read()\n"
            "    engine.LearnMessage(good, len(good), 0)\n"
            "engine.LibraryShutdown()\n")
        good = []
        for i in range(100):
            path = os.path.join(self.root, f"good{i}.eml")
            with open(path, "wb") as f:
                f.write(make_message(1_000_000 + i * JUNK_EVERY + 1, 5000))
            good.append(path)
        subprocess.run([sys.executable, "-c", teach, self.install + "libVarnokEngine.so"] + good, env=self.env,
                       check=True)
        for path in good:
            os.remove(path)

    def start(self):
        self.process = subprocess.Popen([os.path.join(self.bin_dir, "varnokd")], env=self.env,
                                        stderr=subprocess.PIPE, text=True)
        wait_for_port(self.port)

    def timed_run(self, done, what, poll=0.005):
        """Starts varnokd and stops it once `done()` holds: gives the seconds from the start until then and its peak
        resident memory in KiB. `what` names the work in the error raised when varnokd ends before."""
        started = time.monotonic()
        self.start()
        while not done():
            if self.process.poll() is not None:
                raise RuntimeError(f"varnokd ended during the {what}")
            time.sleep(poll)
        elapsed = time.monotonic() - started
        peak = self.peak_memory_kib()
        self.stop()
        return elapsed, peak

    def peak_memory_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        _, errors = self.process.communicate(timeout=60)
        if self.process.returncode != 0:
            raise RuntimeError(f"varnokd ended with {self.process.returncode}: {errors}")
        fetch_failures = [line for line in errors.splitlines() if line.startswith("varnok: ")]
        if fetch_failures:
            raise RuntimeError("a fetch failed: " + fetch_failures[0])

    def stored(self):
        """The stored messages, and those of them whose subject carries the junk mark."""
        with sqlite3.connect(self.data + "mail.db") as db:
            return db.execute("select count(*), sum(instr(Data, 'Subject: JUNKMAIL:') > 0) from messages").fetchone()

    def clear(self):
        """Forgets the stored messages and the ledger of what was fetched: the refilled mailbox is new mail."""
        with sqlite3.connect(self.data + "mail.db") as db:
            db.execute("delete from messages")
            db.execute("delete from fetchledger")


@contextlib.contextmanager
def local_login_peers(bin_dir, messages, size):
    """In a private folder: Dovecot holding `messages` messages of about `size` octets, and varnokd (not started)
    fetching them as one account whose local login is kept as an Argon2id hash of the strength the product stores.
    Dovecot is stopped at the end."""
    with tempfile.TemporaryDirectory(prefix="varnok-bench-") as root:
        local_hash = password_hash(LOCAL_PASSWORD)
        dovecot = Dovecot(root, [make_message(i, size) for i in range(messages)], local_hash)
        try:
            yield dovecot, Varnokd(root, bin_dir, dovecot.port, local_hash)
        finally:
            dovecot.stop()


def time_varnokd_fetch(dovecot, varnokd, expected):
    dovecot.refill()
    varnokd.clear()
    elapsed, peak = varnokd.timed_run(lambda: dovecot.count() == 0, "fetch")
    stored, marked = varnokd.stored()
    junk = (expected + JUNK_EVERY - 1) // JUNK_EVERY
    if stored != expected or marked != junk:
        raise RuntimeError(f"varnokd stored {stored} of {expected} messages, {marked} of {junk} junk marked")
    return elapsed, peak


def time_fetchmail(dovecot, root, expected):
    dovecot.refill()
    home = os.path.join(root, "fetchmail")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    output = os.path.join(home, "bsmtp_out.txt")
    rc = os.path.join(home, "fetchmailrc")
    with open(rc, "w") as f:
        f.write(f"set no syslog\npoll 127.0.0.1 service {dovecot.port} protocol pop3 auth password timeout 60\n"
                f"  user \"{USER}\" there with password \"{PASSWORD}\" is \"root\" here\n"
                f"  options fetchall nokeep no rewrite sslproto ''\n  bsmtp \"{output}\"\n")
    os.chmod(rc, 0o600)
    started = time.monotonic()
    subprocess.run(["fetchmail", "-f", rc], env=dict(os.environ, FETCHMAILHOME=home), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.monotonic() - started
    if dovecot.count() != 0:
        raise RuntimeError("fetchmail left messages upstream")
    with open(output, "rb") as f:
        delivered = f.read().count(b"MAIL FROM:")
    if delivered != expected:
        raise RuntimeError(f"fetchmail wrote {delivered} of {expected} messages")
    return elapsed


BARE_CLIENT = """
import poplib, sys
client = poplib.POP3("127.0.0.1", int(sys.argv[1]), timeout=60)
client.user(sys.argv[2])
client.pass_(sys.argv[3])
count, _ = client.stat()
for i in range(1, count + 1):
    client.retr(i)
    client.dele(i)
client.quit()
"""


def time_bare_client(dovecot, expected):
    """A client that downloads and deletes every message and keeps nothing, as a process of its own."""
    dovecot.refill()
    started = time.monotonic()
    subprocess.run(["/usr/bin/python3", "-c", BARE_CLIENT, str(dovecot.port), USER, PASSWORD], check=True)
    elapsed = time.monotonic() - started
    if dovecot.count() != 0:
        raise RuntimeError("the bare client left messages upstream")
    return elapsed


def time_poplib(port, user, password, expected):
    started = time.monotonic()
    client = poplib.POP3("127.0.0.1", port, timeout=60)
    client.user(user)
    client.pass_(password)
    count, _ = client.stat()
    if count != expected:
        raise RuntimeError(f"{count} messages on port {port}, {expected} expected")
    for i in range(1, count + 1):
        client.retr(i)
    client.quit()
    return time.monotonic() - started


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bin_dir", nargs="?", default=os.path.join(here, "..", "build", "bin"))
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--size", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--one-message-mib", type=int, default=0)
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin_dir)
    for needed in ("varnokd", "libvarnok.so", "libVarnokEngine.so"):
        if not os.path.exists(os.path.join(bin_dir, needed)):
            sys.exit(f"{needed} is not in {bin_dir}: build the targets varnokd, varnok and VarnokEngine first")
    for program in ("/usr/sbin/dovecot", shutil.which("fetchmail")):
        if not program or not os.path.exists(program):
            sys.exit("dovecot and fetchmail are needed (scripts/install-deps.sh installs them)")

    if args.one_message_mib:
        one_big_message(bin_dir, args.one_message_mib)
        return

    with tempfile.TemporaryDirectory(prefix="varnok-bench-") as root:
        messages = [make_message(i, args.size) for i in range(args.messages)]
        local_hash = password_hash(LOCAL_PASSWORD)
        dovecot = Dovecot(root, messages, local_hash)
        try:
            varnokd = Varnokd(root, bin_dir, dovecot.port, local_hash)
            fetch_varnok, fetch_fetchmail, fetch_bare, peaks = [], [], [], []
            for _ in range(args.rounds):
                elapsed, peak = time_varnokd_fetch(dovecot, varnokd, args.messages)
                fetch_varnok.append(elapsed)
                peaks.append(peak)
                fetch_fetchmail.append(time_fetchmail(dovecot, root, args.messages))
                fetch_bare.append(time_bare_client(dovecot, args.messages))

            # (b): the messages of the last fetch stay in varnokd's tables; no start-up fetch this time.
            with sqlite3.connect(varnokd.data + "mail.db") as db:
                db.execute("update accounts set ChkOnStartUp=0")
            dovecot.refill()
            varnokd.start()
            serve_varnok, serve_dovecot, serve_dovecot_hashed = [], [], []
            try:
                for _ in range(args.rounds):
                    serve_varnok.append(time_poplib(varnokd.port, LOCAL_USER, LOCAL_PASSWORD, args.messages))
                    serve_dovecot.append(time_poplib(dovecot.port, USER, PASSWORD, args.messages))
                    serve_dovecot_hashed.append(time_poplib(dovecot.port, HASHED_USER, LOCAL_PASSWORD, args.messages))
            finally:
                varnokd.stop()
        finally:
            dovecot.stop()

    def line(label, values):
        return f"  {label:<34} median {statistics.median(values):7.3f} s  ({', '.join(f'{v:.3f}' for v in values)})"

    def ratio(label, mine, theirs, goal):
        value = statistics.median(mine) / statistics.median(theirs)
        print(f"  ratio {label}: {value:.2f}x (goal <= {goal}x: {'met' if value <= goal else 'missed'})")

    megabytes = args.messages * args.size / 1e6
    print(f"{args.messages} messages of about {args.size} octets ({megabytes:.1f} MB), {args.rounds} rounds, loopback")
    print("(a) fetch from Dovecot")
    print(line("varnokd (fetch, judge, store)", fetch_varnok))
    print(line("fetchmail (bsmtp output)", fetch_fetchmail))
    print(line("bare client (RETR, DELE, keep none)", fetch_bare))
    ratio("varnokd / fetchmail", fetch_varnok, fetch_fetchmail, 0.35)
    ratio("varnokd / bare client", fetch_varnok, fetch_bare, 1.5)
    print(f"  varnokd peak resident memory during the fetch: {max(peaks) / 1024:.1f} MiB")
    print("(b) poplib downloading all messages")
    print(line("from varnokd's local server", serve_varnok))
    print(line("from Dovecot, password in clear", serve_dovecot))
    print(line("from Dovecot, Argon2id as varnokd", serve_dovecot_hashed))
    ratio("varnokd / Dovecot (clear)", serve_varnok, serve_dovecot, 1.2)
    ratio("varnokd / Dovecot (Argon2id, like for like)", serve_varnok, serve_dovecot_hashed, 1.2)


def one_big_message(bin_dir, mib):
    """varnokd's peak memory while it fetches and stores one message of `mib` MiB."""
    with tempfile.TemporaryDirectory(prefix="varnok-bench-") as root:
        body_line = ("x" * 998 + "\r\n").encode()
        header = make_message(0, 0)
        message = header + body_line * (mib * 1024 * 1024 // len(body_line))
        local_hash = password_hash(LOCAL_PASSWORD)
        dovecot = Dovecot(root, [message], local_hash)
        try:
            varnokd = Varnokd(root, bin_dir, dovecot.port, local_hash)
            elapsed, peak = time_varnokd_fetch(dovecot, varnokd, 1)
        finally:
            dovecot.stop()
    print(f"one message of {len(message) / 2**20:.1f} MiB: fetched and stored in {elapsed:.2f} s, "
          f"varnokd peak resident memory {peak / 1024:.1f} MiB ({peak * 1024 / len(message):.2f}x the message)")


if __name__ == "__main__":
    main()
