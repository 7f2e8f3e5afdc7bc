// Browser test of the page shell: starts the real desktop server
// (velmora-desktop --no-window on a throw-away data folder), opens it in
// Debian's Chromium through playwright-core and checks that the frame and its
// static files load, that htmx is running, and that an htmx request swaps its
// answer into the page. Leaves a screenshot in build/browser/ and ends with
// "browser: N passed, N failed".
//
//   node tests/browser/page_shell.mjs [BUILD_DIR]      (default build/test)
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  check, finish, launchBrowser, shotDir, startDesktop, stopDesktop, watchedPage, whichChromium,
} from './lib.mjs';

async function main() {
  const executablePath = whichChromium();
  if (!executablePath) {
    check('chromium en el PATH', false, 'instala el paquete chromium');
    return;
  }
  const dataBase = mkdtempSync(path.join(tmpdir(), 'velmora-browser-'));
  const server = startDesktop(dataBase);
  let browser;
  try {
    const url = await server.address;
    browser = await launchBrowser(executablePath);
    const { page, failures, pageErrors } = await watchedPage(browser);

    // A fresh installation opens on the first-run welcome; accepting the
    // terms leads to the home page.
    const first = await page.goto(url, { waitUntil: 'load' });
    check('la primera visita lleva a la bienvenida', new URL(page.url()).pathname === '/bienvenida/', page.url());
    check('la bienvenida responde 200', first?.status() === 200, String(first?.status()));
    await page.check('input[name="acepta"]');
    await Promise.all([page.waitForURL((u) => u.pathname === '/', { timeout: 10000 }), page.click('#contenido button[type="submit"]')]);
    const response = await page.goto(url, { waitUntil: 'load' });
    check('la página de inicio responde 200', response?.status() === 200, String(response?.status()));
    check('título de la página', (await page.title()) === 'Inicio · Velmora', await page.title());
    const version = (await page.textContent('#version')) || '';
    check('la versión está en el pie', /^v\d+\.\d+\.\d+$/.test(version.trim()), version);
    const htmxLoaded = await page.waitForFunction(() => typeof window.htmx !== 'undefined', null, { timeout: 10000 })
      .then(() => true, () => false);
    check('htmx cargado (window.htmx)', htmxLoaded);
    const logoOk = await page.$eval('img.logo', (img) => img.complete && img.naturalWidth > 0).catch(() => false);
    check('logo cargado', logoOk);

    // An element that asks the health probe through htmx and swaps the
    // answer into the page; the request must carry HX-Request: true.
    await page.evaluate(() => {
      const main = document.getElementById('contenido');
      main.insertAdjacentHTML('beforeend',
        '<button id="probar-htmx" hx-get="/healthz/" hx-target="#resultado-htmx">Comprobar</button>' +
        '<span id="resultado-htmx"></span>');
      window.htmx.process(document.getElementById('probar-htmx'));
    });
    const request = page.waitForRequest((r) => r.url().endsWith('/healthz/'), { timeout: 10000 });
    await page.click('#probar-htmx');
    const sent = await request.catch(() => null);
    check('la petición htmx lleva HX-Request: true', sent?.headers()['hx-request'] === 'true');
    const swapped = await page.waitForFunction(
      () => document.getElementById('resultado-htmx')?.textContent === 'ok', null, { timeout: 10000 },
    ).then(() => true, () => false);
    check('htmx coloca la respuesta en la página', swapped);

    check('ningún recurso falla', failures.length === 0, failures.join(', '));
    check('sin errores de JavaScript', pageErrors.length === 0, pageErrors.join(' | '));

    mkdirSync(shotDir, { recursive: true });
    await page.screenshot({ path: path.join(shotDir, 'page_shell.png'), fullPage: true });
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
