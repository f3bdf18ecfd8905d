#!/usr/bin/env python3
"""Peak and kept memory of the headless application for each road a large JSON text takes in,
with an editor connected all along. Each text is made of tiny objects (`{"a":1},` repeated),
the costliest kind to parse:
  socket  one 57 MiB request line from an editor,
  http    one 24 MiB /ipc/send_message body with the launch token,
  cloud   a 10 MiB cloud reply to feature/list,
  events  six 15 MiB server events.
Each road runs in a fresh application. Peak is the high-water mark of resident memory over the
road (reset once the application is idle), kept is resident memory 7 s after the road with the
editor still connected; both are above the idle start and printed in MiB and as a multiple of
the road's input.

Usage: parse_road_memory.py [--roads socket,http,cloud,events] NAME=PATH/TO/velk-code [...]
"""
import argparse
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

from loopback_peers import Editor, CloudHandler, serve, stop_app

MIB = 1024 * 1024
ITEM = b'{"a":1},'


def items(size):
    """A JSON array of tiny objects of about `size` bytes."""
    n = max(1, (size - 2) // len(ITEM))
    return b"[" + ITEM * (n - 1) + ITEM[:-1] + b"]"




class Cloud:
    """Signs in; GET /v2/features answers `features_body`; GET /v2/sse/events holds the stream
    open and sends `events` once `go` is set; the rest is 404."""

    def __init__(self, features_body=None, events=()):
        self.features_body = features_body
        self.events = list(events)
        self.go = threading.Event()
        self.sent = threading.Event()
        self.stream_open = threading.Event()
        self.stop_flag = threading.Event()
        cloud = self

        class Handler(CloudHandler):
            def do_GET(self):
                try:
                    if self.path.startswith("/v2/features") and cloud.features_body is not None:
                        self.reply(200, cloud.features_body)
                    elif self.path.startswith("/v2/sse/events"):
                        self.send_response(200)
                        self.send_header("Content-Type", "text/event-stream")
                        self.send_header("Cache-Control", "no-cache")
                        self.end_headers()
                        self.wfile.write(b": open\n\n")
                        self.wfile.flush()
                        cloud.stream_open.set()
                        if cloud.events:
                            cloud.go.wait(600)
                            for e in cloud.events:
                                self.wfile.write(b"data: " + e + b"\n\n")
                                self.wfile.flush()
                            cloud.sent.set()
                        while not cloud.stop_flag.wait(5):
                            self.wfile.write(b": still here\n\n")
                            self.wfile.flush()
                    else:
                        self.reply(404, b'{"message":"not here"}')
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.url, self.server = serve(Handler)

    def stop(self):
        self.stop_flag.set()
        self.go.set()
        self.server.shutdown()




def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


class PeakWatch:
    """The kernel's high-water mark, reset at the start; a sampler as a floor where the reset
    is not allowed."""

    def __init__(self, pid):
        self.pid = pid
        self.sampled = 0
        self.done = threading.Event()
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            self.reset = True
        except OSError:
            self.reset = False
        threading.Thread(target=self.sample, daemon=True).start()

    def sample(self):
        while not self.done.wait(0.02):
            try:
                self.sampled = max(self.sampled, status_kb(self.pid, "VmRSS"))
            except OSError:
                return

    def peak_kb(self):
        self.done.set()
        hwm = status_kb(self.pid, "VmHWM") if self.reset else 0
        return max(hwm, self.sampled)


def settle(pid, seconds=2.0):
    time.sleep(seconds)
    return status_kb(pid, "VmRSS")


def run_road(binary, road, timeout):
    home = tempfile.mkdtemp(prefix="velk-road-")
    os.mkdir(f"{home}/tmp")
    features = events = None
    if road == "cloud":
        size = 10 * MIB
        features = b'{"features":' + items(size - 13) + b"}"
        size = len(features)
    elif road == "events":
        one = b'{"type":"pad","pad":' + items(15 * MIB - 21) + b"}"
        events = [one] * 6
        size = len(one) * 6
    cloud = Cloud(features, events or ())
    env = dict(os.environ, HOME=home, XDG_CACHE_HOME=f"{home}/.cache",
               XDG_DATA_HOME=f"{home}/.local/share", XDG_CONFIG_HOME=f"{home}/.config",
               TMPDIR=f"{home}/tmp", VELK_API_URL=cloud.url + "/v2")
    env.pop("VELK_API_TIMEOUT_MS", None)
    app = subprocess.Popen([binary, "--headless"], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    try:
        address = None
        deadline = time.monotonic() + 60
        while address is None and time.monotonic() < deadline:
            line = app.stdout.readline().decode(errors="replace")
            if not line:
                break
            m = re.search(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+)", line)
            if m:
                address = (int(m.group(1)), m.group(2))
        if address is None:
            raise RuntimeError("the application did not tell its front-end address")
        threading.Thread(target=lambda: app.stdout.read(), daemon=True).start()
        port, token = address
        path = f"{home}/.velk-code/sockets/ostrel"
        editor = Editor(path)
        signed = editor.request("auth", "login", {"email": "ana@example.com", "password": "pw"},
                                "login", 30)
        if signed is None or signed.get("err"):
            raise RuntimeError(f"sign-in failed: {signed}")
        if road == "events" and not cloud.stream_open.wait(30):
            raise RuntimeError("the event stream never opened")
        start = settle(app.pid, 3.0)
        watch = PeakWatch(app.pid)
        t0 = time.monotonic()
        outcome = ""
        if road == "socket":
            sender = Editor(path)
            pad = items(57 * MIB - 120)
            line = (b'{"domain":"user","action":"get-language","quv":"' + sender.quv.encode()
                    + b'","_msgId":"big","data":{"pad":' + pad + b"}}")
            size = len(line) + 1
            sender.send_raw(line)
            probe = sender.request("user", "get-language", {}, "probe", timeout)
            outcome = "answered" if probe is not None else "no answer"
        elif road == "http":
            inner = (b'{"domain":"user","action":"get-language","quv":"0","_msgId":"big","data":{"pad":'
                     + items(int((24 * MIB - 200) / 1.25)) + b"}}")
            body = json.dumps({"message": inner.decode()}).encode()
            size = len(body)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
            conn.request("POST", "/ipc/send_message", body=body,
                         headers={"Authorization": f"Bearer {token}",
                                  "Content-Type": "application/json"})
            res = conn.getresponse()
            res.read()
            conn.close()
            outcome = f"HTTP {res.status}"
        elif road == "cloud":
            reply = editor.request("feature", "list", {"origin": "https://github.com/acme/app"},
                                   "features", timeout)
            outcome = "answered" if reply is not None else "no answer"
        elif road == "events":
            cloud.go.set()
            if not cloud.sent.wait(timeout):
                outcome = "not all sent"
            # The events are taken in order; a request after them shows the engine is idle.
            probe = editor.request("user", "get-language", {}, "probe", timeout)
            outcome = outcome or ("all sent" if probe is not None else "no answer")
        took = time.monotonic() - t0
        peak = watch.peak_kb()
        kept = settle(app.pid, 7.0)
        alive = app.poll() is None
        return {"size": size, "start": start, "peak": peak - start, "kept": kept - start,
                "took": took, "outcome": outcome if alive else "the application died"}
    finally:
        cloud.stop()
        stop_app(app, home)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--roads", default="socket,http,cloud,events")
    parser.add_argument("--timeout", type=float, default=300.0)
    parser.add_argument("binaries", nargs="+", help="NAME=PATH")
    args = parser.parse_args()
    named = [b.split("=", 1) for b in args.binaries]
    for road in args.roads.split(","):
        for name, path in named:
            r = run_road(path, road, args.timeout)
            mib = r["size"] / MIB
            print(f"{road:<7} {name:<8} input {mib:6.1f} MiB  idle {r['start'] / 1024:7.1f} MiB  "
                  f"peak +{r['peak'] / 1024:7.1f} MiB ({r['peak'] / 1024 / mib:5.2f}x)  "
                  f"kept +{r['kept'] / 1024:7.1f} MiB ({r['kept'] / 1024 / mib:5.2f}x)  "
                  f"{r['took']:6.1f} s  {r['outcome']}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
