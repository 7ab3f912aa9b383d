#!/usr/bin/env python3
"""A fake company server for end-to-end tests, on 127.0.0.1.

    fake_orvane_server.py --ready-file FILE [--name NAME] [--pages DIR] [--log FILE]
                          [--config FILE] [--no-https] [--untrusted-cert]
                          [--http-port N] [--https-port N]

Listens on three ports: plain HTTP and HTTPS (certificate from the test PKI, see README.md; with
--untrusted-cert a self-signed one that nothing trusts) for the client, and a control port (plain HTTP) for the test. When everything listens, the ready file
gets {"http": P, "https": P, "control": P, "pid": PID} (written whole, then renamed into place).

What the client sees, first match wins:
1. routes the test set (control POST /routes), matched on the exact path, or on a prefix when the
   route's path ends with "*";
2. files under --pages DIR (DIR/x/y.html answers /x/y.html; a folder answers with index.html);
3. built-ins: "/" redirects to /login; /healthz (200 with `X-Orvane-Server: 1`); /login;
   /landing; /app and /app/... (an application page with an `app-sidebar` element); the agent's
   POST endpoints /presence/ping, /presence/offline, /agent/inventory/ping,
   /agent/inventory/refresh-now; /desktop/update/latest.json (204: no update);
   /redirect?to=URL[&status=N]; /echo (the request as JSON).

A response description (route body, or "response" of a route) takes:
    status, reason, headers ({name: value} or [[name, value], ...] for repeated names),
    body (text) | body_base64 | body_file (path) | json (any value), content_type,
    redirect (URL; status 302 unless given), delay_ms (before the status line),
    hold (a name: the answer waits, before delay_ms, until the test releases that name),
    hang (accept and never answer), close (close the connection without answering),
    chunks ([sizes]: the body goes out in writes of these sizes, each flushed, chunk_delay_ms
    apart; the rest of the body, if any, goes last), content_length (false: no Content-Length,
    the body ends when the connection closes), chunked (Transfer-Encoding: chunked),
    truncate (N: announce the whole length, send N bytes, close), times (N: the route serves N
    requests, then disappears).

Control port:
    GET  /requests[?since=SEQ][&path=PATH]   the request log (also appended to --log as JSON lines);
                                             an entry gets "answered" (a time) once its whole
                                             answer is written
    DELETE /requests                         forget the log
    POST /routes  {"path": ..., "method"?: ..., ...response}   add or replace a route
    DELETE /routes[?path=PATH]               remove one route, or all
    POST /down                               close the client ports and cut open connections:
                                             new connections are refused
    POST /up                                 listen again on the same ports
    POST /release {"name": ...}              answers held under that name go on, and so does
                                             every later one (until /reset)
    POST /reset                              routes, log and releases back to the start
    GET  /state                              ports, routes, up/down
"""
from __future__ import annotations

import argparse
import base64
import json
import mimetypes
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

PKI_DIR = Path(os.environ.get("TAVRIX_E2E_PKI", "/var/lib/tavrix-e2e/pki"))

PAGE = """<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><meta name="fake-server" content="{name}">
<title>{title}</title></head>
<body data-page="{page}">
{body}
</body></html>
"""

AGENT_ENDPOINTS = ("/presence/ping", "/presence/offline", "/agent/inventory/ping", "/agent/inventory/refresh-now")


class State:
    def __init__(self, name: str, pages: Path | None, log_file: Path | None, routes: list[dict]):
        self.name = name
        self.pages = pages
        self.log_file = log_file
        self.lock = threading.Lock()
        self.requests: list[dict] = []
        self.seq = 0
        self.initial_routes = [dict(r) for r in routes]
        self.routes: list[dict] = [dict(r) for r in routes]
        self.stopping = threading.Event()
        self.holds: dict[str, threading.Event] = {}

    # A held answer sleeps on its event alone (thousands may be held at once, and a poll of each
    # would starve the server's own accepts on a loaded machine); stop() sets them all.
    def hold(self, name: str) -> threading.Event:
        with self.lock:
            released = self.holds.setdefault(name, threading.Event())
            if self.stopping.is_set():
                released.set()
            return released

    def stop(self) -> None:
        self.stopping.set()
        with self.lock:
            for released in self.holds.values():
                released.set()

    def log(self, entry: dict) -> None:
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.requests.append(entry)
            if self.log_file:
                with open(self.log_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def take_route(self, method: str, path: str) -> dict | None:
        with self.lock:
            for r in self.routes:
                if r.get("method") and r["method"].upper() != method:
                    continue
                rp = r["path"]
                if rp == path or (rp.endswith("*") and path.startswith(rp[:-1])):
                    if "times" in r:
                        r["times"] -= 1
                        if r["times"] <= 0:
                            self.routes.remove(r)
                    return r.get("response", r)
        return None

    def set_route(self, route: dict) -> None:
        if not isinstance(route.get("path"), str):
            raise ValueError("a route needs a path")
        with self.lock:
            self.routes = [r for r in self.routes
                           if not (r["path"] == route["path"] and r.get("method") == route.get("method"))]
            self.routes.insert(0, route)


def page(state: State, page_name: str, title: str, body: str) -> dict:
    return {"status": 200, "content_type": "text/html; charset=utf-8",
            "body": PAGE.format(name=state.name, title=title, page=page_name, body=body)}


def builtin(state: State, method: str, path: str, query: dict[str, list[str]], entry: dict) -> dict:
    if path == "/":
        return {"status": 302, "headers": {"Location": "/login"}}
    if path == "/healthz":
        return {"status": 200, "headers": {"X-Orvane-Server": "1"}, "body": "ok", "content_type": "text/plain"}
    if path == "/login":
        return page(state, "login", "Вход", '<h1 id="login-title">Вход</h1>\n'
                    '<form id="login-form"><input name="login"><input name="password" type="password">'
                    '<button type="submit">Войти</button></form>\n<a id="app-link" href="/app">app</a>')
    if path == "/landing":
        return page(state, "landing", "Orvane", '<h1 id="landing-title">Orvane</h1>')
    if path == "/app" or path.startswith("/app/"):
        return page(state, "app", "Orvane app", '<aside id="app-sidebar">sidebar</aside>\n<main id="app-main">app</main>')
    if path in AGENT_ENDPOINTS:
        if method != "POST":
            return {"status": 405, "headers": {"Allow": "POST"}}
        return {"status": 200, "json": {"ok": True}}
    if path == "/desktop/update/latest.json":
        return {"status": 204}
    if path == "/redirect":
        target = query.get("to", ["/login"])[0]
        return {"status": int(query.get("status", ["302"])[0]), "headers": {"Location": target}}
    if path == "/echo":
        return {"status": 200, "json": {k: entry[k] for k in ("method", "path", "query", "headers", "body")}}
    return {"status": 404, "body": "not found", "content_type": "text/plain"}


def header_pairs(headers) -> list[tuple[str, str]]:
    if headers is None:
        return []
    if isinstance(headers, dict):
        return [(str(k), str(v)) for k, v in headers.items()]
    return [(str(k), str(v)) for k, v in headers]


def body_of(reply: dict) -> tuple[bytes, str | None]:
    if "json" in reply:
        return json.dumps(reply["json"], ensure_ascii=False).encode(), "application/json"
    if "body_base64" in reply:
        return base64.b64decode(reply["body_base64"]), None
    if "body_file" in reply:
        return Path(reply["body_file"]).read_bytes(), None
    body = reply.get("body", "")
    return (body.encode() if isinstance(body, str) else bytes(body)), None


class DataHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeOrvane/1"
    state: State
    listener: str

    def log_message(self, *_):
        pass

    def read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def handle_any(self):
        parts = urllib.parse.urlsplit(self.path)
        path = parts.path
        body = self.read_body()
        entry = {
            "time": time.time(),
            "listener": self.listener,
            "server": self.state.name,
            "method": self.command,
            "target": self.path,
            "path": path,
            "query": parts.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
        }
        try:
            entry["json"] = json.loads(body) if body else None
        except ValueError:
            pass
        if body and body != entry["body"].encode():
            entry["body_base64"] = base64.b64encode(body).decode()
        self.state.log(entry)

        reply = self.state.take_route(self.command, path)
        if reply is None:
            reply = self.from_pages(path)
        if reply is None:
            reply = builtin(self.state, self.command, path, urllib.parse.parse_qs(parts.query), entry)
        if self.respond(reply):
            with self.state.lock:
                entry["answered"] = time.time()

    def from_pages(self, path: str) -> dict | None:
        root = self.state.pages
        if root is None:
            return None
        target = (root / urllib.parse.unquote(path).lstrip("/")).resolve()
        if root.resolve() not in (target, *target.parents):
            return None
        if target.is_dir():
            target = target / "index.html"
        if not target.is_file():
            return None
        ctype = mimetypes.guess_type(target.name)[0] or "application/octet-stream"
        if ctype.startswith("text/") or ctype in ("application/javascript", "application/json"):
            ctype += "; charset=utf-8"
        return {"status": 200, "body_file": str(target), "content_type": ctype}

    # True once the whole answer is written.
    def respond(self, reply: dict) -> bool:
        if reply.get("hold") is not None:
            self.state.hold(str(reply["hold"])).wait()
            if self.state.stopping.is_set():
                return False
        if reply.get("delay_ms"):
            if self.state.stopping.wait(reply["delay_ms"] / 1000):
                return False
        if reply.get("hang"):
            self.state.stopping.wait()
            self.close_connection = True
            return False
        if reply.get("close"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return False
        status = int(reply.get("status", 302 if "redirect" in reply else 200))
        body, implied_type = body_of(reply)
        if self.command == "HEAD" or status in (204, 304) or 100 <= status < 200:
            body = b""
        headers = header_pairs(reply.get("headers"))
        if "redirect" in reply:
            headers.append(("Location", reply["redirect"]))
        names = {k.lower() for k, _ in headers}
        ctype = reply.get("content_type") or implied_type
        if ctype and "content-type" not in names:
            headers.append(("Content-Type", ctype))
        chunked = bool(reply.get("chunked"))
        with_length = reply.get("content_length", True) and not chunked
        truncate = reply.get("truncate")

        self.send_response_only(status, reply.get("reason"))
        self.send_header("Date", self.date_time_string())
        for k, v in headers:
            self.send_header(k, v)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif with_length and status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        if not (with_length or chunked) or truncate is not None:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()

        if truncate is not None:
            body = body[:int(truncate)]
        segments = []
        rest = body
        for size in reply.get("chunks") or []:
            segments.append(rest[:size])
            rest = rest[size:]
        if rest or not segments:
            segments.append(rest)
        delay = reply.get("chunk_delay_ms", 50) / 1000
        for i, segment in enumerate(segments):
            if i and delay and self.state.stopping.wait(delay):
                return False
            if chunked:
                if segment:
                    self.wfile.write(f"{len(segment):x}\r\n".encode() + segment + b"\r\n")
            else:
                self.wfile.write(segment)
            self.wfile.flush()
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        if truncate is not None:
            self.connection.shutdown(socket.SHUT_RDWR)
        return True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = handle_any


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A client may open hundreds of connections at once (a page's many calls that each ask the
    # server): none of them must wait for a dropped connection attempt to be tried again.
    request_queue_size = 1024

    def __init__(self, *args, **kwargs):
        self.open_connections: set[socket.socket] = set()
        self.connections_lock = threading.Lock()
        super().__init__(*args, **kwargs)

    def process_request(self, request, client_address):
        with self.connections_lock:
            self.open_connections.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self.connections_lock:
            self.open_connections.discard(request)
        super().shutdown_request(request)

    def drop_connections(self):
        """Cuts every connection still open, kept-alive idle ones included, so that a client's
        pooled connection cannot outlive a server that went down."""
        with self.connections_lock:
            connections = list(self.open_connections)
        for c in connections:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address):
        # A client that drops the connection or refuses the certificate is routine in these tests.
        err = sys.exc_info()[1]
        print(f"fake_orvane_server: {client_address[0]}:{client_address[1]}: {type(err).__name__}: {err}",
              file=sys.stderr, flush=True)


class Listener:
    """One client-facing port; can be closed and opened again on the same port number."""

    def __init__(self, state: State, kind: str, port: int, tls: ssl.SSLContext | None, host: str = "127.0.0.1"):
        self.state, self.kind, self.port, self.tls, self.host = state, kind, port, tls, host
        self.server: ThreadingHTTPServer | None = None
        self.thread: threading.Thread | None = None

    def open(self):
        handler = type(f"{self.kind}Handler", (DataHandler,), {"state": self.state, "listener": self.kind})
        server = QuietServer((self.host, self.port), handler)
        if self.tls:
            server.socket = self.tls.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        self.port = server.server_address[1]
        self.server = server
        self.thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def close(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server.drop_connections()
            self.server = None

    @property
    def up(self) -> bool:
        return self.server is not None


def control_handler(state: State, listeners: list[Listener]):
    class Control(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def answer(self, status: int, value=None):
            data = json.dumps(value, ensure_ascii=False).encode() if value is not None else b""
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def payload(self):
            n = int(self.headers.get("Content-Length") or 0)
            return json.loads(self.rfile.read(n) or b"null") if n else None

        def state_view(self):
            return {"name": state.name, "up": all(l.up for l in listeners),
                    "ports": {l.kind: l.port for l in listeners}, "routes": state.routes}

        def do_GET(self):
            parts = urllib.parse.urlsplit(self.path)
            q = urllib.parse.parse_qs(parts.query)
            if parts.path == "/requests":
                since = int(q.get("since", ["0"])[0])
                with state.lock:
                    items = [r for r in state.requests if r["seq"] > since
                             and ("path" not in q or r["path"] == q["path"][0])]
                return self.answer(200, items)
            if parts.path == "/state":
                return self.answer(200, self.state_view())
            self.answer(404, {"error": "unknown control path"})

        def do_POST(self):
            path = urllib.parse.urlsplit(self.path).path
            try:
                if path == "/routes":
                    state.set_route(self.payload())
                elif path == "/down":
                    for l in listeners:
                        l.close()
                elif path == "/up":
                    for l in listeners:
                        if not l.up:
                            l.open()
                elif path == "/release":
                    body = self.payload()
                    name = body.get("name") if isinstance(body, dict) else None
                    if not isinstance(name, str):
                        raise ValueError("a release needs a name")
                    state.hold(name).set()
                elif path == "/reset":
                    with state.lock:
                        state.routes = [dict(r) for r in state.initial_routes]
                        state.requests.clear()
                        # Answers held now stay held until the test releases them.
                        state.holds = {n: e for n, e in state.holds.items() if not e.is_set()}
                else:
                    return self.answer(404, {"error": "unknown control path"})
            except (ValueError, TypeError, OSError) as e:
                return self.answer(400, {"error": str(e)})
            self.answer(200, self.state_view())

        def do_DELETE(self):
            parts = urllib.parse.urlsplit(self.path)
            q = urllib.parse.parse_qs(parts.query)
            with state.lock:
                if parts.path == "/requests":
                    state.requests.clear()
                elif parts.path == "/routes":
                    if "path" in q:
                        state.routes = [r for r in state.routes if r["path"] != q["path"][0]]
                    else:
                        state.routes = []
                else:
                    return self.answer(404, {"error": "unknown control path"})
            self.answer(200, self.state_view())

    return Control


def tls_context(which: str) -> ssl.SSLContext:
    cert, key = PKI_DIR / f"{which}.crt", PKI_DIR / f"{which}.key"
    if not cert.exists():
        raise SystemExit(f"fake_orvane_server: no test certificate at {cert}: run scripts/prepare-tests.sh")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(prog="fake_orvane_server.py")
    p.add_argument("--ready-file", required=True)
    p.add_argument("--name", default="orvane")
    p.add_argument("--pages")
    p.add_argument("--log")
    p.add_argument("--config", help="JSON file: {\"routes\": [...]}")
    p.add_argument("--no-https", action="store_true")
    p.add_argument("--untrusted-cert", action="store_true",
                   help="serve HTTPS with a self-signed certificate that nothing trusts")
    p.add_argument("--http-port", type=int, default=0)
    p.add_argument("--https-port", type=int, default=0)
    p.add_argument("--host", default="127.0.0.1",
                   help="the loopback address the client-facing ports listen on (another one is another site)")
    args = p.parse_args(argv)

    routes = json.loads(Path(args.config).read_text())["routes"] if args.config else []
    state = State(args.name, Path(args.pages) if args.pages else None, Path(args.log) if args.log else None, routes)
    listeners = [Listener(state, "http", args.http_port, None, args.host)]
    if not args.no_https:
        listeners.append(Listener(state, "https", args.https_port, tls_context("untrusted" if args.untrusted_cert else "server"), args.host))
    for l in listeners:
        l.open()
    control = QuietServer(("127.0.0.1", 0), control_handler(state, listeners))

    ready = {l.kind: l.port for l in listeners}
    ready.update(control=control.server_address[1], pid=os.getpid())
    tmp = f"{args.ready_file}.tmp"
    Path(tmp).write_text(json.dumps(ready))
    os.replace(tmp, args.ready_file)
    print(f"READY {json.dumps(ready)}", flush=True)

    def stop(*_):
        # Not in the handler itself: the interrupted thread may hold the state's lock.
        threading.Thread(target=state.stop, daemon=True).start()
        threading.Thread(target=control.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    control.serve_forever(poll_interval=0.1)
    for l in listeners:
        l.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
