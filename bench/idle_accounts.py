#!/usr/bin/python3
"""Measures what idle accounts cost: varnokd's CPU while it watches IMAP accounts and waits for the schedules of POP3
accounts, with no mail arriving.

Usage: /usr/bin/python3 bench/idle_accounts.py [BIN_DIR] [--imap N] [--pop3 N] [--seconds S]

BIN_DIR is the build's bin folder (default: build/bin of this checkout). Needs dovecot (dovecot-imapd). varnokd runs
with a private user on 127.0.0.1: N IMAP accounts on one Dovecot user, each in IDLE on its INBOX, and N POP3
accounts fetched every hour (none falls due during the measurement). Once every IMAP watch has begun and a few
seconds have passed, varnokd's user and system CPU time (/proc/PID/stat) is read at the start and the end of S
seconds. Goal: at most 0.05% of a core for 20 + 20 accounts over 10 minutes (the default).
"""
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fetch_vs_fetchmail import Varnokd, password_hash  # noqa: E402
from imap_vs_imaplib import LOCAL_PASSWORD, ImapDovecot, imap_bench_arguments, make_imap_account  # noqa: E402

# The POP3 accounts' server: never asked within the measurement, so nothing needs to listen there.
IDLE_POP3_PORT = 9


def add_accounts(varnokd, imap, pop3):
    """Account 1 (made by Varnokd) is the first IMAP account; the others are copies of it, then the POP3 accounts."""
    columns = ("UserID, Description, \"Email Address\", Pop3ServerName, Pop3UserName, Pop3Password, Pop3Port, "
               "Pop3Timeout, LocalUserName, LocalPassword")
    with sqlite3.connect(varnokd.data + "mail.db") as db:
        for i in range(2, imap + 1):
            db.execute(f"insert into accounts ({columns}, ChkType, ChkOnStartUp) select {columns}, 3, 0 "
                       "from accounts where ID=1")
            db.execute("insert into imapaccounts (AccountID, Folders, JunkFolder, JudgeDays) "
                       "values (last_insert_rowid(), 'INBOX', '', 0)")
        for i in range(pop3):
            db.execute(f"insert into accounts ({columns}, ChkType, ChkIntervalHour, ChkOnStartUp) "
                       f"select UserID, 'pop3-{i}', \"Email Address\", Pop3ServerName, Pop3UserName, Pop3Password, "
                       f"{IDLE_POP3_PORT}, Pop3Timeout, 'pop3-{i}', LocalPassword, 1, 1, 0 from accounts where ID=1")


def watches_begun(varnokd):
    db = sqlite3.connect(varnokd.data + "mail.db")
    try:
        return db.execute("select count(distinct AccountID) from imapfolders where Folder='INBOX'").fetchone()[0]
    finally:
        db.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are the 14th and 15th fields of the whole line, the 12th and 13th after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    args, bin_dir = imap_bench_arguments([("--imap", 20), ("--pop3", 20), ("--seconds", 600.0)])
    with tempfile.TemporaryDirectory(prefix="varnok-bench-") as root:
        # One Dovecot user watched by every IMAP account: its limit of connections from one address is raised.
        dovecot = ImapDovecot(root, [], f"protocol imap {{\n  mail_max_userip_connections = {args.imap + 10}\n}}\n")
        dovecot.refill(full=False)
        try:
            varnokd = Varnokd(root, bin_dir, dovecot.port, password_hash(LOCAL_PASSWORD))
            make_imap_account(varnokd, dovecot.port, 0)
            add_accounts(varnokd, args.imap, args.pop3)
            varnokd.start()
            try:
                deadline = time.monotonic() + 60
                while watches_begun(varnokd) < args.imap:
                    if time.monotonic() > deadline:
                        sys.exit(f"only {watches_begun(varnokd)} of {args.imap} IMAP watches began")
                    time.sleep(0.5)
                time.sleep(5)
                pid = varnokd.process.pid
                before, started = cpu_seconds(pid), time.monotonic()
                time.sleep(args.seconds)
                used, elapsed = cpu_seconds(pid) - before, time.monotonic() - started
                threads = len(os.listdir(f"/proc/{pid}/task"))
            finally:
                varnokd.stop()
            print(f"idle: {args.imap} IMAP accounts in IDLE and {args.pop3} POP3 accounts waiting, {elapsed:.0f} s: "
                  f"varnokd used {used:.2f} s of CPU = {100 * used / elapsed:.3f}% of a core, {threads} threads "
                  f"(goal at most 0.05%)")
        finally:
            dovecot.stop()


if __name__ == "__main__":
    main()
