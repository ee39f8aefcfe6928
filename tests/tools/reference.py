#!/usr/bin/env python3
"""Independent re-computation of one complete velmora run.

Plain python3, no third-party modules: python floats are IEEE doubles and each
operation below is one rounded double operation, in the order the program
must use, so the output bytes can be compared exactly. The end-to-end tests
compare the built program against files this script wrote; it is never run
by the tests themselves.

Usage:
  reference.py run STATIONS ANSWERS OUTDIR
      writes OUTDIR/expected-stdout, expected-velmora.log and
      expected-velmora.out for a run on 17-11-2024 at 14:30 (the tests put
      the stamp of their own run in its place)
  reference.py stations NAME FILE
      writes one of the crafted station files (see make_stations)
  reference.py selftest
      checks this script against the worked values it must reproduce
"""

import math
import os
import random
import struct
import sys
from decimal import Decimal, ROUND_HALF_EVEN

CRLF = "\r\n"
NMXSUP = 50
NMXINP = 800
STAMP = "17-11-2024   14:30"


# ---------------------------------------------------------------- rendering

def fmt_i(n, w):
    s = str(n)
    return "*" * w if len(s) > w else s.rjust(w)


def fmt_f(x, w, d):
    if math.isnan(x):
        return "NaN".rjust(w) if w >= 3 else "*" * w
    if math.isinf(x):
        if x > 0:
            return ("Infinity" if w >= 8 else "Inf").rjust(w) if w >= 3 else "*" * w
        if w >= 9:
            return "-Infinity".rjust(w)
        return "-Inf".rjust(w) if w >= 4 else "*" * w
    # Decimal(x) is the exact value of the double: correctly rounded digits.
    digits = str(Decimal(abs(x)).quantize(Decimal(1).scaleb(-d), rounding=ROUND_HALF_EVEN))
    ipart, frac = digits.split(".")
    if ipart == "0":
        ipart = ""
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    body = sign + ipart + "." + frac
    if len(body) > w:
        return "*" * w
    if ipart == "" and len(body) < w:
        body = sign + "0." + frac
    return body.rjust(w)


def fmt_a(text, w):
    return text[:w] if len(text) > w else text.rjust(w)


def f32(x):
    """Nearest single-precision value of a double, as a double."""
    try:
        return struct.unpack("f", struct.pack("f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


# ---------------------------------------------------------------- dialogue

def read_answers(path):
    """The six answers, for the plain layout the test answer files use:
    one answer a line, the two numbers of the first separated by blanks or a comma."""
    with open(path, "rb") as f:
        lines = f.read().decode("ascii").replace("\r\n", "\n").split("\n")
    x, y = lines[0].replace(",", " ").split()[:2]
    return {
        "rdx": float(x), "rdy": float(y),
        "hnap": float(lines[1].split()[0]),
        "sh": float(lines[2].split()[0]),
        "nsupa": int(lines[3].split()[0]),
        "stropd": lines[4][:61].ljust(61),
        "strrek": lines[5][:61].ljust(61),
    }


# ---------------------------------------------------------------- conversion

def convert(rdx, rdy):
    """(phi, lab, rdx, rdy, latlon) for the first answer."""
    if not (rdx > 54 and rdy > 8):
        return rdx, rdy, -1.0, -1.0, True
    a = rdx / 100000 - 1.55
    b = rdy / 100000 - 4.63
    s = 3236.033 * b
    s = s + 187762.178
    s = s - (32.592 * a) * a
    s = s - (0.247 * b) * b
    s = s - ((0.85 * a) * a) * b
    s = s - ((0.065 * b) * b) * b
    s = s + (((0.005 * a) * a) * a) * a
    s = s - (((0.017 * a) * a) * b) * b
    phi = s / 3600
    l = 19395.5
    l = l + 5261.305 * a
    l = l + (105.979 * a) * b
    l = l + ((2.458 * a) * b) * b
    l = l - ((0.819 * a) * a) * a
    l = l + (((0.056 * a) * b) * b) * b
    l = l - (((0.056 * a) * a) * a) * b
    lab = l / 3600
    d = phi - 52
    e = lab - 5
    t = -96.77 - 11.48 * d
    t = t - 0.22 * e
    phi = t / 100000 + phi
    d = phi - 52  # the latitude already shifted
    e = lab - 5
    t = 0.56 * d - 38.16
    t = t - 14.44 * e
    lab = t / 100000 + lab
    return phi, lab, rdx, rdy, False


# ---------------------------------------------------------------- station file

class ReadError(Exception):
    pass


def split_records(data):
    """Records of a byte string: a line ends at LF, CR or CR LF; a last line
    without its end still counts."""
    recs, cur, i = [], [], 0
    while i < len(data):
        c = data[i]
        if c in "\r\n":
            recs.append("".join(cur))
            cur = []
            if c == "\r" and i + 1 < len(data) and data[i + 1] == "\n":
                i += 1
        else:
            cur.append(c)
        i += 1
    if cur:
        recs.append("".join(cur))
    return recs


def read_int_field(rec, pos, w):
    """I w at pos; returns (value, next pos)."""
    field = rec[pos:pos + w]
    comma = field.find(",")
    if comma >= 0:
        field, nxt = field[:comma], pos + comma + 1
    else:
        nxt = pos + w
    s = field.lstrip(" ")
    sign = 1
    if s[:1] in ("+", "-"):
        if len(field) - len(s) == w - 1:  # a sign in the last column
            raise ReadError(rec)
        sign = -1 if s[0] == "-" else 1
        s = s[1:]
    s = s.replace(" ", "")
    if not all(c in "0123456789" for c in s):
        raise ReadError(rec)
    v = sign * int(s) if s else 0
    if not -2**31 <= v < 2**31:
        raise ReadError(rec)
    return v, nxt


def decode(rec):
    iy, p = read_int_field(rec, 0, 5)
    ix, p = read_int_field(rec, p, 5)
    iz, p = read_int_field(rec, p, 5)
    code = rec[p:p + 7].ljust(7)
    return (float(iy + 500000) / 10000, float(ix) / 10000, float(iz - 30000) / 1000, 0.3, "0" + code)


def load_window(path, phi, lab, console):
    """The station table kept in the adaptive window; writes the adaptation
    messages to console and returns (table, dp, dl)."""
    dp, dl = 0.25, 0.406
    with open(path, "rb") as f:
        recs = split_records(f.read().decode("latin-1"))
    while True:
        table, full = [], False
        for rec in recs:
            st = decode(rec)
            if abs(st[0] - phi) < dp and abs(st[1] - lab) < dl:
                table.append(st)
                if len(table) + 1 > NMXINP:
                    full = True
                    break
        if full:
            dp = dp * 0.9
            dl = dl * 0.9
            console.append("  dp en dl * 0.9 " + CRLF)
            continue
        if len(table) <= 64:
            dp = dp / 0.9
            dl = dl / 0.9
            console.append("  dp en dl / 0.9 " + CRLF)
            continue
        return table, dp, dl


# ---------------------------------------------------------------- collocation

RAD = 0.017453292519943295


def dis(x0, y0, x1, y1):
    cpsi = math.sin(y0 * RAD) * math.sin(y1 * RAD) + (math.cos(y0 * RAD) * math.cos(y1 * RAD)) * math.cos(
        (x1 - x0) * RAD)
    if cpsi > 1:
        if cpsi < 1.00000000001:
            return 0.0
        raise RuntimeError("cos(psi) > 1")
    return math.acos(cpsi) / RAD


def cf(d):
    fac = math.pow(d / 0.288, 1.5)
    return ((1 - fac) * 30.0) * math.exp(-fac)


def indexn(i, j):
    return (j - 1) * j // 2 + i if j > i else (i - 1) * i // 2 + j


def dmfsd(a, n, eps):
    """Packed Cholesky factor in place (a[1..]); returns ier."""
    if n - 1 < 0:
        return -1
    ier = 0
    kpiv = 0
    dpiv = 0.0
    for k in range(1, n + 1):
        kpiv = kpiv + k
        ind = kpiv
        lend = k - 1
        tol = abs(f32(f32(a[kpiv]) * eps))
        for i in range(k, n + 1):
            dsum = 0.0
            for l in range(1, lend + 1):
                lanf = kpiv - l
                lind = ind - l
                dsum = dsum + a[lind] * a[lanf]
            dsum = a[ind] - dsum
            if i == k:
                # tolerance test in single precision; exact-in-double then
                # rounded gives the single-precision difference's sign
                if f32(f32(dsum) - tol) > 0:
                    pass
                elif dsum <= 0:
                    return -1
                elif ier <= 0:
                    ier = k - 1
                dpiv = math.sqrt(dsum)
                a[kpiv] = dpiv
                dpiv = 1 / dpiv
            else:
                a[ind] = dsum * dpiv
            ind = ind + i
    return ier


def dsinv(a, n):
    ier = dmfsd(a, n, 1e-12)
    if ier < 0:
        return ier
    ipiv = n * (n + 1) // 2
    ind = ipiv
    for i in range(1, n + 1):
        din = 1 / a[ipiv]
        a[ipiv] = din
        mn = n
        kend = i - 1
        lanf = n - kend
        if kend > 0:
            j = ind
            for _k in range(1, kend + 1):
                work = 0.0
                mn = mn - 1
                lhor = ipiv
                lver = j
                for l in range(lanf, mn + 1):
                    lver = lver + 1
                    lhor = lhor + l
                    work = work + a[lver] * a[lhor]
                a[j] = -(work * din)
                j = j - mn
        ipiv = ipiv - mn
        ind = ind - 1
    for i in range(1, n + 1):
        ipiv = ipiv + i
        j = ipiv
        for k in range(i, n + 1):
            work = 0.0
            lhor = j
            for l in range(k, n + 1):
                lver = lhor + k - i
                work = work + a[lhor] * a[lver]
                lhor = lhor + l
            a[j] = work
            j = j + k
    return ier


def predict(table, xo, yo, nsupa, out):
    """Search, covariances, inversion and prediction; appends the search
    record (and an inversion notice) to out. Returns a dict of results."""
    xi = [None] + [s[1] for s in table]
    yi = [None] + [s[0] for s in table]
    zi = [None] + [s[2] for s in table]
    si = [None] + [s[3] for s in table]
    nit = 0
    imin = None
    while True:
        rp = float(nit) * 0.000899361
        if rp > 1.0:
            raise RuntimeError("rp >>>")
        nsup = 0
        isup = []
        psimin = 9.9e+50
        full = False
        for i in range(1, len(table) + 1):
            if not abs(xi[i] - xo) < rp:
                continue
            if not abs(yi[i] - yo) < rp:
                continue
            psi = dis(xo, yo, xi[i], yi[i])
            if not psi < rp:
                continue
            if nsup >= NMXSUP:
                full = True
                break
            nsup += 1
            isup.append(i)
            if psi < psimin:
                psimin = psi
                imin = i
        if full or nsup == NMXSUP:
            break
        nit += 1
        if not nsup < nsupa:
            break
    out.append("  iteraties = " + fmt_i(nit, 6) + CRLF + "  rp        = " + fmt_f(rp * 111.19, 8, 4) + " km" + CRLF
               + "  nsup      = " + fmt_i(nsup, 6) + CRLF)
    res = {"nit": nit, "rp": rp, "nsup": nsup, "isup": isup, "psimin": psimin, "imin": imin}
    if nsup <= 0:
        res.update(zo=-999.999, so=-999.999, ctmp=[])
        return res
    sup = [None] + isup
    cpi = [None] * (nsup + 1)
    cij = [0.0] * (nsup * (nsup + 1) // 2 + 1)
    for i in range(1, nsup + 1):
        cpi[i] = cf(dis(xo, yo, xi[sup[i]], yi[sup[i]]))
        for j in range(i, nsup + 1):
            cij[indexn(i, j)] = cf(dis(xi[sup[i]], yi[sup[i]], xi[sup[j]], yi[sup[j]]))
    for i in range(1, nsup + 1):
        cij[indexn(i, i)] = cij[indexn(i, i)] + si[sup[i]] * si[sup[i]]
    ier = dsinv(cij, nsup)
    if ier < 0:
        raise RuntimeError("singular matrix")
    if ier > 0:
        out.append(" * ier = " + fmt_i(ier, 4) + " unstable inversion " + CRLF)
    zo = 0.0
    so = 0.0
    ctmp = [None] * (nsup + 1)
    for i in range(1, nsup + 1):
        ctmp[i] = 0.0
        for j in range(1, nsup + 1):
            ctmp[i] = ctmp[i] + cij[indexn(j, i)] * cpi[j]
    for i in range(1, nsup + 1):
        zo = zo + zi[sup[i]] * ctmp[i]
        so = so - cpi[i] * ctmp[i]
    so = cf(0) + so
    if so > 0:
        so = math.sqrt(so)
    res.update(zo=zo, so=so, ctmp=ctmp[1:], cpi=cpi[1:])
    return res


# ---------------------------------------------------------------- synthesis

def synthesis(zo, so, phi, hnap, sh, ctmp):
    sh = sh * 0.3086
    st = math.sqrt(so * so + sh * sh)
    sl = math.sin(phi / 57.29578)
    s2l = sl * sl
    s4l = s2l * s2l
    gamma = 978032.6772
    gamma = gamma + 5163.07499 * s2l
    gamma = gamma + 22.76058 * s4l
    gamma = gamma + (0.12343 * s2l) * s4l
    gamma = gamma + (0.00068 * s4l) * s4l
    zw = (gamma + zo) - 0.3086 * hnap
    sumw = 0.0
    for w in ctmp:
        sumw = sumw + w
    return {"sh": sh, "st": st, "sl": sl, "s2l": s2l, "s4l": s4l, "gamma": gamma, "zw": zw, "sumw": sumw}


# ---------------------------------------------------------------- reports

BANNER = ("  v e l m o r a m e t i n g    i n   r d - g e b i e d     versie 19-09-00" + CRLF
          + " " * 58 + "door orvan dekst" + CRLF)
DIALOGUE = (CRLF + BANNER + CRLF + "  geef rd-x, rd-y (m) : " + "  geef nap-h (m) : "
            + "  geef standaardafwijking hoogte (m) : " + "  geef aantal te gebruiken punten : "
            + "  berekening is voor (max 37 kar)      | =37 " + CRLF + "  >"
            + "  berekening gedaan door (max 37 kar)  | =37 " + CRLF + "  >")
NOTICE = CRLF + "  coordinaten zijn phi/lab wgs84 !! " + CRLF


def weights_list(codes, weights):
    if not codes:
        return CRLF
    lines = []
    for k in range(0, len(codes), 5):
        lines.append("".join("  " + fmt_a(c, 8) + " " + fmt_f(w, 4, 2)
                             for c, w in zip(codes[k:k + 5], weights[k:k + 5])))
    return CRLF.join(lines) + CRLF


def summary_block(r, hnap, codes):
    return ("  geprediceerde anomalie  : " + fmt_f(r["zo"], 10, 3) + " mgal" + CRLF
            + "  standaardafwijking      : " + fmt_f(r["so"], 10, 3) + " mgal" + CRLF
            + "  normaalzwaartekracht    : " + fmt_f(r["gamma"], 10, 3) + " mgal" + CRLF
            + "  hoogtecorrectie         : " + fmt_f(-(0.3086 * hnap), 10, 3) + " mgal" + CRLF
            + "  zwaartekracht           : " + fmt_f(r["zw"], 10, 3) + " mgal" + CRLF
            + " " * 28 + fmt_f(r["zw"] / 100000, 10, 8) + " m/s^2" + CRLF
            + CRLF + "  gebruikte punten met gewicht : " + fmt_f(r["sumw"], 5, 2) + CRLF
            + weights_list(codes, r["ctmp"])
            + CRLF)


def sheet_box(v):
    def row(text):
        return "        " + " ||" + text + "||" + CRLF
    empty = row(" " * 57)
    rule = " " * 9 + "_" * 61 + CRLF
    val = lambda label, x: row("      " + label + ": " + fmt_f(x, 10, 3) + " mgal" + " " * 10)
    strdat = (STAMP).ljust(61)
    out = [rule, CRLF,
           row("  V e l m o r a m e t i n g    i n   R D - g e b i e d   "),
           empty,
           row("      RD-X  : " + fmt_f(v["rdx"], 10, 3) + "         phi :" + fmt_f(v["phi"], 10, 5) + " " * 9),
           row("      RD-Y  : " + fmt_f(v["rdy"], 10, 3) + "         lab :" + fmt_f(v["lab"], 10, 5) + " " * 9),
           row("      H-NAP : " + fmt_f(v["hnap"], 10, 3) + " m" + " " * 31),
           empty,
           val("geprediceerde anomalie  ", v["zo"]),
           val("standaardafwijking pred ", v["so"]),
           row("      aantal gebruikte punten : " + fmt_i(v["nsup"], 10) + " " * 15),
           val("normaalzwaartekracht    ", v["gamma"]),
           val("hoogtecorrectie         ", -(0.3086 * v["hnap"])),
           val("standaardafwijking h    ", v["sh"]),
           val("zwaartekracht g         ", v["zw"]),
           val("standaardafwijking g    ", v["st"]),
           empty, empty,
           row(" " * 15 + "+------------------------+" + " " * 16),
           row(" " * 15 + "|" + " " * 24 + "|" + " " * 16),
           row(" " * 15 + "|  g  =" + fmt_f(v["zw"] / 100000, 10, 7) + "  m/s^2 |" + " " * 16),
           row(" " * 15 + "| 2sd =" + fmt_f((v["st"] + v["st"]) / 100000, 10, 7) + '    "   |' + " " * 16),
           row(" " * 15 + "|" + " " * 24 + "|" + " " * 16),
           row(" " * 15 + "+------------------------+" + " " * 16),
           empty, empty,
           row(" Berekeningssoftware door Orvan Dekst    - augustus 1995 "),
           empty,
           row(" Zwaartekrachtdata van Peilbureau Marvendel, Holsterwijk "),
           empty,
           row(" Datum           : " + fmt_a(strdat[:37], 37) + " "),
           empty,
           row(" Berekening door : " + fmt_a(v["strrek"][:37], 37) + " "),
           empty,
           row(" Berekening voor : " + fmt_a(v["stropd"][:37], 37) + " "),
           empty,
           rule]
    box = "".join(out)
    assert box.count(CRLF) == 37
    return box


def complete_run(stations, answers):
    """(stdout, run log, result sheet) of one complete run, and the values."""
    ans = read_answers(answers)
    console = [DIALOGUE]
    log = [BANNER]
    phi, lab, rdx, rdy, latlon = convert(ans["rdx"], ans["rdy"])
    if latlon:
        console.append(NOTICE)
        log.append(NOTICE)
    table, dp, dl = load_window(stations, phi, lab, console)
    count = "  aantal ingelezen punten : " + fmt_i(len(table), 4) + fmt_f(dp, 8, 5) + fmt_f(dl, 8, 5) + CRLF
    console.append(count)
    log.append(count)
    search = []
    r = predict(table, lab, phi, ans["nsupa"], search)
    console += search
    log += search
    nearest = ("  kleinste afstand        :   " + fmt_f(r["psimin"] * 111.19, 8, 4) + " km" + CRLF
               + "  puntcode                :   " + fmt_a(table[r["imin"] - 1][4], 8) + CRLF)
    console.append(nearest)
    log.append(nearest)
    r.update(synthesis(r["zo"], r["so"], phi, ans["hnap"], ans["sh"], r["ctmp"]))
    block = summary_block(r, ans["hnap"], [table[i - 1][4] for i in r["isup"]])
    console.append(block)
    log.append(block)
    v = dict(r, rdx=rdx, rdy=rdy, phi=phi, lab=lab, hnap=ans["hnap"], stropd=ans["stropd"], strrek=ans["strrek"])
    box = sheet_box(v)
    log.append(box)
    sheet = CRLF * 11 + box
    v.update(ninp=len(table), dp=dp, dl=dl)
    return "".join(console), "".join(log), sheet, v


# ---------------------------------------------------------------- crafted station files

def station_line(lat, lon, anom, code):
    iy = round((lat - 50) * 10000)
    ix = round(lon * 10000)
    iz = round((anom + 30) * 1000)
    return "%5d%5d%5d%s" % (iy, ix, iz, code)


def field(lat, lon):
    # an invented smooth anomaly field, mGal
    return 12 * math.sin(3.1 * lat + 1.3) * math.cos(2.3 * lon) - 6 + 9 * math.cos(5.7 * (lat - lon))


def make_stations(name):
    rng = random.Random(name)
    lines = []
    if name == "rd":
        # Round RD 150000 460000 (about 52.13 N, 5.31 E): 84 stations inside
        # the first window, a tight group near the point, six far outside.
        lat0, lon0 = 52.1284, 5.3149
        for k in range(84):
            if k % 7 == 0:
                lat = lat0 + rng.uniform(-0.02, 0.02)
                lon = lon0 + rng.uniform(-0.03, 0.03)
            else:
                lat = lat0 + rng.uniform(-0.24, 0.24)
                lon = lon0 + rng.uniform(-0.39, 0.39)
            anom = field(lat, lon) + rng.uniform(-1.5, 1.5)
            if k == 20:
                anom = -36.25  # a negative anomaly code
            code = "RD%5d" % (k + 1)  # codes with blanks in them
            if k == 41:
                code = "       "
            lines.append(station_line(lat, lon, anom, code))
        for k, (dlat, dlon) in enumerate([(0.30, 0.0), (-0.26, 0.1), (0.1, 0.41), (0.0, -0.5), (1.2, 1.0),
                                          (-1.0, -2.0)]):
            lines.insert(10 * k + 3, station_line(lat0 + dlat, lon0 + dlon, 5.0, "FAR%4d" % k))
        lines[30] = lines[30][:15]  # a line of 15 characters: code of blanks
        return "\n".join(lines) + "\n"
    if name == "latlon":
        # Round 51.98 N 5.66 E: 60 stations inside the first window, so the
        # window grows once and takes 15 more from the band just outside it.
        lat0, lon0 = 51.98, 5.66
        for k in range(60):
            lat = lat0 + rng.uniform(-0.24, 0.24)
            lon = lon0 + rng.uniform(-0.39, 0.39)
            lines.append(station_line(lat, lon, field(lat, lon) + rng.uniform(-1, 1), "LL%05d" % (k + 1)))
        for k in range(15):
            lat = lat0 + rng.choice((-1, 1)) * rng.uniform(0.2555, 0.27)
            lon = lon0 + rng.uniform(-0.39, 0.39)
            lines.insert(4 * k + 2, station_line(lat, lon, field(lat, lon), "BAND%03d" % (k + 1)))
        for k in range(5):
            lines.append(station_line(lat0 + 0.5 + k * 0.1, lon0, 0.0, "FAR%04d" % k))
        return "\r\n".join(lines)  # CR LF line ends, none after the last line
    raise SystemExit("unknown station set " + name)


# ---------------------------------------------------------------- self test

def selftest():
    fails = []

    def near(name, got, want, tol):
        if not abs(got - want) <= tol:
            fails.append("%s: %r, want %r" % (name, got, want))

    def same(name, got, want):
        if got != want:
            fails.append("%s: %r, want %r" % (name, got, want))

    for x, w, d, want in [(981280.0129856991, 10, 3, "981280.013"), (-0.38575, 10, 3, "    -0.386"),
                          (-0.0, 10, 3, "    -0.000"), (-0.0004, 10, 3, "    -0.000"), (0.0, 10, 3, "     0.000"),
                          (999999.9994, 10, 3, "999999.999"), (999999.9995, 10, 3, "*" * 10),
                          (52.3698287318, 10, 5, "  52.36983"), (9.812762002356991, 10, 7, " 9.8127620"),
                          (0.000012363851906, 10, 7, " 0.0000124"), (123.45678, 8, 4, "123.4568"),
                          (0.5, 4, 2, "0.50"), (-0.5, 4, 2, "-.50"), (-0.004, 4, 2, "-.00"), (9.995, 4, 2, "9.99"),
                          (10, 4, 2, "****"), (0.125, 5, 2, " 0.12"), (0.375, 5, 2, " 0.38"),
                          (math.nan, 10, 3, "       NaN"), (math.inf, 10, 3, "  Infinity"),
                          (-math.inf, 10, 3, " -Infinity"), (-math.inf, 8, 4, "    -Inf")]:
        same("F%d.%d of %r" % (w, d, x), fmt_f(float(x), w, d), want)
    for args, want in [((155000, 463000), (52.1551740755, 5.3872021828)),
                       ((121000, 487000), (52.3698287318, 4.8879679102)),
                       ((200000, 500000), (52.4858655585, 6.0496941727)),
                       ((100000, 400000), (51.5862185772, 4.5935929147))]:
        phi, lab = convert(*args)[:2]
        near("phi of %s" % (args,), phi, want[0], 6e-11)
        near("lab of %s" % (args,), lab, want[1], 6e-11)
    for args, want in [((5.0, 52.0, 5.0, 52.1), 0.1), ((5.0, 52.0, 5.1, 52.0), 0.061566143),
                       ((4.9, 52.0, 5.1, 52.3), 0.32412930), ((5.0, 52.0, 6.0, 52.0), 0.61565662)]:
        near("dis%s" % (args,), dis(*args), want, 1e-8)
    for d, want in [(0, 30), (0.05, 25.887795), (0.1, 19.446775), (0.2, 7.0856724), (0.288, 0), (0.3, -0.65426315),
                    (0.5, -3.9211840), (1.0, -0.25420632), (2.0, -5.8544912e-6)]:
        near("cf(%r)" % d, cf(d), want, 1e-7 * max(1, abs(want)) if d != 2.0 else 1e-13)
    a = [None, 4.0, 2.0, 3.0]
    same("dsinv ier", dsinv(a, 2), 0)
    for got, want in zip(a[1:], (0.375, -0.25, 0.5)):
        near("dsinv 2x2", got, want, 1e-15)
    a = [None, 1.0, 1.0, 1.0000000000001]
    same("weak pivot ier", dsinv(a, 2), 1)
    a = [None, 1.0, 2.0, 1.0]
    same("indefinite ier", dmfsd(a, 2, 1e-12), -1)
    # predictor worked example
    table = [(52.001, 5.0, 10.0, 1.0, ""), (52.0, 5.002, 20.0, 2.0, ""), (52.5, 5.5, 5.0, 1.0, "")]
    out = []
    r = predict(table, 5.0, 52.0, 2, out)
    same("search record", out[0], "  iteraties =      4\r\n  rp        =   0.3000 km\r\n  nsup      =      2\r\n")
    near("zo", r["zo"], 11.705637, 1e-6)
    near("so", r["so"], 0.89298361, 1e-8)
    near("w1", r["ctmp"][0], 0.77713085, 1e-8)
    near("w2", r["ctmp"][1], 0.19671641, 1e-8)
    r = predict(table[:1], 5.0, 52.0, 1, out)
    near("zo single", r["zo"], 9.6734599, 1e-7)
    near("so single", r["so"], 0.99573778, 1e-8)
    s = synthesis(12.345, 0.5, 52.36982873178756, 2.4, 0.1, [])
    near("st", s["st"], 0.5009514344, 1e-10)
    near("gamma", s["gamma"], 981280.0129857, 1e-7)
    near("zw", s["zw"], 981291.6173457, 1e-7)
    near("gamma(52)", synthesis(0, 0, 52.0, 0, 0, [])["gamma"], 981247.5510643, 1e-7)
    same("weights 0", weights_list([], []), "\r\n")
    # the bundled sheet of 17 November 2024 14:30
    here = os.path.dirname(os.path.abspath(__file__))
    fixture = os.path.join(here, "..", "data", "example-sheet")
    sheet = complete_run(os.path.join(fixture, "velmora3.in"), os.path.join(fixture, "answers.txt"))[2]
    with open(os.path.join(fixture, "expected-velmora.out"), "rb") as f:
        same("example sheet", sheet.encode("ascii"), f.read())
    for line in fails:
        print("FAIL", line)
    print("%d failed" % len(fails))
    return 1 if fails else 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "selftest":
        return selftest()
    if len(argv) == 4 and argv[1] == "stations":
        with open(argv[3], "wb") as f:
            f.write(make_stations(argv[2]).encode("ascii"))
        return 0
    if len(argv) == 5 and argv[1] == "run":
        console, log, sheet, v = complete_run(argv[2], argv[3])
        os.makedirs(argv[4], exist_ok=True)
        for name, text in (("expected-stdout", console), ("expected-velmora.log", log),
                           ("expected-velmora.out", sheet)):
            with open(os.path.join(argv[4], name), "wb") as f:
                f.write(text.encode("ascii"))
        print("ninp %d dp %r dl %r nit %d nsup %d zo %r so %r zw %r" %
              (v["ninp"], v["dp"], v["dl"], v["nit"], v["nsup"], v["zo"], v["so"], v["zw"]), file=sys.stderr)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
