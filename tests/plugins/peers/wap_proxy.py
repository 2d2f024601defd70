#!/usr/bin/env python3
# An HTTP proxy standing in for a WAP gateway's HTTP side: logs each request line and its
# headers to LOG, answers a GET with the bytes of BODY_FILE and a POST with "got <length>",
# both as application/vnd.wap.mms-message. Prints its port on the first line.
# Usage: wap_proxy.py LOG BODY_FILE
import http.server
import sys

log = open(sys.argv[1], "a")
with open(sys.argv[2], "rb") as f:
    get_body = f.read()


class Proxy(http.server.BaseHTTPRequestHandler):
    def answer(self, body):
        log.write(self.requestline + "\n" + str(self.headers) + "--\n")
        log.flush()
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.wap.mms-message")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer(get_body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.answer(b"got " + str(len(self.rfile.read(n))).encode())

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Proxy)
print(server.server_address[1], flush=True)
server.serve_forever()
