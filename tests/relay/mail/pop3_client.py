# POP3 client of the relay's mail tests: runs one scenario against 127.0.0.1:<port> and prints
# what it saw, one item a line. Usage: pop3_client.py <port> <scenario> [args...]
import hashlib
import poplib
import re
import socket
import sys

port = int(sys.argv[1])
scenario = sys.argv[2]
args = sys.argv[3:]


def connect():
    return poplib.POP3("127.0.0.1", port, timeout=10)


def show(*items):
    print(*items, flush=True)


def attempt(fn):
    try:
        return fn().decode("latin-1")
    except poplib.error_proto as e:
        return str(e.args[0].decode("latin-1") if isinstance(e.args[0], bytes) else e.args[0])


if scenario == "apop":
    # args: user password variant(as-is|lower|upper|wrong)
    user, password, variant = args
    p = connect()
    welcome = p.getwelcome().decode()
    show("welcome", welcome)
    stamp = re.search(r"<[^>]*>", welcome).group(0)
    show("stamp", stamp)
    secret = {"as-is": password, "lower": password.lower(), "upper": password.upper(),
              "wrong": password + "x"}[variant]
    digest = hashlib.md5((stamp + secret).encode()).hexdigest()
    if variant == "upper":
        digest = digest.upper()
    show("apop", attempt(lambda: p._shortcmd("APOP %s %s" % (user, digest))))
    show("stat", attempt(lambda: p._shortcmd("STAT")))
elif scenario == "login":
    # args: user password; shows STAT before login, USER, PASS and STAT after
    user, password = args
    p = connect()
    show("noop", attempt(lambda: p._shortcmd("NOOP")))
    show("stat-before", attempt(lambda: p._shortcmd("STAT")))
    show("user", attempt(lambda: p._shortcmd("USER " + user)))
    show("pass", attempt(lambda: p._shortcmd("PASS " + password)))
    show("stat", attempt(lambda: p._shortcmd("STAT")))
elif scenario == "list":
    user, password = args
    p = connect()
    p.user(user)
    p.pass_(password)
    show("stat", p.stat())
    resp, lines, _ = p.list()
    for line in lines:
        show("list", line.decode())
    resp, lines, _ = p.uidl()
    for line in lines:
        show("uidl", line.decode())
    show("list-one", attempt(lambda: p._shortcmd("LIST 2")))
    show("list-zero", attempt(lambda: p._shortcmd("LIST 0")))
    show("uidl-big", attempt(lambda: p._shortcmd("UIDL 99")))
    p.quit()
elif scenario == "retr":
    # args: user password n; prints the reply line and each line of the message
    user, password, n = args
    p = connect()
    p.user(user)
    p.pass_(password)
    resp, lines, octets = p.retr(int(n))
    show("resp", resp.decode())
    for line in lines:
        show("line", line.decode("utf-8"))
    p.quit()
elif scenario == "raw-retr":
    # args: user password n out-file; writes the bytes between the reply line and the final "."
    user, password, n, out = args
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    f = s.makefile("rb")
    f.readline()
    for cmd in ("USER " + user, "PASS " + password, "RETR " + n):
        s.sendall(cmd.encode() + b"\r\n")
        reply = f.readline()
    show("resp", reply.decode().strip())
    data = b""
    while not data.endswith(b"\r\n.\r\n") and data != b".\r\n":
        chunk = f.readline()
        if not chunk:
            break
        data += chunk
    open(out, "wb").write(data)
    s.sendall(b"QUIT\r\n")
elif scenario == "dele":
    # args: user password then commands (DELE 1, RSET, RETR 1, ...), QUIT at the end
    user, password = args[:2]
    p = connect()
    p.user(user)
    p.pass_(password)
    for cmd in args[2:]:
        show(cmd, attempt(lambda: p._shortcmd(cmd)))
    show("quit", p.quit().decode())
