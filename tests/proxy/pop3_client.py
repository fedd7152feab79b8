"""Drives Python's poplib against a POP3 server and reports what it saw, one line a step.

Usage: pop3_client.py HOST PORT USER PASSWORD OUTDIR STEP...
Steps: stat, list, uidl, retr:N, top:N:M, dele:N, rset, quit, drop (close without QUIT).
A retrieved message is written to OUTDIR/retr-N.eml (or top-N.eml) as poplib gives it back: its lines,
dot-stuffing removed, each followed by CR LF. A refused step prints "error STEP REPLY" and the run goes on.
"""
import poplib
import sys


def text(reply):
    return reply.decode("latin-1")


def main():
    host, port, user, password, outdir = sys.argv[1:6]
    client = poplib.POP3(host, int(port), timeout=60)
    print("greeting", text(client.getwelcome()))
    print("user", text(client.user(user)))
    print("pass", text(client.pass_(password)))
    for step in sys.argv[6:]:
        name, *args = step.split(":")
        try:
            if name == "stat":
                count, size = client.stat()
                print("stat", count, size)
            elif name in ("list", "uidl"):
                reply, lines, _ = getattr(client, name)()
                print(name, text(reply), "|", " | ".join(text(line) for line in lines))
            elif name in ("retr", "top"):
                reply, lines, octets = getattr(client, name)(*[int(a) for a in args])
                with open(f"{outdir}/{name}-{args[0]}.eml", "wb") as out:
                    out.write(b"".join(line + b"\r\n" for line in lines))
                print(name, args[0], text(reply), octets)
            elif name == "dele":
                print("dele", args[0], text(client.dele(int(args[0]))))
            elif name == "rset":
                print("rset", text(client.rset()))
            elif name == "quit":
                print("quit", text(client.quit()))
            elif name == "drop":
                client.close()
                print("drop")
        except poplib.error_proto as error:
            print("error", step, text(error.args[0]))


if __name__ == "__main__":
    main()
