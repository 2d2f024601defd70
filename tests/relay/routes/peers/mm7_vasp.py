#!/usr/bin/python3
"""A VASP for the MM7 route tests: an HTTP/1.1 server on 127.0.0.1 that records every request
and answers from a script, with Basic or RFC 2617 Digest checks of its own.

Usage:
  mm7_vasp.py --port P [--host 127.0.0.1] [--tls CERT KEY] [--out DIR] [--script FILE]
              [--basic USER:PASS] [--php SCRIPT]
              [--digest USER:PASS [--realm R] [--nonce N] [--opaque O]
                                  [--qop auth,auth-int | --no-qop] [--proxy]]

  --port 0      the kernel picks the port; stdout's first line is the bound port either way,
                written once the server accepts connections.
  --tls         wraps every connection in TLS (Python's ssl module, that is OpenSSL); the
                handshake runs on the connection's own thread, a failed one is recorded.
  --out DIR     records each request, numbered in arrival order from 1 (NNNN is %04d):
                  NNNN.head  the request line and header lines as received (CRLF each)
                  NNNN.body  the body bytes
                  NNNN.meta  "key=value" lines, written last (a test may poll for it):
                             n, connection (1, 2, ... per accepted TCP connection: two requests
                             with the same number shared one connection), method, path,
                             version, body_size, auth (none, basic, digest), auth_ok (yes/no),
                             auth_reason, auth_user, and for Digest: nonce, nc, cnonce, qop,
                             uri, opaque, fields (parameter names in the order sent), then
                             status (the HTTP status answered) and reply (script, default,
                             challenge)
                DIR/connections.log holds "open C PEER", "tls-error C TEXT" and
                "close C requests=K" lines.
  --php SCRIPT  also runs SCRIPT through Debian's php-cgi as a CGI for every request that passed
                the auth checks (REDIRECT_STATUS=1, SCRIPT_FILENAME, REQUEST_METHOD,
                CONTENT_TYPE, CONTENT_LENGTH, the body on standard input), so PHP's own parser
                fills $_POST and $_FILES; what the script prints after its CGI headers is
                recorded as NNNN.php (before NNNN.meta). The answer still comes from --script.
  --script FILE the replies, one per request that passed the auth checks, in order: a JSON
                array of objects or one JSON object per line (blank and "#" lines skipped).
                When the script is absent or used up, the answer is the default: a SubmitRsp
                (DeliverRsp, DeliveryReportRsp, ReadReplyRsp after those requests) with
                StatusCode 1000 and, for submissions, a MessageID "vasp-N".
                Keys of a reply (all optional):
                  status       HTTP status, default 200; reason: its phrase
                  version      "HTTP/1.1" (default) or "HTTP/1.0"; an HTTP/1.0 answer closes the
                               connection after it unless its headers hold Connection: Keep-Alive
                  headers      object or list of [name, value] pairs, added to the answer
                  body         the answer's body as given (replaces the SOAP answer)
                  body_hex     the answer's body as hex digits (binary answers); its
                               Content-Type is content_type, default
                               application/vnd.wap.mms-message
                  status_code  MM7 StatusCode of the SOAP answer; with it a MessageID is written
                               only when message_id is given ("auto": "vasp-N")
                  status_text, details, message_id   elements of the SOAP answer
                  delay        seconds to wait before answering
                  hang         true: never answer; the connection is held until the client
                               closes it
                  drop         true: close the connection without answering
                  close_after  true: close the connection after the answer, without saying so
                  raw          text sent as the whole answer (status line and all)
                  repeat       use this reply for that many requests (default 1)
  --basic       requests must carry Basic USER:PASS, else 401 with a Basic challenge.
  --digest      requests must carry a valid Digest authorization (RFC 2617, MD5, qop auth,
                auth-int or none), else 401 with WWW-Authenticate (407 with
                Proxy-Authenticate and Proxy-Authorization with --proxy). The fixture computes
                the expected response itself with hashlib, checks user, realm, nonce, uri,
                opaque and qop, and that no nc repeats for the nonce. Defaults: realm
                "mm7-vasp", a random nonce, no opaque, qop "auth".
The process runs until it is killed.
"""
import argparse
import base64
import hashlib
import json
import os
import re
import secrets
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MM7_NS = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2"
ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--out")
    p.add_argument("--script")
    p.add_argument("--basic")
    p.add_argument("--digest")
    p.add_argument("--realm", default="mm7-vasp")
    p.add_argument("--nonce")
    p.add_argument("--opaque")
    p.add_argument("--qop", default="auth")
    p.add_argument("--no-qop", action="store_true")
    p.add_argument("--proxy", action="store_true")
    p.add_argument("--php")
    return p.parse_args()


def load_script(path):
    if not path:
        return []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if text.lstrip().startswith("["):
        entries = json.loads(text)
    else:
        entries = [json.loads(line) for line in text.splitlines()
                   if line.strip() and not line.lstrip().startswith("#")]
    replies = []
    for e in entries:
        replies.extend([e] * int(e.get("repeat", 1)))
    return replies


def md5(text):
    return hashlib.md5(text.encode("utf-8") if isinstance(text, str) else text).hexdigest()


AUTH_PARAM = re.compile(r'\s*([A-Za-z0-9_-]+)\s*=\s*("((?:[^"\\]|\\.)*)"|[^,\s]*)\s*(,|$)')


def parse_auth_params(text):
    """The parameters of a Digest authorization as (name, value) pairs in their order."""
    pairs = []
    pos = 0
    while pos < len(text):
        m = AUTH_PARAM.match(text, pos)
        if not m:
            return None
        value = m.group(3) if m.group(2).startswith('"') else m.group(2)
        if m.group(2).startswith('"'):
            value = re.sub(r"\\(.)", r"\1", value)
        pairs.append((m.group(1), value))
        pos = m.end()
    return pairs


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.requests = 0
        self.connections = 0
        self.replies = load_script(args.script)
        self.next_reply = 0
        self.nonce = args.nonce or secrets.token_hex(16)
        self.seen_nc = {}  # nonce -> set of nc values
        self.digest_user, self.digest_pass = (args.digest.split(":", 1) if args.digest
                                              else (None, None))
        self.basic_user, self.basic_pass = (args.basic.split(":", 1) if args.basic
                                            else (None, None))
        self.qop_offered = [] if args.no_qop else [q.strip() for q in args.qop.split(",")
                                                   if q.strip()]
        if args.out:
            os.makedirs(args.out, exist_ok=True)

    def event(self, line):
        if not self.args.out:
            return
        with self.lock:
            with open(os.path.join(self.args.out, "connections.log"), "a") as f:
                f.write(line + "\n")

    def take_reply(self):
        with self.lock:
            if self.next_reply < len(self.replies):
                r = self.replies[self.next_reply]
                self.next_reply += 1
                return r, "script"
            return None, "default"

    def note_nc(self, nonce, nc):
        """True when nc is new for nonce."""
        with self.lock:
            seen = self.seen_nc.setdefault(nonce, set())
            if nc in seen:
                return False
            seen.add(nc)
            return True

    def challenge(self):
        a = self.args
        parts = ['realm="%s"' % a.realm, 'nonce="%s"' % self.nonce]
        if self.qop_offered:
            parts.append('qop="%s"' % ",".join(self.qop_offered))
        if a.opaque is not None:
            parts.append('opaque="%s"' % a.opaque)
        return "Digest " + ", ".join(parts)


STATE = None
CONNECTION = threading.local()


def check_digest(handler, header, body, meta):
    st = STATE
    meta["auth"] = "digest"
    if not header.lower().startswith("digest "):
        meta["auth"] = "basic" if header.lower().startswith("basic ") else "none"
        return "no digest authorization"
    pairs = parse_auth_params(header[7:])
    if pairs is None:
        return "unparsable parameters"
    fields = dict((k.lower(), v) for k, v in pairs)
    meta["fields"] = ",".join(k for k, _ in pairs)
    for k in ("username", "nonce", "nc", "cnonce", "qop", "uri", "opaque", "realm"):
        if k in fields:
            meta[k if k != "username" else "auth_user"] = fields[k]
    for k in ("username", "realm", "nonce", "uri", "response"):
        if k not in fields:
            return "missing " + k
    if fields["username"] != st.digest_user:
        return "wrong user"
    if fields["realm"] != st.args.realm:
        return "wrong realm"
    if fields["nonce"] != st.nonce:
        return "unknown nonce"
    target = handler.path
    absolute = target.startswith(("http://", "https://"))
    if fields["uri"] != target and not (absolute and
                                        urllib.parse.urlsplit(target).path == fields["uri"]):
        # An absolute-form target (a request through a proxy) may be named by its path alone.
        return "uri differs from the request target"
    if st.args.opaque is not None and fields.get("opaque") != st.args.opaque:
        return "wrong opaque"
    if fields.get("algorithm", "MD5").upper() != "MD5":
        return "unsupported algorithm"
    ha1 = md5("%s:%s:%s" % (st.digest_user, st.args.realm, st.digest_pass))
    qop = fields.get("qop")
    if st.qop_offered:
        if qop is None:
            return "qop missing"
        if qop not in st.qop_offered:
            return "qop not offered"
    elif any(k in fields for k in ("qop", "nc", "cnonce")):
        return "qop, nc or cnonce without qop offered"
    if qop == "auth-int":
        ha2 = md5("%s:%s:%s" % (handler.command, fields["uri"], md5(body)))
    else:
        ha2 = md5("%s:%s" % (handler.command, fields["uri"]))
    if qop:
        nc, cnonce = fields.get("nc", ""), fields.get("cnonce", "")
        if not re.fullmatch(r"[0-9a-f]{8}", nc) or int(nc, 16) == 0:
            return "bad nc"
        if not cnonce:
            return "missing cnonce"
        expected = md5("%s:%s:%s:%s:%s:%s" % (ha1, fields["nonce"], nc, cnonce, qop, ha2))
    else:
        expected = md5("%s:%s:%s" % (ha1, fields["nonce"], ha2))
    if fields["response"] != expected:
        return "wrong response"
    if qop and not st.note_nc(fields["nonce"], fields["nc"]):
        return "nc repeated"
    return ""


def check_basic(header, meta):
    st = STATE
    meta["auth"] = "none"
    if not header.lower().startswith("basic "):
        return "no basic authorization"
    meta["auth"] = "basic"
    try:
        user, _, password = base64.b64decode(header[6:].strip(), validate=True) \
            .decode("utf-8").partition(":")
    except Exception:
        return "bad basic token"
    meta["auth_user"] = user
    if user != st.basic_user or password != st.basic_pass:
        return "wrong user or password"
    return ""


def soap_answer(request_body, reply, n):
    text = request_body.decode("utf-8", "replace")
    m = re.search(r"<(?:[A-Za-z0-9]+:)?TransactionID[^>]*>([^<]*)<", text)
    tid = m.group(1).strip() if m else ""
    kind = "SubmitRsp"
    for req, rsp in (("DeliveryReportReq", "DeliveryReportRsp"), ("ReadReplyReq", "ReadReplyRsp"),
                     ("DeliverReq", "DeliverRsp")):
        if re.search(r"<(?:[A-Za-z0-9]+:)?%s[\s>]" % req, text):
            kind = rsp
            break
    submission = kind in ("SubmitRsp", "DeliverRsp")
    if reply is None or "status_code" not in reply:
        code, message_id = "1000", ("auto" if submission else None)
        status_text = "Success"
    else:
        code, message_id = str(reply["status_code"]), reply.get("message_id")
        status_text = None
    if reply is not None:
        status_text = reply.get("status_text", status_text)
        if "message_id" in reply:
            message_id = reply["message_id"]
    if message_id == "auto":
        message_id = "vasp-%d" % n
    status = "<StatusCode>%s</StatusCode>" % code
    if status_text is not None:
        status += "<StatusText>%s</StatusText>" % status_text
    if reply is not None and reply.get("details") is not None:
        status += "<Details>%s</Details>" % reply["details"]
    return ('<?xml version="1.0" encoding="UTF-8"?>\r\n'
            '<env:Envelope xmlns:env="%s">\r\n<env:Header>\r\n'
            '<mm7:TransactionID xmlns:mm7="%s" env:mustUnderstand="1">%s</mm7:TransactionID>\r\n'
            '</env:Header>\r\n<env:Body>\r\n<%s xmlns="%s">\r\n<MM7Version>5.5.0</MM7Version>\r\n'
            '<Status>%s</Status>\r\n%s</%s>\r\n</env:Body>\r\n</env:Envelope>\r\n'
            % (ENV_NS, MM7_NS, tid, kind, MM7_NS, status,
               "<MessageID>%s</MessageID>\r\n" % message_id if message_id else "", kind))


def run_php(script, method, headers, body):
    """What php-cgi prints for the request after its CGI header block."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "REDIRECT_STATUS": "1",
           "GATEWAY_INTERFACE": "CGI/1.1", "SCRIPT_FILENAME": os.path.abspath(script),
           "REQUEST_METHOD": method, "CONTENT_TYPE": headers.get("Content-Type", ""),
           "CONTENT_LENGTH": str(len(body)), "SERVER_PROTOCOL": "HTTP/1.1"}
    try:
        done = subprocess.run(["php-cgi"], input=body, env=env, capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return ("php-cgi failed: %s" % e).encode("utf-8")
    out = done.stdout
    for sep in (b"\r\n\r\n", b"\n\n"):
        at = out.find(sep)
        if at >= 0:
            return out[at + len(sep):]
    return out


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "mm7-vasp"
    sys_version = ""

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def answer(self):
        st = STATE
        body = self.read_body()
        CONNECTION.requests += 1
        with st.lock:
            st.requests += 1
            n = st.requests
        meta = {"n": n, "connection": CONNECTION.number, "method": self.command,
                "path": self.path, "version": self.request_version, "body_size": len(body),
                "auth": "none", "auth_ok": "yes", "auth_reason": ""}
        head = self.raw_requestline.decode("latin-1").rstrip("\r\n") + "\r\n"
        for k, v in self.headers.items():
            head += "%s: %s\r\n" % (k, v)

        reply, source, reason = None, "", ""
        if st.digest_user is not None:
            field = "Proxy-Authorization" if st.args.proxy else "Authorization"
            reason = check_digest(self, self.headers.get(field, ""), body, meta)
        elif st.basic_user is not None:
            reason = check_basic(self.headers.get("Authorization", ""), meta)
        else:
            auth = self.headers.get("Authorization", "")
            if auth.lower().startswith("basic "):
                check_basic(auth, meta)
        if reason:
            meta["auth_ok"], meta["auth_reason"] = "no", reason
            source = "challenge"
            if st.digest_user is not None:
                name = "Proxy-Authenticate" if st.args.proxy else "WWW-Authenticate"
                reply = {"status": 407 if st.args.proxy else 401,
                         "headers": [[name, st.challenge()]], "body": "denied\r\n"}
            else:
                reply = {"status": 401, "headers": [["WWW-Authenticate",
                                                     'Basic realm="%s"' % st.args.realm]],
                         "body": "denied\r\n"}
        else:
            reply, source = st.take_reply()
        if not reason and st.args.php and st.args.out:
            write_atomic(os.path.join(st.args.out, "%04d.php" % n),
                         run_php(st.args.php, self.command, self.headers, body))
        r = reply or {}
        meta["status"] = r.get("status", 200) if not r.get("raw") else "raw"
        meta["reply"] = source
        self.record(n, head, body, meta)

        if r.get("delay"):
            time.sleep(float(r["delay"]))
        if r.get("hang"):
            self.close_connection = True
            try:
                while self.connection.recv(65536):
                    pass
            except OSError:
                pass
            return
        if r.get("drop"):
            self.close_connection = True
            return
        if r.get("raw") is not None:
            self.wfile.write(r["raw"].encode("utf-8"))
        else:
            self.send_reply(r, body, n)
        self.wfile.flush()
        if r.get("close_after"):
            self.close_connection = True

    def send_reply(self, r, request_body, n):
        if "body_hex" in r:
            data = bytes.fromhex(r["body_hex"])
            content_type = r.get("content_type", "application/vnd.wap.mms-message")
        elif "body" in r:
            data = r["body"].encode("utf-8")
            content_type = "text/plain"
        else:
            data = soap_answer(request_body, r if r else None, n).encode("utf-8")
            content_type = "text/xml; charset=utf-8"
        headers = r.get("headers", [])
        if isinstance(headers, dict):
            headers = list(headers.items())
        version = r.get("version", "HTTP/1.1")
        status = int(r.get("status", 200))
        reason = r.get("reason", self.responses.get(status, ("",))[0])
        lines = ["%s %d %s" % (version, status, reason), "Content-Type: " + content_type,
                 "Content-Length: %d" % len(data)]
        names = set()
        for k, v in headers:
            lines.append("%s: %s" % (k, v))
            names.add(k.lower())
        keep_alive = any(k.lower() == "connection" and v.lower() == "keep-alive"
                         for k, v in headers)
        closing = any(k.lower() == "connection" and v.lower() == "close" for k, v in headers)
        if version == "HTTP/1.0" and not keep_alive:
            self.close_connection = True
        if closing:
            self.close_connection = True
        elif self.close_connection and "connection" not in names and version != "HTTP/1.0":
            lines.append("Connection: close")
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + data)

    def record(self, n, head, body, meta):
        out = STATE.args.out
        if not out:
            return
        base = os.path.join(out, "%04d" % n)
        write_atomic(base + ".head", head.encode("latin-1", "replace"))
        write_atomic(base + ".body", body)
        write_atomic(base + ".meta", "".join("%s=%s\n" % (k, str(v).replace("\n", " "))
                                             for k, v in meta.items()).encode("utf-8"))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, context):
        self.context = context
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        st = STATE
        with st.lock:
            st.connections += 1
            number = st.connections
        CONNECTION.number = number
        CONNECTION.requests = 0
        st.event("open %d %s:%d" % (number, client_address[0], client_address[1]))
        conn = request
        try:
            if self.context is not None:
                try:
                    conn = self.context.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    st.event("tls-error %d %s" % (number, str(e).replace("\n", " ")))
                    return
            Handler(conn, client_address, self)
        except (ConnectionError, ssl.SSLError, OSError):
            pass
        finally:
            if conn is not request:
                try:
                    conn.close()
                except OSError:
                    pass
            st.event("close %d requests=%d" % (number, CONNECTION.requests))


def main():
    global STATE
    args = parse_args()
    STATE = State(args)
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    server = Server((args.host, args.port), context)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
