// Browser test of a repair order's main road on the real desktop server
// (velmora-desktop --no-window on a throw-away data folder, sign-in
// required, workshop and administrator created by the bootstrap commands):
// signs in, creates a customer and a vehicle through their forms, picks the
// vehicle in the picker, opens an order, adds three lines through the htmx
// fragments and approves one, adds a task, a note and a photo, places two
// inspection pins, and downloads the order PDF, whose text must hold the
// order number and the total the page shows. No resource may fail and no
// JavaScript error may occur on any page visited. Leaves a screenshot of the
// order page in each drawing style of the workshop in build/browser/.
//
//   node tests/browser/orden_camino.mjs [BUILD_DIR]      (default build/test)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  bootstrapDesktop, check, finish, launchBrowser, png, shotDir, signIn, startDesktop, stopDesktop, watchedPage,
  whichChromium,
} from './lib.mjs';

const TELEFONO = '600222333';
const PASSWORD = 'clave-del-camino-9';
const MATRICULA = '4821KLM';
// Sanitizer builds answer slowly: every wait is generous.
const ESPERA = 20000;

// Three lines and what the page must show for them: the amounts are the
// base of each line; the VAT is rounded per line (9,639 → 9,64;
// 11,97; 22,23 × 21 % = 4,6683 → 4,67), so the total is 125,13 + 26,28.
const LINEAS = [
  { descripcion: 'Pastillas de freno delanteras', cantidad: '1', precio: '45,90', dto: '', importe: '45,90 €' },
  { descripcion: 'Mano de obra frenos', cantidad: '1,5', precio: '38', dto: '', importe: '57,00 €', tipo: 'mano_obra' },
  { descripcion: 'Líquido de frenos DOT 4', cantidad: '2', precio: '12,35', dto: '10', importe: '22,23 €' },
];
const TOTAL = '151,41 €';

// The drawing styles of the workshop: the section's class and the folder of
// its drawings.
const ESTILOS = [
  { codigo: 'esquema', clase: 'estilo-esquema', carpeta: 'vel_ui/inspeccion/' },
  { codigo: 'color', clase: 'estilo-realista', carpeta: 'vel_ui/inspeccion-realista/' },
  { codigo: 'volumen', clase: 'estilo-volumen', carpeta: 'vel_ui/inspeccion-volumen/' },
];

// The desktop's database file under the data folder.
function sqliteDe(dir) {
  for (const nombre of readdirSync(dir)) {
    const p = path.join(dir, nombre);
    if (statSync(p).isDirectory()) {
      const hallado = sqliteDe(p);
      if (hallado) return hallado;
    } else if (nombre === 'local.sqlite3') {
      return p;
    }
  }
  return '';
}

// Blanks of any kind as one space, so texts of the page and of the PDF compare.
const plano = (s) => (s || '').replace(/[\s\u00a0\u202f]+/g, ' ').trim();

async function visit(page, url) {
  const r = await page.goto(url, { waitUntil: 'load' });
  return r?.status();
}

// Runs `accion` and resolves with the answer to the POST whose address ends
// with `sufijo` (null when none came).
async function conRespuesta(page, sufijo, accion) {
  const respuesta = page.waitForResponse(
    (r) => r.request().method() === 'POST' && new URL(r.url()).pathname.endsWith(sufijo), { timeout: ESPERA },
  );
  await accion();
  return respuesta.catch(() => null);
}

async function hasta(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: ESPERA }).then(() => true, () => false);
}

async function main() {
  const executablePath = whichChromium();
  if (!executablePath) {
    check('chromium en el PATH', false, 'instala el paquete chromium');
    return;
  }
  const dataBase = mkdtempSync(path.join(tmpdir(), 'velmora-browser-'));
  const extra = {
    VEL_REQUIERE_LOGIN: '1',
    VEL_BOOTSTRAP_TALLER_ID: '0190a3c2-7f00-7000-8000-00000000c001',
    VEL_BOOTSTRAP_TALLER_NOMBRE: 'Taller Camino',
    VEL_BOOTSTRAP_ADMIN_USUARIO: TELEFONO,
    VEL_BOOTSTRAP_ADMIN_PASSWORD: PASSWORD,
  };
  bootstrapDesktop(dataBase, extra);
  const baseDatos = sqliteDe(dataBase);
  const server = startDesktop(dataBase, extra);
  let browser;
  try {
    const base = await server.address;
    const url = (p) => new URL(p, base).toString();
    browser = await launchBrowser(executablePath);
    const { page, failures, pageErrors } = await watchedPage(browser);
    // htmx reports the errors of its swaps on the console.
    page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(`consola: ${m.text()}`); });
    mkdirSync(shotDir, { recursive: true });

    // Sign in; a fresh desktop then asks for the terms once.
    await visit(page, url('/ordenes/'));
    check('sin sesión, las órdenes llevan a entrar', new URL(page.url()).pathname === '/entrar/', page.url());
    await signIn(page, TELEFONO, PASSWORD);
    check('tras entrar, la lista de órdenes', new URL(page.url()).pathname === '/ordenes/', page.url());

    // The customer and the vehicle, through their forms.
    await visit(page, url('/clientes/nuevo/'));
    await page.fill('input[name="nombre"]', 'Marta');
    await page.fill('input[name="apellidos"]', 'Camino Real');
    await page.fill('input[name="telefono"]', '612300400');
    await Promise.all([page.waitForNavigation(), page.click('form.formulario button[type="submit"]')]);
    const ficha = new URL(page.url()).pathname;
    const mc = ficha.match(/^\/clientes\/([0-9a-f-]{36})\/$/);
    check('el alta del cliente lleva a su ficha', Boolean(mc), ficha);
    const clienteId = mc ? mc[1] : '';

    await visit(page, url(`/clientes/${clienteId}/vehiculo/nuevo/`));
    await page.fill('input[name="matricula"]', MATRICULA);
    await page.fill('input[name="marca"]', 'SEAT');
    await page.fill('input[name="modelo"]', 'León');
    await Promise.all([page.waitForNavigation(), page.click('form.formulario button[type="submit"]')]);
    check('el alta del vehículo vuelve a la ficha del cliente', new URL(page.url()).pathname === ficha, page.url());

    // The picker finds the vehicle as the user types and opens the new order.
    await visit(page, url('/doc/seleccionar-vehiculo/?destino=orden'));
    await page.fill('#id_q', '4821');
    const hallado = await hasta(page, (placa) => [...document.querySelectorAll('#resultados-vehiculo a.resultado')]
      .some((a) => a.textContent.includes(placa)), MATRICULA);
    check('el selector encuentra el vehículo por su matrícula', hallado);
    await Promise.all([page.waitForNavigation(), page.click(`#resultados-vehiculo a.resultado:has-text("${MATRICULA}")`)]);
    const nueva = new URL(page.url());
    check('el resultado abre la orden nueva del cliente',
      nueva.pathname === `/clientes/${clienteId}/orden/nueva/` && Boolean(nueva.searchParams.get('vehiculo')), page.url());
    check('con el vehículo elegido', (await page.inputValue('#id_vehiculo')) === nueva.searchParams.get('vehiculo'));
    await page.fill('#id_km_entrada', '84250');
    await page.fill('#id_averia', 'Chirrían los frenos al parar.');
    await Promise.all([page.waitForNavigation(), page.click('form.formulario button[type="submit"]')]);
    const mo = new URL(page.url()).pathname.match(/^\/ordenes\/([0-9a-f-]{36})\/$/);
    check('abrir la orden lleva a su página', Boolean(mo), page.url());
    const ordenUrl = url(new URL(page.url()).pathname);
    const numero = ((await page.textContent('.orden-titulo h1')) || '').match(/OR-(\d+)/)?.[1] || '';
    check('la página muestra el número de la orden', numero !== '', await page.textContent('.orden-titulo h1'));

    // Three lines through the lines fragment.
    for (const [i, l] of LINEAS.entries()) {
      const alta = '#seccion-lineas tr.linea-alta';
      await page.fill(`${alta} input[name="descripcion"]`, l.descripcion);
      if (l.tipo) await page.selectOption(`${alta} select[name="tipo"]`, l.tipo);
      await page.fill(`${alta} input[name="cantidad"]`, l.cantidad);
      await page.fill(`${alta} input[name="precio_unitario"]`, l.precio);
      await page.fill(`${alta} input[name="descuento_pct"]`, l.dto);
      const r = await conRespuesta(page, '/linea/nueva/', () => page.click(`${alta} button[data-alta]`));
      check(`la línea ${i + 1} se añade (200)`, r?.status() === 200, String(r?.status()));
      await hasta(page, (n) => document.querySelectorAll('#seccion-lineas tr.linea:not(.linea-alta)').length === n, i + 1);
    }
    const filas = await page.$$eval('#seccion-lineas tr.linea:not(.linea-alta)', (trs) => trs.map((tr) => ({
      id: tr.id, descripcion: tr.querySelector('.descripcion')?.textContent, importe: tr.querySelector('.importe')?.textContent,
    })));
    check('las tres líneas, en su orden', filas.map((f) => f.descripcion).join('|') === LINEAS.map((l) => l.descripcion).join('|'),
      JSON.stringify(filas));
    check('con sus importes', filas.map((f) => plano(f.importe)).join('|') === LINEAS.map((l) => l.importe).join('|'),
      filas.map((f) => f.importe).join('|'));
    const totalPagina = plano(await page.textContent('#seccion-lineas tr.fila-total.total td.num'));
    check('el total de la orden', totalPagina === TOTAL, totalPagina);

    // The customer approves the labour line.
    const aprobada = filas[1]?.id || 'sin-linea';
    const ra = await conRespuesta(page, '/aprobar/', () => page.click(`#${aprobada} button.marca-si`));
    check('aprobar la línea responde 200', ra?.status() === 200, String(ra?.status()));
    check('la línea queda aprobada', await hasta(page,
      (id) => document.querySelector(`#${id} button.marca-si`)?.getAttribute('aria-pressed') === 'true', aprobada));
    check('y las otras siguen pendientes', (await page.$$eval('#seccion-lineas button.marca.activa', (b) => b.length)) === 1);

    // A task, a note and a photo, each in its tab.
    await page.click('#pestana-tareas');
    await page.fill('#tarea-descripcion', 'Purgar el circuito de frenos');
    const rt = await conRespuesta(page, '/tarea/nueva/', () => page.click('#seccion-tareas form.formulario-en-linea button'));
    check('añadir la tarea responde 200', rt?.status() === 200, String(rt?.status()));
    check('la tarea está en la lista', await hasta(page,
      () => document.querySelector('#seccion-tareas .tarea-texto')?.textContent === 'Purgar el circuito de frenos'));

    await page.click('#pestana-notas');
    await page.fill('#nota-texto', 'El cliente recoge el coche por la tarde.');
    const rn = await conRespuesta(page, '/nota/nueva/', () => page.click('#seccion-notas .formulario-nota button'));
    check('añadir la nota responde 200', rn?.status() === 200, String(rn?.status()));
    check('la nota está en la lista', await hasta(page,
      () => document.querySelector('#seccion-notas .nota .texto-largo')?.textContent === 'El cliente recoge el coche por la tarde.'));

    await page.click('#pestana-fotos');
    const foto = path.join(dataBase, 'disco.png');
    writeFileSync(foto, png(48, 32, (x, y) => [40 + x * 4, 90 + y * 3, 160]));
    await page.setInputFiles('#foto-imagen', foto);
    await page.fill('#foto-descripcion', 'Disco delantero');
    const rf = await conRespuesta(page, '/foto/subir/', () => page.click('#seccion-fotos .formulario-foto button'));
    check('subir la foto responde 200', rf?.status() === 200, String(rf?.status()));
    check('la foto se ve en la galería', await hasta(page, () => {
      const img = document.querySelector('#seccion-fotos .foto img');
      if (img) img.scrollIntoView();
      return Boolean(img && img.complete && img.naturalWidth > 0);
    }));

    // Two damage pins on the drawing, the second one severe.
    await page.click('#pestana-inspeccion');
    check('el dibujo de la inspección se carga', await hasta(page, () => {
      const img = document.querySelector('#seccion-inspeccion .inspeccion-svg');
      return Boolean(img && img.complete && img.naturalWidth > 0);
    }));
    const caja = await page.locator('#seccion-inspeccion .inspeccion-svg').boundingBox();
    const marcar = async (fx, fy, n) => {
      const r = await conRespuesta(page, '/inspeccion/punto/nuevo/',
        () => page.click('#seccion-inspeccion .inspeccion-dibujo', { position: { x: caja.width * fx, y: caja.height * fy } }));
      check(`el punto ${n} se crea (200)`, r?.status() === 200, String(r?.status()));
      await hasta(page, (k) => document.querySelectorAll('#inspeccion-pines .pin').length === k, n);
    };
    await marcar(0.3, 0.35, 1);
    await page.check('#seccion-inspeccion input[name="severidad_nueva"][value="grave"]');
    await marcar(0.7, 0.6, 2);
    const pines = await page.$$eval('#inspeccion-pines .pin', (ps) => ps.map((p) => `${p.textContent}:${p.className}`));
    check('dos puntos numerados 1 y 2, el segundo grave', pines.join('|') === '1:pin sev-moderado|2:pin sev-grave',
      pines.join('|'));
    const resumen = plano(await page.textContent('#inspeccion-resumen'));
    check('el resumen cuenta un moderado y un grave', resumen === 'Leve 0 Moderado 1 Grave 1', resumen);

    // The order PDF, as its button serves it.
    const pdfHref = await page.getAttribute('.orden-acciones a:text-is("PDF")', 'href');
    const pdf = await page.context().request.get(url(pdfHref || '/'));
    check('el PDF responde 200', pdf.status() === 200, String(pdf.status()));
    check('como PDF en línea con su nombre',
      pdf.headers()['content-type'] === 'application/pdf' &&
      pdf.headers()['content-disposition'] === `inline; filename="OR-${numero}.pdf"`,
      `${pdf.headers()['content-type']} ${pdf.headers()['content-disposition']}`);
    const pdfPath = path.join(dataBase, 'orden.pdf');
    writeFileSync(pdfPath, await pdf.body());
    let texto = '';
    try {
      texto = plano(execFileSync('pdftotext', ['-layout', pdfPath, '-'], { encoding: 'utf8' }));
    } catch (e) {
      check('pdftotext lee el PDF', false, e.message);
    }
    check('el PDF lleva el número de la orden', texto.includes(`OR-${numero}`), texto.slice(0, 300));
    check('y el total de sus líneas', texto.includes(`TOTAL ${TOTAL}`), texto.slice(-600));
    check('y cada línea', LINEAS.every((l) => texto.includes(l.descripcion)));

    // The order page in each drawing style of the workshop, which no screen
    // sets yet: it is written in the database as the settings screen would.
    for (const e of ESTILOS) {
      execFileSync('sqlite3', ['-cmd', '.timeout 10000', baseDatos,
        `UPDATE vel_domain_taller SET estilo_inspeccion = '${e.codigo}'`]);
      // The address without the tab's hash, so the page really reloads.
      await visit(page, ordenUrl);
      await page.click('#pestana-inspeccion');
      const vista = await hasta(page, ([clase, carpeta]) => {
        const s = document.querySelector('#seccion-inspeccion');
        const img = s?.querySelector('.inspeccion-svg');
        return Boolean(s && !s.closest('[hidden]') && s.classList.contains(clase) && img &&
          img.getAttribute('src').includes(carpeta) && img.complete && img.naturalWidth > 0);
      }, [e.clase, e.carpeta]);
      check(`estilo ${e.codigo}: su dibujo, con la pestaña de inspección abierta`, vista);
      check(`estilo ${e.codigo}: los dos puntos sobre el dibujo`,
        (await page.$$eval('#inspeccion-pines .pin', (ps) => ps.length)) === 2);
      await page.screenshot({ path: path.join(shotDir, `orden_${e.codigo}.png`), fullPage: true });
    }

    check('ningún recurso falla', failures.length === 0, failures.join(', '));
    check('sin errores de JavaScript', pageErrors.length === 0, pageErrors.join(' | '));
  } catch (e) {
    check('prueba del navegador', false, e.message);
  } finally {
    if (browser) await browser.close();
    const code = await stopDesktop(server);
    check('velmora-desktop termina con 0 tras Ctrl+C', code === 0, String(code));
    rmSync(dataBase, { recursive: true, force: true });
  }
}

await main();
finish();
