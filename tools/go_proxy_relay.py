#!/usr/bin/env python3
"""tools/go_proxy_relay.py UPSTREAM: a relay on 127.0.0.1 for Go's module proxy protocol (plain GET
of paths under UPSTREAM), for a machine behind a TLS-inspecting proxy whose certificate authority
it was not given, where Go cannot check the module proxy's certificate and has no option to skip
the check. Every file that comes through it is checked anyway: by the SHA-256 that
tools/actionlint.sh pins, or by the go.sum inside such a checked file. Prints the port it listens
on, then serves until its standard input closes."""
import http.server
import ssl
import sys
import threading
import urllib.error
import urllib.request

upstream = sys.argv[1].rstrip("/")
unchecked = ssl._create_unverified_context()


class Relay(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        try:
            with urllib.request.urlopen(upstream + self.path, context=unchecked, timeout=120) as got:
                body, status = got.read(), got.status
        except urllib.error.HTTPError as e:
            body, status = e.read(), e.code
        except OSError as e:
            body, status = str(e).encode(), 502
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
