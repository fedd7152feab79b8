#!/usr/bin/python3
"""An SMTP server for the tests that keeps what it receives.

    smtp_sink.py HOST PORT DIR [--reject-recipients]

Writes into DIR:
  ready          once the server listens
  connections    one line per connection taken after that
  NNNN.eml       each message as received (dot-unstuffed, CR LF kept)
  NNNN.env       its envelope: helo=..., mail_from=..., rcpt_tos=... (comma-separated)
With --reject-recipients every RCPT TO gets "550 5.1.1 User unknown", so no message is ever taken.
Stops on SIGTERM or SIGINT.
"""
import itertools
import os
import signal
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP

host, port, outdir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
reject_recipients = "--reject-recipients" in sys.argv[4:]
os.makedirs(outdir, exist_ok=True)
sequence = itertools.count(1)
listening = threading.Event()


def append(name, text):
    with open(os.path.join(outdir, name), "a") as f:
        f.write(text)


class Sink:
    async def handle_HELO(self, server, session, envelope, hostname):
        session.host_name = hostname
        session.greeting = "HELO"
        return "250 {}".format(server.hostname)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        session.greeting = "EHLO"
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if reject_recipients:
            return "550 5.1.1 User unknown"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        n = next(sequence)
        with open(os.path.join(outdir, f"{n:04d}.eml"), "wb") as f:
            f.write(envelope.original_content)
        with open(os.path.join(outdir, f"{n:04d}.env"), "w") as f:
            f.write(f"helo={getattr(session, 'greeting', '')} {session.host_name}\n"
                    f"mail_from={envelope.mail_from}\n"
                    f"rcpt_tos={','.join(envelope.rcpt_tos)}\n")
        return "250 2.0.0 Stored"


class SinkController(Controller):
    def factory(self):
        # Called once for each connection; the controller's own trial connection, which start() waits for,
        # comes before `listening` and is not counted.
        if listening.is_set():
            append("connections", "connect\n")
        return SMTP(self.handler, **self.SMTP_kwargs)


controller = SinkController(Sink(), hostname=host, port=port)
controller.start()
listening.set()
append("ready", "listening\n")
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *args: stop.set())
signal.signal(signal.SIGINT, lambda *args: stop.set())
stop.wait()
controller.stop()
