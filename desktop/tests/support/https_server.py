#!/usr/bin/python3
"""A release host for the updater tests: files of a directory over HTTPS on
127.0.0.1, plus /status/N answering status N and /redirect/URL answering 302
to URL. Every answer lets pages of any origin read it, as a release site must
for the node's page. A plain HTTP proxy on a second port tunnels every CONNECT
to the HTTPS port, whatever host it names, so that a browser reaches this host
under the release site's own name. Prints "listening PORT PROXY_PORT" once
both accept connections.

    https_server.py ROOT CERT KEY
"""

import http.server
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse

root, cert, key = sys.argv[1:4]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def end_headers(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        super().end_headers()

    def do_GET(self):
        if self.path.startswith("/status/"):
            self.send_response(int(self.path.split("/")[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", urllib.parse.unquote(self.path[len("/redirect/"):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Tunnel(socketserver.StreamRequestHandler):
    def handle(self):
        request = self.rfile.readline(4096)
        while self.rfile.readline(4096) not in (b"\r\n", b"\n", b""):
            pass
        if not request.startswith(b"CONNECT "):
            self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", server.server_address[1]))
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        back = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
        back.start()
        pump(self.connection, upstream)
        back.join()
        upstream.close()


class TunnelServer(socketserver.ThreadingTCPServer):
    daemon_threads = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
proxy = TunnelServer(("127.0.0.1", 0), Tunnel)
threading.Thread(target=proxy.serve_forever, daemon=True).start()
print("listening", server.server_address[1], proxy.server_address[1], flush=True)
server.serve_forever()
