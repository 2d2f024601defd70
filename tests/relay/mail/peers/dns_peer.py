#!/usr/bin/python3
"""A name server for the MX client tests (dnslib), on 127.0.0.1 (UDP).

dns_peer.py MODE [ARG]; prints "READY <port>" once listening.
  nxdomain       every answer is an authoritative name error
  tricks         the first query gets three false answers (wrong id, from another port, another
                 question, each naming evil.example.test) and then the true one (MX 10
                 good.example.test); later queries the true one at once
  raw HEX        the answer is the query's id followed by the bytes HEX
"""
import socket
import sys

from dnslib import DNSRecord, MX, QTYPE, RCODE, RR


def main():
    mode = sys.argv[1]
    raw = bytes.fromhex(sys.argv[2]) if mode == "raw" else b""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    print("READY %d" % sock.getsockname()[1], flush=True)
    tricked = False
    while True:
        data, peer = sock.recvfrom(4096)
        if mode == "raw":
            sock.sendto(data[:2] + raw, peer)
            continue
        query = DNSRecord.parse(data)
        reply = query.reply()
        if mode == "nxdomain":
            reply.header.rcode = RCODE.NXDOMAIN
            reply.header.aa = 1
            sock.sendto(reply.pack(), peer)
            continue
        if not tricked:
            tricked = True
            evil = query.reply()
            evil.add_answer(RR(query.q.qname, QTYPE.MX, rdata=MX("evil.example.test", 1)))
            wrong_id = DNSRecord.parse(evil.pack())
            wrong_id.header.id = (query.header.id + 1) & 0xFFFF
            sock.sendto(wrong_id.pack(), peer)
            other.sendto(evil.pack(), peer)
            other_question = DNSRecord.question("other.test", "MX")
            other_question.header.id = query.header.id
            fake = other_question.reply()
            fake.add_answer(RR("other.test", QTYPE.MX, rdata=MX("evil.example.test", 1)))
            sock.sendto(fake.pack(), peer)
            continue
        reply.add_answer(RR(query.q.qname, QTYPE.MX, rdata=MX("good.example.test", 10)))
        sock.sendto(reply.pack(), peer)


if __name__ == "__main__":
    main()
