#!/usr/bin/python3
# Stands in for the gateway's web interface on 127.0.0.1: prints "listening <port>", then one
# line per message submission: "SMS user=<basic-auth user>|phone=<PhoneNumber>|text=<Text>",
# and answers as the gateway does when it took the message.
import base64
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        user = ""
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            user = base64.b64decode(auth[6:]).decode("utf-8", "replace").split(":", 1)[0]
        fields = [user] + [query.get(k, [""])[0] for k in ("PhoneNumber", "Text")]
        sys.stdout.write("SMS user=%s|phone=%s|text=%s\n" % tuple(fields))
        sys.stdout.flush()
        body = b"<html><body>Message Submitted</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
sys.stdout.write("listening %d\n" % server.server_address[1])
sys.stdout.flush()
server.serve_forever()
