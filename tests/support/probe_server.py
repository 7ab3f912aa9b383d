#!/usr/bin/env python3
"""A small HTTP server for the health-probe tests.

Listens on 127.0.0.1 on a free port and prints that port on the first line of stdout. Every
request is appended to the log file as one JSON line ({"method", "path", "headers"}) before it is
answered, so a test can count what reached the server.

/healthz answers with the behaviour given by --root; /<behaviour>/healthz with that behaviour:
  ok200, ok204          2xx with "X-Orvane-Server: 1"
  none                  200 without the header
  value-<v>             200 with "X-Orvane-Server: <v>"
  twice-<a>-<b>         200 with the header sent twice, <a> first
  lower                 200 with "x-orvane-server: 1"
  status-<code>         <code> with "X-Orvane-Server: 1", so only the status is wrong
  redirect-<code>       <code> with Location: /ok200/healthz (a good answer, if it were followed)
  hang                  reads the request and never answers
  slowbody              200 with the header, then a body that never finishes
  delay-<ms>            waits <ms> milliseconds, then ok200
Anything else answers 404.
"""
import argparse
import json
import select
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# A hung answer is given up after this long, so no handler thread outlives a test by much.
HANG_LIMIT_SECONDS = 60


class Handler(BaseHTTPRequestHandler):
    server_version = "probe-server"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - the base class names it so
        pass

    def record(self):
        line = json.dumps({"method": self.command, "path": self.path,
                           "headers": [[k, v] for k, v in self.headers.items()]})
        with self.server.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(line + "\n")
            log.flush()

    def behaviour(self):
        path = self.path.split("?", 1)[0]
        if path == "/healthz":
            return self.server.root_behaviour
        parts = path.split("/")
        if len(parts) == 3 and parts[0] == "" and parts[2] == "healthz":
            return parts[1]
        return None

    def wait_for_client_to_leave(self):
        deadline = time.monotonic() + HANG_LIMIT_SECONDS
        self.connection.setblocking(False)
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.2)
            if readable:
                try:
                    if not self.connection.recv(4096):
                        return
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    return

    def answer(self, status, headers, body=b""):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and status not in (204, 304):
            self.wfile.write(body)

    def do_GET(self):  # noqa: N802 - the base class names it so
        self.record()
        b = self.behaviour()
        marker = [("X-Orvane-Server", "1")]
        if b == "ok200":
            self.answer(200, marker, b"ok")
        elif b == "ok204":
            self.answer(204, marker)
        elif b == "none":
            self.answer(200, [], b"ok")
        elif b is not None and b.startswith("value-"):
            self.answer(200, [("X-Orvane-Server", b[len("value-"):])], b"ok")
        elif b is not None and b.startswith("twice-"):
            first, second = b[len("twice-"):].split("-", 1)
            self.answer(200, [("X-Orvane-Server", first), ("X-Orvane-Server", second)], b"ok")
        elif b == "lower":
            self.answer(200, [("x-orvane-server", "1")], b"ok")
        elif b is not None and b.startswith("status-"):
            self.answer(int(b[len("status-"):]), marker, b"status")
        elif b is not None and b.startswith("redirect-"):
            self.answer(int(b[len("redirect-"):]), marker + [("Location", "/ok200/healthz")])
        elif b == "hang":
            self.wfile.flush()
            self.wait_for_client_to_leave()
            self.close_connection = True
        elif b == "slowbody":
            self.send_response(200)
            self.send_header("X-Orvane-Server", "1")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"partial")
            self.wfile.flush()
            self.wait_for_client_to_leave()
            self.close_connection = True
        elif b is not None and b.startswith("delay-"):
            time.sleep(int(b[len("delay-"):]) / 1000.0)
            self.answer(200, marker, b"ok")
        else:
            self.answer(404, [], b"not found")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log", required=True, help="file that receives one JSON line per request")
    parser.add_argument("--root", default="ok200", help="behaviour of /healthz")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.root_behaviour = args.root
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
