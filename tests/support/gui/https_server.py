"""HTTPS test server for the gui tests.

Serves the files of ROOT on 127.0.0.1:PORT with CERT/KEY (plain HTTP when
CERT is "-"). A POST to /report
appends its body as one line to REPORTS (flushed at once); the test reads that
file to learn what the page saw. Prints "ready" when it listens.

usage: https_server.py ROOT PORT CERT KEY REPORTS
"""
import http.server
import os
import ssl
import sys

root, port, cert, key, reports = sys.argv[1:6]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        self.send_header("Access-Control-Allow-Origin", "*")
        super().end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace").replace("\n", " ")
        if self.path.startswith("/report"):
            with open(reports, "a", encoding="utf-8") as f:
                f.write(body + "\n")
                f.flush()
                os.fsync(f.fileno())
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
if cert != "-":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
