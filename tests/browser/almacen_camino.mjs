// Browser test of the store on the real desktop server (velmora-desktop
// --no-window on a throw-away data folder, sign-in required): a supplier and
// two products through their forms, a purchase order for both, one line
// ticked as received, the order sent and received into stock, part of one
// line returned to the supplier (the return marked on the order line and its
// stock taken out with a manual movement), the stock and the kardex of each
// product read back, and a supplier tariff saved by a Windows spreadsheet
// (Windows-1252, semicolons, "6,25 €") imported with its accents intact. No
// resource may fail and no JavaScript error may occur on any page visited.
// Leaves screenshots of the order and of a product card in build/browser/.
//
//   node tests/browser/almacen_camino.mjs [BUILD_DIR]      (default build/test)
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  bootstrapDesktop, check, finish, launchBrowser, shotDir, signIn, startDesktop, stopDesktop, watchedPage,
  whichChromium,
} from './lib.mjs';

const TELEFONO = '600777888';
const PASSWORD = 'clave-del-almacen-3';
const ESPERA = 20000;
const PROVEEDOR = 'Recambios Núñez';
const PRODUCTOS = [
  { referencia: 'FIL-AÑO-01', descripcion: 'Filtro de aceite señalizado', precio: '4.10', pvp: '9.90', cantidad: '5' },
  { referencia: 'PAST-DEL-02', descripcion: 'Pastillas de freno delanteras', precio: '18.00', pvp: '39.00', cantidad: '3' },
];

const plano = (s) => (s || '').replace(/[\s\u00a0\u202f]+/g, ' ').trim();

// Text as Windows-1252 bytes, as a spreadsheet on Spanish Windows saves a CSV.
function cp1252(texto) {
  const especiales = { '€': 0x80 };
  return Buffer.from([...texto].map((c) => {
    if (especiales[c] !== undefined) return especiales[c];
    const n = c.codePointAt(0);
    if (n > 0xff) throw new Error(`sin Windows-1252: ${c}`);
    return n;
  }));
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

async function enviar(page, selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
  return new URL(page.url()).pathname;
}

// The kardex rows of the product card on screen, as "type|quantity|stock|reason|reference".
async function kardex(page) {
  return page.$$eval('#inventario-section table.tabla-kardex tbody tr', (trs) => trs.map((tr) =>
    [...tr.querySelectorAll('td')].slice(1).map((td) => td.textContent.replace(/\s+/g, ' ').trim()).join('|')));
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
    VEL_BOOTSTRAP_TALLER_ID: '0190a3c2-7f00-7000-8000-00000000a001',
    VEL_BOOTSTRAP_TALLER_NOMBRE: 'Taller Almacén',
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
    // The receipt asks before it books stock.
    page.on('dialog', (d) => d.accept());
    mkdirSync(shotDir, { recursive: true });

    await visit(page, url('/productos/'));
    await signIn(page, TELEFONO, PASSWORD);
    check('tras entrar, la lista de productos', new URL(page.url()).pathname === '/productos/', page.url());

    // The supplier and the two products.
    await visit(page, url('/proveedores/nuevo/'));
    await page.fill('input[name="nombre"]', PROVEEDOR);
    await page.fill('input[name="telefono"]', '915550101');
    const fichaProv = await enviar(page, 'form.formulario button[type="submit"]');
    check('el alta del proveedor lleva a su ficha', /^\/proveedores\/[0-9a-f-]{36}\/$/.test(fichaProv), fichaProv);

    const fichas = [];
    for (const p of PRODUCTOS) {
      await visit(page, url('/productos/nuevo/'));
      await page.fill('input[name="referencia"]', p.referencia);
      await page.fill('[name="descripcion"]', p.descripcion);
      await page.fill('input[name="precio_compra"]', p.precio);
      await page.fill('input[name="pvp"]', p.pvp);
      await page.selectOption('select[name="proveedor_habitual"]', { label: PROVEEDOR });
      const ficha = await enviar(page, 'form.formulario button[type="submit"]');
      check(`el alta de ${p.referencia} lleva a su ficha`, /^\/productos\/[0-9a-f-]{36}\/$/.test(ficha),
        `${ficha} ${plano(await page.textContent('main')).slice(0, 300)}`);
      fichas.push(ficha);
    }

    // The purchase order with both products.
    await visit(page, url('/pedidos/nuevo/'));
    await page.selectOption('select[name="proveedor"]', { label: PROVEEDOR });
    const pedido = await enviar(page, 'form.formulario-pedido button[type="submit"]');
    check('crear el pedido lleva a su página', /^\/pedidos\/[0-9a-f-]{36}\/$/.test(pedido), pedido);
    const numero = plano(await page.textContent('h1')).match(/PED-(\d+)/)?.[1] || '';
    for (const [i, p] of PRODUCTOS.entries()) {
      const alta = '#pedido-lineas tr.linea-alta';
      await page.selectOption(`${alta} select[name="articulo"]`, { label: `${p.referencia} · ${p.descripcion}` });
      await page.fill(`${alta} input[name="cantidad"]`, p.cantidad);
      const r = await conRespuesta(page, '/linea/nueva/', () => page.click(`${alta} button:has-text("Añadir")`));
      check(`la línea de ${p.referencia} se añade (200)`, r?.status() === 200, String(r?.status()));
      await hasta(page, (n) => document.querySelectorAll('#pedido-lineas tr.linea:not(.linea-alta)').length === n, i + 1);
    }
    const primera = await page.getAttribute('#pedido-lineas tr.linea:not(.linea-alta)', 'id');
    const rr = await conRespuesta(page, '/recibir/', () => page.click(`#${primera} button.marca-si`));
    check('marcar recibida la primera línea responde 200', rr?.status() === 200, String(rr?.status()));
    check('y queda recibida', await hasta(page,
      (id) => document.querySelector(`#${id} button.marca-si`)?.getAttribute('aria-pressed') === 'true', primera));

    await enviar(page, 'form.pedido-acciones button[value="enviar"]');
    await enviar(page, 'form.pedido-acciones button[value="recibir"]');
    check('enviado y recibido, el pedido está recibido', plano(await page.textContent('h1')).includes('Recibido'),
      plano(await page.textContent('h1')));

    // Two of the five filters go back under warranty: the return is marked on
    // the order line (returns never move stock) and the two filters leave the
    // store by a manual movement.
    const segunda = primera;
    await page.selectOption(`#${segunda} .devolver select[name="motivo"]`, 'garantia');
    const rd = await conRespuesta(page, '/devolucion/', () => page.click(`#${segunda} .devolver button`));
    check('marcar la devolución responde 200', rd?.status() === 200, String(rd?.status()));
    check('la línea muestra la devolución pendiente', await hasta(page,
      (id) => (document.querySelector(`#${id} .col-devolucion`)?.textContent || '').includes('Pendiente'), segunda));
    await page.screenshot({ path: path.join(shotDir, 'pedido_recibido.png'), fullPage: true });

    await visit(page, url(fichas[0]));
    await page.selectOption('#inventario-section select[name="tipo"]', 'salida');
    await page.fill('#inventario-section input[name="cantidad"]', '2');
    await page.fill('#inventario-section input[name="motivo"]', `Devolución al proveedor (PED-${numero})`);
    const rm = await conRespuesta(page, '/movimiento/', () => page.click('#inventario-section button[type="submit"]'));
    check('la salida de la devolución responde 200', rm?.status() === 200, String(rm?.status()));
    await hasta(page, () => document.querySelectorAll('#inventario-section table.tabla-kardex tbody tr').length === 2);
    const stock1 = plano(await page.textContent('#inventario-section .stock-actual'));
    check('el filtro queda con 3 en stock', /Stock: 3(,000)?$/.test(stock1), stock1);
    const k1 = await kardex(page);
    check('su kardex: la salida y la recepción del pedido', k1.length === 2 &&
      k1[0].startsWith('Salida|') && k1[0].includes(`Devolución al proveedor (PED-${numero})`) &&
      k1[1].startsWith('Entrada|') && k1[1].includes('Recepción de pedido') && k1[1].endsWith(`PED-${numero}`), k1.join(' / '));
    await page.screenshot({ path: path.join(shotDir, 'producto_kardex.png'), fullPage: true });

    await visit(page, url(fichas[1]));
    const stock2 = plano(await page.textContent('#inventario-section .stock-actual'));
    check('las pastillas, con 3 en stock por la recepción', /Stock: 3(,000)?$/.test(stock2), stock2);

    // The supplier's tariff, saved by a Windows spreadsheet.
    const tarifa = path.join(dataBase, 'tarifa.csv');
    writeFileSync(tarifa, cp1252('Referencia;Referencia_Proveedor;Precio_Compra\r\n' +
      'FIL-AÑO-01;NÚÑEZ-ÓLEO-7;6,25 €\r\nNO-EXISTE;X;1\r\n'));
    await visit(page, url('/productos/importar/'));
    await page.selectOption('select[name="proveedor"]', { label: PROVEEDOR });
    await page.setInputFiles('input[name="fichero"]', tarifa);
    await enviar(page, 'form.tarifa-form button[type="submit"]');
    const resumen = plano(await page.textContent('.tarifa-resumen').catch(() => ''));
    check('la importación resume una fila importada y una referencia no encontrada',
      resumen.includes('1') && resumen.includes('NO-EXISTE'), resumen);
    await visit(page, url(fichas[0]));
    const precios = plano(await page.textContent('#precios-compra'));
    check('el precio importado, con la referencia del proveedor y sus acentos intactos',
      precios.includes('NÚÑEZ-ÓLEO-7') && precios.includes('6,25'), precios);

    check('ningún recurso falla', failures.length === 0, failures.join(', '));
    check('sin errores de JavaScript', pageErrors.length === 0, pageErrors.join(' | '));
  } catch (e) {
    check('prueba del navegador', false, e.message);
    if (process.env.VEL_BROWSER_DEBUG && browser) {
      for (const ctx of browser.contexts()) for (const p of ctx.pages()) {
        console.log('URL', p.url());
        await p.screenshot({ path: path.join(shotDir, 'almacen_fallo.png'), fullPage: true });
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
