#!/usr/bin/env python3
"""A download over a poor network, for bench/resume.

  resume.py --installer PATH --archive FILE --game DIR [options]
      serves FILE throttled and cut, and plays a player who closes the installer and starts it
      again during the download; reports the body bytes served over the archive's size, the
      time to the finished install, and checks the installed tree against the archive.
  resume.py --archive FILE --serve [options]
      only serves FILE on 127.0.0.1 (--port), until interrupted, to try the program by hand.

The server answers "Range: bytes=N-" (and N-M) with 206 and Content-Range, honours If-Range
against its strong ETag (size and modification time) or its Last-Modified, answers 416 past the
end, and sends every body at --rate MiB/s. It cuts the connection when a body reaches the next
of --cuts points of the archive (drawn with --seed), each point once, alternately with a reset
and with a plain close. The player ends the installer when a body reaches each of --closes
(fractions of the archive: the first with SIGTERM, as Close, the next with SIGKILL, as a
crash), and starts it again after each end and each failure, up to --runs runs.
"""

import argparse
import email.utils
import http.server
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import zipfile
import zlib
from pathlib import Path

MiB = 1 << 20
PIECE = 64 * 1024


class Served:
    """What the server sent, shared with the player."""

    def __init__(self, size: int, cuts: list[int]):
        self.lock = threading.Lock()
        self.size = size
        self.cuts = cuts          # archive offsets not yet reached, in order
        self.cut_count = 0
        self.sent = 0             # body bytes written to the sockets, over all requests
        self.position = 0         # archive offset the latest body has reached
        self.answers = []         # (status, first byte) of each archive request

    def next_cut(self, start: int):
        """The first cut at or after `start`; points the body starts past are dropped."""
        with self.lock:
            while self.cuts and self.cuts[0] < start:
                self.cuts.pop(0)
            return self.cuts[0] if self.cuts else None


def make_handler(archive: Path, served: Served, rate: float, log):
    stat = archive.stat()
    size = stat.st_size
    etag = f'"{size:x}-{stat.st_mtime_ns:x}"'
    last_modified = email.utils.formatdate(stat.st_mtime, usegmt=True)
    name = "/" + archive.name

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.close_connection = True
            if self.path != name:
                self.send_error(404)
                return
            first, end, status = 0, size, 200
            match = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
            if_range = self.headers.get("If-Range")
            if match and (if_range is None or if_range in (etag, last_modified)):
                first = int(match[1])
                if first >= size:
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{size}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    with served.lock:
                        served.answers.append((416, first))
                    return
                if match[2]:
                    end = min(size, int(match[2]) + 1)
                status = 206
            self.send_response(status)
            self.send_header("Content-Length", str(end - first))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("ETag", etag)
            self.send_header("Last-Modified", last_modified)
            if status == 206:
                self.send_header("Content-Range", f"bytes {first}-{end - 1}/{size}")
            self.send_header("Connection", "close")
            self.end_headers()
            with served.lock:
                served.answers.append((status, first))
                served.position = first
            if log:
                print(f"resume: {status} from {first}", file=sys.stderr, flush=True)
            self.send_body(first, end)

        def send_body(self, at: int, end: int):
            began, sent = time.monotonic(), 0
            cut = served.next_cut(at)
            with archive.open("rb") as file:
                file.seek(at)
                while at < end:
                    stop = min(end, at + PIECE, cut if cut is not None and cut > at else end)
                    data = file.read(stop - at)
                    try:
                        self.wfile.write(data)
                    except OSError:
                        return  # the player ended the installer
                    at += len(data)
                    sent += len(data)
                    with served.lock:
                        served.sent += len(data)
                        served.position = at
                    if cut is not None and at == cut:
                        self.cut()
                        return
                    delay = began + sent / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)

        def cut(self):
            with served.lock:
                served.cuts.pop(0)
                reset = served.cut_count % 2 == 0
                served.cut_count += 1
            if reset:  # closed at once with a zero linger: a reset, not the end of the stream
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            else:
                self.connection.shutdown(socket.SHUT_RDWR)

    return Handler


def serve(archive: Path, served: Served, rate: float, port: int, log: bool):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), make_handler(archive, served, rate, log))
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server


def check_tree(archive: Path, game: Path) -> list[str]:
    """What differs between the archive's files and the installed tree (names, sizes, CRCs)."""
    problems = []
    with zipfile.ZipFile(archive) as zipped:
        expected = {info.filename: info for info in zipped.infolist() if not info.is_dir()}
    installed = {str(path.relative_to(game)): path for path in game.rglob("*") if path.is_file()}
    problems += [f"missing {name}" for name in sorted(expected.keys() - installed.keys())]
    problems += [f"not in the archive: {name}" for name in sorted(installed.keys() - expected.keys())]
    for name in sorted(expected.keys() & installed.keys()):
        data = installed[name].read_bytes()
        if len(data) != expected[name].file_size or zlib.crc32(data) != expected[name].CRC:
            problems.append(f"other bytes in {name}")
    return problems


def play(args, archive: Path, served: Served, url: str) -> int:
    game = Path(args.game)
    size = archive.stat().st_size
    closes = [(float(fraction) * size, signal.SIGTERM if index == 0 else signal.SIGKILL)
              for index, fraction in enumerate(args.closes.split(",")) if fraction]
    log = game.parent / (game.name + ".log")
    began = time.monotonic()
    events = []
    with log.open("w") as errors:
        for run in range(1, args.runs + 1):
            process = subprocess.Popen([args.installer, url, archive.name, str(game), str(args.threads)],
                                       stdout=errors, stderr=errors)
            ended = None
            while process.poll() is None:
                if closes and served.position >= closes[0][0]:
                    ended = closes.pop(0)[1]
                    process.send_signal(ended)
                    process.wait()
                    break
                time.sleep(0.02)
            if ended is not None:
                events.append(f"run {run}: {signal.Signals(ended).name} at {served.position / size:.0%}")
                continue
            if process.returncode == 0:
                break
            events.append(f"run {run}: ended with status {process.returncode} at {served.position / size:.0%}")
        else:
            print(f"resume: not installed after {args.runs} runs (see {log})", file=sys.stderr)
            return 1
    elapsed = time.monotonic() - began

    ranged = sum(1 for status, _ in served.answers if status == 206)
    print(f"resume: {archive.name} {size / MiB:.1f} MiB at {args.rate:g} MiB/s, {args.cut_total} cuts "
          f"(seed {args.seed}), closes at {args.closes}")
    for event in events:
        print(f"  {event}")
    print(f"resume: served {served.sent / MiB:.1f} MiB in {len(served.answers)} answers ({ranged} of them 206): "
          f"{served.sent / size:.3f} of the archive; installed in {elapsed:.1f} s, {run} runs")
    problems = check_tree(archive, game)
    if problems:
        print("resume: the installed tree is not the archive's:\n  " + "\n  ".join(problems[:20]), file=sys.stderr)
        return 1
    with zipfile.ZipFile(archive) as zipped:
        files = [info for info in zipped.infolist() if not info.is_dir()]
    print(f"resume: installed tree equals the archive's ({len(files)} files, "
          f"{sum(info.file_size for info in files):,} bytes)")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archive", required=True)
    parser.add_argument("--installer")
    parser.add_argument("--game")
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--rate", type=float, default=8.0, help="MiB/s")
    parser.add_argument("--cuts", type=int, default=4, dest="cut_total")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--closes", default="0.35,0.7")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()

    archive = Path(args.archive).resolve()
    size = archive.stat().st_size
    rng = random.Random(args.seed)
    cuts = sorted(int(rng.uniform(0.05, 0.95) * size) for _ in range(args.cut_total))
    served = Served(size, cuts)
    server = serve(archive, served, args.rate * MiB, args.port, log=args.serve)
    url = f"http://127.0.0.1:{server.server_address[1]}"
    if args.serve:
        print(f"resume: serving {url}/{archive.name}", flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            server.shutdown()
        return 0
    if not args.installer or not args.game:
        parser.error("--installer and --game are needed unless --serve is given")
    try:
        return play(args, archive, served, url)
    finally:
        server.shutdown()


if __name__ == "__main__":
    sys.exit(main())
