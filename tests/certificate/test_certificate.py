"""The certificate PDF of velmora-batch --pdf and of velmora-serve's /api/sheet?format=pdf, read back with
poppler's tools: one A4 page, its fonts embedded, every figure of the text sheet of the same point, the
words of the expanded uncertainty, and the SHA-256 of the station file as sha256 computes it."""
import csv
import hashlib
import json
import os
import queue
import re
import subprocess
import threading
import urllib.error
import urllib.request
from pathlib import Path

import pytest

BATCH = os.environ["VELMORA_BATCH_EXE"]
SERVE = os.environ["VELMORA_SERVE_EXE"]
SOURCE = Path(os.environ["VELMORA_SOURCE_DIR"])
STATIONS = SOURCE / "tests/data/example-sheet/velmora3.in"
WAIT_S = 60

TITLES = {"nl": "Certificaat van de lokale zwaartekracht", "en": "Certificate of local gravity"}
# The sentence a metrologist expects, up to U's value and after it.
WORDS = {
    "nl": ("De uitgebreide onzekerheid U =", "is de standaardonzekerheid vermenigvuldigd met de dekkingsfactor k = 2"),
    "en": ("The expanded uncertainty U =", "is the standard uncertainty multiplied by the coverage factor k = 2"),
}

# Points: the example sheet's (RD), another (RD), one as latitude and longitude.
POINTS = [
    {"id": "peilmerk24", "x": "121000", "y": "487000", "h": "1.25", "sd_h": "0.05", "n": "25",
     "for": "waterschap, peilmerk 24", "by": "afdeling landmeten"},
    {"id": "west", "x": "118000", "y": "492000", "h": "85", "sd_h": "0", "n": "12",
     "for": "Weegschalen BV", "by": "Kalibratielab"},
    {"id": "graden", "x": "52.1", "y": "5.3", "h": "0", "sd_h": "0.2", "n": "40", "for": "A", "by": "B"},
]


def pdf_text(path):
    """pdftotext of the PDF with its lines' blank runs made single."""
    done = subprocess.run(["pdftotext", "-layout", str(path), "-"], capture_output=True, text=True, check=True)
    return re.sub(r"[ \u00a0]+", " ", done.stdout)


def sheet_figures(sheet):
    """The numbers of a text sheet's box, as it prints them, and its texts after the colons."""
    numbers = re.findall(r"-?\d+\.\d+|(?<=punten : )\s*\d+", sheet)
    texts = [" ".join(t.split()) for t in re.findall(r"(?:Datum|door|voor)\s*: (.*?)\s*\|\|", sheet)]
    return [n.strip() for n in numbers], texts


def check_certificate(path, sheet, lang):
    info = subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True, check=True).stdout
    assert re.search(r"^Pages:\s+1$", info, re.M), info
    size = re.search(r"^Page size:\s+([\d.]+) x ([\d.]+) pts", info, re.M)
    # A4: 210 x 297 mm in points of 1/72 inch.
    assert (round(float(size[1])), round(float(size[2]))) == (round(210 / 25.4 * 72), round(297 / 25.4 * 72))
    fonts = subprocess.run(["pdffonts", str(path)], capture_output=True, text=True, check=True).stdout.splitlines()[2:]
    assert fonts and all("DejaVuSans" in f and f.split()[-5] == "yes" for f in fonts), fonts

    text = pdf_text(path)
    assert TITLES[lang] in text
    numbers, texts = sheet_figures(sheet)
    assert len(numbers) == 15 and len(texts) == 3, (numbers, texts)
    # The point's RD is the sheet's only after RD input; after latitude/longitude input it prints -1.
    shown = [n for n in numbers if n != "-1.000"]
    missing = [n for n in shown if not re.search(r"(?<![\d.])" + re.escape(n) + r"(?![\d])", text)]
    assert missing == [], text
    assert all(t in text for t in texts), (texts, text)
    two_sd = numbers[-1]
    before, after = WORDS[lang]
    assert f"{before} {two_sd} m/s² {after}" in " ".join(text.split()), text
    assert hashlib.sha256(STATIONS.read_bytes()).hexdigest() in text
    # The inputs' line and its SHA-256, recomputed from the line as printed.
    inputs = re.search(r"(EPSG:\d+ \S+ \S+ h=\S+ sd_h=\S+ n=\d+)", text)[1]
    assert hashlib.sha256(inputs.encode()).hexdigest() in text
    return inputs


@pytest.mark.parametrize("lang", ["nl", "en"])
def test_batch_writes_a_certificate_beside_each_sheet(tmp_path, lang):
    table = tmp_path / "points.csv"
    with table.open("w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(POINTS[0]))
        w.writeheader()
        w.writerows(POINTS)
    done = subprocess.run([BATCH, str(table), "--stations", str(STATIONS), "--sheets", str(tmp_path / "out"), "--pdf",
                           *(["--lang", lang] if lang != "nl" else [])], capture_output=True, text=True, timeout=WAIT_S)
    assert done.returncode == 0, done.stderr
    inputs = {}
    for p in POINTS:
        sheet = (tmp_path / "out" / f"{p['id']}.out").read_text()
        inputs[p["id"]] = check_certificate(tmp_path / "out" / f"{p['id']}.pdf", sheet, lang)
    assert inputs == {
        "peilmerk24": "EPSG:28992 x=121000 y=487000 h=1.25 sd_h=0.05 n=25",
        "west": "EPSG:28992 x=118000 y=492000 h=85 sd_h=0 n=12",
        "graden": "EPSG:4326 lat=52.1 lon=5.3 h=0 sd_h=0.2 n=40",
    }


def test_batch_certificate_shows_texts_of_any_script_and_their_first_61_bytes(tmp_path):
    # A text keeps its first 61 bytes, as the dialogue does: a character those cut in two is left out.
    cases = [("a" * 60 + "é", "a" * 60), ("Zoë & Café — Ĳsselmeer", "Zoë & Café — Ĳsselmeer")]
    table = tmp_path / "points.csv"
    table.write_text("id,x,y,for\n" + "".join(f"t{i},121000,487000,{given}\n" for i, (given, _) in enumerate(cases)),
                     encoding="utf-8")
    done = subprocess.run([BATCH, str(table), "--stations", str(STATIONS), "--sheets", str(tmp_path / "out"), "--pdf"],
                          capture_output=True, text=True, timeout=WAIT_S)
    assert done.returncode == 0, done.stdout + done.stderr
    for i, (_, shown) in enumerate(cases):
        line = next(l for l in pdf_text(tmp_path / "out" / f"t{i}.pdf").splitlines() if "Berekening voor" in l)
        assert line.split("Berekening voor", 1)[1].strip() == shown


def test_batch_certificate_shows_a_station_code_that_is_not_utf8(tmp_path):
    # Every code's third byte made é in Latin-1: no UTF-8 character, drawn as U+FFFD.
    stations = tmp_path / "stations.in"
    stations.write_bytes(b"".join(l[:17] + b"\xe9" + l[18:] for l in STATIONS.read_bytes().splitlines(keepends=True)))
    table = tmp_path / "points.csv"
    table.write_text("id,x,y\np,121000,487000\n")
    done = subprocess.run([BATCH, str(table), "--stations", str(stations), "--sheets", str(tmp_path / "out"), "--pdf"],
                          capture_output=True, timeout=WAIT_S)
    assert done.returncode == 0, done.stdout + done.stderr
    row = dict(zip(*[l.split(b",") for l in done.stdout.splitlines()]))
    code = row[b"nearest_station"].decode("utf-8", errors="replace")
    assert "\ufffd" in code and f"({code})" in pdf_text(tmp_path / "out" / "p.pdf").replace("station ", "")


def test_batch_refuses_pdf_without_sheets_and_an_unknown_language(tmp_path):
    table = tmp_path / "points.csv"
    table.write_text("x,y\n121000,487000\n")
    for options, said in [(["--pdf"], "--pdf needs --sheets"),
                          (["--sheets", str(tmp_path / "out"), "--pdf", "--lang", "de"], "lang: must be nl or en")]:
        done = subprocess.run([BATCH, str(table), "--stations", str(STATIONS), *options], capture_output=True,
                              text=True, timeout=WAIT_S)
        assert (done.returncode, done.stdout) == (2, ""), done.stderr
        assert said in done.stderr
    assert not (tmp_path / "out").exists()


@pytest.fixture(scope="module")
def service():
    process = subprocess.Popen([SERVE, "--stations", str(STATIONS), "--listen", "127.0.0.1:0"],
                               stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l) for l in process.stderr], daemon=True).start()
    while True:
        line = lines.get(timeout=WAIT_S)
        if "listening on" in line:
            break
    port = re.search(r"http://127\.0\.0\.1:(\d+)/", line)[1]
    yield f"http://127.0.0.1:{port}"
    process.terminate()
    process.wait(timeout=WAIT_S)


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=WAIT_S) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


@pytest.mark.parametrize("lang", ["nl", "en"])
def test_serve_gives_the_certificate_of_the_sheet(service, tmp_path, lang):
    query = "x=121000&y=487000&h=1.25&sd_h=0.05&for=waterschap%2C+peilmerk+24&by=afdeling+landmeten"
    status, headers, sheet = get(f"{service}/api/sheet?{query}")
    assert status == 200
    status, headers, body = get(f"{service}/api/sheet?{query}&format=pdf" + ("&LANG=en" if lang == "en" else ""))
    assert status == 200
    assert headers["Content-Type"] == "application/pdf"
    assert headers["Content-Disposition"] == 'attachment; filename="velmora-121000_487000.pdf"'
    (tmp_path / "c.pdf").write_bytes(body)
    # The two requests may fall in two minutes: the date is compared apart.
    text_sheet = re.sub(r"(Datum\s*: ).{18}", r"\g<1>", sheet.decode())
    check_certificate(tmp_path / "c.pdf", text_sheet, lang)


def test_serve_refuses_a_bad_format_or_language_with_the_point_s_problems(service):
    status, headers, body = get(f"{service}/api/sheet?x=121000&y=487000&h=high&format=docx&lang=fr")
    assert status == 400 and headers["Content-Type"] == "application/json"
    assert [p["parameter"] for p in json.loads(body)["problems"]] == ["format", "lang", "h"]
