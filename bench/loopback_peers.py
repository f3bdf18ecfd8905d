"""Peers of the headless application for the Python benchmarks: a signed-in user's cloud reply,
and an editor on the application's socket, one JSON message per line."""
import http.server
import json
import shutil
import socket
import subprocess
import threading
import time
from datetime import datetime, timedelta, timezone


def rfc3339(delta):
    return (datetime.now(timezone.utc) + delta).strftime("%Y-%m-%dT%H:%M:%SZ")


def auth_reply():
    return {
        "user": {"_id": "u1", "email": "ana@example.com", "name": "Ana", "plan": {"tier": "team"}},
        "tokens": {
            "access": {"token": "access-1", "expires": rfc3339(timedelta(hours=1))},
            "refresh": {"token": "refresh-1", "expires": rfc3339(timedelta(days=30))},
        },
    }


class CloudHandler(http.server.BaseHTTPRequestHandler):
    """A cloud that keeps connections, logs nothing and answers JSON (a value, or its bytes as
    they are). A sign-in answers; any other POST is not here."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path.startswith("/v2/auth/login"):
            self.reply(200, auth_reply())
        else:
            self.reply(404, {"message": "not here"})


def serve(handler):
    """A loopback HTTP server for `handler` on a thread of its own; its address and the server."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}", server


class Editor:
    def __init__(self, path):
        deadline = time.monotonic() + 60
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buf = b""
        self.send({"domain": "system", "action": "handshake", "data": {"clientType": "vscode"}})
        self.quv = self.read(30)["data"]["quv"]

    def send(self, message):
        self.send_raw(json.dumps(message).encode())

    def send_raw(self, line):
        self.sock.settimeout(None)
        self.sock.sendall(line + b"\n")

    def read(self, timeout):
        """The next message, {} for a line that is not JSON, None at the end or on time-out."""
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        try:
            return json.loads(line)
        except ValueError:
            return {}

    def request(self, domain, action, data, msg_id, timeout):
        self.send({"domain": domain, "action": action, "quv": self.quv, "_msgId": msg_id, "data": data})
        return self.wait_for(msg_id, timeout)

    def wait_for(self, msg_id, timeout):
        end = time.monotonic() + timeout
        while True:
            reply = self.read(max(0.0, end - time.monotonic()))
            if reply is None or reply.get("_msgId") == msg_id:
                return reply


def stop_app(app, home):
    """Ends the application and removes its home."""
    app.terminate()
    try:
        app.wait(10)
    except subprocess.TimeoutExpired:
        app.kill()
    shutil.rmtree(home, ignore_errors=True)
