#!/usr/bin/env node
// Writes the body-inspection drawings of the two coloured styles:
//   vel_ui/static/vel_ui/inspeccion-realista/  ("Color": flat colours with glass, lights, wheels and panel lines)
//   vel_ui/static/vel_ui/inspeccion-volumen/   ("Volumen": the same car shaded with gradients)
// one file per body type and view, "<carroceria>_<vista>.svg".
//
// The pins of an inspection are stored as percentages of the drawing's view
// box, so every style must draw the car on the same view box, in the same
// place and with the same proportions as the outline drawings of
// vel_ui/static/vel_ui/inspeccion/: the measurements below are theirs.
//
// The printed sheet draws SVG paths, shapes and groups with flat fills and
// strokes, and neither gradients, opacity nor text. So every gradient-filled
// shape sits in a group whose fill is its flat colour (a paint reference is
// read there as the parent's fill), and the shading overlays sit in groups
// with fill "none", which the sheet leaves out.
//
// Usage: node scripts/dibujos_inspeccion.mjs   (from the repository root)
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const RAIZ = join(dirname(fileURLToPath(import.meta.url)), '..');
const ESTATICOS = join(RAIZ, 'vel_ui', 'static', 'vel_ui');

// Measurements of each body type, per kind of view.
//   sup: top view: body from y0, height h; windscreen from x ws0 to ws1; rear
//        screen from r0 to r1; mirrors centred at x esp.
//   lat: side view: belt line b, A-pillar foot aX, roof from (rx0, ry) to
//        rx1, C-pillar foot (cX, cY), B-pillar at bp, wheel radius R.
//   T:   top of the roof in the front and rear views.
const CARROCERIAS = {
  turismo: {
    sup: { y0: 60, h: 240, ws0: 220, ws1: 300, r0: 580, r1: 650, esp: 270 },
    lat: { b: 165, aX: 230, rx0: 300, ry: 70, rx1: 600, cX: 660, cY: 155, bp: 435, R: 46 },
    T: 110,
  },
  turismo_pequeno: {
    sup: { y0: 68, h: 224, ws0: 240, ws1: 320, r0: 540, r1: 610, esp: 290 },
    lat: { b: 165, aX: 250, rx0: 320, ry: 70, rx1: 560, cX: 620, cY: 155, bp: 425, R: 42 },
    T: 110,
  },
  suv: {
    sup: { y0: 52, h: 256, ws0: 220, ws1: 300, r0: 620, r1: 690, esp: 270 },
    lat: { b: 150, aX: 230, rx0: 300, ry: 50, rx1: 640, cX: 700, cY: 140, bp: 455, R: 52 },
    T: 90,
    rieles: true,
  },
  furgoneta: {
    sup: { y0: 50, h: 260, ws0: 160, ws1: 240, r0: 655, r1: 725, esp: 210 },
    lat: { b: 140, aX: 170, rx0: 240, ry: 30, rx1: 675, cX: 735, cY: 130, bp: 442, R: 46 },
    T: 70,
    nervios: true,
  },
};

const VISTAS = ['superior', 'frontal', 'lateral_derecho', 'lateral_izquierdo', 'trasera'];
const VIEWBOX = {
  superior: [800, 360],
  frontal: [440, 360],
  lateral_derecho: [800, 340],
  lateral_izquierdo: [800, 340],
  trasera: [440, 360],
};
const ETIQUETA = {
  superior: 'vista superior',
  frontal: 'parte delantera',
  lateral_derecho: 'lado derecho',
  lateral_izquierdo: 'lado izquierdo',
  trasera: 'parte trasera',
};

// ---------------------------------------------------------------- markup helpers

const n = (v) => String(Math.round(v * 10) / 10);
const attrs = (a) =>
  Object.entries(a)
    .filter(([, v]) => v !== undefined && v !== null)
    .map(([k, v]) => ` ${k}="${typeof v === 'number' ? n(v) : v}"`)
    .join('');
const el = (tag, a) => `<${tag}${attrs(a)}/>`;
const path = (d, a = {}) => el('path', { d, ...a });
const rect = (x, y, w, h, a = {}) => el('rect', { x, y, width: w, height: h, ...a });
const circle = (cx, cy, r, a = {}) => el('circle', { cx, cy, r, ...a });
const ellipse = (cx, cy, rx, ry, a = {}) => el('ellipse', { cx, cy, rx, ry, ...a });
// Lines get no fill: the printed sheet would fill them with its default black.
const line = (x1, y1, x2, y2, a = {}) => el('line', { x1, y1, x2, y2, fill: 'none', ...a });
const g = (a, ...hijos) => `<g${attrs(a)}>${hijos.flat().join('')}</g>`;

// Path data from a template with numbers rounded.
const d = (partes, ...valores) => partes.reduce((s, p, i) => s + p + (i < valores.length ? n(valores[i]) : ''), '');

function lineal(id, [x1, y1, x2, y2], paradas) {
  return `<linearGradient id="${id}" x1="${x1}" y1="${y1}" x2="${x2}" y2="${y2}">${paradas
    .map(([o, c, a]) => `<stop offset="${o}" stop-color="${c}"${a === undefined ? '' : ` stop-opacity="${a}"`}/>`)
    .join('')}</linearGradient>`;
}
function radial(id, [cx, cy, r], paradas) {
  return `<radialGradient id="${id}" cx="${cx}" cy="${cy}" r="${r}">${paradas
    .map(([o, c, a]) => `<stop offset="${o}" stop-color="${c}"${a === undefined ? '' : ` stop-opacity="${a}"`}/>`)
    .join('')}</radialGradient>`;
}

// ---------------------------------------------------------------- styles

// A style answers, for each part of the car, the attributes of its fill:
// the flat style gives colours, the shaded one paint references wrapped in
// groups whose fill is the flat colour, and adds its shading overlays.
function estiloPlano() {
  const c = {
    pintura: '#3567a9', clara: '#4f82c4', oscura: '#274f89', linea: '#1b3861',
    cristal: '#28323e', reflejo: '#3f4d5e', moldura: '#22262d',
    neumatico: '#1c2026', flanco: '#2b3038', bordeNeumatico: '#1c2026', llanta: '#c3cbd4', llantaOsc: '#7f8994', buje: '#e1e6eb',
    faro: '#e9eef2', faroInt: '#c8d2db', intermitente: '#f0a53a', piloto: '#c3262e', pilotoInt: '#e4474d',
    cromo: '#aab3bd', matricula: '#f6f6f1', ue: '#1e4fa3',
  };
  return {
    c,
    defs: () => [radial('sombra', ['50%', '50%', '50%'], [[0, '#0b1320', 0.34], [0.7, '#0b1320', 0.12], [1, '#0b1320', 0]])],
    // Part fills: (kind) → attributes.
    relleno: (tipo) => ({ fill: c[tipo] }),
    envolver: (tipo, forma) => forma,
    sombra: (forma) => g({ fill: 'none' }, forma.replace('<ellipse', '<ellipse fill="url(#sombra)"')),
    brillos: () => '',
  };
}

function estiloVolumen() {
  const c = {
    pintura: '#2f5e98', clara: '#4d7fc0', oscura: '#1f4273', linea: '#13294a',
    cristal: '#1f2834', reflejo: '#34465a', moldura: '#15191e',
    neumatico: '#17191d', flanco: '#22262c', bordeNeumatico: '#4a525d', llanta: '#b9c2cc', llantaOsc: '#5f6873', buje: '#e6eaee',
    faro: '#e3e9ee', faroInt: '#b8c4ce', intermitente: '#f3a13a', piloto: '#b8202a', pilotoInt: '#e0464c',
    cromo: '#a4aeb9', matricula: '#f4f4ef', ue: '#1e4fa3',
  };
  // Gradient of each part, and the flat colour the printed sheet uses.
  const degradado = {
    pintura: 'g-pintura', clara: 'g-clara', oscura: 'g-oscura', cristal: 'g-cristal', moldura: 'g-moldura',
    neumatico: 'g-neumatico', llanta: 'g-llanta', faro: 'g-faro', piloto: 'g-piloto', cromo: 'g-cromo',
  };
  return {
    c,
    defs: (vertical) => {
      // The body's gradient runs down the car's section: from the roof's
      // light to the sills' shade in the side, front and rear views; from
      // flank to flank, lightest along the middle, in the top view.
      const eje = ['0', '0', '0', '1'];
      return [
        vertical
          ? lineal('g-pintura', eje, [[0, '#9cc2ef'], [0.18, '#5f92d3'], [0.5, '#2f5e98'], [0.82, '#1f4577'], [1, '#102744']])
          : lineal('g-pintura', eje, [[0, '#14305a'], [0.16, '#2f5e98'], [0.5, '#6f9ee0'], [0.84, '#2f5e98'], [1, '#14305a']]),
        lineal('g-clara', ['0', '0', '0', '1'], [[0, '#a9cbf3'], [0.55, '#5a8ccc'], [1, '#2f5e98']]),
        lineal('g-oscura', ['0', '0', '0', '1'], [[0, '#2a5590'], [1, '#0d2140']]),
        lineal('g-cristal', ['0', '0', '1', '1'], [[0, '#4b5e74'], [0.45, '#1d2733'], [1, '#0c1118']]),
        lineal('g-moldura', ['0', '0', '0', '1'], [[0, '#2c323a'], [1, '#0a0c0f']]),
        radial('g-neumatico', ['50%', '50%', '50%'], [[0, '#3e434b'], [0.78, '#22262c'], [1, '#090a0c']]),
        radial('g-llanta', ['42%', '38%', '62%'], [[0, '#ffffff'], [0.45, '#c7cfd8'], [1, '#5d6772']]),
        radial('g-faro', ['45%', '40%', '65%'], [[0, '#ffffff'], [0.6, '#dce4ea'], [1, '#9eabb6']]),
        lineal('g-piloto', ['0', '0', '0', '1'], [[0, '#ff7378'], [0.5, '#c92530'], [1, '#6e0c12']]),
        lineal('g-cromo', ['0', '0', '0', '1'], [[0, '#f4f7fa'], [0.5, '#9aa5b1'], [1, '#d9dfe5']]),
        lineal('g-brillo', ['0', '0', '0', '1'], [[0, '#ffffff', 0.55], [1, '#ffffff', 0]]),
        lineal('g-brillo-lado', ['0', '0', '1', '0'], [[0, '#ffffff', 0], [0.5, '#ffffff', 0.32], [1, '#ffffff', 0]]),
        lineal('g-oclusion', ['0', '0', '0', '1'], [[0, '#000000', 0], [1, '#000000', 0.38]]),
        lineal('g-reflejo', ['0', '0', '1', '1'], [[0, '#ffffff', 0.38], [1, '#ffffff', 0.04]]),
        radial('g-sombra', ['50%', '50%', '50%'], [[0, '#000000', 0.55], [0.6, '#000000', 0.22], [1, '#000000', 0]]),
        radial('g-destello', ['50%', '50%', '50%'], [[0, '#ffffff', 0.5], [1, '#ffffff', 0]]),
      ];
    },
    relleno: (tipo) => (degradado[tipo] ? { fill: `url(#${degradado[tipo]})` } : { fill: c[tipo] }),
    // A gradient-filled shape inside a group with its flat colour.
    envolver: (tipo, forma) => (degradado[tipo] ? g({ fill: c[tipo] }, forma) : forma),
    sombra: (forma) => g({ fill: 'none' }, forma.replace('<ellipse', '<ellipse fill="url(#g-sombra)"')),
    brillos: (...formas) => g({ fill: 'none', stroke: 'none' }, ...formas),
  };
}

// ---------------------------------------------------------------- parts shared by the views

// A shape of kind `tipo`: its fill (flat colour or gradient) and, in the
// shaded style, the group that gives the printed sheet its flat colour.
function parte(e, tipo, forma, extra = {}) {
  return e.envolver(tipo, forma({ ...e.relleno(tipo), ...extra }));
}

// A wheel seen from the side, centred on (cx, cy).
function ruedaLateral(e, cx, cy, R) {
  const c = e.c;
  const radios = [];
  for (let k = 0; k < 5; k++) {
    const a = (-90 + k * 72) * (Math.PI / 180);
    radios.push(
      line(cx + Math.cos(a) * R * 0.17, cy + Math.sin(a) * R * 0.17, cx + Math.cos(a) * R * 0.58, cy + Math.sin(a) * R * 0.58,
        { stroke: c.llanta, 'stroke-width': R * 0.17, 'stroke-linecap': 'round' }),
    );
  }
  return [
    parte(e, 'neumatico', (a) => circle(cx, cy, R, a), { stroke: c.bordeNeumatico, 'stroke-width': 1.5 }),
    circle(cx, cy, R - 5, { fill: 'none', stroke: c.flanco, 'stroke-width': 3 }),
    parte(e, 'llanta', (a) => circle(cx, cy, R * 0.66, a), { stroke: c.llantaOsc, 'stroke-width': 1.5 }),
    circle(cx, cy, R * 0.56, { fill: c.llantaOsc }),
    ...radios,
    circle(cx, cy, R * 0.2, { fill: c.buje, stroke: c.llantaOsc, 'stroke-width': 1 }),
    circle(cx, cy, R * 0.08, { fill: c.moldura }),
  ].join('');
}

// A tyre seen from the front or the rear: the esquema's rectangle with its tread.
function ruedaFrente(e, x) {
  const c = e.c;
  const surcos = [];
  for (let y = 292; y < 336; y += 9) surcos.push(line(x + 6, y, x + 44, y, { stroke: c.flanco, 'stroke-width': 2.5 }));
  return [
    parte(e, 'neumatico', (a) => rect(x, 280, 50, 60, { rx: 8, ...a }), { stroke: c.bordeNeumatico, 'stroke-width': 1.5 }),
    ...surcos,
  ].join('');
}

// A number plate with its blue band.
function matricula(e, x, y, w, h) {
  const c = e.c;
  return [
    rect(x, y, w, h, { rx: 3, fill: c.matricula, stroke: c.moldura, 'stroke-width': 1.5 }),
    rect(x + 1.5, y + 1.5, 10, h - 3, { rx: 1.5, fill: c.ue }),
    line(x + 18, y + h / 2, x + w - 8, y + h / 2, { stroke: '#9aa3ad', 'stroke-width': 2, 'stroke-dasharray': '6 4' }),
  ].join('');
}

function svg(vista, cuerpo, defs) {
  const [w, h] = VIEWBOX[vista];
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${w} ${h}" width="${w}" height="${h}">`,
    cuerpo.comentario,
    defs.length ? `  <defs>${defs.join('')}</defs>` : null,
    ...cuerpo.partes.map((p) => `  ${p}`),
    '</svg>',
    '',
  ]
    .filter((l) => l !== null)
    .join('\n');
}

// ---------------------------------------------------------------- side view

function lateral(e, cb) {
  const { b, aX, rx0, ry, rx1, cX, cY, bp, R } = cb.lat;
  const c = e.c;
  const carroceria = d`M40 260 L40 ${b + 25} Q40 ${b} 70 ${b} L${aX} ${b - 5} L${rx0} ${ry} L${rx1} ${ry} Q${rx1 + 40} ${ry} ${cX} ${cY} L730 ${b} Q760 ${b + 5} 760 ${b + 35} L760 260 Z`;
  const lunaDel = d`M${aX + 20} ${b - 10} L${rx0 + 10} ${ry + 12} L${bp - 8} ${ry + 12} L${bp - 8} ${b - 10} Z`;
  const lunaTras = d`M${bp + 8} ${b - 10} L${bp + 8} ${ry + 12} L${rx1 - 5} ${ry + 12} Q${rx1 + 30} ${ry + 14} ${cX - 18} ${b - 10} Z`;
  const marco = d`M${aX + 13} ${b - 6} L${rx0 + 5} ${ry + 6} L${rx1 - 3} ${ry + 6} Q${rx1 + 36} ${ry + 8} ${cX - 10} ${b - 6} Z`;
  // Rear edge of the rear door, just ahead of the rear wheel arch.
  const qx = Math.min(bp + (cX - bp) * 0.62, 610 - R - 12);
  // Front edge of the front door, behind the front wheel arch.
  const fx = Math.max(aX + 6, 190 + R + 16);
  const arco = (cx) => d`M${cx - R - 9} 260 A${R + 9} ${R + 9} 0 0 1 ${cx + R + 9} 260 Z`;
  const panel = { fill: 'none', stroke: c.linea, 'stroke-width': 1.6, 'stroke-linejoin': 'round' };
  const reflejoLuna = (x0, x1) =>
    d`M${x0 + (x1 - x0) * 0.3} ${ry + 13} L${x0 + (x1 - x0) * 0.55} ${ry + 13} L${x0 + (x1 - x0) * 0.3} ${b - 11} L${x0 + (x1 - x0) * 0.05} ${b - 11} Z`;

  const partes = [
    e.sombra(ellipse(400, 306, 382, 18)),
    parte(e, 'pintura', (a) => path(carroceria, a), { stroke: c.linea, 'stroke-width': 3, 'stroke-linejoin': 'round' }),
    // Shoulder light and the lower body in shade.
    parte(e, 'clara', (a) => rect(60, b + 6, 680, 10, { rx: 5, ...a })),
    parte(e, 'oscura', (a) => rect(41.5, 222, 717, 37, a)),
    path(d`M48 ${b + 34} L752 ${b + 34}`, { fill: 'none', stroke: c.clara, 'stroke-width': 2 }),
    path(d`M48 ${b + 36.5} L752 ${b + 36.5}`, { fill: 'none', stroke: c.linea, 'stroke-width': 1.2 }),
    e.brillos(
      path(d`M46 ${b + 30} Q46 ${b + 4} 70 ${b + 2} L730 ${b + 2} Q752 ${b + 6} 754 ${b + 30} Z`, { fill: 'url(#g-brillo)' }),
      rect(60, b + 40, 680, 40, { fill: 'url(#g-brillo-lado)' }),
      rect(41.5, 222, 717, 38, { fill: 'url(#g-oclusion)' }),
    ),
    // Glass in its black frame; the rear door's glass ends at qx.
    parte(e, 'moldura', (a) => path(marco, a)),
    parte(e, 'cristal', (a) => path(lunaDel, a)),
    parte(e, 'cristal', (a) => path(lunaTras, a)),
    rect(qx - 3, ry + 8, 6, b - ry - 16, { fill: c.moldura }),
    path(reflejoLuna(aX + 20, bp - 8), { fill: c.reflejo }),
    path(reflejoLuna(bp + 8, qx - 3), { fill: c.reflejo }),
    e.brillos(path(lunaDel, { fill: 'url(#g-reflejo)' }), path(lunaTras, { fill: 'url(#g-reflejo)' })),
    // Door shut lines, sill line, bumper seams.
    path(d`M${aX + 12} ${b - 4} Q${aX + 12} 244 ${fx} 244 L${qx} 244`, panel),
    path(d`M${bp} ${b - 8} L${bp} 244`, panel),
    path(d`M${qx} ${b - 6} L${qx} 244`, panel),
    path(d`M40 226 L128 226`, panel),
    path(d`M672 226 L760 226`, panel),
    // Handles, fuel flap, mirror.
    parte(e, 'cromo', (a) => rect(bp - 46, b + 14, 26, 6, { rx: 3, ...a }), { stroke: c.linea, 'stroke-width': 0.8 }),
    parte(e, 'cromo', (a) => rect(qx - 42, b + 14, 26, 6, { rx: 3, ...a }), { stroke: c.linea, 'stroke-width': 0.8 }),
    rect(qx + 30, b + 14, 18, 14, { rx: 4, fill: 'none', stroke: c.linea, 'stroke-width': 1.2 }),
    parte(e, 'pintura', (a) =>
      path(d`M${aX + 10} ${b - 6} L${aX + 12} ${b - 18} Q${aX + 14} ${b - 23} ${aX + 24} ${b - 22} L${aX + 36} ${b - 18} Q${aX + 41} ${b - 12} ${aX + 34} ${b - 6} Z`, a),
    { stroke: c.linea, 'stroke-width': 1.5 }),
    // Lights.
    parte(e, 'faro', (a) =>
      path(d`M46 ${b + 10} L96 ${b + 9} Q102 ${b + 10} 98 ${b + 15} L90 ${b + 24} L48 ${b + 26} Q44 ${b + 26} 44 ${b + 20} Z`, a),
    { stroke: c.moldura, 'stroke-width': 1.5 }),
    path(d`M52 ${b + 21} L88 ${b + 20}`, { fill: 'none', stroke: '#ffffff', 'stroke-width': 2.5, 'stroke-linecap': 'round' }),
    ellipse(92, b + 13, 4, 2.5, { fill: c.intermitente }),
    parte(e, 'piloto', (a) =>
      path(d`M748 ${b + 9} L704 ${b + 9} Q698 ${b + 10} 701 ${b + 15} L708 ${b + 24} L754 ${b + 26} L756 ${b + 19} Z`, a),
    { stroke: c.moldura, 'stroke-width': 1.5 }),
    path(d`M712 ${b + 19} L748 ${b + 19}`, { fill: 'none', stroke: c.pilotoInt, 'stroke-width': 3, 'stroke-linecap': 'round' }),
    e.brillos(ellipse(70, b + 17, 30, 12, { fill: 'url(#g-destello)' })),
    // Bumper lips, sill trim, fog light.
    parte(e, 'moldura', (a) => rect(41.5, 246, 92, 14, a)),
    parte(e, 'moldura', (a) => rect(666.5, 246, 92, 14, a)),
    parte(e, 'moldura', (a) => rect(190 + R + 6, 248, 420 - 2 * R - 12, 12, a)),
    rect(50, 232, 18, 7, { rx: 3, fill: c.faroInt, stroke: c.moldura, 'stroke-width': 1 }),
    rect(734, 232, 18, 6, { rx: 2, fill: c.piloto }),
    // Wheel arches and wheels.
    path(arco(190), { fill: c.moldura }),
    path(arco(610), { fill: c.moldura }),
    ruedaLateral(e, 190, 260, R),
    ruedaLateral(e, 610, 260, R),
  ];
  if (cb.rieles) {
    partes.push(parte(e, 'moldura', (a) => rect(rx0 + 30, ry - 6, rx1 - rx0 - 40, 6, { rx: 3, ...a })));
  }
  return partes;
}

// ---------------------------------------------------------------- top view

function superior(e, cb) {
  const { y0, h, ws0, ws1, r0, r1, esp } = cb.sup;
  const { aX, bp, cX, R } = cb.lat;
  const c = e.c;
  const yc = y0 + h / 2;
  const abajo = (y) => y0 + h - (y - y0); // mirror of a height across the car's axis
  const qx = Math.min(bp + (cX - bp) * 0.62, 610 - R - 12);
  const fx = Math.max(aX + 6, 190 + R + 16);
  const panel = { fill: 'none', stroke: c.linea, 'stroke-width': 1.6, 'stroke-linejoin': 'round' };
  const luna = d`M${ws0} ${y0 + 18} L${ws1} ${y0 + 34} L${ws1} ${y0 + h - 34} L${ws0} ${y0 + h - 18} Z`;
  const trasera = d`M${r0} ${y0 + 34} L${r1} ${y0 + 22} L${r1} ${y0 + h - 22} L${r0} ${y0 + h - 34} Z`;
  const faro = (f) =>
    d`M52 ${f(y0 + 27)} Q68 ${f(y0 + 14)} 96 ${f(y0 + 12)} L100 ${f(y0 + 22)} Q74 ${f(y0 + 27)} 58 ${f(y0 + 46)} Z`;
  const piloto = (f) =>
    d`M748 ${f(y0 + 27)} Q732 ${f(y0 + 14)} 704 ${f(y0 + 12)} L700 ${f(y0 + 22)} Q726 ${f(y0 + 27)} 742 ${f(y0 + 46)} Z`;
  const id = (y) => y;

  const partes = [
    e.sombra(ellipse(400, yc, 392, h / 2 + 22)),
    ...[150, 570].flatMap((x) => [
      parte(e, 'neumatico', (a) => rect(x, y0 - 14, 80, 16, { rx: 5, ...a })),
      parte(e, 'neumatico', (a) => rect(x, y0 + h - 2, 80, 16, { rx: 5, ...a })),
    ]),
    parte(e, 'pintura', (a) => ellipse(esp, y0 - 6, 14, 8, a), { stroke: c.linea, 'stroke-width': 2.5 }),
    parte(e, 'pintura', (a) => ellipse(esp, y0 + h + 6, 14, 8, a), { stroke: c.linea, 'stroke-width': 2.5 }),
    parte(e, 'pintura', (a) => rect(40, y0, 720, h, { rx: 60, ...a }), { stroke: c.linea, 'stroke-width': 3, 'stroke-linejoin': 'round' }),
    // The flanks fall away from the roof: darker bands along both sides.
    parte(e, 'oscura', (a) => rect(100, y0 + 2, 600, 12, a)),
    parte(e, 'oscura', (a) => rect(100, y0 + h - 14, 600, 12, a)),
    e.brillos(rect(60, y0 + h * 0.3, 680, h * 0.4, { rx: 30, fill: 'url(#g-brillo-lado)' })),
    // Bonnet: shut lines along the wings and its two creases.
    path(d`M${ws0 - 4} ${y0 + 22} L84 ${y0 + 22} Q58 ${y0 + 30} 50 ${y0 + 72}`, panel),
    path(d`M${ws0 - 4} ${abajo(y0 + 22)} L84 ${abajo(y0 + 22)} Q58 ${abajo(y0 + 30)} 50 ${abajo(y0 + 72)}`, panel),
    path(d`M66 ${yc - 34} Q130 ${yc - 40} ${ws0 - 12} ${yc - 46}`, { ...panel, stroke: c.clara, 'stroke-width': 2 }),
    path(d`M66 ${yc + 34} Q130 ${yc + 40} ${ws0 - 12} ${yc + 46}`, { ...panel, stroke: c.clara, 'stroke-width': 2 }),
    // Lights at the four corners.
    parte(e, 'faro', (a) => path(faro(id), a), { stroke: c.moldura, 'stroke-width': 1.2 }),
    parte(e, 'faro', (a) => path(faro(abajo), a), { stroke: c.moldura, 'stroke-width': 1.2 }),
    parte(e, 'piloto', (a) => path(piloto(id), a), { stroke: c.moldura, 'stroke-width': 1.2 }),
    parte(e, 'piloto', (a) => path(piloto(abajo), a), { stroke: c.moldura, 'stroke-width': 1.2 }),
    // Door shut lines across the flanks, at the doors of the side view.
    ...[fx, bp, qx].flatMap((x) => [
      path(d`M${x} ${y0 + 3} L${x} ${y0 + 24}`, panel),
      path(d`M${x} ${abajo(y0 + 3)} L${x} ${abajo(y0 + 24)}`, panel),
    ]),
    // Side glass seen from above, the screens, the roof.
    parte(e, 'cristal', (a) => rect(ws1 + 4, y0 + 25, r0 - ws1 - 8, 9, { rx: 3, ...a })),
    parte(e, 'cristal', (a) => rect(ws1 + 4, y0 + h - 34, r0 - ws1 - 8, 9, { rx: 3, ...a })),
    parte(e, 'cristal', (a) => path(luna, a), { stroke: c.moldura, 'stroke-width': 2, 'stroke-linejoin': 'round' }),
    path(d`M${ws0 + 14} ${y0 + 30} L${ws0 + 44} ${y0 + 36} L${ws0 + 22} ${yc - 10} L${ws0 + 10} ${yc - 14} Z`, { fill: c.reflejo }),
    path(d`M${ws0 + 6} ${yc - 26} L${ws0 + 14} ${yc + 22}`, { fill: 'none', stroke: c.moldura, 'stroke-width': 3, 'stroke-linecap': 'round' }),
    path(d`M${ws0 + 6} ${yc + 32} L${ws0 + 14} ${yc + 80}`, { fill: 'none', stroke: c.moldura, 'stroke-width': 3, 'stroke-linecap': 'round' }),
    parte(e, 'cristal', (a) => path(trasera, a), { stroke: c.moldura, 'stroke-width': 2, 'stroke-linejoin': 'round' }),
    path(d`M${r0 + 10} ${y0 + 40} L${r0 + 30} ${y0 + 36} L${r0 + 22} ${yc - 10} L${r0 + 8} ${yc - 6} Z`, { fill: c.reflejo }),
    e.brillos(path(luna, { fill: 'url(#g-reflejo)' }), path(trasera, { fill: 'url(#g-reflejo)' })),
    parte(e, 'clara', (a) => rect(ws1, y0 + 34, r0 - ws1, h - 68, { rx: 10, ...a }), { stroke: c.linea, 'stroke-width': 2 }),
    e.brillos(ellipse(ws1 + (r0 - ws1) * 0.4, yc - h * 0.12, (r0 - ws1) * 0.32, h * 0.12, { fill: 'url(#g-destello)' })),
    // Tailgate shut line.
    path(d`M${r1 + 6} ${y0 + 24} Q${r1 + 14} ${yc} ${r1 + 6} ${y0 + h - 24}`, panel),
  ];
  if (cb.rieles) {
    for (const y of [y0 + 44, y0 + h - 44]) {
      partes.push(parte(e, 'moldura', (a) => rect(ws1 + 24, y - 3, r0 - ws1 - 48, 6, { rx: 3, ...a })));
    }
  }
  if (cb.nervios) {
    for (let x = ws1 + 40; x < r0 - 20; x += 48) {
      partes.push(path(d`M${x} ${y0 + 46} L${x} ${y0 + h - 46}`, { ...panel, stroke: c.oscura, 'stroke-width': 3 }));
    }
  }
  return partes;
}

// ---------------------------------------------------------------- front and rear views

function frontal(e, cb) {
  const T = cb.T;
  const c = e.c;
  const carroceria = d`M40 300 L40 200 Q44 170 80 160 L110 ${T} L330 ${T} L360 160 Q396 170 400 200 L400 300 Z`;
  const luna = d`M98 155 L122 ${T + 12} L318 ${T + 12} L342 155 Z`;
  const panel = { fill: 'none', stroke: c.linea, 'stroke-width': 1.6, 'stroke-linejoin': 'round' };
  const lamas = [];
  for (let y = 213; y < 244; y += 8) lamas.push(line(156, y, 284, y, { stroke: '#3a414b', 'stroke-width': 3 }));
  const faro = (cx, sentido) => [
    parte(e, 'faro', (a) => ellipse(cx, 205, 32, 16, a), { stroke: c.moldura, 'stroke-width': 2 }),
    circle(cx - 9 * sentido, 204, 8, { fill: c.faroInt, stroke: c.moldura, 'stroke-width': 1.2 }),
    circle(cx + 10 * sentido, 204, 5.5, { fill: c.faroInt, stroke: c.moldura, 'stroke-width': 1 }),
    path(d`M${cx - 24} 213 Q${cx} 222 ${cx + 24} 213`, { fill: 'none', stroke: '#ffffff', 'stroke-width': 2.5, 'stroke-linecap': 'round' }),
    ellipse(cx + 26 * sentido, 201, 4, 6, { fill: c.intermitente }),
  ];
  return [
    e.sombra(ellipse(220, 338, 214, 14)),
    ruedaFrente(e, 70),
    ruedaFrente(e, 320),
    parte(e, 'pintura', (a) => rect(14, 150, 26, 18, { rx: 5, ...a }), { stroke: c.linea, 'stroke-width': 2.5 }),
    parte(e, 'pintura', (a) => rect(400, 150, 26, 18, { rx: 5, ...a }), { stroke: c.linea, 'stroke-width': 2.5 }),
    rect(16, 161, 22, 5, { rx: 2, fill: c.moldura }),
    rect(402, 161, 22, 5, { rx: 2, fill: c.moldura }),
    parte(e, 'pintura', (a) => path(carroceria, a), { stroke: c.linea, 'stroke-width': 3, 'stroke-linejoin': 'round' }),
    e.brillos(path('M70 162 L370 162 L384 196 L56 196 Z', { fill: 'url(#g-brillo)' })),
    // Bonnet: its front edge and its two creases.
    path('M66 190 Q220 180 374 190', panel),
    path('M168 160 Q160 176 158 188', { ...panel, stroke: c.clara, 'stroke-width': 2 }),
    path('M272 160 Q280 176 282 188', { ...panel, stroke: c.clara, 'stroke-width': 2 }),
    parte(e, 'cristal', (a) => path(luna, a), { stroke: c.moldura, 'stroke-width': 2, 'stroke-linejoin': 'round' }),
    path(d`M140 ${T + 14} L190 ${T + 14} L150 153 L104 153 Z`, { fill: c.reflejo }),
    e.brillos(path(luna, { fill: 'url(#g-reflejo)' })),
    path('M130 152 L206 146', { fill: 'none', stroke: c.moldura, 'stroke-width': 3, 'stroke-linecap': 'round' }),
    path('M226 152 L300 146', { fill: 'none', stroke: c.moldura, 'stroke-width': 3, 'stroke-linecap': 'round' }),
    // Grille with its slats and badge; headlights; lower intake, plate, fog lights.
    parte(e, 'moldura', (a) => rect(150, 205, 140, 40, { rx: 6, ...a }), { stroke: c.cromo, 'stroke-width': 2 }),
    ...lamas,
    parte(e, 'cromo', (a) => ellipse(220, 225, 12, 8, a), { stroke: c.linea, 'stroke-width': 1 }),
    ...faro(90, 1),
    ...faro(350, -1),
    parte(e, 'oscura', (a) => rect(41.5, 252, 357, 47, a)),
    e.brillos(rect(41.5, 252, 357, 47, { fill: 'url(#g-oclusion)' })),
    parte(e, 'moldura', (a) => path('M112 256 L328 256 L316 292 L124 292 Z', a)),
    circle(78, 272, 9, { fill: c.faroInt, stroke: c.moldura, 'stroke-width': 1.5 }),
    circle(362, 272, 9, { fill: c.faroInt, stroke: c.moldura, 'stroke-width': 1.5 }),
    matricula(e, 180, 262, 80, 20),
    parte(e, 'moldura', (a) => rect(41.5, 292, 357, 7, a)),
  ];
}

function trasera(e, cb) {
  const T = cb.T;
  const c = e.c;
  const carroceria = d`M40 300 L40 190 Q44 166 80 158 L104 ${T} L336 ${T} L360 158 Q396 166 400 190 L400 300 Z`;
  const luna = d`M96 152 L116 ${T + 12} L324 ${T + 12} L344 152 Z`;
  const panel = { fill: 'none', stroke: c.linea, 'stroke-width': 1.6, 'stroke-linejoin': 'round' };
  const piloto = (x, sentido) => {
    const interior = sentido > 0 ? x + 38 : x;
    return [
      parte(e, 'piloto', (a) => rect(x, 180, 52, 34, { rx: 6, ...a }), { stroke: c.moldura, 'stroke-width': 2 }),
      path(d`M${x + 6} 190 L${x + 46} 190`, { fill: 'none', stroke: c.pilotoInt, 'stroke-width': 4, 'stroke-linecap': 'round' }),
      rect(interior + 2, 198, 10, 11, { rx: 2, fill: '#f1f1ee' }),
      rect(sentido > 0 ? x + 6 : x + 34, 200, 12, 8, { rx: 2, fill: c.intermitente }),
    ];
  };
  return [
    e.sombra(ellipse(220, 338, 214, 14)),
    ruedaFrente(e, 70),
    ruedaFrente(e, 320),
    parte(e, 'pintura', (a) => path(carroceria, a), { stroke: c.linea, 'stroke-width': 3, 'stroke-linejoin': 'round' }),
    e.brillos(path('M72 158 L368 158 L386 190 L54 190 Z', { fill: 'url(#g-brillo)' })),
    parte(e, 'cristal', (a) => path(luna, a), { stroke: c.moldura, 'stroke-width': 2, 'stroke-linejoin': 'round' }),
    path(d`M248 ${T + 14} L292 ${T + 14} L262 150 L220 150 Z`, { fill: c.reflejo }),
    e.brillos(path(luna, { fill: 'url(#g-reflejo)' })),
    rect(190, T + 4, 60, 5, { rx: 2, fill: c.piloto }),
    path(d`M220 150 L170 ${Math.max(T + 24, 128)}`, { fill: 'none', stroke: c.moldura, 'stroke-width': 3, 'stroke-linecap': 'round' }),
    // Boot lid: its edges around the plate recess; badge.
    path('M108 160 L108 224 L332 224 L332 160', panel),
    path('M90 160 Q220 156 350 160', panel),
    parte(e, 'cromo', (a) => ellipse(220, 205, 12, 7, a), { stroke: c.linea, 'stroke-width': 1 }),
    ...piloto(48, 1),
    ...piloto(340, -1),
    // Bumper below its seam, reflectors, exhaust, plate.
    parte(e, 'oscura', (a) => rect(41.5, 268, 357, 31, a)),
    e.brillos(rect(41.5, 268, 357, 31, { fill: 'url(#g-oclusion)' })),
    line(40, 268, 400, 268, { stroke: c.linea, 'stroke-width': 2 }),
    rect(52, 276, 30, 6, { rx: 2, fill: c.piloto }),
    rect(358, 276, 30, 6, { rx: 2, fill: c.piloto }),
    parte(e, 'cromo', (a) => ellipse(112, 292, 15, 6, a), { stroke: c.moldura, 'stroke-width': 1.2 }),
    ellipse(112, 292, 9, 3, { fill: c.moldura }),
    parte(e, 'moldura', (a) => rect(41.5, 292, 357, 7, a)),
    matricula(e, 170, 230, 100, 24),
  ];
}

// ---------------------------------------------------------------- files

function dibujo(estilo, carroceria, vista) {
  const e = estilo();
  const cb = CARROCERIAS[carroceria];
  let partes;
  if (vista === 'superior') partes = superior(e, cb);
  else if (vista === 'frontal') partes = frontal(e, cb);
  else if (vista === 'trasera') partes = trasera(e, cb);
  else partes = lateral(e, cb);
  // The left side is the right side seen in a mirror, as in the outline set.
  if (vista === 'lateral_izquierdo') partes = [g({ transform: 'translate(800 0) scale(-1 1)' }, ...partes)];
  return svg(vista, { comentario: `  <!-- ${carroceria}: ${ETIQUETA[vista]} -->`, partes }, e.defs(vista !== 'superior'));
}

const ESTILOS = { 'inspeccion-realista': estiloPlano, 'inspeccion-volumen': estiloVolumen };

for (const [carpeta, estilo] of Object.entries(ESTILOS)) {
  const destino = join(ESTATICOS, carpeta);
  mkdirSync(destino, { recursive: true });
  for (const carroceria of Object.keys(CARROCERIAS)) {
    for (const vista of VISTAS) {
      writeFileSync(join(destino, `${carroceria}_${vista}.svg`), dibujo(estilo, carroceria, vista));
    }
  }
}
