// Browser test of the road from an accepted estimate to a paid invoice on
// the real desktop server (velmora-desktop --no-window on a throw-away data
// folder, sign-in required, workshop and administrator created by the
// bootstrap commands): a customer with a NIF and a vehicle, an estimate with
// two lines sent and accepted, its conversion into a repair order, the
// order's invoice issued through the wizard with the tax agency's receipt
// attached as a PDF, the invoice marked paid, the archived PDF downloaded
// back byte for byte, the invoice rectified and the rectifying invoice
// cancelled. No resource may fail and no JavaScript error may occur on any
// page visited. Leaves screenshots of the wizard and of the invoice page in
// build/browser/.
//
//   node tests/browser/factura_camino.mjs [BUILD_DIR]      (default build/test)
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  bootstrapDesktop, check, finish, launchBrowser, shotDir, signIn, startDesktop, stopDesktop, watchedPage,
  whichChromium,
} from './lib.mjs';

const TELEFONO = '600444555';
const PASSWORD = 'clave-de-factura-7';
const MATRICULA = '7310GHT';
const ESPERA = 20000;

// Two lines: 2 × 30,00 at 21 % and 1 × 49,50 at 21 % → base 109,50,
// VAT 22,995 rounded per line (12,60 + 10,40) → total 132,50.
const LINEAS = [
  { descripcion: 'Aceite 5W30 (litros)', cantidad: '2', precio: '30' },
  { descripcion: 'Cambio de aceite y filtro', cantidad: '1', precio: '49,50', tipo: 'mano_obra' },
];
const TOTAL = '132,50 €';

const plano = (s) => (s || '').replace(/[\s\u00a0\u202f]+/g, ' ').trim();

// A small but well-formed one-page PDF, standing for the agency's receipt.
function justificante() {
  const objetos = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    null,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  const texto = 'BT /F1 12 Tf 20 50 Td (Justificante AEAT) Tj ET';
  objetos[3] = `<< /Length ${texto.length} >>\nstream\n${texto}\nendstream`;
  let cuerpo = '%PDF-1.4\n';
  const desplazamientos = [];
  objetos.forEach((o, i) => {
    desplazamientos.push(cuerpo.length);
    cuerpo += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = cuerpo.length;
  cuerpo += `xref\n0 ${objetos.length + 1}\n0000000000 65535 f \n`;
  for (const d of desplazamientos) cuerpo += `${String(d).padStart(10, '0')} 00000 n \n`;
  cuerpo += `trailer\n<< /Size ${objetos.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(cuerpo, 'latin1');
}

async function visit(page, url) {
  const r = await page.goto(url, { waitUntil: 'load' });
  return r?.status();
}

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

// Submits with `selector` and resolves once the next page has loaded.
async function enviar(page, selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
  return new URL(page.url()).pathname;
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
    VEL_BOOTSTRAP_TALLER_ID: '0190a3c2-7f00-7000-8000-00000000f001',
    VEL_BOOTSTRAP_TALLER_NOMBRE: 'Taller Factura',
    VEL_BOOTSTRAP_ADMIN_USUARIO: TELEFONO,
    VEL_BOOTSTRAP_ADMIN_PASSWORD: PASSWORD,
  };
  bootstrapDesktop(dataBase, extra);
  const server = startDesktop(dataBase, extra);
  let browser;
  try {
    const base = await server.address;
    const url = (p) => new URL(p, base).toString();
    browser = await launchBrowser(executablePath);
    const { page, failures, pageErrors } = await watchedPage(browser);
    page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(`consola: ${m.text()}`); });
    mkdirSync(shotDir, { recursive: true });

    await visit(page, url('/presupuestos/'));
    await signIn(page, TELEFONO, PASSWORD);
    check('tras entrar, la lista de presupuestos', new URL(page.url()).pathname === '/presupuestos/', page.url());

    // A customer with a NIF (so the invoice is a full one, F1) and a vehicle.
    await visit(page, url('/clientes/nuevo/'));
    await page.fill('input[name="nombre"]', 'Andrés');
    await page.fill('input[name="apellidos"]', 'Facturas Claras');
    await page.fill('input[name="telefono"]', '612900800');
    await page.fill('input[name="nif"]', '12345678Z');
    const ficha = await enviar(page, 'form.formulario button[type="submit"]');
    const clienteId = ficha.match(/^\/clientes\/([0-9a-f-]{36})\/$/)?.[1] || '';
    check('el alta del cliente lleva a su ficha', clienteId !== '', ficha);
    await visit(page, url(`/clientes/${clienteId}/vehiculo/nuevo/`));
    await page.fill('input[name="matricula"]', MATRICULA);
    await page.fill('input[name="marca"]', 'RENAULT');
    await page.fill('input[name="modelo"]', 'Clio');
    await enviar(page, 'form.formulario button[type="submit"]');

    // The estimate, its lines, sent and accepted.
    await visit(page, url(`/clientes/${clienteId}/presupuesto/nuevo/`));
    await page.selectOption('select[name="vehiculo"]', { index: 1 });
    await page.fill('[name="descripcion"]', 'Mantenimiento de los 60.000 km');
    const pres = await enviar(page, 'form.formulario button[type="submit"]');
    check('crear el presupuesto lleva a su página', /^\/presupuestos\/[0-9a-f-]{36}\/$/.test(pres), pres);
    for (const [i, l] of LINEAS.entries()) {
      const alta = '#seccion-lineas tr.linea-alta';
      await page.fill(`${alta} input[name="descripcion"]`, l.descripcion);
      if (l.tipo) await page.selectOption(`${alta} select[name="tipo"]`, l.tipo);
      await page.fill(`${alta} input[name="cantidad"]`, l.cantidad);
      await page.fill(`${alta} input[name="precio_unitario"]`, l.precio);
      const r = await conRespuesta(page, '/linea/nueva/', () => page.click(`${alta} button[data-alta]`));
      check(`la línea ${i + 1} del presupuesto se añade (200)`, r?.status() === 200, String(r?.status()));
      await hasta(page, (n) => document.querySelectorAll('#seccion-lineas tr.linea:not(.linea-alta)').length === n, i + 1);
    }
    const totalPres = plano(await page.textContent('#seccion-lineas tr.fila-total.total td.num'));
    check('el total del presupuesto', totalPres === TOTAL, totalPres);
    for (const accion of ['enviar', 'aceptar']) {
      await enviar(page, `form.acciones-estado button[value="${accion}"]`);
    }
    const estado = plano(await page.textContent('.orden-titulo h1 .estado-or'));
    check('enviado y aceptado, el presupuesto está aceptado', estado === 'Aceptado', estado);

    // Converted into a repair order that carries the lines.
    const orden = await enviar(page, '.orden-acciones button:has-text("Convertir en OR")');
    const ordenId = orden.match(/^\/ordenes\/([0-9a-f-]{36})\/$/)?.[1] || '';
    check('convertir lleva a la orden nueva', ordenId !== '', orden);
    const lineasOrden = await page.$$eval('#seccion-lineas tr.linea:not(.linea-alta) .descripcion', (d) => d.map((x) => x.textContent));
    check('la orden lleva las líneas del presupuesto', lineasOrden.join('|') === LINEAS.map((l) => l.descripcion).join('|'),
      lineasOrden.join('|'));
    await visit(page, url(pres));
    check('el presupuesto queda convertido y enlaza la orden',
      plano(await page.textContent('.orden-titulo h1 .estado-or')) === 'Convertido en OR' &&
      (await page.$(`a[href$="/ordenes/${ordenId}/"]`)) !== null);

    // The issue wizard: blocks to copy, then the return form with the
    // agency's receipt.
    await visit(page, url(orden));
    const wizard = await enviar(page, '.orden-acciones a:has-text("Facturar")');
    check('«Facturar» abre el asistente de la orden', wizard === `/ordenes/${ordenId}/facturar/`, wizard);
    const numero = await page.inputValue('#id_numero_completo');
    check('con el número propuesto', /^[A-Z0-9]+-\d{4}-\d{5}$/.test(numero), numero);
    check('y la fecha de hoy', /^\d{4}-\d{2}-\d{2}$/.test(await page.inputValue('#id_fecha_expedicion')));
    await page.screenshot({ path: path.join(shotDir, 'factura_asistente.png'), fullPage: true });
    const pdf = justificante();
    const pdfPath = path.join(dataBase, 'justificante.pdf');
    writeFileSync(pdfPath, pdf);
    await page.fill('#id_referencia_externa', 'CSV-ABC123XYZ');
    await page.setInputFiles('#id_pdf_externo', pdfPath);
    const factura = await enviar(page, 'form.fac-vuelta button[type="submit"]');
    const facturaId = factura.match(/^\/facturas\/([0-9a-f-]{36})\/$/)?.[1] || '';
    check('registrar la factura lleva a su página', facturaId !== '', `${factura} ${plano(await page.textContent('body')).slice(0, 300)}`);
    const titulo = plano(await page.textContent('h1'));
    check('la factura lleva el número tecleado y está emitida', titulo.includes(numero) && titulo.includes('Emitida'), titulo);

    // Paid through the payment block.
    const rc = await conRespuesta(page, '/cobro/', async () => {
      await page.selectOption('#factura-cobro select[name="medio_cobro"]', 'tarjeta');
      await page.click('#factura-cobro button:has-text("Marcar como pagada")');
    });
    check('marcar pagada responde 200', rc?.status() === 200, String(rc?.status()));
    check('el bloque de cobro la muestra pagada con tarjeta', await hasta(page, () => {
      const t = document.querySelector('#factura-cobro .fac-cobro-estado')?.textContent || '';
      return t.includes('Pagada') && t.includes('Tarjeta');
    }));
    await page.screenshot({ path: path.join(shotDir, 'factura_pagada.png'), fullPage: true });

    // The archived receipt comes back unchanged, through the guarded view.
    const pdfHref = await page.getAttribute('a:has-text("PDF de la sede")', 'href');
    const bajado = await page.context().request.get(url(pdfHref || '/'));
    check('el PDF archivado responde 200 como PDF en línea',
      bajado.status() === 200 && bajado.headers()['content-type'] === 'application/pdf' &&
      (bajado.headers()['content-disposition'] || '').startsWith('inline'),
      `${bajado.status()} ${bajado.headers()['content-type']} ${bajado.headers()['content-disposition']}`);
    check('y es el mismo fichero, byte a byte', Buffer.compare(await bajado.body(), pdf) === 0);

    // Rectified in full; the original becomes cancelled.
    await enviar(page, '.acciones-cabecera a:has-text("Rectificar")');
    check('el asistente de rectificación propone R1', plano(await page.textContent('body')).includes('R1'));
    await page.selectOption('#id_tipo_rectificativa', 'S');
    await page.fill('#id_motivo', 'Precio del aceite mal aplicado');
    await page.fill('#id_referencia_externa', 'CSV-RECT-001');
    const rect = await enviar(page, 'form.fac-vuelta button[type="submit"]');
    const rectId = rect.match(/^\/facturas\/([0-9a-f-]{36})\/$/)?.[1] || '';
    check('registrar la rectificativa lleva a su página', rectId !== '' && rectId !== facturaId,
      `${rect} ${plano(await page.textContent('body')).slice(0, 300)}`);
    check('que enlaza la factura que rectifica', (await page.$(`a[href$="/facturas/${facturaId}/"]`)) !== null);
    await visit(page, url(factura));
    check('la factura rectificada queda anulada', plano(await page.textContent('h1')).includes('Anulada'));

    // The rectifying invoice cancelled with a reason.
    await visit(page, url(rect));
    await enviar(page, '.acciones-cabecera a:has-text("Anular")');
    await page.fill('[name="motivo"]', 'Rectificativa registrada por error');
    const trasAnular = await enviar(page, 'form.formulario button[type="submit"]');
    check('anular la rectificativa vuelve a su página', trasAnular === `/facturas/${rectId}/`, trasAnular);
    check('que queda anulada con su motivo', plano(await page.textContent('.fac-anulada')).includes('Rectificativa registrada por error'));

    await visit(page, url('/facturas/'));
    const filas = await page.$$eval('table tbody tr', (trs) => trs.length);
    check('la lista de facturas muestra las dos', filas === 2, String(filas));
    await page.screenshot({ path: path.join(shotDir, 'facturas_lista.png'), fullPage: true });

    check('ningún recurso falla', failures.length === 0, failures.join(', '));
    check('sin errores de JavaScript', pageErrors.length === 0, pageErrors.join(' | '));
  } catch (e) {
    check('prueba del navegador', false, e.message);
    if (process.env.VEL_BROWSER_DEBUG && browser) {
      for (const ctx of browser.contexts()) for (const p of ctx.pages()) {
        console.log('URL', p.url());
        await p.screenshot({ path: path.join(shotDir, 'factura_fallo.png'), fullPage: true });
      }
    }
  } finally {
    if (browser) await browser.close();
    const code = await stopDesktop(server);
    check('velmora-desktop termina con 0 tras Ctrl+C', code === 0, String(code));
    rmSync(dataBase, { recursive: true, force: true });
  }
}

await main();
finish();
