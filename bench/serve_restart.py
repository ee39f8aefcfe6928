"""Requests lost while velmora-serve restarts under load, its listening socket held.

This script holds the listening socket as systemd does with velmora-serve.socket,
and passes it to each start of velmora-serve as descriptor 3 (LISTEN_FDS,
LISTEN_PID). wrk sends /api/gravity on 32 connections for SECONDS, straight to
the socket and then through nginx with the site shipped (nginx connects from
127.0.0.2, the trusted proxy). Meanwhile the service gets SIGTERM every 2
seconds and is started again at once. Prints each run's requests, restarts and
failures: wrk's error answers (nginx's 502 among them) and socket errors. The
goal is no failure.

    /usr/bin/python3 bench/serve_restart.py [BUILD_DIR] [SECONDS]   (needs wrk and nginx)
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else TOP / "build"
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
POINT = "/api/gravity?x=155000&y=463000&h=2.5&sd_h=0.05&n=25"


def start_service(listening):
    def passed_as_3():
        os.dup2(listening.fileno(), 3)
        os.set_inheritable(3, True)
        os.environ.update(LISTEN_FDS="1", LISTEN_PID=str(os.getpid()))

    service = subprocess.Popen(
        [str(BUILD / "velmora-serve"), "--stations", str(TOP / "examples" / "velmora3.in"), "--per-peer", "0",
         "--trusted-proxy", "127.0.0.2"],
        stderr=subprocess.PIPE, text=True, preexec_fn=passed_as_3, close_fds=False)
    for line in service.stderr:
        if "listening on" in line:
            threading.Thread(target=service.stderr.read, daemon=True).start()
            return service
    raise SystemExit("velmora-serve did not start")


def start_nginx(prefix, upstream_port):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    site = (TOP / "src" / "serve" / "velmora-serve.nginx").read_text()
    site = site.replace("server 127.0.0.1:8080;", f"server 127.0.0.1:{upstream_port};")
    site = site.replace("listen 80;", f"listen 127.0.0.1:{port};").replace("listen [::]:80;", "")
    (prefix / "site.conf").write_text(site)
    temps = "".join(f"    {k}_temp_path {prefix}/{k};\n" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    user = "user root;\n" if os.geteuid() == 0 else ""
    (prefix / "nginx.conf").write_text(
        f"{user}worker_processes 1;\npid {prefix}/nginx.pid;\nerror_log {prefix}/error.log notice;\n"
        f"events {{ worker_connections 1024; }}\nhttp {{\n    access_log off;\n    proxy_bind 127.0.0.2;\n"
        f"{temps}    include {prefix}/site.conf;\n}}\n")
    nginx = subprocess.Popen(["nginx", "-p", str(prefix), "-c", str(prefix / "nginx.conf"), "-g", "daemon off;"])
    for _ in range(200):
        log = prefix / "error.log"
        if log.exists() and "start worker process" in log.read_text():
            return nginx, port
        time.sleep(0.05)
    raise SystemExit("nginx did not start")


def run(port, listening, label):
    """wrk on `port` for SECONDS while the service restarts every 2 s; its figures."""
    service = start_service(listening)
    wrk = subprocess.Popen(["wrk", "-t2", "-c32", f"-d{SECONDS}s", "--timeout", "5s",
                            f"http://127.0.0.1:{port}{POINT}"], stdout=subprocess.PIPE, text=True)
    restarts = 0
    while wrk.poll() is None:
        time.sleep(2)
        if wrk.poll() is not None:
            break
        service.send_signal(signal.SIGTERM)
        if service.wait(timeout=30) != 0:
            raise SystemExit("velmora-serve did not exit with 0")
        service = start_service(listening)
        restarts += 1
    report = wrk.stdout.read()
    service.send_signal(signal.SIGTERM)
    service.wait(timeout=30)
    requests = int(re.search(r"(\d+) requests in", report).group(1))
    non_2xx = int(m.group(1)) if (m := re.search(r"Non-2xx or 3xx responses: (\d+)", report)) else 0
    errors = re.search(r"Socket errors: (.*)", report)
    print(f"{label}: {requests} requests, {restarts} restarts, {non_2xx} error answers, "
          f"socket errors: {errors.group(1) if errors else 'none'}")


def main():
    with socket.socket() as listening, tempfile.TemporaryDirectory() as work:
        listening.bind(("127.0.0.1", 0))
        listening.listen(4096)
        port = listening.getsockname()[1]
        run(port, listening, "direct")
        nginx, nginx_port = start_nginx(Path(work), port)
        try:
            run(nginx_port, listening, "through nginx")
        finally:
            nginx.send_signal(signal.SIGQUIT)
            nginx.wait()


if __name__ == "__main__":
    main()
