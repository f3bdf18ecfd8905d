#!/usr/bin/env python3
"""A second editor's wait for a request that needs no network (`user`/`get-language`) while a
first editor's slow request runs: `feature`/`list` waiting on a cloud that does not answer, or
that trickles its reply at 2 bytes a second; `pinboard`/`pin` of 400 KB of Markdown ("- " x
200,000 and "x"); `repo`/`list-files` with 1,000,000 patterns `*zz*` over a small repository; `repo`/`list-files` with
256 exclude patterns `*` + `?` x 48 + U+0001 `*` (or `S`, which every path holds, but only as
its first character) over 20,000 files whose paths are about 100 characters long.
Runs the headless application against a loopback fake cloud.

Usage: second_client_wait.py [--cap SECONDS] NAME=PATH/TO/velk-code [NAME=PATH ...]
Prints, for each scenario, the wait of each binary side by side (the first is the baseline); for
the pin and the listing, the longest of the second editor's waits while the slow request ran,
and under it the slow request's own time.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from loopback_peers import Editor, CloudHandler, serve, stop_app




class Cloud:
    """GET /v2/features… hangs or trickles; sign-in answers; the rest is 404."""

    def __init__(self, mode):
        self.mode = mode
        self.in_flight = threading.Event()
        self.release = threading.Event()
        cloud = self

        class Handler(CloudHandler):
            def do_GET(self):
                if not self.path.startswith("/v2/features"):
                    self.reply(404, {"message": "not here"})
                    return
                cloud.in_flight.set()
                body = json.dumps({"features": [], "pad": "x" * 400}).encode()
                try:
                    if cloud.mode == "hung":
                        cloud.release.wait(600)
                        return
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    for i in range(0, len(body), 2):
                        if cloud.release.wait(1.0):
                            return
                        self.wfile.write(body[i:i + 2])
                        self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.url, self.server = serve(Handler)

    def stop(self):
        self.release.set()
        self.server.shutdown()




# After 48 characters: a character no path holds, and one every path holds, but only first.
PATTERNS = {"patterns": "*" + "?" * 48 + "\u0001*", "patterns-held": "*" + "?" * 48 + "S*"}


def long_path_repository(root):
    """A git repository of 20,000 files whose paths are about 100 characters long."""
    for d in range(100):
        folder = f"{root}/Src/components_of_the_application_{d:03}/implementation_details_folder"
        os.makedirs(folder)
        for f in range(200):
            with open(f"{folder}/source_file_with_a_long_name_{f:05}.rs", "w") as out:
                out.write("fn a() {}\n")
    subprocess.run(["git", "init", "-q", root], check=True)
    subprocess.run(["git", "-C", root, "add", "."], check=True)
    subprocess.run(["git", "-C", root, "-c", "user.name=a", "-c", "user.email=a@b", "commit", "-qm", "a"],
                   check=True)


def small_repository(root):
    """A git repository of 200 files, for a listing to walk."""
    for d in range(10):
        os.makedirs(f"{root}/src/m{d}")
        for f in range(20):
            with open(f"{root}/src/m{d}/f{f}.rs", "w") as out:
                out.write("fn a() {}\n")
    subprocess.run(["git", "init", "-q", root], check=True)
    subprocess.run(["git", "-C", root, "add", "."], check=True)
    subprocess.run(["git", "-C", root, "-c", "user.name=a", "-c", "user.email=a@b", "commit", "-qm", "a"],
                   check=True)


def start_slow(a, mode, cloud, home):
    """Sends the first editor's slow request once it can start at once; returns when it was sent."""
    if mode in ("hung", "trickle"):
        a.send({"domain": "feature", "action": "list", "quv": a.quv, "_msgId": "slow",
                "data": {"origin": "https://github.com/acme/app"}})
        if not cloud.in_flight.wait(30):
            raise RuntimeError("the cloud call never arrived")
        return time.monotonic()
    if mode == "pin":
        a.send({"domain": "pinboard", "action": "pin", "quv": a.quv, "_msgId": "slow",
                "data": {"markdown": "- " * 200_000 + "x", "agent": {"sessionId": "s1"}}})
        return time.monotonic()
    if mode in ("patterns", "patterns-held"):
        root = f"{home}/project"
        long_path_repository(root)
        selected = a.request("recent", "select", {"root": root, "quv": a.quv}, "select", 30)
        if selected is None or selected.get("data", {}).get("error"):
            raise RuntimeError(f"the project was not selected: {selected}")
        a.send({"domain": "repo", "action": "list-files", "quv": a.quv, "_msgId": "slow",
                "data": {"projectRoot": root, "exclude": [PATTERNS[mode]] * 256}})
        return time.monotonic()
    if mode == "list-files":
        root = f"{home}/project"
        small_repository(root)
        selected = a.request("recent", "select", {"root": root, "quv": a.quv}, "select", 30)
        if selected is None or selected.get("data", {}).get("error"):
            raise RuntimeError(f"the project was not selected: {selected}")
        a.send({"domain": "repo", "action": "list-files", "quv": a.quv, "_msgId": "slow",
                "data": {"projectRoot": root, "include": ["*zz*"] * 1_000_000}})
        return time.monotonic()
    raise ValueError(mode)


def measure(binary, mode, cap):
    home = tempfile.mkdtemp(prefix="velk-wait-")
    os.mkdir(f"{home}/tmp")
    cloud = Cloud(mode)
    env = dict(os.environ, HOME=home, XDG_CACHE_HOME=f"{home}/.cache", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_CONFIG_HOME=f"{home}/.config", TMPDIR=f"{home}/tmp", VELK_API_URL=cloud.url + "/v2")
    env.pop("VELK_API_TIMEOUT_MS", None)
    app = subprocess.Popen([binary, "--headless"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        path = f"{home}/.velk-code/sockets/ostrel"
        a = Editor(path)
        signed = a.request("auth", "login", {"email": "ana@example.com", "password": "pw"}, "login", 30)
        if signed is None or signed.get("err"):
            raise RuntimeError(f"sign-in failed: {signed}")
        b = Editor(path)
        sent = start_slow(a, mode, cloud, home)
        if mode in ("hung", "trickle"):
            time.sleep(0.2)  # let the call settle into its wait
            started = time.monotonic()
            reply = b.request("user", "get-language", {}, "local", cap)
            return (time.monotonic() - started if reply is not None else None), None
        # The request is read and parsed before it runs, for a time the bench cannot see: the
        # second editor asks again and again until the slow request is answered, and the
        # longest of its waits counts.
        answered = {}

        def wait_for_slow():
            if a.wait_for("slow", cap) is not None:
                answered["took"] = time.monotonic() - sent

        waiter = threading.Thread(target=wait_for_slow, daemon=True)
        waiter.start()
        longest = 0.0
        n = 0
        while waiter.is_alive():
            time.sleep(0.25)
            n += 1
            started = time.monotonic()
            if b.request("user", "get-language", {}, f"local-{n}", cap) is None:
                return None, answered.get("took")
            longest = max(longest, time.monotonic() - started)
        return longest, answered.get("took")
    finally:
        cloud.stop()
        stop_app(app, home)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cap", type=float, default=180.0, help="give up on the second client after this")
    parser.add_argument("--only", default="", help="comma-separated scenarios: hung,trickle,pin,list-files,patterns,patterns-held")
    parser.add_argument("binaries", nargs="+", help="NAME=PATH")
    args = parser.parse_args()
    named = [b.split("=", 1) for b in args.binaries]
    print(f"{'scenario':<36}" + "".join(f"{n:>14}" for n, _ in named))
    for mode, label in (("hung", "feature/list, cloud never answers"),
                        ("trickle", "feature/list, cloud at 2 bytes/s"),
                        ("pin", "pin of 400 KB Markdown"),
                        ("list-files", "list-files, 1M patterns *zz*"),
                        ("patterns", "list-files, 256 patterns *?x48^A*"),
                        ("patterns-held", "list-files, 256 patterns *?x48S*")):
        if args.only and mode not in args.only.split(","):
            continue
        cells, own = [], []
        for _, path in named:
            w, took = measure(path, mode, args.cap)
            cells.append(f"{w:>13.3f}s" if w is not None else f">{args.cap:>12.0f}s")
            own.append(f"{took:>13.3f}s" if took is not None else f"{'-':>14}")
        print(f"{label:<36}" + "".join(cells), flush=True)
        if mode in ("pin", "list-files", "patterns", "patterns-held"):
            print(f"{'  (the slow request itself)':<36}" + "".join(own), flush=True)


if __name__ == "__main__":
    sys.exit(main())
