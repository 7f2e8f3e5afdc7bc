// Takes the illustrations of the help manual from the real screens: a
// throw-away desktop data folder filled with the showcase workshop
// (seed_showcase), a staff administrator, portal access for the first
// showcase customer, then one 1366 × 850 screenshot per illustrated help
// subsection, written to vel_ui/static/vel_ui/ayuda/ under the names the help
// pages use. Fails (status 1) when a screen cannot be reached or does not
// show what its illustration is about, so a stale picture is never written.
//
//   node scripts/capturas_ayuda.mjs [BUILD_DIR]      (default build/test)
//   scripts/capturas_ayuda.sh                        (builds what it needs first)
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  desktopEnv, launchBrowser, manage, root, signIn, startDesktop, stopDesktop, whichChromium,
} from '../tests/browser/lib.mjs';

const DESTINO = path.join(root, 'vel_ui/static/vel_ui/ayuda');
const TELEFONO = '600111222';
const PASSWORD = 'clave-escaparate-7';
const TELEFONO_CLIENTE = '612345678';
const VISTA = { width: 1366, height: 850 };
// A Spanish workshop's browser (the language it asks pages in).
const LOCALE = 'es-ES';
const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/;

const fallos = [];
const hechas = [];

function manage_(dataBase, env, ...args) {
  execFileSync(manage, args, { env: desktopEnv(dataBase, env), stdio: ['ignore', 'ignore', 'inherit'] });
}

const ruta = (page) => new URL(page.url()).pathname;

async function ir(page, url) {
  const r = await page.goto(url, { waitUntil: 'networkidle' });
  if (!r || r.status() >= 400) throw new Error(`${url}: estado ${r?.status()}`);
}

// Screenshot of the visible window once `muestra` (a selector) is there;
// the page is scrolled to the top so every picture starts at the header.
// With `alto`, the page down to that height (for a screen whose caption
// speaks of blocks below the first window).
async function captura(page, nombre, muestra, alto = 0) {
  try {
    await page.waitForSelector(muestra, { timeout: 15000 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForTimeout(300);
    const fichero = path.join(DESTINO, nombre);
    if (alto) {
      const total = await page.evaluate(() => document.documentElement.scrollHeight);
      await page.screenshot({ path: fichero, fullPage: true,
        clip: { x: 0, y: 0, width: VISTA.width, height: Math.min(alto, total) } });
    } else {
      await page.screenshot({ path: fichero });
    }
    hechas.push(`${nombre} (${Math.round(statSync(fichero).size / 1024)} KB)`);
  } catch (e) {
    fallos.push(`${nombre}: ${e.message.split('\n')[0]}`);
  }
}

// The ids of the links of the page that lead to `prefijo`<uuid>/.
async function ids(page, prefijo) {
  const hrefs = await page.$$eval('a[href]', (as) => as.map((a) => a.getAttribute('href')));
  const vistos = [];
  for (const h of hrefs) {
    const m = new URL(h, page.url()).pathname.match(new RegExp(`^${prefijo}(${UUID.source})/$`));
    if (m && !vistos.includes(m[1])) vistos.push(m[1]);
  }
  return vistos;
}

async function main() {
  const executablePath = whichChromium();
  if (!executablePath) throw new Error('chromium no está en el PATH');
  mkdirSync(DESTINO, { recursive: true });
  // The folder's name shows on the connection screen.
  const dataBase = mkdtempSync(path.join(tmpdir(), 'Velmora-'));
  const env = {
    VEL_REQUIERE_LOGIN: '1',
    VEL_BOOTSTRAP_ADMIN_USUARIO: TELEFONO,
    VEL_BOOTSTRAP_ADMIN_PASSWORD: PASSWORD,
  };
  manage_(dataBase, env, 'migrate');
  manage_(dataBase, env, 'seed_showcase');
  manage_(dataBase, env, 'bootstrap_admin');
  // The first-run terms, accepted in the installation file as on any desktop
  // past its first run: the pictures show the screens, not the terms.
  writeFileSync(path.join(dataBase, 'config.json'), JSON.stringify({ onboarding: 'v1' }));
  const server = startDesktop(dataBase, env);
  let browser;
  try {
    const base = await server.address;
    const url = (p) => new URL(p, base).toString();
    browser = await launchBrowser(executablePath);
    const s = await browser.newPage({ viewport: VISTA, locale: LOCALE });

    await s.goto(url('/entrar/?next=/'), { waitUntil: 'load' });
    await signIn(s, TELEFONO, PASSWORD);

    await ir(s, url('/'));
    await captura(s, 'inicio.png', 'main', 2000);

    await ir(s, url('/clientes/'));
    await captura(s, 'clientes.png', 'main table');

    await ir(s, url('/clientes/?q=Navarro'));
    const [cliente] = await ids(s, '/clientes/');
    if (!cliente) throw new Error('no aparece el primer cliente del escaparate');

    // Portal access for the first customer, from the access block of the file.
    await ir(s, url(`/clientes/${cliente}/`));
    await s.click('#acceso-portal form button[type="submit"]');
    const password = (await s.waitForSelector('#acceso-portal code.password', { timeout: 15000 })
      .then((e) => e.textContent())).trim();
    await ir(s, url(`/clientes/${cliente}/`));
    await captura(s, 'cliente-ficha.png', 'main');

    await ir(s, url(`/clientes/${cliente}/vehiculo/nuevo/`));
    await captura(s, 'vehiculo-alta.png', 'input[name="matricula"]');

    // The first order that has lines, and the first that still can be invoiced.
    await ir(s, url('/ordenes/'));
    const ordenes = await ids(s, '/ordenes/');
    let ficha = null;
    let facturable = null;
    for (const id of ordenes) {
      if (!ficha) {
        await ir(s, url(`/ordenes/${id}/`));
        if (await s.$('main table tbody tr td')) ficha = id;
      }
      if (!facturable) {
        const r = await s.goto(url(`/ordenes/${id}/facturar/`), { waitUntil: 'networkidle' });
        if (r?.status() === 200 && (await s.textContent('main')).includes('Copiar bloque')) facturable = id;
      }
      if (ficha && facturable) break;
    }
    if (ficha) {
      await ir(s, url(`/ordenes/${ficha}/`));
      await captura(s, 'or-detalle.png', 'main');
    } else fallos.push('or-detalle.png: ninguna orden con líneas');
    if (facturable) {
      await ir(s, url(`/ordenes/${facturable}/facturar/`));
      await captura(s, 'facturar-asistente.png', 'main');
    } else fallos.push('facturar-asistente.png: ninguna orden facturable');

    // The showcase's appointments lie around today: this month or the next,
    // whichever holds more of them.
    const hoy = new Date();
    const meses = [[hoy.getFullYear(), hoy.getMonth() + 1], hoy.getMonth() === 11
      ? [hoy.getFullYear() + 1, 1] : [hoy.getFullYear(), hoy.getMonth() + 2]];
    let mejor = null;
    for (const [anio, mes] of meses) {
      await ir(s, url(`/agenda/?anio=${anio}&mes=${mes}`));
      const citas = (await s.$$('.agenda-calendario .agenda-chip')).length;
      if (!mejor || citas > mejor.citas) mejor = { anio, mes, citas };
    }
    await ir(s, url(`/agenda/?anio=${mejor.anio}&mes=${mejor.mes}`));
    await captura(s, 'agenda.png', '.agenda-calendario');
    await ir(s, url('/bandeja/'));
    await captura(s, 'bandeja.png', 'main :text("Mensajes sin leer")');
    await ir(s, url('/productos/'));
    await captura(s, 'productos.png', 'main table');
    await ir(s, url('/facturas/'));
    await captura(s, 'facturas.png', 'main table');
    await ir(s, url('/informes/'));
    await captura(s, 'informes.png', 'main canvas, main svg');
    await ir(s, url('/config/taller/'));
    await captura(s, 'config-taller.png', 'main form');
    await ir(s, url('/config/conexion/'));
    await captura(s, 'config-conexion.png', 'main :text("Token del dispositivo")');
    await ir(s, url('/config/backup-local/'));
    await captura(s, 'config-backup.png', 'main :text("Carpeta externa")');

    // The customer, in a browser context of their own.
    const c = await browser.newPage({ viewport: VISTA, locale: LOCALE });
    await ir(c, url('/portal/entrar/'));
    await captura(c, 'portal-login.png', 'input[name="password"]');
    await c.fill('input[name="telefono"]', TELEFONO_CLIENTE);
    await c.fill('input[name="password"]', password);
    await Promise.all([c.waitForNavigation(), c.click('form button[type="submit"]')]);
    if (ruta(c) === '/portal/consentimientos/') {
      await c.check('input[name="consentimiento_rgpd"]');
      await Promise.all([c.waitForNavigation(), c.click('form.portal-form button[type="submit"]')]);
    }
    await ir(c, url('/portal/'));
    await captura(c, 'portal-inicio.png', 'main :text("Hola")');
  } finally {
    if (browser) await browser.close();
    await stopDesktop(server);
    rmSync(dataBase, { recursive: true, force: true });
  }
}

main().then(() => {
  for (const h of hechas) console.log(`ok   ${h}`);
  for (const f of fallos) console.log(`FAIL ${f}`);
  console.log(`capturas: ${hechas.length} hechas, ${fallos.length} fallidas`);
  process.exit(fallos.length === 0 ? 0 : 1);
}, (e) => {
  console.error(`capturas: ${e.stack || e}`);
  process.exit(1);
});
