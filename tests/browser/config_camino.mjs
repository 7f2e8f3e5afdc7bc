// Browser test of the Settings screens on the real desktop server
// (velmora-desktop --no-window on a throw-away data folder, sign-in
// required): the administrator completes the workshop's NIF (a workshop
// made by bootstrap_taller has none), adds a mechanic and reads the password
// shown once, adds a sync device and reads its token shown once, and visits
// the appearance, outside-service, backup and connection screens; then the
// new mechanic signs in with that password in a browser of their own. No
// resource may fail and no JavaScript error may occur on any page visited.
// Leaves a screenshot of every Settings screen in build/browser/.
//
//   node tests/browser/config_camino.mjs [BUILD_DIR]      (default build/test)
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  bootstrapDesktop, check, finish, launchBrowser, shotDir, signIn, startDesktop, stopDesktop, watchedPage,
  whichChromium,
} from './lib.mjs';

const TELEFONO = '600444555';
const PASSWORD = 'clave-de-ajustes-7';
const MECANICO = '600123987';
const ESPERA = 20000;

const plano = (s) => (s || '').replace(/[\s\u00a0\u202f]+/g, ' ').trim();

async function visit(page, url) {
  const r = await page.goto(url, { waitUntil: 'load' });
  return r?.status();
}

async function foto(page, nombre) {
  await page.screenshot({ path: path.join(shotDir, `config_${nombre}.png`), fullPage: true });
}

async function conRespuesta(page, sufijo, accion) {
  const respuesta = page.waitForResponse(
    (r) => r.request().method() === 'POST' && new URL(r.url()).pathname.endsWith(sufijo), { timeout: ESPERA },
  );
  await accion();
  return respuesta.catch(() => null);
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
    VEL_BOOTSTRAP_TALLER_NOMBRE: 'Taller Ajustes',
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

    await visit(page, url('/config/taller/'));
    await signIn(page, TELEFONO, PASSWORD);
    check('tras entrar, los datos del taller', new URL(page.url()).pathname === '/config/taller/', page.url());

    // The workshop's NIF, empty after bootstrap_taller, is asked for, then completed here.
    await page.fill('input[name="razon_social"]', 'Taller Ajustes S.L.');
    await Promise.all([page.waitForNavigation(), page.click('form.formulario button[type="submit"]')]);
    const errorNif = plano(await page.textContent('.campo-error').catch(() => ''));
    check('sin NIF, el error va junto al campo', errorNif.startsWith('NIF'), errorNif);
    await foto(page, 'taller_sin_nif');
    await page.fill('input[name="nif"]', 'B12345678');
    await Promise.all([page.waitForNavigation(), page.click('form.formulario button[type="submit"]')]);
    const avisoTaller = plano(await page.textContent('main'));
    check('los datos del taller se guardan', avisoTaller.includes('Datos del taller guardados correctamente.'),
      avisoTaller.slice(0, 300));
    await foto(page, 'taller');

    // A mechanic, with the password shown once.
    await visit(page, url('/config/usuarios/'));
    await page.fill('#id_usuario_nombre', 'Marta Mecánica');
    await page.fill('#id_usuario_telefono', MECANICO);
    await page.selectOption('#id_usuario_rol', 'mecanico');
    const alta = await conRespuesta(page, '/config/usuarios/nuevo/',
      () => page.click('#usuarios-tabla form.formulario-alta button[type="submit"]'));
    check('el alta del empleado responde 200', alta?.status() === 200, String(alta?.status()));
    await page.waitForSelector('#usuarios-tabla .credencial code.password', { timeout: ESPERA });
    const password = plano(await page.textContent('#usuarios-tabla .credencial code.password'));
    check('la contraseña generada: 10 caracteres legibles', /^[A-HJ-NP-Za-km-z2-9]{10}$/.test(password), password);
    check('la tabla lista a la mecánica', plano(await page.textContent('#usuarios-tabla table')).includes('Marta Mecánica'));
    await foto(page, 'usuarios');
    await visit(page, url('/config/usuarios/'));
    check('al recargar, la contraseña ya no se muestra', !(await page.content()).includes(password));

    // A sync device, with its token shown once (a nameless one is refused first).
    await visit(page, url('/config/dispositivos/'));
    await conRespuesta(page, '/config/dispositivos/nuevo/',
      () => page.click('#dispositivos-tabla form.formulario-alta button[type="submit"]'));
    await page.waitForSelector('#dispositivos-tabla .aviso-error', { timeout: ESPERA });
    check('un equipo sin nombre se rechaza',
      plano(await page.textContent('#dispositivos-tabla .aviso-error')) === 'Ponle un nombre al equipo.');
    await foto(page, 'dispositivos_error');
    await page.fill('#id_dispositivo_nombre', 'PC del mostrador');
    const disp = await conRespuesta(page, '/config/dispositivos/nuevo/',
      () => page.click('#dispositivos-tabla form.formulario-alta button[type="submit"]'));
    check('el alta del dispositivo responde 200', disp?.status() === 200, String(disp?.status()));
    await page.waitForSelector('#dispositivos-tabla .credencial code.password', { timeout: ESPERA });
    const token = plano(await page.textContent('#dispositivos-tabla .credencial code.password'));
    check('el token del dispositivo: 43 caracteres', /^[A-Za-z0-9_-]{43}$/.test(token), token);
    check('la tabla lista el dispositivo', plano(await page.textContent('#dispositivos-tabla table')).includes('PC del mostrador'));
    await foto(page, 'dispositivos');
    const revocar = await conRespuesta(page, '/toggle/', () => page.click('#dispositivos-tabla td.col-acciones button'));
    check('revocar el dispositivo responde 200', revocar?.status() === 200, String(revocar?.status()));
    await page.waitForSelector('#dispositivos-tabla .chip-apagado', { timeout: ESPERA });

    for (const [ruta, nombre, titulo] of [
      ['/config/apariencia/', 'apariencia', 'Apariencia'],
      ['/config/apis/', 'apis', 'APIs externas'],
      ['/config/backups/', 'backups', 'Backup Nube'],
      ['/config/backup-local/', 'backup_local', 'Copia de seguridad'],
      ['/config/conexion/', 'conexion', 'Conexión al cloud'],
    ]) {
      const status = await visit(page, url(ruta));
      check(`${ruta} responde 200`, status === 200, String(status));
      check(`${ruta} muestra «${titulo}»`, plano(await page.textContent('h1')) === titulo);
      await foto(page, nombre);
    }

    // Plain http to another machine is refused on the connection screen.
    await page.fill('input[name="url_produccion"]', 'http://cloud.ejemplo.com');
    await Promise.all([page.waitForNavigation(), page.click('form.formulario button[type="submit"]')]);
    check('la conexión por http a otra máquina se rechaza',
      plano(await page.textContent('main')).includes('debe empezar por https://'));

    check('ningún recurso falla', failures.length === 0, failures.join(', '));
    check('sin errores de JavaScript', pageErrors.length === 0, pageErrors.join(' | '));

    // The mechanic signs in with the password just made.
    const otro = await watchedPage(browser);
    otro.page.on('console', (m) => { if (m.type() === 'error') otro.pageErrors.push(`consola: ${m.text()}`); });
    await visit(otro.page, url('/'));
    await signIn(otro.page, MECANICO, password);
    const donde = new URL(otro.page.url()).pathname;
    check('la mecánica entra con la contraseña generada', donde === '/', otro.page.url());
    check('ningún recurso falla para la mecánica', otro.failures.length === 0, otro.failures.join(', '));
    check('sin errores de JavaScript para la mecánica', otro.pageErrors.length === 0, otro.pageErrors.join(' | '));
    // Settings are the administrator's alone.
    const prohibido = await visit(otro.page, url('/config/usuarios/'));
    check('la mecánica no abre los ajustes', prohibido === 403, String(prohibido));
  } catch (e) {
    check('prueba del navegador', false, e.message);
    if (process.env.VEL_BROWSER_DEBUG && browser) {
      for (const ctx of browser.contexts()) for (const p of ctx.pages()) {
        console.log('URL', p.url());
        await p.screenshot({ path: path.join(shotDir, 'config_fallo.png'), fullPage: true });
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
