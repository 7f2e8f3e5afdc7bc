// Browser test of the administration site on the real desktop server
// (velmora-desktop --no-window on a throw-away data folder): two workshops
// from bootstrap_taller, the site superuser from bootstrap_superuser, who
// signs in at /admin/login/, adds a customer to each workshop, finds one of
// them by the list's search, edits it, adds a vehicle and tombstones it with
// the soft-delete action. No resource may fail and no JavaScript error may
// occur on any page visited. Leaves screenshots of the list and change pages
// in build/browser/.
//
//   node tests/browser/admin_camino.mjs [BUILD_DIR]      (default build/test)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  check, desktopEnv, finish, launchBrowser, manage, shotDir, startDesktop, stopDesktop, watchedPage, whichChromium,
} from './lib.mjs';

const USUARIO = 'soporte';
const PASSWORD = 'clave-del-sitio-7';
const TALLERES = [
  { id: '0190a3c2-7f00-7000-8000-00000000b001', nombre: 'Taller Norte' },
  { id: '0190a3c2-7f00-7000-8000-00000000b002', nombre: 'Taller Sur' },
];

const plano = (s) => (s || '').replace(/[\s\u00a0\u202f]+/g, ' ').trim();

async function visit(page, url) {
  const r = await page.goto(url, { waitUntil: 'load' });
  return r?.status();
}

async function enviar(page, selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
  return new URL(page.url()).pathname;
}

async function mensajes(page) {
  return page.$$eval('ul.mensajes li', (lis) => lis.map((li) => li.textContent.trim()));
}

async function anadirCliente(page, url, taller, nombre, apellidos) {
  await visit(page, url('/admin/vel_domain/cliente/add/'));
  await page.selectOption('select[name="taller"]', { label: taller });
  await page.fill('input[name="nombre"]', nombre);
  await page.fill('input[name="apellidos"]', apellidos);
  return enviar(page, 'button[name="_save"]');
}

async function main() {
  const executablePath = whichChromium();
  if (!executablePath) {
    check('chromium en el PATH', false, 'instala el paquete chromium');
    return;
  }
  const dataBase = mkdtempSync(path.join(tmpdir(), 'velmora-browser-'));
  const extra = { VEL_SITIO_SUPERUSER_USUARIO: USUARIO, VEL_SITIO_SUPERUSER_PASSWORD: PASSWORD };
  const run = (command, env = {}) =>
    execFileSync(manage, [command], { env: desktopEnv(dataBase, { ...extra, ...env }), stdio: ['ignore', 'ignore', 'inherit'] });
  run('migrate');
  for (const t of TALLERES) run('bootstrap_taller', { VEL_BOOTSTRAP_TALLER_ID: t.id, VEL_BOOTSTRAP_TALLER_NOMBRE: t.nombre });
  run('bootstrap_superuser');
  const server = startDesktop(dataBase, extra);
  let browser;
  try {
    const base = await server.address;
    const url = (p) => new URL(p, base).toString();
    browser = await launchBrowser(executablePath);
    const { page, failures, pageErrors } = await watchedPage(browser);
    page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(`consola: ${m.text()}`); });
    mkdirSync(shotDir, { recursive: true });

    await visit(page, url('/admin/'));
    check('sin sesión, /admin/ lleva a su página de entrada', new URL(page.url()).pathname === '/admin/login/', page.url());
    await page.fill('input[name="username"]', USUARIO);
    await page.fill('input[name="password"]', PASSWORD);
    const inicio = await enviar(page, 'form button[type="submit"]');
    check('el superusuario entra al sitio', inicio === '/admin/', inicio);
    check('el índice enlaza los clientes', (await page.$('a[href="/admin/vel_domain/cliente/"]')) !== null);
    await page.screenshot({ path: path.join(shotDir, 'admin_indice.png'), fullPage: true });

    const tras1 = await anadirCliente(page, url, TALLERES[0].nombre, 'Ana', 'Prieto Gil');
    const tras2 = await anadirCliente(page, url, TALLERES[1].nombre, 'Berta', 'Soler Vidal');
    check('cada alta vuelve a la lista', tras1 === '/admin/vel_domain/cliente/' && tras2 === tras1, `${tras1} ${tras2}`);
    const lista = plano(await page.textContent('table'));
    check('la lista muestra los clientes de los dos talleres',
      lista.includes('Taller Norte') && lista.includes('Taller Sur'), lista);

    await page.fill('input[name="q"]', 'soler');
    await enviar(page, 'form[role="search"] button');
    const filas = await page.$$eval('table tbody tr', (trs) => trs.map((tr) => tr.textContent.replace(/\s+/g, ' ').trim()));
    check('la búsqueda encuentra solo a Berta', filas.length === 1 && filas[0].includes('Soler'), filas.join(' / '));
    await page.screenshot({ path: path.join(shotDir, 'admin_lista.png'), fullPage: true });

    const cambio = await enviar(page, 'table tbody tr td a');
    check('el cliente se abre en su página de cambio', /^\/admin\/vel_domain\/cliente\/[0-9a-f-]{36}\/change\/$/.test(cambio), cambio);
    await page.screenshot({ path: path.join(shotDir, 'admin_cambio.png'), fullPage: true });
    await page.fill('input[name="telefono"]', '600123456');
    await enviar(page, 'button[name="_continue"]');
    check('grabar avisa del cambio', (await mensajes(page)).some((m) => m.startsWith('Se modificó con éxito')),
      (await mensajes(page)).join(' / '));
    check('y el teléfono queda guardado', (await page.inputValue('input[name="telefono"]')) === '600123456');

    // A vehicle of that customer, then its tombstone through the action.
    await visit(page, url('/admin/vel_domain/vehiculo/add/'));
    await page.selectOption('select[name="taller"]', { label: TALLERES[1].nombre });
    const opcion = await page.$$eval('select[name="cliente"] option', (os) =>
      os.filter((o) => o.textContent.includes('Soler')).map((o) => o.value));
    await page.selectOption('select[name="cliente"]', opcion[0]);
    await page.fill('input[name="matricula"]', '1234BCD');
    await page.fill('input[name="marca"]', 'Seat');
    const trasVehiculo = await enviar(page, 'button[name="_save"]');
    check('el vehículo se añade', trasVehiculo === '/admin/vel_domain/vehiculo/', trasVehiculo);
    await page.check('input[name="_selected_action"]');
    await page.selectOption('select[name="action"]', 'accion_borrado_logico');
    await enviar(page, '#form-acciones button[type="submit"]');
    const avisos = await mensajes(page);
    check('la acción lo borra (borrado lógico)', avisos.includes('1 registro(s) borrados (borrado lógico).'), avisos.join(' / '));
    check('y ya no sale en la lista', (await page.$$('table tbody tr')).length === 0);
    await page.screenshot({ path: path.join(shotDir, 'admin_vehiculos.png'), fullPage: true });

    check('ningún recurso falla', failures.length === 0, failures.join(', '));
    check('ningún error de JavaScript', pageErrors.length === 0, pageErrors.join(', '));
  } catch (e) {
    check('el recorrido termina', false, e.stack || String(e));
  } finally {
    if (browser) await browser.close();
    const code = await stopDesktop(server);
    check('el servidor termina limpio', code === 0, String(code));
    rmSync(dataBase, { recursive: true, force: true });
  }
}

await main();
finish();
