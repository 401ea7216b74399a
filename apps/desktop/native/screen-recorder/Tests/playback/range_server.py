#!/usr/bin/python3
"""Serves a folder on 127.0.0.1 with HTTP byte ranges, in pieces of at most 64 KiB per request,
as a slow link makes a browser read a file, and takes a page's result.

usage: range_server.py FOLDER
Prints "port N" once it listens, then the body of every POST to /result as one line; runs
until killed.
"""
import http.server
import os
import re
import sys

PIECE = 64 * 1024


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_head(self):
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            return super().send_head()
        size = os.path.getsize(path)
        wanted = re.match(r"bytes=(\d*)-(\d*)", self.headers.get("Range", ""))
        file = open(path, "rb")
        if wanted is None:
            self.send_response(200)
            self.send_header("Content-Length", str(size))
        else:
            start = int(wanted.group(1) or 0)
            end = min(int(wanted.group(2)) if wanted.group(2) else size - 1, size - 1, start + PIECE - 1)
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
            self.send_header("Content-Length", str(end - start + 1))
            file.seek(start)
            self.range_end = end + 1
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        return file

    def copyfile(self, source, destination):
        end = getattr(self, "range_end", None)
        if end is None:
            return super().copyfile(source, destination)
        destination.write(source.read(end - source.tell()))


    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode("utf-8", "replace")
        if self.path == "/result":
            print(" ".join(body.splitlines()), flush=True)
        self.send_response(204)
        self.end_headers()


def main():
    os.chdir(sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
