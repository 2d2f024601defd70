#!/usr/bin/python3
"""The peer of the SMTP intake benchmark: an aiosmtpd server that delivers every message into a
Maildir durably before it answers 250 (written to tmp/, fsync, renamed into new/, the folder
fsynced), the file work in a thread pool so that sessions' syncs can overlap.

smtp_in_peer.py PORT MAILDIR
Listens on 127.0.0.1:PORT (0: any free port) and prints "READY <port>" once listening.
"""
import asyncio
import concurrent.futures
import itertools
import os
import socket
import sys

from aiosmtpd.smtp import SMTP


def main():
    port, maildir = int(sys.argv[1]), sys.argv[2]
    for sub in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    new_fd = os.open(os.path.join(maildir, "new"), os.O_RDONLY | os.O_DIRECTORY)
    host = socket.gethostname()
    counter = itertools.count(1)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=16)

    def deliver(data):
        name = "%d.M%dP%d.%s" % (os.getpid(), next(counter), os.getpid(), host)
        tmp = os.path.join(maildir, "tmp", name)
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(tmp, os.path.join(maildir, "new", name))
        os.fsync(new_fd)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            data = envelope.original_content or envelope.content
            await asyncio.get_running_loop().run_in_executor(pool, deliver, data)
            return "250 Message accepted"

    def factory():
        return SMTP(Handler(), hostname="peer.test", data_size_limit=0)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(factory, "127.0.0.1", port, backlog=256))
    print("READY %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    main()
