#!/usr/bin/env python3
"""velmora-serve's page in headless Chromium.

Usage: test_page.py VELMORA_SERVE STATION_FILE

Starts the server on a free port of the loopback, fills in the form from the
keyboard, and checks what the page shows against the server's own API: the
figures, the sheet, the map, the errors next to their fields, and that texts
from the form stay text. Stops the server with SIGTERM and expects status 0.
"""
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

SERVER_EXE, STATIONS = sys.argv[1], sys.argv[2]

# Decimals of the figures as the result sheet prints them (F10.3, F10.5, F10.7, I10).
SHEET_DECIMALS = {
    "rdx": 3, "rdy": 3, "h": 3, "phi": 5, "lab": 5,
    "anomaly": 3, "sd_anomaly": 3, "normal_gravity": 3, "height_correction": 3,
    "sd_height": 3, "g": 3, "sd_g": 3, "g_ms2": 7, "two_sd_ms2": 7, "support_points": 0,
}
# The row label of each figure on the sheet.
SHEET_LABELS = {
    "anomaly": "geprediceerde anomalie", "sd_anomaly": "standaardafwijking pred",
    "support_points": "aantal gebruikte punten", "normal_gravity": "normaalzwaartekracht",
    "height_correction": "hoogtecorrectie", "sd_height": "standaardafwijking h",
    "g": "zwaartekracht g", "sd_g": "standaardafwijking g",
}

EXAMPLE = {"x": "155000", "y": "463000", "h": "2.5", "sd_h": "0.05", "n": "20",
           "for": "gemeente voorbeeld", "by": "afdeling landmeten"}

server = None
server_err = None
url = None
driver = None
work = None


def setUpModule():
    global server, server_err, url, driver, work
    work = tempfile.mkdtemp(prefix="velmora-page-")
    # The access log goes to a file: a pipe nobody reads would fill up and stop the server.
    server_err = open(os.path.join(work, "server.err"), "w+b")
    server = subprocess.Popen([SERVER_EXE, "--stations", STATIONS, "--listen", "127.0.0.1:0"],
                              stdout=subprocess.DEVNULL, stderr=server_err)
    deadline = time.time() + 20
    while url is None:
        with open(server_err.name, "rb") as f:
            m = re.search(rb"listening on (http://127\.0\.0\.1:\d+/)", f.read())
        if m:
            url = m.group(1).decode()
        elif server.poll() is not None or time.time() > deadline:
            raise RuntimeError("velmora-serve did not start")
        else:
            time.sleep(0.05)

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + os.path.join(work, "profile"), "--window-size=1400,1800"]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": os.path.join(work, "downloads")})


def tearDownModule():
    try:
        if driver is not None:
            driver.quit()
    finally:
        if server is not None:
            server.send_signal(signal.SIGTERM)
            status = server.wait(timeout=30)
            server_err.close()
            shutil.rmtree(work, ignore_errors=True)
            if status != 0:
                raise RuntimeError(f"velmora-serve exited with {status} after SIGTERM")


def api(path, params):
    """Status and body of GET path?params."""
    try:
        with urllib.request.urlopen(url + path.lstrip("/") + "?" + urllib.parse.urlencode(params)) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def by_id(name):
    return driver.find_element(By.ID, name)


def keys(*sequence):
    ActionChains(driver).send_keys(*sequence).perform()


def clear_field():
    ActionChains(driver).key_down(Keys.CONTROL).send_keys("a").key_up(Keys.CONTROL).send_keys(Keys.DELETE).perform()


def active_id():
    return driver.switch_to.active_element.get_attribute("id")


def open_page(lang="nl"):
    """The page in `lang` (Chromium asks for English by its Accept-Language),
    once its map of the whole area is drawn."""
    driver.get(url + "?lang=" + lang)
    WebDriverWait(driver, 10).until(lambda d: d.execute_script("return document.readyState") == "complete")
    WebDriverWait(driver, 10).until(lambda d: by_id("land").get_attribute("data-ready") == "true")


def start_at_the_top():
    """Focus on the last link before the form, the language switch: TAB goes to the position choice."""
    driver.execute_script("document.querySelector('a[data-lang=\"en\"]').focus()")


def fill_by_keyboard(values, start_from_top=True):
    """Types the answers: TAB from the top of the page through the fields in
    their order, each field's old text replaced."""
    if start_from_top:
        start_at_the_top()
        keys(Keys.TAB)  # the position choice
        keys(Keys.TAB)
    for name in ["x", "y", "h", "sd_h", "n", "for", "by"]:
        assert active_id() == name, f"focus on {active_id()!r}, expected {name!r}"
        clear_field()
        if values[name]:
            keys(values[name])
        if name != "by":
            keys(Keys.TAB)


def answers_so_far():
    return int(by_id("vraag").get_attribute("data-answers") or 0)


def submit_by_enter():
    """ENTER in the field that has the focus, and the page's answer."""
    before = answers_so_far()
    keys(Keys.ENTER)
    WebDriverWait(driver, 20).until(lambda d: answers_so_far() > before)


def shown_result():
    return by_id("uitkomst").is_displayed()


def sheet_figure(sheet, label):
    for line in sheet.split("\r\n"):
        if "|| " + label in line or "||      " + label in line:
            return line.split(":", 1)[1].split("mgal")[0].strip().rstrip("|").strip()
    raise AssertionError("no sheet row " + label)


class Page(unittest.TestCase):
    def test_keyboard_form_shows_the_apis_figures_sheet_and_map(self):
        open_page()
        fill_by_keyboard(EXAMPLE)
        submit_by_enter()
        self.assertTrue(shown_result(), by_id("melding").text)
        self.assertEqual("uitkomst-kop", active_id(), "focus moves to the result")
        status, body = api("/api/gravity", EXAMPLE)
        self.assertEqual(200, status)
        r = json.loads(body)

        # Every figure: the exact double in data-value, and the text as the sheet rounds it.
        values = dict(r, rdx=r["point"]["rdx"], rdy=r["point"]["rdy"])
        cells = driver.find_elements(By.CSS_SELECTOR, "[data-figure]")
        self.assertGreaterEqual(len(cells), len(SHEET_DECIMALS))
        for cell in cells:
            name = cell.get_attribute("data-figure")
            if isinstance(values[name], str):
                self.assertEqual(values[name], cell.text, name)
                continue
            self.assertEqual(values[name], float(cell.get_attribute("data-value")), name)
            d = SHEET_DECIMALS[name]
            self.assertLessEqual(abs(float(cell.text) - values[name]), 0.5 * 10 ** -d * (1 + 1e-9), name)

        # The page's rows read as the sheet's, and the sheet is the API's.
        sheet = by_id("sheet").get_attribute("textContent")
        status, api_sheet = api("/api/sheet", EXAMPLE)
        self.assertEqual(200, status)
        datum = re.compile(r"Datum +: .*")
        self.assertEqual(datum.sub("", api_sheet.decode()), datum.sub("", sheet))
        for name, label in SHEET_LABELS.items():
            cell = driver.find_element(By.CSS_SELECTOR, f'[data-figure="{name}"]')
            self.assertEqual(sheet_figure(sheet, label), cell.text, name)
        self.assertEqual(EXAMPLE["by"], by_id("door").text)
        self.assertEqual(EXAMPLE["for"], by_id("voor").text)
        self.assertRegex(by_id("datum").text, r"^[ 0-9]\d-\d\d-\d{4} +[ 0-9]?\d:\d\d$")

        # The download is that same sheet, named velmora.out.
        link = by_id("download")
        self.assertEqual("velmora.out", link.get_attribute("download"))
        self.assertTrue(link.get_attribute("href").startswith("blob:"))
        driver.execute_script("arguments[0].focus()", link)
        keys(Keys.ENTER)
        saved = os.path.join(work, "downloads", "velmora.out")
        WebDriverWait(driver, 20).until(lambda d: os.path.exists(saved))
        with open(saved, "rb") as f:
            self.assertEqual(sheet.encode(), f.read())
        # Beside it the certificate of the same point, in the page's language (Dutch here).
        href = urllib.parse.urlsplit(by_id("certificate").get_attribute("href"))
        self.assertEqual("/api/sheet", href.path)
        asked = dict(urllib.parse.parse_qsl(href.query))
        self.assertEqual({"format": "pdf", "lang": "nl", "x": EXAMPLE["x"], "y": EXAMPLE["y"]},
                         {k: asked.get(k) for k in ("format", "lang", "x", "y")})
        with urllib.request.urlopen(url + "api/sheet?" + href.query) as pdf:
            self.assertEqual("application/pdf", pdf.headers["Content-Type"])
            self.assertTrue(pdf.read().startswith(b"%PDF-"))

        # Both maps: every support point in table order, the nearest station,
        # the window, the stations kept, a scale bar and a graticule.
        codes = [s["station"] for s in r["support"]]
        for map_id in ["kaart-venster", "kaart-steun"]:
            svg = by_id(map_id).find_element(By.TAG_NAME, "svg")
            support = svg.find_elements(By.CSS_SELECTOR, "circle.support")
            self.assertEqual(codes, [c.get_attribute("data-station") for c in support], map_id)
            nearest = svg.find_element(By.CSS_SELECTOR, "circle.dichtstbij")
            self.assertEqual(r["nearest"]["station"], nearest.get_attribute("data-station"))
            self.assertEqual(r["window"]["count"], len(svg.find_elements(By.CSS_SELECTOR, ".ingelezen circle")))
            self.assertEqual(1, len(svg.find_elements(By.CSS_SELECTOR, "rect.venster")))
            self.assertEqual(2, len(svg.find_elements(By.CSS_SELECTOR, ".punt line")))
            self.assertRegex(svg.find_element(By.CSS_SELECTOR, ".schaal text").get_attribute("textContent"),
                             r"^\d+(\.\d+)? km$")
            self.assertGreaterEqual(len(svg.find_elements(By.CSS_SELECTOR, ".graticule line")), 4)
        # Sized by weight: the largest weight has the largest circle.
        support = by_id("kaart-steun").find_elements(By.CSS_SELECTOR, "circle.support")
        radii = [float(c.get_attribute("r")) for c in support]
        heaviest = max(range(len(codes)), key=lambda i: abs(r["support"][i]["weight"]))
        self.assertEqual(max(radii), radii[heaviest])
        rows = by_id("steunpunten").find_elements(By.CSS_SELECTOR, "tbody tr")
        self.assertEqual(codes, [row.get_attribute("data-station") for row in rows])

    def test_texts_from_the_form_stay_text(self):
        open_page()
        attack = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>'
        fill_by_keyboard(dict(EXAMPLE, **{"for": attack, "by": "<b>vet</b>"}))
        submit_by_enter()
        self.assertTrue(shown_result(), by_id("melding").text)
        self.assertIsNone(driver.execute_script("return window.pwned"))
        self.assertEqual([], driver.find_elements(By.CSS_SELECTOR, "img, main script, #blad b"))
        # The sheet shows the first 37 characters of each text.
        self.assertEqual(attack[:37], by_id("voor").text)
        self.assertEqual("<b>vet</b>", by_id("door").text)
        self.assertIn(attack[:37], by_id("sheet").get_attribute("textContent"))

    def test_a_bad_value_shows_its_error_next_to_the_field(self):
        cases = [
            ("x", "155 km", "geen getal (decimaalteken is een punt)"),
            ("h", "2,5", "geen getal (decimaalteken is een punt)"),
            ("y", "", "vul dit veld in"),
            ("n", "51", "moet 1 tot en met 50 zijn"),
            ("n", "drie", "geen geheel getal"),
        ]
        for field, value, error in cases:
            with self.subTest(field=field, value=value):
                open_page()
                fill_by_keyboard(dict(EXAMPLE, **{field: value}))
                submit_by_enter()
                self.assertEqual(error, by_id(field + "-fout").text)
                self.assertEqual("true", by_id(field).get_attribute("aria-invalid"))
                self.assertEqual(field, active_id(), "focus goes to the field in error")
                self.assertFalse(shown_result())
                others = [f for f in ["x", "y", "h", "sd_h", "n", "for", "by"] if f != field]
                self.assertEqual([""] * len(others), [by_id(f + "-fout").text for f in others])
                status, body = api("/api/gravity", dict(EXAMPLE, crs="EPSG:28992", **{field: value}))
                self.assertEqual(400, status)
                self.assertEqual(field, json.loads(body)["parameter"])

        # Corrected, the error goes and the result comes.
        clear_field()
        keys("20")
        submit_by_enter()
        self.assertTrue(shown_result())
        self.assertEqual("", by_id("n-fout").text)
        self.assertIsNone(by_id("n").get_attribute("aria-invalid"))

    def test_empty_optional_fields_take_their_defaults(self):
        # The page leaves an empty field out of its query, so h, sd_h and n
        # take their defaults; the API itself reads "h=" as a missing height.
        open_page()
        fill_by_keyboard(dict(EXAMPLE, h="", sd_h="", n=""))
        submit_by_enter()
        self.assertTrue(shown_result(), by_id("melding").text)
        left_out = {k: v for k, v in EXAMPLE.items() if k not in ("h", "sd_h", "n")}
        status, body = api("/api/gravity", left_out)
        self.assertEqual(200, status)
        self.assertEqual((0, 0, 25), tuple(json.loads(body)[k] for k in ("h", "sd_h", "n")))
        g = driver.find_element(By.CSS_SELECTOR, '[data-figure="g"]').get_attribute("data-value")
        self.assertEqual(json.loads(body)["g"], float(g))
        status, body = api("/api/gravity", dict(left_out, h=""))
        self.assertEqual((400, "h: missing"), (status, json.loads(body)["error"]))

    def test_several_bad_values_are_all_marked(self):
        open_page()
        fill_by_keyboard(dict(EXAMPLE, x="155 km", n="51"))
        submit_by_enter()
        self.assertEqual("geen getal (decimaalteken is een punt)", by_id("x-fout").text)
        self.assertEqual("moet 1 tot en met 50 zijn", by_id("n-fout").text)
        self.assertEqual(["true", "true"], [by_id(f).get_attribute("aria-invalid") for f in ["x", "n"]])
        self.assertEqual("x", active_id(), "focus goes to the first field in error")
        self.assertEqual("", by_id("y-fout").text)

    def test_early_end_is_explained_with_the_stations_found(self):
        open_page()
        driver.find_element(By.CSS_SELECTOR, 'input[value="wgs"]').click()
        by_id("x").click()
        fill_by_keyboard(dict(EXAMPLE, x="54.2", y="2.0"), start_from_top=False)
        submit_by_enter()
        self.assertFalse(shown_result())
        self.assertTrue(by_id("vroeg").is_displayed())
        self.assertEqual("vroeg-kop", active_id())
        # The status of the API's answer for the point at 54.2 N 2.0 E.
        status, body = api("/api/gravity", dict(EXAMPLE, x="2.0", y="54.2", crs="EPSG:4326"))
        self.assertEqual(200, status)
        ended = json.loads(body)
        self.assertEqual(("rp >>>", 6), (ended["status"], ended["status_code"]))
        self.assertEqual("rp >>>", by_id("vroeg-tekst").text)
        self.assertEqual("6", by_id("vroeg-code").text)
        self.assertRegex(by_id("vroeg-uitleg").text, r"^Binnen 1 graad van het punt .*\.$")
        status, body = api("/api/stations", dict(EXAMPLE, x="2.0", y="54.2", crs="EPSG:4326"))
        self.assertEqual(200, status)
        found = json.loads(body)
        svg = by_id("vroeg-kaart").find_element(By.TAG_NAME, "svg")
        self.assertEqual(found["window"]["count"], len(svg.find_elements(By.CSS_SELECTOR, ".ingelezen circle")))
        self.assertEqual(2, len(svg.find_elements(By.CSS_SELECTOR, ".punt line")))
        self.assertGreaterEqual(len(svg.find_elements(By.CSS_SELECTOR, ".basemap polyline.coast")), 1)
        self.assertEqual("", by_id("melding").text)

    def click_large_map(self, dx, dy):
        """Clicks the large map dx, dy pixels from its centre and waits for the
        answer; the latitude, longitude clicked and the size of a pixel in degrees."""
        svg = by_id("kaart-venster").find_element(By.TAG_NAME, "svg")
        view = {k: float(svg.get_attribute("data-" + k)) for k in ["lat", "lon", "half-x", "half-y"]}
        width = svg.size["width"]
        degrees_per_pixel = 2 * view["half-y"] / svg.size["height"]
        k = math.cos(math.radians(view["lat"]))
        lat = view["lat"] - dy * degrees_per_pixel
        lon = view["lon"] + dx * (2 * view["half-x"] / width) / k
        before = answers_so_far()
        ActionChains(driver).move_to_element_with_offset(svg, dx, dy).click().perform()
        WebDriverWait(driver, 20).until(lambda d: answers_so_far() > before)
        self.assertTrue(shown_result(), by_id("melding").text)
        return lat, lon, degrees_per_pixel / k

    def figure(self, name):
        return float(driver.find_element(By.CSS_SELECTOR, f'[data-figure="{name}"]').get_attribute("data-value"))

    def test_a_click_on_the_large_map_computes_there(self):
        open_page()
        fill_by_keyboard(EXAMPLE)
        submit_by_enter()
        svg = by_id("kaart-venster").find_element(By.TAG_NAME, "svg")
        self.assertGreaterEqual(len(svg.find_elements(By.CSS_SELECTOR, ".basemap polyline")), 1,
                                "the provincial borders round the point")
        # As RD: the fields get whole metres, and the point computed lies where the click was.
        lat, lon, tolerance = self.click_large_map(80, -60)
        self.assertRegex(by_id("x").get_attribute("value"), r"^\d+$")
        self.assertAlmostEqual(lat, self.figure("phi"), delta=tolerance)
        self.assertAlmostEqual(lon, self.figure("lab"), delta=tolerance)
        # As latitude and longitude: the fields get the degrees clicked.
        driver.find_element(By.CSS_SELECTOR, 'input[value="wgs"]').click()
        lat, lon, tolerance = self.click_large_map(-50, 40)
        self.assertAlmostEqual(lat, float(by_id("x").get_attribute("value")), delta=tolerance)
        self.assertAlmostEqual(lon, float(by_id("y").get_attribute("value")), delta=tolerance)
        self.assertEqual(float(by_id("x").get_attribute("value")), self.figure("phi"))
        self.assertEqual(-1.0, self.figure("rdx"))

    def test_the_result_box_fits_a_narrow_screen(self):
        driver.set_window_size(420, 900)
        try:
            open_page()
            # The middle of the narrow page is a field: begin at the first one.
            driver.execute_script("document.getElementById('x').focus()")
            fill_by_keyboard(EXAMPLE, start_from_top=False)
            submit_by_enter()
            self.assertTrue(shown_result())
            inner = driver.execute_script("return window.innerWidth")
            box = driver.execute_script(
                "const b = document.getElementById('blad'); const r = b.getBoundingClientRect();"
                "return [r.left, r.right, b.scrollWidth, b.clientWidth, document.documentElement.scrollWidth];")
            left, right, scroll_width, client_width, page_width = box
            self.assertGreaterEqual(left, 0)
            self.assertLessEqual(right, inner)
            self.assertLessEqual(scroll_width, client_width, "nothing in the box is cut off")
            self.assertLessEqual(page_width, inner, "the page does not scroll sideways")
        finally:
            driver.set_window_size(1400, 1800)

    def test_latitude_and_longitude_chosen_from_the_keyboard(self):
        open_page()
        start_at_the_top()
        keys(Keys.TAB)
        self.assertEqual("rd", driver.switch_to.active_element.get_attribute("value"))
        keys(Keys.ARROW_DOWN)
        self.assertEqual("wgs", driver.switch_to.active_element.get_attribute("value"))
        self.assertEqual("breedte phi (graden)", by_id("x-label").text)
        self.assertEqual("lengte lab (graden)", by_id("y-label").text)
        keys(Keys.TAB)
        fill_by_keyboard(dict(EXAMPLE, x="52.1", y="5.2"), start_from_top=False)
        submit_by_enter()
        self.assertTrue(shown_result(), by_id("melding").text)
        rdx = driver.find_element(By.CSS_SELECTOR, '[data-figure="rdx"]')
        phi = driver.find_element(By.CSS_SELECTOR, '[data-figure="phi"]')
        self.assertEqual(("-1.000", "52.10000"), (rdx.text, phi.text))
        self.assertEqual("", by_id("x-fout").text)
        # The longitude is the API's x under EPSG:4326: its error shows at its own field.
        by_id("y").click()
        clear_field()
        keys("5,2")
        submit_by_enter()
        self.assertEqual("geen getal (decimaalteken is een punt)", by_id("y-fout").text)
        self.assertEqual("", by_id("x-fout").text)
        self.assertEqual("y", active_id())

    def test_a_control_character_in_a_text_is_refused(self):
        open_page()
        fill_by_keyboard(EXAMPLE)
        # Pasted text can hold what the keyboard does not type.
        driver.execute_script("document.getElementById('by').value = 'afdeling\\u0007landmeten'")
        submit_by_enter()
        self.assertFalse(shown_result())
        self.assertEqual("mag geen stuurteken (zoals een tab) bevatten", by_id("by-fout").text)
        self.assertEqual("by", active_id())
        status, body = api("/api/sheet", dict(EXAMPLE, by="afdeling\u0007landmeten"))
        self.assertEqual((400, "by: holds a control character"), (status, json.loads(body)["error"]))

    def test_the_whole_area_on_arrival_and_a_click_computes(self):
        open_page()
        svg = by_id("land-kaart").find_element(By.TAG_NAME, "svg")
        status, body = api("/api/station-map", {"thin_km": "0"})
        self.assertEqual(200, status)
        every = json.loads(body)["stations"]
        dots = svg.find_elements(By.CSS_SELECTOR, ".ingelezen circle")
        # Thinned, yet every dot a station of the file, and the file's whole spread drawn.
        self.assertLess(len(dots), len(every["station"]))
        self.assertGreater(len(dots), len(every["station"]) // 4)
        codes = set(every["station"])
        self.assertTrue(all(d.get_attribute("data-station") in codes for d in dots))
        self.assertEqual(str(len(dots)), by_id("land-getekend").text)
        self.assertEqual(str(len(every["station"])), by_id("land-totaal").text)
        kinds = {p.get_attribute("class") for p in svg.find_elements(By.CSS_SELECTOR, ".basemap polyline")}
        self.assertLessEqual({"coast", "land_border", "province_border"}, kinds)
        self.assertEqual([], svg.find_elements(By.CSS_SELECTOR, "rect.venster, .punt line"))
        self.assertTrue(by_id("land-uitnodiging").is_displayed())
        self.assertFalse(shown_result())
        # A click in the middle of the area computes there, in RD, and the window map takes over.
        view = {k: float(svg.get_attribute("data-" + k)) for k in ["lat", "lon", "half-x", "half-y"]}
        tolerance = 2 * view["half-y"] / svg.size["height"] / math.cos(math.radians(view["lat"]))
        before = answers_so_far()
        ActionChains(driver).move_to_element(svg).click().perform()
        WebDriverWait(driver, 20).until(lambda d: answers_so_far() > before)
        self.assertTrue(shown_result(), by_id("melding").text)
        self.assertFalse(by_id("land").is_displayed())
        self.assertRegex(by_id("x").get_attribute("value"), r"^\d+$")
        self.assertAlmostEqual(view["lat"], self.figure("phi"), delta=tolerance)
        self.assertAlmostEqual(view["lon"], self.figure("lab"), delta=tolerance)

    def visible_texts(self):
        """The visible text nodes of the page but for data: figures, codes,
        the sheet, the user's own texts and velmora's status."""
        return driver.execute_script("""
            const data = '[data-figure], #sheet, #steunpunten tbody, #vroeg-tekst, #datum, #door, #voor, '
                + '#afstand, #venster, #ingelezen, #land-getekend, #land-totaal, .graticule, .schaal';
            const texts = [];
            const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
            for (let n = walk.nextNode(); n; n = walk.nextNode()) {
                const e = n.parentElement;
                const t = n.textContent.trim();
                if (!t || e.closest(data) || e.closest('noscript, script, title')) continue;
                if (!e.getClientRects().length || getComputedStyle(e).visibility === 'hidden') continue;
                texts.push(t);
            }
            return texts;""")

    def test_the_english_page_has_no_dutch_left(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "serve",
                               "page", "texts-en.json"), encoding="utf-8") as f:
            english = json.load(f)
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "serve",
                               "page", "texts-nl.json"), encoding="utf-8") as f:
            dutch = json.load(f)
        # A text alike in both tables is a symbol, a code or a name, never a Dutch word left untranslated.
        alike = {k for k, v in english.items() if isinstance(v, str) and dutch[k] == v}
        self.assertEqual({"lang_nl", "lang_en", "north", "status_word", "sheet_rdx", "sheet_rdy", "sheet_phi",
                          "sheet_lab", "sheet_h"}, alike)
        flat = [v for v in english.values() if isinstance(v, str)]
        flat += list(english["reasons"].values()) + list(english["early_ends"].values())
        # Each visible text is texts of the English table, with numbers, units and signs between.
        rest = re.compile(r"^(?:[\s\d.,:=()|\"°\-–]|\b(?:mgal|km|m/s\^2|m|g|2sd)\b)*$")

        def check(where):
            texts = self.visible_texts()
            self.assertGreater(len(texts), 20, where)
            for t in texts:
                left = t
                for e in sorted(flat, key=len, reverse=True):
                    left = left.replace(e, " ")
                self.assertRegex(left, rest, f"{where}: {t!r}")

        for width in [1300, 420]:
            driver.set_window_size(width, 1800)
            try:
                open_page("en")
                check(f"arrival at {width} px")
                self.assertEqual("en", driver.execute_script("return document.documentElement.lang"))
                fill_by_keyboard(dict(EXAMPLE, n="51"))
                submit_by_enter()
                self.assertEqual(english["reasons"]["must be 1 to 50"], by_id("n-fout").text)
                check(f"an error at {width} px")
                by_id("n").click()
                clear_field()
                keys("20")
                submit_by_enter()
                self.assertTrue(shown_result())
                check(f"a result at {width} px")
                open_page("en")
                driver.find_element(By.CSS_SELECTOR, 'input[value="wgs"]').click()
                self.assertEqual(english["wgs_lat"], by_id("x-label").text)
                by_id("x").click()
                fill_by_keyboard(dict(EXAMPLE, x="54.2", y="2.0"), start_from_top=False)
                submit_by_enter()
                self.assertEqual(english["early_ends"]["rp >>>"], by_id("vroeg-uitleg").text)
                check(f"an early end at {width} px")
            finally:
                driver.set_window_size(1400, 1800)

    def test_the_language_follows_the_browser_and_the_switch_keeps_it(self):
        # Chromium asks for English, and nothing has been chosen yet.
        driver.get(url)
        WebDriverWait(driver, 10).until(lambda d: d.execute_script("return document.readyState") == "complete")
        self.assertEqual("en", driver.execute_script("return document.documentElement.lang"))
        try:
            driver.find_element(By.CSS_SELECTOR, 'a[data-lang="nl"]').click()
            WebDriverWait(driver, 10).until(lambda d: d.execute_script("return document.documentElement.lang") == "nl")
            self.assertEqual("Bereken", by_id("bereken").text)
            self.assertEqual("page", driver.find_element(By.CSS_SELECTOR, 'a[data-lang="nl"]').get_attribute("aria-current"))
            # Back without lang=: the choice is remembered over the browser's.
            driver.get(url)
            WebDriverWait(driver, 10).until(lambda d: "lang=nl" in d.current_url)
            WebDriverWait(driver, 10).until(lambda d: d.execute_script("return document.documentElement.lang") == "nl")
            self.assertEqual("Bereken", by_id("bereken").text)
        finally:
            driver.execute_script("localStorage.clear()")

    def test_zz_no_errors_in_the_console(self):
        # Runs last: what the other tests did left no script error and no
        # refusal by the Content-Security-Policy.
        # The 400 and 422 answers the tests asked for are logged as failed loads.
        asked = re.compile(r"/api/(gravity|stations|sheet)\?.* status of (400|422) ")
        severe = [e["message"] for e in driver.get_log("browser")
                  if e["level"] == "SEVERE" and not (e["source"] == "network" and asked.search(e["message"]))]
        self.assertEqual([], severe)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
