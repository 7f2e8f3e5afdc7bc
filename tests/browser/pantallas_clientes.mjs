// Browser test of the first screens: the desktop server with sign-in
// required, a workshop and its administrator created by the bootstrap
// commands (the vehicle catalogue seeded), and a loopback fake of the parts shop's plate search. Signs in,
// creates a customer, adds a vehicle whose plate lookup the fake answers,
// opens the vehicle, finds both through the list searches and uploads a
// brand logo; no resource may fail and no JavaScript error may occur on any
// page visited. Leaves screenshots in build/browser/.
//
//   node tests/browser/pantallas_clientes.mjs [BUILD_DIR]      (default build/test)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  bootstrapDesktop, check, desktopEnv, finish, launchBrowser, manage, png, shotDir, signIn, startDesktop, stopDesktop,
  watchedPage, whichChromium,
} from './lib.mjs';

const TELEFONO = '600111222';
const PASSWORD = 'clave-de-prueba-7';
const MATRICULA = '5428GXS';

// The parts shop's plate search: a session cookie from its home page, then
// the vehicle of the plate as its JSON API gives it.
function startShopFake() {
  const server = http.createServer((req, res) => {
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html', 'Set-Cookie': 'PHPSESSID=tienda1; Path=/' });
      res.end('<html>tienda</html>');
      return;
    }
    if (req.url.startsWith(`/rest/V1/partfinder/search/ES/${MATRICULA}/1`)) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify([{
        attributes: { vin: 'VSSZZZ6JZAR000001' },
        relationships: {
          data: [
            { values: [{ dropdown_id: 1, label: { name: 'SEAT' } }, { dropdown_id: 2, label: { name: 'Ibiza' } }] },
            {
              values: [{
                dropdown_id: 3,
                label: { kw_ps: '77/105', engine_fuel: 'Diesel', ccm: '1598', engine: ['CAYC'], tecdoc_id: 222 },
              }],
            },
          ],
        },
      }]));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function visit(page, url) {
  const r = await page.goto(url, { waitUntil: 'load' });
  return r?.status();
}

async function main() {
  const executablePath = whichChromium();
  if (!executablePath) {
    check('chromium en el PATH', false, 'instala el paquete chromium');
    return;
  }
  const dataBase = mkdtempSync(path.join(tmpdir(), 'velmora-browser-'));
  const shop = await startShopFake();
  const extra = {
    VEL_REQUIERE_LOGIN: '1',
    VEL_TRODO_URL: `http://127.0.0.1:${shop.address().port}`,
    VEL_BOOTSTRAP_TALLER_ID: '0190a3c2-7f00-7000-8000-00000000b001',
    VEL_BOOTSTRAP_TALLER_NOMBRE: 'Taller Prueba',
    VEL_BOOTSTRAP_ADMIN_USUARIO: TELEFONO,
    VEL_BOOTSTRAP_ADMIN_PASSWORD: PASSWORD,
  };
  bootstrapDesktop(dataBase, extra);
  execFileSync(manage, ['seed_catalogo'], { env: desktopEnv(dataBase, extra), stdio: ['ignore', 'ignore', 'inherit'] });
  const server = startDesktop(dataBase, extra);
  let browser;
  try {
    const base = await server.address;
    const url = (p) => new URL(p, base).toString();
    browser = await launchBrowser(executablePath);
    const { page, failures, pageErrors } = await watchedPage(browser);
    mkdirSync(shotDir, { recursive: true });

    // Sign in; a fresh desktop then asks for the terms once.
    await visit(page, url('/clientes/'));
    check('sin sesión, la lista lleva a entrar', new URL(page.url()).pathname === '/entrar/', page.url());
    await signIn(page, TELEFONO, PASSWORD);
    check('tras entrar, la lista de clientes', new URL(page.url()).pathname === '/clientes/', page.url());

    // A new customer.
    await visit(page, url('/clientes/nuevo/'));
    await page.fill('input[name="nombre"]', 'Lucía');
    await page.fill('input[name="apellidos"]', 'Prueba Navegador');
    await page.fill('input[name="telefono"]', '612345678');
    await Promise.all([page.waitForNavigation(), page.click('#contenido form button[type="submit"]')]);
    const ficha = new URL(page.url()).pathname;
    const m = ficha.match(/^\/clientes\/([0-9a-f-]{36})\/$/);
    check('el alta lleva a la ficha del cliente', Boolean(m), ficha);
    const clienteId = m ? m[1] : '';
    check('la ficha muestra al cliente', (await page.textContent('body')).includes('Lucía'));

    // A vehicle of the customer, filled by the plate lookup.
    await visit(page, url(`/clientes/${clienteId}/vehiculo/nuevo/`));
    await page.fill('input[name="matricula"]', MATRICULA);
    const lookup = page.waitForResponse((r) => r.url().includes('/vehiculo/buscar-beta/'), { timeout: 15000 });
    await page.click('[hx-get*="buscar-beta"]');
    await lookup.catch(() => null);
    const marcaRellena = await page.waitForFunction(
      () => document.querySelector('input[name="marca"]')?.value === 'SEAT', null, { timeout: 15000 },
    ).then(() => true, () => false);
    check('la consulta de la matrícula rellena la marca', marcaRellena);
    check('y el modelo', (await page.inputValue('input[name="modelo"]').catch(() => '')) === 'Ibiza');
    await page.screenshot({ path: path.join(shotDir, 'vehiculo_nuevo.png'), fullPage: true });
    await Promise.all([page.waitForNavigation(), page.click('#contenido form button[type="submit"]:not([hx-get])')]);
    check('el alta del vehículo vuelve a la ficha', new URL(page.url()).pathname === ficha, page.url());

    // The vehicle card, from the customer card's Vehículos tab.
    await page.click('label[for="pestana-vehiculos"]');
    await Promise.all([page.waitForNavigation(), page.click(`a[href^="/vehiculos/"]:has-text("${MATRICULA}")`)]);
    check('la ficha del vehículo se abre', /^\/vehiculos\/[0-9a-f-]{36}\/$/.test(new URL(page.url()).pathname), page.url());
    check('muestra la matrícula', (await page.textContent('body')).includes(MATRICULA));
    await page.screenshot({ path: path.join(shotDir, 'vehiculo_detail.png'), fullPage: true });

    // Both found through the list searches as the user types.
    await visit(page, url('/clientes/'));
    await page.fill('input[name="q"]', 'navegador');
    const clienteHallado = await page.waitForFunction(
      () => document.body.textContent.includes('Prueba Navegador'), null, { timeout: 10000 },
    ).then(() => true, () => false);
    check('la búsqueda de clientes lo encuentra', clienteHallado);
    await visit(page, url('/vehiculos/'));
    await page.fill('input[name="q"]', '5428-gxs');
    const vehiculoHallado = await page.waitForFunction(
      (plate) => [...document.querySelectorAll('a')].some((a) => a.textContent.includes(plate)), MATRICULA,
      { timeout: 10000 },
    ).then(() => true, () => false);
    check('la búsqueda de vehículos lo encuentra', vehiculoHallado);

    // A brand logo uploaded on the catalogue.
    await visit(page, url('/catalogo/'));
    await page.fill('input[name="q"]', 'seat');
    const marca = page.locator('#marcas-tabla td a', { hasText: /^\s*seat\s*$/i }).first();
    const hallada = await marca.waitFor({ timeout: 10000 }).then(() => true, () => false);
    check('la búsqueda del catálogo encuentra la marca', hallada,
      (await page.textContent('#marcas-tabla').catch(() => '')).slice(0, 200));
    await Promise.all([page.waitForNavigation(), marca.click()]);
    check('la página de la marca se abre', /^\/catalogo\/marca\/[0-9a-f-]{36}\/$/.test(new URL(page.url()).pathname),
      page.url());
    const logo = path.join(dataBase, 'logo.png');
    writeFileSync(logo, png(64, 64, () => [200, 30, 40]));
    const subida = page.waitForResponse((r) => r.url().includes('/logo/') && r.request().method() === 'POST',
      { timeout: 15000 });
    await page.setInputFiles('input[type="file"][name="logo"]', logo);
    const enviar = await page.$('form:has(input[name="logo"]) button[type="submit"]');
    if (enviar) await enviar.click();
    const respuesta = await subida.catch(() => null);
    check('la subida del logo responde 200', respuesta?.status() === 200, String(respuesta?.status()));
    const logoVisible = await page.waitForFunction(
      () => [...document.querySelectorAll('img')].some((i) => i.src.includes('/media/') && i.complete && i.naturalWidth > 0),
      null, { timeout: 10000 },
    ).then(() => true, () => false);
    check('el logo subido se ve en la cabecera', logoVisible);
    await page.screenshot({ path: path.join(shotDir, 'marca_detail.png'), fullPage: true });

    check('ningún recurso falla', failures.length === 0, failures.join(', '));
    check('sin errores de JavaScript', pageErrors.length === 0, pageErrors.join(' | '));
  } catch (e) {
    check('prueba del navegador', false, e.message);
  } finally {
    if (browser) await browser.close();
    const code = await stopDesktop(server);
    check('velmora-desktop termina con 0 tras Ctrl+C', code === 0, String(code));
    shop.close();
    rmSync(dataBase, { recursive: true, force: true });
  }
}

await main();
finish();
