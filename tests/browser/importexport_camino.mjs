// Browser test of the import and export screen on the real desktop server
// (velmora-desktop --no-window on a throw-away data folder, sign-in
// required): customers uploaded from a CSV, their column mapping saved as a
// template and loaded again, the import run and its summary read; repair
// orders imported from a second CSV; then the export tab: orders as XLSX,
// with a column moved up by the page's arrows, downloaded as a workbook. No
// resource may fail and no JavaScript error may occur on any page visited.
// Leaves screenshots of the mapping step, the summary and the export tab in
// build/browser/.
//
//   node tests/browser/importexport_camino.mjs [BUILD_DIR]      (default build/test)
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  bootstrapDesktop, check, finish, launchBrowser, shotDir, signIn, startDesktop, stopDesktop, watchedPage,
  whichChromium,
} from './lib.mjs';

const TELEFONO = '600777999';
const PASSWORD = 'clave-de-importar-4';
const ESPERA = 20000;

const plano = (s) => (s || '').replace(/[\s\u00a0\u202f]+/g, ' ').trim();

async function visit(page, url) {
  const r = await page.goto(url, { waitUntil: 'load' });
  return r?.status();
}

async function enviar(page, selector) {
  await Promise.all([page.waitForNavigation({ timeout: ESPERA }), page.click(selector)]);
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
    VEL_BOOTSTRAP_TALLER_ID: '0190a3c2-7f00-7000-8000-00000000a019',
    VEL_BOOTSTRAP_TALLER_NOMBRE: 'Taller Importa',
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

    await visit(page, url('/config/importexport/'));
    await signIn(page, TELEFONO, PASSWORD);
    if (new URL(page.url()).pathname !== '/config/importexport/') await visit(page, url('/config/importexport/'));
    check('la pantalla de importar y exportar', plano(await page.textContent('h1')) === 'Importar y exportar');

    // Customers from a CSV; the mapping saved as a template.
    const clientes = path.join(dataBase, 'clientes.csv');
    writeFileSync(clientes, 'Nombre;Móvil;Población\r\nJosé Muñoz;600111001;Écija\r\nLucía Peña;600111002;Utrera\r\n');
    await page.selectOption('select[name="entidad"]', 'cliente');
    await page.setInputFiles('input[name="fichero"]', clientes);
    await enviar(page, 'form[enctype="multipart/form-data"] button[type="submit"]');
    const muestra = plano(await page.textContent('.ie-muestra').catch(() => ''));
    check('la vista previa muestra las filas con sus acentos', muestra.includes('José Muñoz') && muestra.includes('Écija'),
      muestra);
    await page.selectOption('select[name="mapeo_nombre"]', 'Nombre');
    await page.selectOption('select[name="mapeo_telefono"]', 'Móvil');
    await page.selectOption('select[name="mapeo_municipio"]', 'Población');
    await page.screenshot({ path: path.join(shotDir, 'importexport_mapeo.png'), fullPage: true });
    await page.fill('#id_nombre_plantilla', 'Clientes del programa viejo');
    await enviar(page, 'button[formaction$="/plantilla/guardar/"]');
    const guardada = plano(await page.textContent('main'));
    check('la plantilla de importación queda guardada',
      guardada.includes('Plantilla de importación «Clientes del programa viejo» guardada.'), guardada.slice(0, 300));

    // The pending upload is still there: the template fills the mapping.
    await page.selectOption('#id_plantilla_pendiente', { label: 'Clientes del programa viejo' });
    await enviar(page, 'form.ie-pendiente button[type="submit"]');
    const elegidas = await page.$$eval('table.ie-mapeo select', (ss) => ss.map((s) => `${s.name}=${s.value}`));
    check('la plantilla preselecciona las columnas',
      elegidas.includes('mapeo_nombre=Nombre') && elegidas.includes('mapeo_telefono=Móvil') &&
        elegidas.includes('mapeo_municipio=Población'), elegidas.join(' '));
    await enviar(page, 'form[action$="/importar/"] button.boton-primario');
    const resumen = plano(await page.textContent('.ie-resumen').catch(() => ''));
    await page.screenshot({ path: path.join(shotDir, 'importexport_resumen.png'), fullPage: true });
    check('el resumen: 2 creados, 2 filas procesadas', resumen.includes('2 creados') && resumen.includes('2 filas procesadas'),
      resumen);
    await visit(page, url('/clientes/'));
    const lista = plano(await page.textContent('main'));
    check('los clientes importados están en la lista', lista.includes('José Muñoz') && lista.includes('Lucía Peña'),
      lista.slice(0, 300));

    // Orders from a second CSV, grouped by the previous program's reference.
    const ordenes = path.join(dataBase, 'ordenes.csv');
    writeFileSync(ordenes, 'Ref;Cliente;Matrícula;Concepto;Importe\r\nA-1;José Muñoz;1234BCD;Cambio de aceite;49,90\r\n' +
      'A-1;José Muñoz;1234BCD;Filtro;12,50\r\n');
    await visit(page, url('/config/importexport/'));
    await page.selectOption('select[name="entidad"]', 'orden');
    await page.setInputFiles('input[name="fichero"]', ordenes);
    await enviar(page, 'form[enctype="multipart/form-data"] button[type="submit"]');
    await page.selectOption('select[name="mapeo_numero"]', 'Ref');
    await page.selectOption('select[name="mapeo_cliente_nombre"]', 'Cliente');
    await page.selectOption('select[name="mapeo_matricula"]', 'Matrícula');
    await page.selectOption('select[name="mapeo_linea_descripcion"]', 'Concepto');
    await page.selectOption('select[name="mapeo_linea_precio_unitario"]', 'Importe');
    await enviar(page, 'form[action$="/importar/"] button.boton-primario');
    const resumenOr = plano(await page.textContent('.ie-resumen').catch(() => ''));
    check('la orden se importa', resumenOr.includes('1 creados'), resumenOr);

    // Export: orders as XLSX, "Total" moved up to the top.
    await page.click('label[for="pestana-exportar"]');
    await page.selectOption('select[name="entidad_export"]', 'orden');
    await page.selectOption('select[name="formato_export"]', 'xlsx');
    await enviar(page, 'button[formaction$="/exportar/columnas/"]');
    check('la pestaña de exportar queda abierta', await page.isVisible('#ie-columnas'));
    const primera = async () => page.$eval('#ie-columnas li', (li) => li.dataset.campo);
    for (let i = 0; i < 40 && (await primera()) !== 'total'; i++) {
      await page.click('#ie-columnas li[data-campo="total"] button[data-mover="arriba"]');
    }
    const orden = await page.inputValue('#id_orden_columnas');
    check('las flechas ponen Total la primera', orden.startsWith('total,numero'), orden);
    await page.screenshot({ path: path.join(shotDir, 'importexport_exportar.png'), fullPage: true });
    const [descarga] = await Promise.all([
      page.waitForEvent('download', { timeout: ESPERA }),
      page.click('#ie-exportar button.boton-primario'),
    ]);
    const nombre = descarga.suggestedFilename();
    const bytes = readFileSync(await descarga.path());
    check('se descarga un libro de órdenes', /^orden_\d{4}-\d{2}-\d{2}\.xlsx$/.test(nombre) &&
      bytes.subarray(0, 2).toString() === 'PK', `${nombre} ${bytes.length}`);

    // A download leaves the page where it was: Chromium reports its request as aborted.
    const fallos = failures.filter((f) => !(f.startsWith('net::ERR_ABORTED') && f.endsWith('/exportar/descargar/')));
    check('ningún recurso falla', fallos.length === 0, fallos.join(', '));
    check('sin errores de JavaScript', pageErrors.length === 0, pageErrors.join(' | '));
  } catch (e) {
    check('prueba del navegador', false, e.message);
    if (process.env.VEL_BROWSER_DEBUG && browser) {
      for (const ctx of browser.contexts()) for (const p of ctx.pages()) {
        console.log('URL', p.url());
        await p.screenshot({ path: path.join(shotDir, 'importexport_fallo.png'), fullPage: true });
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
