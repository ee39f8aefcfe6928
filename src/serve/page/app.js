// The form, the result as on the sheet, the sheet itself and the map. Every
// text from the server or the user goes into the page as textContent or an
// attribute value, never as markup.
'use strict';

const FIELDS = ['x', 'y', 'h', 'sd_h', 'n', 'for', 'by'];
const SVG = 'http://www.w3.org/2000/svg';
const KM_PER_DEGREE = 111.19;  // as velmora shows a spherical distance

// Decimals of each figure as the sheet prints it.
const DECIMALS = {
  rdx: 3, rdy: 3, h: 3, phi: 5, lab: 5,
  anomaly: 3, sd_anomaly: 3, normal_gravity: 3, height_correction: 3, sd_height: 3, g: 3, sd_g: 3,
  g_ms2: 7, two_sd_ms2: 7,
};

// The server's reasons, in Dutch; an unknown reason is shown as it came.
const REASONS = {
  'missing': 'vul dit veld in',
  'not a number': 'geen getal (decimaalteken is een punt)',
  'not a finite number': 'geen eindig getal',
  'out of range': 'getal te groot',
  'not a whole number': 'geen geheel getal',
  'must be 1 to 50': 'moet 1 tot en met 50 zijn',
  'holds a line end': 'mag geen regeleinde bevatten',
  'too long': 'te lang',
};

const LABELS = {
  rd: ['RD-x (m)', 'RD-y (m)'],
  wgs: ['breedte phi (graden)', 'lengte lab (graden)'],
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

// "x: not a number" from the server, shown at field x in Dutch.
function showProblem(body) {
  const field = body && FIELDS.includes(body.parameter) ? body.parameter : null;
  const text = body && typeof body.error === 'string' ? body.error : 'onbekende fout';
  if (!field) {
    $('melding').textContent = text;
    return;
  }
  const reason = text.startsWith(field + ': ') ? text.slice(field.length + 2) : text;
  setError(field, REASONS[reason] || reason);
  $(field).focus();
}

function query() {
  const q = new URLSearchParams();
  for (const f of FIELDS) q.set(f, $(f).value);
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
function drawMap(r, kept, view, title, name) {
  const width = 640;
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
    grid.append(svgEl('text', { x: 4, y: y - 3 }, (i * latStep).toFixed(digits(latStep)) + '°N'));
  }
  for (let i = Math.ceil(lonMin / lonStep); i * lonStep <= lonMax; i++) {
    const x = px(i * lonStep);
    grid.append(svgEl('line', { x1: x, y1: 0, x2: x, y2: height }));
    grid.append(svgEl('text', { x: x + 3, y: height - 4 }, (i * lonStep).toFixed(digits(lonStep)) + '°O'));
  }
  body.append(grid);

  // The final station window.
  body.append(svgEl('rect', {
    class: 'venster', x: px(r.lab - r.window.dl), y: py(r.phi + r.window.dp),
    width: 2 * r.window.dl * k * scale, height: 2 * r.window.dp * scale,
  }));

  const dots = svgEl('g', { class: 'ingelezen' });
  const st = kept ? kept.stations : { station: [], lat: [], lon: [] };
  for (let i = 0; i < st.station.length; i++) {
    const c = svgEl('circle', { cx: px(st.lon[i]), cy: py(st.lat[i]), r: 1.6, 'data-station': st.station[i] });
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
    c.append(svgEl('title', {}, `${s.station}  gewicht ${fixed(s.weight, 4)}`));
    support.append(c);
  }
  body.append(support);

  if (r.nearest) {
    const c = svgEl('circle', { class: 'dichtstbij', cx: px(r.nearest.lon), cy: py(r.nearest.lat), r: 15, 'data-station': r.nearest.station });
    c.append(svgEl('title', {}, `dichtstbijzijnde punt ${r.nearest.station}`));
    body.append(c);
  }

  const cx = px(r.lab), cy = py(r.phi);
  const point = svgEl('g', { class: 'punt' });
  point.append(svgEl('line', { x1: cx - 9, y1: cy, x2: cx + 9, y2: cy }));
  point.append(svgEl('line', { x1: cx, y1: cy - 9, x2: cx, y2: cy + 9 }));
  point.append(svgEl('title', {}, 'het punt'));
  body.append(point);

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
  return svg;
}

// `kept`: the answer of /api/stations, or null when there is none.
function drawMaps(r, kept) {
  $('kaart-venster').replaceChildren(drawMap(r, kept, windowView(r), 'Het zoekvenster met de ingelezen punten', 'venster'));
  $('kaart-steun').replaceChildren(drawMap(r, kept, supportView(r), 'De gebruikte punten rond het punt', 'steun'));
}

function show(r, kept, sheet) {
  showFigures(r);
  showSupport(r);
  drawMaps(r, kept);
  showSheet(sheet ?? '');
  if (r.point.grid !== (mode() === 'rd')) {
    setError('x', r.point.grid
      ? 'deze waarden zijn als RD-coördinaten gelezen'
      : 'deze waarden zijn als breedte en lengte gelezen (RD-x moet boven 54 en RD-y boven 8 liggen)');
  }
  const section = $('uitkomst');
  section.hidden = false;
  $('uitkomst-kop').focus();
}

async function submit(event) {
  event.preventDefault();
  clearErrors();
  const form = $('vraag');
  const button = $('bereken');
  button.disabled = true;
  form.setAttribute('aria-busy', 'true');
  $('melding').textContent = 'bezig met rekenen…';
  const q = query();
  try {
    let gravity, kept, sheet;
    try {
      [gravity, kept, sheet] = await Promise.all(
        ['/api/gravity?', '/api/stations?', '/api/sheet?'].map(path => fetch(path + q)));
    } catch (e) {
      $('melding').textContent = 'de server is niet bereikbaar';
      return;
    }
    const body = await gravity.json().catch(() => null);
    $('melding').textContent = '';
    if (gravity.status === 200) {
      show(body, kept.ok ? await kept.json() : null, sheet.ok ? await sheet.text() : null);
    } else if (gravity.status === 400) {
      $('uitkomst').hidden = true;
      showProblem(body);
    } else {
      $('uitkomst').hidden = true;
      $('melding').textContent = body && body.error ? body.error.trim() : `fout ${gravity.status}`;
    }
  } catch (e) {
    console.error(e);
    $('melding').textContent = 'fout bij het tonen van de uitkomst';
  } finally {
    button.disabled = false;
    form.removeAttribute('aria-busy');
    // How many answers the form has had: a test waits for the next one.
    form.dataset.answers = String(Number(form.dataset.answers || 0) + 1);
  }
}

document.addEventListener('DOMContentLoaded', () => {
  for (const radio of document.querySelectorAll('input[name="stelsel"]')) radio.addEventListener('change', showLabels);
  showLabels();
  $('vraag').addEventListener('submit', submit);
});
