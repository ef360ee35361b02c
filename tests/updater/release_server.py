#!/usr/bin/env python3
"""An HTTPS server for the updater's tests: serves the files of a folder on 127.0.0.1 with an
ephemeral port (printed on the first line of stdout), answers Range requests, and misbehaves on
purpose under these path prefixes:
  /cut/NAME       the first request gets half of NAME's bytes, then the connection drops
  /norange/NAME   Range headers are ignored (always 200 with the whole file)
  /endless/NAME   NAME's bytes, then more, for ever, without a Content-Length
  /redirect/NAME  302 to https://.../NAME
  /tohttp/NAME    302 to http://.../NAME
Every request is logged to LOG as "PATH RANGE" (RANGE "-" when absent).
With a sixth argument "localhost", it answers on ::1 as well, with the same port, and redirects to
localhost: WinHTTP under wine matches only the certificate's DNS names, and connects to the first
address of localhost only."""
import http.server, os, socket, ssl, sys, threading

root, cert, key, log = sys.argv[1:5]
by_name = sys.argv[5:6] == ["localhost"]
cut_done = set()
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with lock, open(log, "a") as f:
            f.write("%s %s\n" % (self.path, self.headers.get("Range", "-")))
        mode, _, name = self.path.lstrip("/").partition("/")
        if not name:
            mode, name = "", mode
        host = "%s:%d" % ("localhost" if by_name else "127.0.0.1", self.server.server_address[1])
        if mode in ("redirect", "tohttp"):
            scheme = "https" if mode == "redirect" else "http"
            self.send_response(302)
            self.send_header("Location", "%s://%s/%s" % (scheme, host, name))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(root, name)
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = open(path, "rb").read()
        if mode == "endless":
            self.send_response(200)
            self.end_headers()
            self.wfile.write(data)
            try:
                while True:
                    self.wfile.write(b"\0" * 65536)
            except OSError:
                return
        start = 0
        rng = self.headers.get("Range")
        if rng and mode != "norange" and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
        if start >= len(data):
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % len(data))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = data[start:]
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode == "cut":
            with lock:
                first = self.path not in cut_done
                cut_done.add(self.path)
            if first:
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                return
        self.wfile.write(body)


def serve(family, host, port):
    server_class = type("Server", (http.server.ThreadingHTTPServer,), {"address_family": family})
    server = server_class((host, port), Handler)
    server.handle_error = lambda request, address: None  # clients that stop reading on purpose
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


server = serve(socket.AF_INET, "127.0.0.1", 0)
port = server.server_address[1]
if by_name:
    try:
        server6 = serve(socket.AF_INET6, "::1", port)
    except OSError:
        server6 = None  # a machine without IPv6 resolves localhost to 127.0.0.1 alone
    if server6:
        threading.Thread(target=server6.serve_forever, daemon=True).start()
print(port, flush=True)
server.serve_forever()
