"""velmora-serve as it runs in production: its unit file checked by
systemd-analyze, its readiness told to a notify socket as systemd would bind
it, and the program behind a real nginx (the site file shipped) started in a
temporary prefix on loopback ports: the page and each API through it, each
client counted and logged under its own address, a forged X-Forwarded-For
ignored, and /metrics read with prometheus_client's parser.

    python3 -m pytest tests/service/test_service.py   (VELMORA_SERVE_EXE, VELMORA_SOURCE_DIR)
"""
import collections
import csv
import http.client
import io
import json
import os
import queue
import re
import select
import shutil
import signal
import socket
import subprocess
import threading
import urllib.parse
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

SERVE = os.environ["VELMORA_SERVE_EXE"]
BATCH_EXE = os.environ["VELMORA_BATCH_EXE"]
SOURCE = Path(os.environ["VELMORA_SOURCE_DIR"])
STATIONS = SOURCE / "examples" / "velmora3.in"
UNIT = SOURCE / "src" / "serve" / "velmora-serve.service"
SOCKET = SOURCE / "src" / "serve" / "velmora-serve.socket"
DROP_IN = SOURCE / "src" / "serve" / "velmora-serve-low-port.conf"
SITE = SOURCE / "src" / "serve" / "velmora-serve.nginx"
WAIT_S = 30  # the longest any single event may take on a loaded machine

POINT = "x=155000&y=463000&h=2.5&sd_h=0.05&n=3"
BATCH = "id,x,y,h,sd_h,n\n1,155000,463000,2.5,0.05,3\n2,120000,500000,1,0.1,20\n"


def replaced_once(text, old, new):
    assert text.count(old) == 1, f"{old!r} once in the file"
    return text.replace(old, new)


def unit_files(folder, drop_in=False):
    """The service (the built program standing in for /usr/bin's, as verify checks that it exists), with the
    low-port drop-in after it when asked (a section given twice is read as one), and its socket, in `folder`."""
    service = replaced_once(UNIT.read_text(), "ExecStart=/usr/bin/velmora-serve ", f"ExecStart={SERVE} ")
    if drop_in:
        service += DROP_IN.read_text()
    (folder / "velmora-serve.service").write_text(service)
    (folder / "velmora-serve.socket").write_text(SOCKET.read_text())
    return folder / "velmora-serve.service", folder / "velmora-serve.socket"


@pytest.mark.parametrize("drop_in", [False, True], ids=["as shipped", "with the low-port drop-in"])
def test_the_unit_files_verify(tmp_path, drop_in):
    # Unknown keys and bad values are only warned about, so any output is a failure. --man=no: the man page
    # is installed by the package, not here.
    done = subprocess.run(["systemd-analyze", "verify", "--man=no", *map(str, unit_files(tmp_path, drop_in))],
                          capture_output=True, text=True, timeout=WAIT_S)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


@pytest.mark.parametrize("drop_in", [False, True], ids=["as shipped", "with the low-port drop-in"])
def test_the_unit_exposes_little(tmp_path, drop_in):
    service, _ = unit_files(tmp_path, drop_in)
    done = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", str(service)],
                          capture_output=True, text=True, timeout=WAIT_S)
    assert done.returncode == 0, done.stderr
    exposure = float(re.search(r"Overall exposure level for velmora-serve\.service: (\d+\.\d)", done.stdout).group(1))
    assert exposure <= 2.0, done.stdout


class Service:
    """velmora-serve on a free loopback port; its standard error read line by line."""

    def __init__(self, *options, env=None, stations=STATIONS, preexec_fn=None):
        self.process = subprocess.Popen(
            [SERVE, "--stations", str(stations), "--listen", "127.0.0.1:0", *options],
            stderr=subprocess.PIPE, text=True, env=env, preexec_fn=preexec_fn, close_fds=preexec_fn is None)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        start = self.line(lambda l: "listening on" in l)
        self.port = int(re.search(r"http://127\.0\.0\.1:(\d+)/", start).group(1))

    def _read(self):
        for line in self.process.stderr:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, wanted):
        """The next line of standard error for which wanted(line) holds."""
        while True:
            line = self.lines.get(timeout=WAIT_S)
            assert line is not None, "standard error ended"
            if wanted(line):
                return line

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=WAIT_S)


def test_ready_once_listening_and_stopping_on_sigterm(tmp_path):
    # A datagram socket as systemd binds it for a Type=notify service.
    path = tmp_path / "notify"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
        notify.bind(str(path))
        notify.settimeout(WAIT_S)
        service = Service(env={**os.environ, "NOTIFY_SOCKET": str(path)})
        try:
            assert notify.recv(4096) == b"READY=1"
            # Ready means listening: a request is answered at once.
            assert request(service.port, "GET", "/healthz")[:2] == (200, b"ok\n")
            service.process.send_signal(signal.SIGTERM)
            assert notify.recv(4096) == b"STOPPING=1"
            assert service.process.wait(timeout=WAIT_S) == 0
        finally:
            service.process.kill()
            service.process.wait()


def batch_row(stations, x, y):
    """velmora-batch's output row for one point (h 0, n 25) on `stations`."""
    done = subprocess.run([BATCH_EXE, "--stations", str(stations), "-"], input=f"id,x,y\np,{x},{y}\n",
                          capture_output=True, text=True, timeout=WAIT_S)
    return next(csv.DictReader(io.StringIO(done.stdout)))


def gravity(service, x, y):
    status, body, _ = request(service.port, "GET", f"/api/gravity?x={x}&y={y}")
    assert status == 200
    return json.loads(body)


def test_sighup_reloads_the_station_file_and_keeps_the_set_when_the_new_one_fails(tmp_path):
    every = STATIONS.read_text().splitlines(keepends=True)
    old = tmp_path / "old.in"
    old.write_text("".join(every))
    fewer = tmp_path / "fewer.in"
    fewer.write_text("".join(every[::3]))  # another window, other support points: other figures
    stations = tmp_path / "stations.in"
    stations.write_text(old.read_text())
    notify_path = tmp_path / "notify"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
        notify.bind(str(notify_path))
        notify.settimeout(WAIT_S)
        service = Service(env={**os.environ, "NOTIFY_SOCKET": str(notify_path)}, stations=stations)
        try:
            assert notify.recv(4096) == b"READY=1"
            x, y = 155000, 463000
            answers = {"old": batch_row(old, x, y), "fewer": batch_row(fewer, x, y)}
            assert answers["old"]["g"] != answers["fewer"]["g"]

            def reload(expected_line):
                service.process.send_signal(signal.SIGHUP)
                assert notify.recv(4096) == b"RELOADING=1"
                assert notify.recv(4096) == b"READY=1"
                service.line(lambda l: l == expected_line)

            cases = [  # what the file becomes, the log line, the set that answers after
                (fewer.read_text(), f"velmora-serve: reloaded {len(every[::3])} stations from {stations}", "fewer"),
                ("garbage\n", f"velmora-serve: reload of {stations} failed, {len(every[::3])} stations kept: "
                 f"{stations}: line 1 cannot be read; points whose station window reaches it get status "
                 "'fout bij lezen van file velmora3.in'", "fewer"),
                (None, f"velmora-serve: reload of {stations} failed, {len(every[::3])} stations kept: "
                 f"cannot open the station file {stations}: No such file or directory", "fewer"),
                (old.read_text(), f"velmora-serve: reloaded {len(every)} stations from {stations}", "old"),
            ]
            for text, line, answering in cases:
                if text is None:
                    stations.unlink()
                else:
                    stations.write_text(text)
                reload(line)
                got = gravity(service, x, y)
                assert (repr(got["g"]), repr(got["sd_g"])) == (answers[answering]["g"], answers[answering]["sd_g"])
            status, text, _ = request(service.port, "GET", "/metrics")
            reloads = {s.labels["result"]: s.value for f in text_string_to_metric_families(text.decode())
                       for s in f.samples if s.name == "velmora_station_reloads_total"}
            assert reloads == {"taken": 2.0, "failed": 2.0}
            assert service.stop() == 0
        finally:
            service.process.kill()
            service.process.wait()


@pytest.mark.parametrize("network,shown", [("0.0.0.0/0", "0.0.0.0/0"), ("::/0", "::/0"),
                                           ("10.0.0.0/7", "10.0.0.0/7"), ("::ffff:0.0.0.0/96", "0.0.0.0/0")])
def test_a_trusted_proxy_network_wider_than_a_site_needs_saying_so(network, shown):
    done = subprocess.run([SERVE, "--stations", str(STATIONS), "--listen", "127.0.0.1:0", "--trusted-proxy", network],
                          capture_output=True, text=True, timeout=WAIT_S)
    assert (done.returncode, done.stderr) == (
        2, f"velmora-serve: --trusted-proxy {shown}: anyone in so wide a network could name any client; "
           "add --trusted-proxy-any if that is meant\n")
    service = Service("--trusted-proxy", network, "--trusted-proxy-any")
    assert service.stop() == 0


class Load:
    """Clients asking for a point on threads until stopped, each on a connection of its own per request or on
    one kept open (opened again after an answer that closes it); every answer or failure is kept, and
    `wait_for(n)` returns once n more answers have come."""

    def __init__(self, port, keep_alive, threads=8):
        self.port, self.keep_alive, self.answers, self.failures = port, keep_alive, 0, []
        self.changed = threading.Condition()
        self.running = True
        self.threads = [threading.Thread(target=self._ask) for _ in range(threads)]
        for t in self.threads:
            t.start()

    def _ask(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_S)
        while self.running:
            try:
                if not self.keep_alive:
                    connection.close()
                connection.request("GET", "/api/gravity?" + POINT)
                answer = connection.getresponse()
                answer.read()
                failure = None if answer.status == 200 else f"status {answer.status}"
            except (OSError, http.client.HTTPException) as e:
                failure = repr(e)
                connection.close()
            with self.changed:
                if failure:
                    self.failures.append(failure)
                else:
                    self.answers += 1
                self.changed.notify_all()
        connection.close()

    def wait_for(self, more):
        with self.changed:
            goal = self.answers + more
            assert self.changed.wait_for(lambda: self.answers >= goal or self.failures, timeout=WAIT_S)

    def stop(self):
        self.running = False
        for t in self.threads:
            t.join()


@pytest.mark.parametrize("keep_alive", [False, True], ids=["a connection a request", "connections kept open"])
def test_a_restart_with_the_socket_held_elsewhere_loses_no_request(keep_alive):
    # A supervisor's part, as systemd plays it with velmora-serve.socket: the listening socket made once and
    # passed to each start of the service as descriptor 3, with LISTEN_FDS and LISTEN_PID.
    with socket.socket() as listening:
        listening.bind(("127.0.0.1", 0))
        listening.listen(4096)
        port = listening.getsockname()[1]

        def passed_as_3():
            os.dup2(listening.fileno(), 3)
            os.set_inheritable(3, True)
            os.environ.update(LISTEN_FDS="1", LISTEN_PID=str(os.getpid()))

        service = Service(preexec_fn=passed_as_3)
        assert service.port == port
        load = Load(port, keep_alive)
        try:
            load.wait_for(50)
            for _ in range(3):
                # SIGTERM, then a new start at once, as Restart= does: the kernel queues the connections made
                # meanwhile on the socket, and the new process accepts them.
                assert service.stop() == 0
                service = Service(preexec_fn=passed_as_3)
                load.wait_for(50)
        finally:
            load.stop()
            assert service.stop() == 0
        assert load.failures == []
        assert load.answers >= 200


def test_version():
    done = subprocess.run([SERVE, "--version"], capture_output=True, text=True, timeout=WAIT_S)
    batch = subprocess.run([BATCH_EXE, "--version"], capture_output=True, text=True, timeout=WAIT_S)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == batch.stdout.replace("velmora-batch", "velmora-serve")


def cannot_listen(listen, prefix=()):
    """(status, standard error) of velmora-serve that cannot listen on `listen`."""
    done = subprocess.run([*prefix, SERVE, "--stations", str(STATIONS), "--listen", listen],
                          capture_output=True, text=True, timeout=WAIT_S)
    return done.returncode, done.stderr


def test_cannot_listen_says_the_reason():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        listen = f"127.0.0.1:{taken.getsockname()[1]}"
        assert cannot_listen(listen) == (1, f"velmora-serve: cannot listen on {listen}: Address already in use\n")
    # An address of the documentation's network, which no interface here has.
    assert cannot_listen("192.0.2.1:8080") == (
        1, "velmora-serve: cannot listen on 192.0.2.1:8080: Cannot assign requested address\n")


def test_a_port_below_1024_names_the_capability_it_needs():
    if int(Path("/proc/sys/net/ipv4/ip_unprivileged_port_start").read_text()) <= 80:
        pytest.skip("every user may listen on port 80 here")
    # As the unit runs it: the capability is outside the bounding set, so not even root has it.
    assert cannot_listen("127.0.0.1:80", prefix=["setpriv", "--bounding-set=-net_bind_service"]) == (
        1, "velmora-serve: cannot listen on 127.0.0.1:80: Permission denied "
           "(a port below 1024 needs the capability CAP_NET_BIND_SERVICE)\n")


def raw_answer(port, data):
    """The whole answer to the bytes `data`, sent on a connection of their own."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as s:
        s.sendall(data)
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
        return b"".join(chunks)


ACCESS_CASES = [  # the request's target and User-Agent as sent, the target as the text log writes it
    (b"/a%20b?x=1&y=%41", b"curl/7.88", "/a%20b?x=1&y=%41"),  # as it came: no %25, the query kept
    (b'/q"x\\y', b"\xff\xfe", r"/q\x22x\x5Cy"),          # a quote and a backslash as nginx writes them
]


@pytest.mark.parametrize("target,agent,logged", ACCESS_CASES)
def test_the_access_log_as_text_and_as_json(target, agent, logged):
    sent = b"GET " + target + b" HTTP/1.1\r\nHost: a\r\nUser-Agent: " + agent + b"\r\nConnection: close\r\n\r\n"
    refusal = b'{"error":"not found"}\n'
    text, as_json = Service(), Service("--access-log", "json")
    try:
        for service in (text, as_json):
            assert raw_answer(service.port, sent).startswith(b"HTTP/1.1 404 ")
        line = text.line(lambda l: " GET " in l).split(" ")
        assert line[1:6] == ["127.0.0.1", "GET", logged, "404", str(len(refusal))]
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", line[0])
        assert re.fullmatch(r"[0-9]+\.[0-9]{3}ms", line[6])
        answer = json.loads(as_json.line(lambda l: '"method"' in l))
        assert list(answer) == ["time", "client", "method", "path", "status", "bytes", "duration_s", "user_agent"]
        assert (answer["client"], answer["method"], answer["path"], answer["status"], answer["bytes"]) == (
            "127.0.0.1", "GET", target.decode(), 404, len(refusal))
        # A User-Agent that is not UTF-8 is kept as far as it can be.
        assert answer["user_agent"] == agent.decode("utf-8", errors="replace")
        assert answer["duration_s"] >= 0
        for service in (text, as_json):
            assert service.stop() == 0
        # The program's own lines are JSON objects too.
        stopped = json.loads(as_json.line(lambda l: "stopped" in l))
        assert list(stopped) == ["time", "message"] and stopped["message"] == "velmora-serve: stopped"
    finally:
        for service in (text, as_json):
            service.process.kill()
            service.process.wait()


@pytest.mark.skipif(shutil.which("promtool") is None, reason="promtool (Debian's prometheus) is not installed")
def test_promtool_finds_nothing_to_say_of_the_metrics():
    service = Service()
    try:
        assert request(service.port, "GET", "/api/gravity?" + POINT)[0] == 200
        status, text, _ = request(service.port, "GET", "/metrics")
        assert status == 200
        done = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, timeout=WAIT_S)
        assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")
        assert service.stop() == 0
    finally:
        service.process.kill()
        service.process.wait()


def test_metrics_have_the_process_figures_and_the_build(tmp_path):
    service = Service()
    try:
        status, text, _ = request(service.port, "GET", "/metrics")
        assert status == 200
        got = {s.name: s for f in text_string_to_metric_families(text.decode()) for s in f.samples}
        pid = service.process.pid
        # Read from /proc and the system's clocks independently of the program.
        limits = Path(f"/proc/{pid}/limits").read_text()
        soft_files = int(re.search(r"^Max open files\s+(\d+)", limits, re.M).group(1))
        assert got["process_max_fds"].value == soft_files
        # The descriptors while the scrape was answered; this connection is among them.
        assert 0 < got["process_open_fds"].value <= len(os.listdir(f"/proc/{pid}/fd")) + 1
        stat = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        boot = int(re.search(r"^btime (\d+)", Path("/proc/stat").read_text(), re.M).group(1))
        assert abs(got["process_start_time_seconds"].value - (boot + int(stat[19]) / ticks)) < 2
        cpu_now = (int(stat[11]) + int(stat[12])) / ticks
        assert 0 < got["process_cpu_seconds_total"].value <= cpu_now + 0.05
        page = os.sysconf("SC_PAGE_SIZE")
        resident = int(Path(f"/proc/{pid}/statm").read_text().split()[1]) * page
        assert 0.5 * resident < got["process_resident_memory_bytes"].value < 2 * resident
        version = subprocess.run([BATCH_EXE, "--version"], capture_output=True, text=True).stdout.split()[1]
        assert (got["velmora_build_info"].labels, got["velmora_build_info"].value) == ({"version": version}, 1.0)
        assert service.stop() == 0
    finally:
        service.process.kill()
        service.process.wait()


def request(port, method, target, body=None, source="127.0.0.1", headers=None):
    """(status, body, Content-Type) of one request from `source` on a connection of its own."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_S, source_address=(source, 0))
    try:
        connection.request(method, target, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.read(), answer.getheader("Content-Type")
    finally:
        connection.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    """velmora-serve (a cap of one connection a client, nginx on 127.0.0.1 its
    trusted proxy, metrics for 127.0.0.1 alone) behind nginx with the shipped
    site, both stopped at the end; `made` counts each (route, status) asked."""
    prefix = tmp_path_factory.mktemp("nginx")
    service = Service("--per-peer", "1", "--trusted-proxy", "127.0.0.1", "--metrics-from", "127.0.0.1")
    nginx_port = free_port()
    site = SITE.read_text()
    site = replaced_once(site, "server 127.0.0.1:8080;", f"server 127.0.0.1:{service.port};")
    site = replaced_once(site, "listen 80;", f"listen 127.0.0.1:{nginx_port};")
    site = replaced_once(site, "listen [::]:80;", "")
    (prefix / "site.conf").write_text(site)
    temps = "\n".join(f"    {kind}_temp_path {prefix}/{kind};"
                      for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    user = "user root;\n" if os.geteuid() == 0 else ""  # else workers would be nobody, outside the prefix
    # Its log on standard error at notice level: "start worker process" comes
    # once the listening sockets are open.
    (prefix / "nginx.conf").write_text(
        f"{user}worker_processes 1;\npid {prefix}/nginx.pid;\nerror_log stderr notice;\n"
        f"events {{ worker_connections 64; }}\n"
        f"http {{\n    access_log {prefix}/access.log;\n{temps}\n    include {prefix}/site.conf;\n}}\n")
    nginx = subprocess.Popen(["nginx", "-e", "stderr", "-p", str(prefix), "-c", str(prefix / "nginx.conf"),
                              "-g", "daemon off;"], stderr=subprocess.PIPE, text=True)
    try:
        said = []
        for line in nginx.stderr:
            said.append(line)
            if "start worker process" in line:
                break
        else:
            pytest.fail("nginx did not start:\n" + "".join(said))
        # The rest of its log is read away, so that nginx never blocks on it.
        threading.Thread(target=nginx.stderr.read, daemon=True).start()
        made = collections.Counter()
        yield service, nginx_port, made
    finally:
        nginx.send_signal(signal.SIGQUIT)
        nginx.wait(timeout=WAIT_S)
        assert service.stop() == 0


def ask(stack, method, target, body=None, source="127.0.0.2", headers=None, direct=False):
    """A request through nginx (or straight to the service), counted in `made`."""
    service, nginx_port, made = stack
    answer = request(service.port if direct else nginx_port, method, target, body, source, headers)
    made[(urllib.parse.urlsplit(target).path, str(answer[0]))] += 1
    return answer


def access_line(service, address, method, target, status):
    """The service's next access-log line for this request (time, client, method, target, status, bytes, ms)."""
    return service.line(lambda l: l.split()[1:5] == [address, method, target, str(status)])


PAGE_AND_APIS = [
    ("GET", "/", None, "text/html"),
    ("GET", "/app.js", None, "text/javascript"),
    ("GET", "/api/gravity?" + POINT, None, "application/json"),
    ("GET", "/api/stations?" + POINT, None, "application/json"),
    ("GET", "/api/station-map?thin_km=2", None, "application/json"),
    ("GET", "/?lang=en", None, "text/html"),
    ("GET", "/api/sheet?" + POINT, None, "text/plain"),
    ("POST", "/api/batch", BATCH, "text/csv"),
    ("GET", "/healthz", None, "text/plain"),
    ("GET", "/basemap.json", None, "application/json"),
]


@pytest.mark.parametrize("method,target,body,kind", PAGE_AND_APIS, ids=[t for _, t, _, _ in PAGE_AND_APIS])
def test_the_page_and_each_api_through_nginx(stack, method, target, body, kind):
    service = stack[0]
    status, via_nginx, content_type = ask(stack, method, target, body)
    assert status == 200
    assert content_type.startswith(kind)
    access_line(service, "127.0.0.2", method, target, 200)
    # The same bytes as straight from the service; the sheet is dated at
    # its request, so its date may differ.
    status, direct, _ = ask(stack, method, target, body, source="127.0.0.4", direct=True)
    assert status == 200
    if not target.startswith("/api/sheet"):
        assert via_nginx == direct


def raw_connection(port, source, data):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S, source_address=(source, 0))
    s.sendall(data)
    return s


def read_until_closed(s):
    chunks = []
    while chunk := s.recv(65536):
        chunks.append(chunk)
    s.close()
    return b"".join(chunks)


def test_clients_are_counted_apart_under_the_per_peer_cap(stack):
    service, nginx_port, made = stack
    body = BATCH.encode()
    head = (f"POST /api/batch HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode()
    # Two requests of 127.0.0.2 whose bodies are still coming: nginx passes
    # each on as it arrives, so each holds a connection to the service, and
    # with a cap of one a client the one read second is refused.
    held = [raw_connection(nginx_port, "127.0.0.2", head + body[:10]) for _ in range(2)]
    ready, _, _ = select.select(held, [], [], WAIT_S)
    assert ready, "no answer to either request"
    refused = read_until_closed(ready[0])
    assert refused.startswith(b"HTTP/1.1 429 ")
    assert refused.endswith(b'{"error":"too many connections from this address"}\n')
    made[("/api/batch", "429")] += 1
    access_line(service, "127.0.0.2", "POST", "/api/batch", 429)
    # Another client of the same proxy still has its place.
    assert ask(stack, "GET", "/healthz", source="127.0.0.3")[:2] == (200, b"ok\n")
    access_line(service, "127.0.0.3", "GET", "/healthz", 200)
    waiting = held[1] if ready[0] is held[0] else held[0]
    waiting.sendall(body[10:])
    answer = read_until_closed(waiting)
    made[("/api/batch", "200")] += 1
    assert answer.startswith(b"HTTP/1.1 200 ")
    assert answer.split(b"\r\n\r\n", 1)[1] == request(service.port, "POST", "/api/batch", BATCH, "127.0.0.4")[1]
    made[("/api/batch", "200")] += 1
    access_line(service, "127.0.0.2", "POST", "/api/batch", 200)


def test_a_forged_forwarded_for_sent_straight_changes_nothing(stack):
    service = stack[0]
    # 127.0.0.5 is no trusted proxy: it is logged as itself.
    assert ask(stack, "GET", "/healthz", source="127.0.0.5", direct=True,
               headers={"X-Forwarded-For": "127.0.0.6"})[0] == 200
    access_line(service, "127.0.0.5", "GET", "/healthz", 200)
    # Metrics are for 127.0.0.1 alone: claiming to be it does not help, and
    # neither does coming through nginx, which is on 127.0.0.1.
    # The straight request comes from an address of its own: under the cap of one connection a client, the
    # service may not yet have seen it close when the request through nginx for 127.0.0.2 arrives.
    forbidden = b'{"error":"metrics are not served to this address"}\n'
    assert ask(stack, "GET", "/metrics", source="127.0.0.7", direct=True,
               headers={"X-Forwarded-For": "127.0.0.1"})[:2] == (403, forbidden)
    access_line(service, "127.0.0.7", "GET", "/metrics", 403)
    assert ask(stack, "GET", "/metrics", source="127.0.0.2")[:2] == (403, forbidden)
    access_line(service, "127.0.0.2", "GET", "/metrics", 403)


def test_metrics_count_the_requests_made(stack):
    service, _, made = stack
    status, text, content_type = request(service.port, "GET", "/metrics")
    assert status == 200
    assert content_type.startswith("text/plain; version=0.0.4")
    samples = [s for family in text_string_to_metric_families(text.decode()) for s in family.samples]

    def values(name, *labels):
        return {tuple(s.labels[l] for l in labels): s.value for s in samples if s.name == name}

    # The scrape itself is counted once it is answered, not in its own text.
    assert values("velmora_requests_total", "route", "code") == {k: float(v) for k, v in made.items()}
    per_route = collections.Counter()
    for (route, _), n in made.items():
        per_route[route] += n
    assert values("velmora_request_duration_seconds_count", "route") == {(r,): float(n) for r, n in per_route.items()}
    assert values("velmora_refusals_total", "reason") == {
        ("per_peer",): 1.0, ("connections",): 0.0, ("request_time",): 0.0, ("lifetime",): 0.0, ("pool_full",): 0.0}
    assert values("velmora_requests_waiting") == {(): 0.0}
    assert values("velmora_access_log_lines_dropped_total") == {(): 0.0}
    # This connection at least; others may still be closing.
    assert values("velmora_connections_open")[()] >= 1.0
    made[("/metrics", "200")] += 1
