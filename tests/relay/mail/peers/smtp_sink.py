#!/usr/bin/python3
"""SMTP sink for the mail transport tests (aiosmtpd).

smtp_sink.py HOST PORT DIR [--auth USER:PASS] [--reply ADDRESS=CODE ...] [--tls CERT KEY]
Listens on HOST:PORT (0: any free port), prints "READY <port>" once listening. Each message goes
to DIR/msg-N.eml (the data as received after dot-unstuffing) and DIR/msg-N.env (MAIL FROM, then
one RCPT per line); each RCPT is appended to DIR/rcpt.log, each AUTH to DIR/auth.log as
"mechanism login password". --reply makes RCPT TO of ADDRESS answer CODE ("451", "550").
--tls offers STARTTLS with the PEM certificate and key; each AUTH attempt then also goes to
DIR/auth_tls.log as "tls" or "clear".
"""
import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


def main():
    host, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    auth = None
    tls = None
    replies = {}
    args = sys.argv[4:]
    i = 0
    while i < len(args):
        if args[i] == "--auth":
            auth = args[i + 1]
            i += 2
        elif args[i] == "--tls":
            tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            tls.load_cert_chain(args[i + 1], args[i + 2])
            i += 3
        elif args[i] == "--reply":
            address, code = args[i + 1].rsplit("=", 1)
            replies[address.lower()] = code
            i += 2
        else:
            i += 1
    os.makedirs(out, exist_ok=True)
    counter = [0]

    def append(name, line):
        with open(os.path.join(out, name), "a") as f:
            f.write(line + "\n")

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            append("rcpt.log", address)
            code = replies.get(address.lower())
            if code:
                return code + " refused by the sink"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            counter[0] += 1
            base = os.path.join(out, "msg-%d" % counter[0])
            with open(base + ".tmp", "wb") as f:
                f.write(envelope.original_content or envelope.content)
            with open(base + ".env", "w") as f:
                f.write((envelope.mail_from or "") + "\n")
                for r in envelope.rcpt_tos:
                    f.write(r + "\n")
            os.rename(base + ".tmp", base + ".eml")
            return "250 Message accepted"

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("latin-1")
        password = auth_data.password.decode("latin-1")
        append("auth.log", "%s %s %s" % (mechanism, login, password))
        if tls is not None:
            append("auth_tls.log", "tls" if session.ssl else "clear")
        # handled=False: the server itself answers a refusal with 535.
        return AuthResult(success=(auth is None or auth == login + ":" + password), handled=False)

    def factory():
        if tls is not None:
            # AUTH is taken in clear too, so a client that sends it before STARTTLS is seen.
            return SMTP(Handler(), authenticator=authenticator, auth_require_tls=False,
                        tls_context=tls, hostname="sink.test")
        return SMTP(Handler(), authenticator=authenticator, auth_require_tls=False,
                    hostname="sink.test")

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(factory, host, port))
    print("READY %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    main()
