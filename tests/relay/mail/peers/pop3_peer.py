#!/usr/bin/python3
"""Dovecot's POP3 server on loopback for the reader tests.

pop3_peer.py DIR: serves DIR/Maildir (its new/ files are the messages) preauthenticated (the greeting is ours), one
dovecot pop3 process per connection on 127.0.0.1; prints "READY <port>" once listening.
"""
import os
import pwd
import socket
import subprocess
import sys
import threading


def main():
    home = sys.argv[1]
    user = "nobody" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
    entry = pwd.getpwnam(user)
    conf = os.path.join(home, "dovecot.conf")
    with open(conf, "w") as f:
        f.write("ssl = no\nlog_path = /dev/stderr\nmail_uid = %d\nmail_gid = %d\n"
                "first_valid_uid = %d\nfirst_valid_gid = %d\n"
                % (entry.pw_uid, entry.pw_gid, entry.pw_uid, entry.pw_gid))
    maildir = os.path.join(home, "Maildir")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    if os.geteuid() == 0:
        os.chmod(home, 0o755)
        for root, dirs, files in os.walk(maildir):
            os.chown(root, entry.pw_uid, entry.pw_gid)
            for name in files:
                os.chown(os.path.join(root, name), entry.pw_uid, entry.pw_gid)
    env = {"USER": user, "HOME": home, "MAIL": "maildir:" + maildir,
           "PATH": "/usr/bin:/bin"}
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("READY %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        # Pipes, not the socket itself: dovecot refuses a socket on its standard input.
        child = subprocess.Popen(["/usr/lib/dovecot/pop3", "-c", conf], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, env=env, bufsize=0)
        # A preauthenticated dovecot sends no greeting of its own.
        conn.sendall(b"+OK dovecot ready\r\n")
        threading.Thread(target=pump_in, args=(conn, child), daemon=True).start()
        threading.Thread(target=pump_out, args=(conn, child), daemon=True).start()


def pump_in(conn, child):
    while True:
        data = conn.recv(65536)
        if not data:
            break
        child.stdin.write(data)
    child.stdin.close()


def pump_out(conn, child):
    while True:
        data = child.stdout.read1(65536) if hasattr(child.stdout, "read1") else os.read(
            child.stdout.fileno(), 65536)
        if not data:
            break
        conn.sendall(data)
    conn.close()


if __name__ == "__main__":
    main()
