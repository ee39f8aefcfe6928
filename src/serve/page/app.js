// The form, the result as on the sheet, the sheet itself and the map. Every
// text from the server or the user goes into the page as textContent or an
// attribute value, never as markup.
'use strict';

const FIELDS = ['x', 'y', 'h', 'sd_h', 'n', 'for', 'by'];
const SVG = 'http://www.w3.org/2000/svg';
const MAP_WIDTH = 640;  // of every map's viewBox
const KM_PER_DEGREE = 111.19;  // as velmora shows a spherical distance

// Decimals of each figure as the sheet prints it.
const DECIMALS = {
  rdx: 3, rdy: 3, h: 3, phi: 5, lab: 5,
  anomaly: 3, sd_anomaly: 3, normal_gravity: 3, height_correction: 3, sd_height: 3, g: 3, sd_g: 3,
  g_ms2: 7, two_sd_ms2: 7,
};

// The page's texts in its language, as the server put them in: the same
// table as /texts-nl.json or /texts-en.json.
const T = JSON.parse(document.getElementById('texts').textContent);

// WGS84 latitude and longitude (degrees) to RD x and y (m), by the published
// approximation polynomials, good to about a metre: far finer than a click.
const RD_X = [[0, 1, 190094.945], [1, 1, -11832.228], [2, 1, -114.221], [0, 3, -32.391], [1, 0, -0.705],
  [3, 1, -2.340], [1, 3, -0.608], [0, 2, -0.008], [2, 3, 0.148]];
const RD_Y = [[1, 0, 309056.544], [0, 2, 3638.893], [2, 0, 73.077], [1, 2, -157.984], [3, 0, 59.788],
  [0, 1, 0.433], [2, 2, -6.439], [1, 1, -0.032], [0, 4, 0.092], [1, 4, -0.054]];
function wgsToRd(lat, lon) {
  const dphi = 0.36 * (lat - 52.15517440), dlam = 0.36 * (lon - 5.38720621);
  const sum = terms => terms.reduce((t, [p, q, c]) => t + c * dphi ** p * dlam ** q, 0);
  return [155000 + sum(RD_X), 463000 + sum(RD_Y)];
}

const LABELS = {
  rd: [T.rd_x, T.rd_y],
  wgs: [T.wgs_lat, T.wgs_lon],
};

function $(id) { return document.getElementById(id); }

function el(name, attrs, text) {
  const e = document.createElement(name);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = text;
  return e;
}

function svgEl(name, attrs, text) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = text;
  return e;
}

// A figure as the sheet prints it: fixed decimals, and the minus sign of a
// negative zero kept (a height of 0 m gives a height correction of -0.000).
function fixed(v, decimals) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return String(v);
  const text = Math.abs(v).toFixed(decimals);
  return (v < 0 || Object.is(v, -0)) ? '-' + text : text;
}

function mode() {
  return document.querySelector('input[name="stelsel"]:checked').value;
}

// The form asks the latitude first, as velmora does; under EPSG:4326 the API's
// x is the longitude. The API's parameter of each field; the swap is its own
// inverse, so the same gives the field of each parameter.
function parameterOf(field) {
  if (mode() === 'wgs' && (field === 'x' || field === 'y')) return field === 'x' ? 'y' : 'x';
  return field;
}
const fieldOf = parameterOf;

function showLabels() {
  const [lx, ly] = LABELS[mode()];
  $('x-label').textContent = lx;
  $('y-label').textContent = ly;
}

function setError(field, text) {
  const input = $(field);
  $(field + '-fout').textContent = text;
  if (text) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

function clearErrors() {
  for (const f of FIELDS) setError(f, '');
  $('melding').textContent = '';
}

// "x: not a number" from the server, shown at field x in the page's language; every bad
// field the server names under "problems" is marked, the first focused.
function showProblem(body) {
  const problems = body && Array.isArray(body.problems) && body.problems.length ? body.problems : [body];
  let first = null;
  for (const p of problems) {
    const field = p && FIELDS.includes(p.parameter) ? fieldOf(p.parameter) : null;
    const text = p && typeof p.error === 'string' ? p.error : T.unknown_error;
    if (!field) {
      $('melding').textContent = text;
      continue;
    }
    const reason = text.startsWith(p.parameter + ': ') ? text.slice(p.parameter.length + 2) : text;
    setError(field, T.reasons[reason] || reason);
    first = first || field;
  }
  if (first) $(first).focus();
}

// The form as the API's parameters, with the CRS its position is in. A field
// left empty is left out, so it takes its default (the API reads "h=" as a
// missing height); an empty x or y is then reported as missing.
function query() {
  const q = new URLSearchParams();
  q.set('crs', mode() === 'rd' ? 'EPSG:28992' : 'EPSG:4326');
  for (const f of FIELDS) if ($(f).value !== '') q.set(parameterOf(f), $(f).value);
  return q.toString();
}

// A line of the sheet box, between its label and the right border.
function sheetLine(sheet, label) {
  for (const line of sheet.split('\r\n')) {
    const at = line.indexOf('|| ' + label);
    if (at >= 0) return line.slice(at + 3).replace(/^[^:]*: /, '').replace(/\s*\|\|$/, '').trimEnd();
  }
  return '';
}

function showFigures(r) {
  const values = Object.assign({}, r, { rdx: r.point.rdx, rdy: r.point.rdy });
  for (const cell of document.querySelectorAll('[data-figure]')) {
    const name = cell.dataset.figure;
    const v = values[name];
    cell.dataset.value = String(v);
    cell.textContent = name in DECIMALS ? fixed(v, DECIMALS[name]) : String(v);
  }
  $('afstand').textContent = fixed(r.nearest_distance / 1000, 4);
  $('venster').textContent = fixed(r.window.dp, 5) + ', ' + fixed(r.window.dl, 5);
  $('ingelezen').textContent = String(r.window.count);
}

function showSupport(r) {
  const body = $('steunpunten').tBodies[0];
  body.replaceChildren();
  for (const s of r.support) {
    const row = el('tr', { 'data-station': s.station });
    row.append(el('td', {}, s.station), el('td', { class: 'getal' }, fixed(s.lat, 4)),
      el('td', { class: 'getal' }, fixed(s.lon, 4)), el('td', { class: 'getal' }, fixed(s.anomaly, 3)),
      el('td', { class: 'getal' }, fixed(s.distance_deg * KM_PER_DEGREE, 3)),
      el('td', { class: 'getal' }, fixed(s.weight, 4)));
    body.append(row);
  }
}

function showSheet(text) {
  $('sheet').textContent = text;
  $('datum').textContent = sheetLine(text, 'Datum');
  $('door').textContent = sheetLine(text, 'Berekening door');
  $('voor').textContent = sheetLine(text, 'Berekening voor');
  const link = $('download');
  if (link.href.startsWith('blob:')) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  link.hidden = text === '';
}

// A step of 1, 2 or 5 times a power of ten, near `span` / `parts`.
function niceStep(span, parts) {
  const raw = span / parts;
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (m * power >= raw) return m * power;
  return 10 * power;
}

// What a map shows: its centre (degrees) and half its width and height in
// degrees of latitude.
function windowView(r) {
  const k = Math.cos(r.phi * Math.PI / 180);
  return { lat: r.phi, lon: r.lab, halfX: r.window.dl * k * 1.08, halfY: r.window.dp * 1.08 };
}

function supportView(r) {
  const k = Math.cos(r.phi * Math.PI / 180);
  const lats = [r.phi, ...r.support.map(s => s.lat)];
  const lons = [r.lab, ...r.support.map(s => s.lon)];
  const lat = (Math.min(...lats) + Math.max(...lats)) / 2;
  const lon = (Math.min(...lons) + Math.max(...lons)) / 2;
  // At least 2 km across, and not much flatter or taller than the window map.
  let halfX = Math.max(0.009, (Math.max(...lons) - Math.min(...lons)) / 2 * k * 1.25);
  let halfY = Math.max(0.009, (Math.max(...lats) - Math.min(...lats)) / 2 * 1.25);
  halfX = Math.max(halfX, halfY * 1.2);
  halfY = Math.max(halfY, halfX * 0.6);
  return { lat, lon, halfX, halfY };
}

// A map of the result, drawn in `view`: longitude scaled by the cosine of the
// point's latitude, so that a unit is a degree of latitude both ways.
function drawMap(r, kept, view, title, name, onPick) {
  const width = MAP_WIDTH;
  const k = Math.cos(r.phi * Math.PI / 180);
  const scale = width / (2 * view.halfX);
  const height = Math.round(2 * view.halfY * scale);
  const px = lon => (lon - view.lon) * k * scale + width / 2;
  const py = lat => height / 2 - (lat - view.lat) * scale;

  const svg = svgEl('svg', { viewBox: `0 0 ${width} ${height}`, role: 'img', class: 'kaart' });
  svg.append(svgEl('title', {}, title));
  const clip = name + '-rand';
  const defs = svgEl('defs');
  const clipPath = svgEl('clipPath', { id: clip });
  clipPath.append(svgEl('rect', { x: 0, y: 0, width, height }));
  defs.append(clipPath);
  svg.append(defs);
  const body = svgEl('g', { 'clip-path': `url(#${clip})` });
  svg.append(body);

  // Graticule: meridians and parallels with their degrees.
  const grid = svgEl('g', { class: 'graticule' });
  const latMin = view.lat - view.halfY, latMax = view.lat + view.halfY;
  const lonMin = view.lon - view.halfX / k, lonMax = view.lon + view.halfX / k;
  const latStep = niceStep(latMax - latMin, 5);
  const lonStep = niceStep(lonMax - lonMin, 5);
  const digits = step => Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
  for (let i = Math.ceil(latMin / latStep); i * latStep <= latMax; i++) {
    const y = py(i * latStep);
    grid.append(svgEl('line', { x1: 0, y1: y, x2: width, y2: y }));
    grid.append(svgEl('text', { x: 4, y: y - 3 }, (i * latStep).toFixed(digits(latStep)) + '°' + T.north));
  }
  for (let i = Math.ceil(lonMin / lonStep); i * lonStep <= lonMax; i++) {
    const x = px(i * lonStep);
    grid.append(svgEl('line', { x1: x, y1: 0, x2: x, y2: height }));
    grid.append(svgEl('text', { x: x + 3, y: height - 4 }, (i * lonStep).toFixed(digits(lonStep)) + '°' + T.east));
  }
  body.append(grid);

  // The coast and the borders, where they cross the view.
  const land = svgEl('g', { class: 'basemap' });
  for (const line of basemapLines || []) {
    const inView = line.lat.some((lat, i) => lat >= latMin && lat <= latMax && line.lon[i] >= lonMin && line.lon[i] <= lonMax);
    if (!inView) continue;
    const points = line.lat.map((lat, i) => `${px(line.lon[i]).toFixed(1)},${py(lat).toFixed(1)}`).join(' ');
    land.append(svgEl('polyline', { class: line.kind, points }));
  }
  body.append(land);

  // The final station window; the map of the whole area has none.
  if (r.window) {
    body.append(svgEl('rect', {
      class: 'venster', x: px(r.lab - r.window.dl), y: py(r.phi + r.window.dp),
      width: 2 * r.window.dl * k * scale, height: 2 * r.window.dp * scale,
    }));
  }

  const dots = svgEl('g', { class: 'ingelezen' });
  const st = kept ? kept.stations : { station: [], lat: [], lon: [] };
  for (let i = 0; i < st.station.length; i++) {
    const c = svgEl('circle', { cx: px(st.lon[i]), cy: py(st.lat[i]), r: view.dot || 1.6, 'data-station': st.station[i] });
    c.append(svgEl('title', {}, st.station[i]));
    dots.append(c);
  }
  body.append(dots);

  // Support points, their area in proportion to the size of their weight.
  const most = Math.max(1e-12, ...r.support.map(s => Math.abs(s.weight)));
  const support = svgEl('g', { class: 'steun' });
  for (const s of r.support) {
    const radius = 2.5 + 11 * Math.sqrt(Math.abs(s.weight) / most);
    const c = svgEl('circle', {
      cx: px(s.lon), cy: py(s.lat), r: radius.toFixed(2),
      class: s.weight < 0 ? 'support negatief' : 'support', 'data-station': s.station,
    });
    c.append(svgEl('title', {}, `${s.station}  ${T.weight} ${fixed(s.weight, 4)}`));
    support.append(c);
  }
  body.append(support);

  if (r.nearest) {
    const c = svgEl('circle', { class: 'dichtstbij', cx: px(r.nearest.lon), cy: py(r.nearest.lat), r: 15, 'data-station': r.nearest.station });
    c.append(svgEl('title', {}, `${T.nearest_title} ${r.nearest.station}`));
    body.append(c);
  }

  // The point itself; the map of the whole area has none.
  if (r.window) {
    const cx = px(r.lab), cy = py(r.phi);
    const point = svgEl('g', { class: 'punt' });
    point.append(svgEl('line', { x1: cx - 9, y1: cy, x2: cx + 9, y2: cy }));
    point.append(svgEl('line', { x1: cx, y1: cy - 9, x2: cx, y2: cy + 9 }));
    point.append(svgEl('title', {}, T.point_title));
    body.append(point);
  }

  // Scale bar: a round number of km near a quarter of the width.
  const km = niceStep(2 * view.halfX * KM_PER_DEGREE / 4, 1);
  const barLength = km / KM_PER_DEGREE * scale;
  const bar = svgEl('g', { class: 'schaal' });
  const bx = width - barLength - 16, by = 22;
  bar.append(svgEl('rect', { x: bx - 8, y: by - 16, width: barLength + 16, height: 26, class: 'schaal-achter' }));
  bar.append(svgEl('line', { x1: bx, y1: by, x2: bx + barLength, y2: by }));
  bar.append(svgEl('line', { x1: bx, y1: by - 4, x2: bx, y2: by + 4 }));
  bar.append(svgEl('line', { x1: bx + barLength, y1: by - 4, x2: bx + barLength, y2: by + 4 }));
  bar.append(svgEl('text', { x: bx + barLength / 2, y: by - 5, 'text-anchor': 'middle' }, `${km} km`));
  svg.append(bar);
  svg.dataset.lat = view.lat;
  svg.dataset.lon = view.lon;
  svg.dataset.halfX = view.halfX;
  svg.dataset.halfY = view.halfY;
  if (onPick) {
    svg.classList.add('kiesbaar');
    svg.addEventListener('click', event => {
      const box = svg.getBoundingClientRect();
      const x = (event.clientX - box.left) * width / box.width;
      const y = (event.clientY - box.top) * height / box.height;
      onPick(view.lat + (height / 2 - y) / scale, view.lon + (x - width / 2) / (k * scale));
    });
  }
  return svg;
}

// The position clicked on the large map into the form, as RD or as latitude
// and longitude (whichever is chosen), and computed.
function pick(lat, lon) {
  if (mode() === 'rd') {
    const [x, y] = wgsToRd(lat, lon);
    $('x').value = x.toFixed(0);
    $('y').value = y.toFixed(0);
  } else {
    $('x').value = lat.toFixed(6);
    $('y').value = lon.toFixed(6);
  }
  $('vraag').requestSubmit();
}

// The coast and borders, fetched once; null until they are in (the maps are
// then drawn without them).
let basemapLines = null;
const basemapLoaded = fetch('/basemap.json').then(r => r.json()).then(b => { basemapLines = b.lines; }).catch(() => {});

// The whole area on arrival: the coast and borders, the stations of the
// file at most one a dot's width apart (thinned by the server), and a click
// computes there. Its view is the extent of the basemap.
const AREA_DOT = 2.2;  // radius of a station's dot
function areaView() {
  const lats = [50.75, 53.56], lons = [3.35, 7.2];  // until the basemap is in
  for (const line of basemapLines || []) { lats.push(...line.lat); lons.push(...line.lon); }
  const lat = (Math.min(...lats) + Math.max(...lats)) / 2;
  const k = Math.cos(lat * Math.PI / 180);
  return {
    lat, lon: (Math.min(...lons) + Math.max(...lons)) / 2, dot: AREA_DOT,
    halfX: (Math.max(...lons) - Math.min(...lons)) / 2 * k * 1.03,
    halfY: (Math.max(...lats) - Math.min(...lats)) / 2 * 1.03,
  };
}

async function showArea() {
  await basemapLoaded;
  const view = areaView();
  // Two dots touch when their centres are a dot's diameter apart.
  const thinKm = 2 * AREA_DOT * (2 * view.halfX * KM_PER_DEGREE / MAP_WIDTH);
  let kept = null;
  try {
    const answer = await fetch('/api/station-map?thin_km=' + thinKm.toFixed(2));
    if (answer.ok) kept = await answer.json();
  } catch (e) {
    // No stations: the map has its coast and borders alone.
  }
  const r = { phi: view.lat, lab: view.lon, window: null, support: [], nearest: null };
  $('land-kaart').replaceChildren(drawMap(r, kept, view, T.country_title, 'land', pick));
  $('land-getekend').textContent = kept ? String(kept.stations.station.length) : '0';
  $('land-totaal').textContent = kept ? String(kept.stations_in_file) : '0';
  $('land').dataset.ready = 'true';
}

// `kept`: the answer of /api/stations, or null when there is none.
function drawMaps(r, kept) {
  $('kaart-venster').replaceChildren(drawMap(r, kept, windowView(r), T.window_map_title, 'venster', pick));
  $('kaart-steun').replaceChildren(drawMap(r, kept, supportView(r), T.support_map_title, 'steun'));
}

// An early end: its status, what it means, and the map of the stations found
// (when the window was found at all).
function showEarlyEnd(r, kept) {
  $('uitkomst').hidden = true;
  const text = r.status;
  $('vroeg-tekst').textContent = text;
  $('vroeg-code').textContent = String(r.status_code);
  $('vroeg-uitleg').textContent = T.early_ends[text] || T.stopped_early;
  const map = $('vroeg-kaart');
  map.replaceChildren();
  if (kept && kept.window) {
    const r = { phi: kept.point.phi, lab: kept.point.lab, window: kept.window, support: [], nearest: null };
    map.append(drawMap(r, kept, windowView(r), T.early_map_title, 'vroeg', pick));
  }
  $('vroeg').hidden = false;
  $('land').hidden = true;
  $('vroeg-kop').focus();
}

function show(r, kept, sheet) {
  showFigures(r);
  showSupport(r);
  drawMaps(r, kept);
  showSheet(sheet ?? '');
  const section = $('uitkomst');
  section.hidden = false;
  $('land').hidden = true;
  $('uitkomst-kop').focus();
}

async function submit(event) {
  event.preventDefault();
  clearErrors();
  const form = $('vraag');
  const button = $('bereken');
  button.disabled = true;
  form.setAttribute('aria-busy', 'true');
  $('melding').textContent = T.busy;
  const q = query();
  try {
    let gravity, kept, sheet;
    try {
      [gravity, kept, sheet] = await Promise.all(
        ['/api/gravity?', '/api/stations?', '/api/sheet?'].map(path => fetch(path + q)));
    } catch (e) {
      $('melding').textContent = T.unreachable;
      return;
    }
    const body = await gravity.json().catch(() => null);
    await basemapLoaded;
    $('melding').textContent = '';
    $('vroeg').hidden = true;
    if (gravity.status === 200 && body.status_code === 0) {
      // The certificate of the same point, in the page's language.
      $('certificate').href = '/api/sheet?' + q + '&format=pdf&lang=' + document.documentElement.lang;
      show(body, kept.ok ? await kept.json() : null, sheet.ok ? await sheet.text() : null);
    } else if (gravity.status === 200) {
      showEarlyEnd(body, kept.ok ? await kept.json() : null);
    } else if (gravity.status === 400) {
      $('uitkomst').hidden = true;
      showProblem(body);
    } else {
      $('uitkomst').hidden = true;
      $('melding').textContent = body && body.error ? body.error.trim() : `${T.http_error} ${gravity.status}`;
    }
  } catch (e) {
    console.error(e);
    $('melding').textContent = T.show_failed;
  } finally {
    button.disabled = false;
    form.removeAttribute('aria-busy');
    // How many answers the form has had: a test waits for the next one.
    form.dataset.answers = String(Number(form.dataset.answers || 0) + 1);
  }
}

// The language chosen with the switch, kept for the next visit: a page
// asked for without lang= goes to the one chosen last.
const LANGUAGE_KEY = 'velmora-lang';
function rememberLanguage() {
  for (const link of document.querySelectorAll('a[data-lang]')) {
    if (link.dataset.lang === document.documentElement.lang) link.setAttribute('aria-current', 'page');
  }
  try {
    const asked = new URLSearchParams(location.search).get('lang');
    const chosen = localStorage.getItem(LANGUAGE_KEY);
    if (asked === null && chosen && chosen !== document.documentElement.lang) {
      location.replace('?lang=' + encodeURIComponent(chosen));
      return false;
    }
    for (const link of document.querySelectorAll('a[data-lang]')) {
      link.addEventListener('click', () => localStorage.setItem(LANGUAGE_KEY, link.dataset.lang));
    }
  } catch (e) {
    // No storage (a private window may refuse it): the links still choose.
  }
  return true;
}

document.addEventListener('DOMContentLoaded', () => {
  if (!rememberLanguage()) return;
  for (const radio of document.querySelectorAll('input[name="stelsel"]')) radio.addEventListener('change', showLabels);
  showLabels();
  $('vraag').addEventListener('submit', submit);
  showArea();
});
