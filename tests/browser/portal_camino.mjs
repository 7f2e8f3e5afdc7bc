// Browser test of the customer's road through the portal: on the desktop
// server with sign-in required, staff create a customer with a vehicle and a
// sent estimate and give the customer portal access; the customer signs in,
// accepts the privacy policy, sees the vehicle and the estimate, accepts it,
// asks for an appointment and writes a message; the staff inbox bubble then
// counts it and the estimate shows the decision. No resource may fail and no
// JavaScript error may occur on any page of either side. Leaves screenshots
// of the portal home (phone and desktop) in build/browser/.
//
//   node tests/browser/portal_camino.mjs [BUILD_DIR]      (default build/test)
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  bootstrapDesktop, check, finish, launchBrowser, shotDir, signIn, startDesktop, stopDesktop, watchedPage,
  whichChromium,
} from './lib.mjs';

const TELEFONO = '600111222';
const PASSWORD = 'clave-de-prueba-7';
const TELEFONO_CLIENTE = '612345678';
const MATRICULA = '4321HJK';
const MENSAJE = '¿Puedo llevar el coche el lunes por la mañana?';

async function visit(page, url) {
  const r = await page.goto(url, { waitUntil: 'load' });
  return r?.status();
}

const ruta = (page) => new URL(page.url()).pathname;

function manana() {
  const d = new Date(Date.now() + 2 * 86400000);
  return d.toISOString().slice(0, 10);
}

async function main() {
  const executablePath = whichChromium();
  if (!executablePath) {
    check('chromium en el PATH', false, 'instala el paquete chromium');
    return;
  }
  const dataBase = mkdtempSync(path.join(tmpdir(), 'velmora-portal-'));
  const extra = {
    VEL_REQUIERE_LOGIN: '1',
    VEL_BOOTSTRAP_TALLER_ID: '0190a3c2-7f00-7000-8000-00000000c001',
    VEL_BOOTSTRAP_TALLER_NOMBRE: 'Taller Prueba',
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
    const staff = await watchedPage(browser);
    const s = staff.page;
    mkdirSync(shotDir, { recursive: true });

    // Staff: a customer with a vehicle and a sent estimate.
    await visit(s, url('/clientes/nuevo/'));
    await signIn(s, TELEFONO, PASSWORD);
    if (ruta(s) !== '/clientes/nuevo/') await visit(s, url('/clientes/nuevo/'));
    await s.fill('input[name="nombre"]', 'Marta');
    await s.fill('input[name="apellidos"]', 'Portal');
    await s.fill('input[name="telefono"]', TELEFONO_CLIENTE);
    await Promise.all([s.waitForNavigation(), s.click('#contenido form button[type="submit"]')]);
    const ficha = ruta(s);
    const clienteId = (ficha.match(/^\/clientes\/([0-9a-f-]{36})\/$/) || [])[1];
    check('el alta del cliente lleva a su ficha', Boolean(clienteId), ficha);

    await visit(s, url(`/clientes/${clienteId}/vehiculo/nuevo/`));
    await s.fill('input[name="matricula"]', MATRICULA);
    await s.fill('input[name="marca"]', 'Seat');
    await s.fill('input[name="modelo"]', 'León');
    await Promise.all([s.waitForNavigation(), s.click('#contenido form button[type="submit"]:not([hx-get])')]);
    check('el vehículo se guarda', ruta(s) === ficha, s.url());

    await visit(s, url(`/clientes/${clienteId}/presupuesto/nuevo/`));
    const opcion = await s.$eval('select[name="vehiculo"] option:not([value=""])', (o) => o.value);
    await s.selectOption('select[name="vehiculo"]', opcion);
    await s.fill('textarea[name="descripcion"], input[name="descripcion"]', 'Cambio de aceite y filtro');
    await Promise.all([s.waitForNavigation(), s.click('#contenido form button[type="submit"]')]);
    const presupuestoPath = ruta(s);
    check('el presupuesto se crea', /^\/presupuestos\/[0-9a-f-]{36}\/$/.test(presupuestoPath), presupuestoPath);
    await s.fill('tbody.alta-linea input[name="descripcion"]', 'Aceite 5W30');
    await s.fill('tbody.alta-linea input[name="precio_unitario"]', '80');
    const alta = s.waitForResponse((r) => r.url().includes('/linea/nueva/'), { timeout: 15000 });
    await s.click('tbody.alta-linea button[data-alta]');
    await alta;
    await s.waitForFunction(() => document.body.textContent.includes('Aceite 5W30'), null, { timeout: 10000 });
    await Promise.all([s.waitForNavigation(), s.click('button[name="accion"][value="enviar"]')]);
    check('el presupuesto queda enviado', (await s.textContent('h1')).includes('Enviado'), await s.textContent('h1'));

    // Staff give the customer portal access and note the password.
    await visit(s, url(ficha));
    await s.click('#acceso-portal form button[type="submit"]');
    const password = (await s.waitForSelector('#acceso-portal code.password', { timeout: 15000 })
      .then((e) => e.textContent())).trim();
    check('el taller da acceso al portal', password.length >= 8, password);

    // The customer, in a browser of their own, on a phone.
    const cliente = await watchedPage(browser);
    const c = cliente.page;
    await c.setViewportSize({ width: 390, height: 844 });
    await visit(c, url('/portal/'));
    check('sin sesión, el portal lleva a entrar', ruta(c) === '/portal/entrar/', c.url());
    await c.screenshot({ path: path.join(shotDir, 'portal_entrar.png'), fullPage: true });
    await c.fill('input[name="telefono"]', TELEFONO_CLIENTE);
    await c.fill('input[name="password"]', password);
    await Promise.all([c.waitForNavigation(), c.click('form button[type="submit"]')]);
    check('tras entrar, se pide aceptar la política', ruta(c) === '/portal/consentimientos/', c.url());
    await c.screenshot({ path: path.join(shotDir, 'portal_consentimientos.png'), fullPage: true });
    await c.check('input[name="consentimiento_rgpd"]');
    await Promise.all([c.waitForNavigation(), c.click('form.portal-form button[type="submit"]')]);
    check('aceptada la política, la portada', ruta(c) === '/portal/', c.url());
    check('la portada saluda al cliente', (await c.textContent('main')).includes('Hola, Marta'));
    check('la portada destaca el vehículo', (await c.textContent('main')).includes(MATRICULA));
    await c.screenshot({ path: path.join(shotDir, 'portal_inicio_movil.png'), fullPage: true });
    await c.setViewportSize({ width: 1366, height: 900 });
    await c.screenshot({ path: path.join(shotDir, 'portal_inicio_escritorio.png'), fullPage: true });
    await c.setViewportSize({ width: 390, height: 844 });

    await visit(c, url('/portal/vehiculos/'));
    check('Mis vehículos muestra la matrícula', (await c.textContent('main')).includes(MATRICULA));
    await Promise.all([c.waitForNavigation(), c.click('a.portal-fila')]);
    check('la ficha del vehículo ofrece pedir cita', (await c.textContent('main')).includes('Pedir cita para este coche'));
    await c.screenshot({ path: path.join(shotDir, 'portal_vehiculo.png'), fullPage: true });
    await visit(c, url('/portal/presupuestos/'));
    check('el presupuesto enviado espera respuesta', (await c.textContent('main')).includes('Pendiente de su respuesta'));
    await Promise.all([c.waitForNavigation(), c.click('.portal-fila a.portal-fila-cabeza')]);
    check('el presupuesto muestra su línea', (await c.textContent('main')).includes('Aceite 5W30'));
    await c.screenshot({ path: path.join(shotDir, 'portal_presupuesto.png'), fullPage: true });
    await Promise.all([c.waitForNavigation(), c.click('button[name="accion"][value="aceptar"]')]);
    check('aceptarlo lleva a la lista con el aviso', ruta(c) === '/portal/presupuestos/' &&
      (await c.textContent('main')).includes('Presupuesto aceptado. El taller se pondrá en contacto contigo.'));

    await visit(c, url('/portal/citas/'));
    await c.fill('input[name="fecha"]', manana());
    const franjas = c.waitForResponse((r) => r.url().includes('/portal/citas/franjas/'), { timeout: 10000 });
    await c.dispatchEvent('input[name="fecha"]', 'change');
    await franjas;
    await c.selectOption('select[name="motivo"]', 'revision');
    await c.selectOption('select[name="vehiculo"]', { index: 1 });
    await c.selectOption('select[name="hora"]', { index: 2 });
    await c.fill('textarea[name="comentario"]', 'Hace un ruido al frenar');
    await Promise.all([c.waitForNavigation(), c.click('#portal-cita-form button[type="submit"]')]);
    check('la solicitud de cita queda enviada',
      (await c.textContent('main')).includes('Solicitud enviada, el taller la confirmará.'));
    await c.screenshot({ path: path.join(shotDir, 'portal_citas.png'), fullPage: true });

    await visit(c, url('/portal/mensajes/'));
    await c.fill('textarea[name="texto"]', MENSAJE);
    await Promise.all([c.waitForNavigation(), c.click('.portal-escribir button[type="submit"]')]);
    check('el mensaje aparece en el hilo', (await c.textContent('#portal-hilo')).includes(MENSAJE));
    await c.screenshot({ path: path.join(shotDir, 'portal_mensajes.png'), fullPage: true });

    await visit(c, url('/portal/cuenta/'));
    check('la cuenta muestra el teléfono de acceso', (await c.textContent('main')).includes('+34612345678'));
    await c.screenshot({ path: path.join(shotDir, 'portal_cuenta.png'), fullPage: true });

    // Staff: the bubble counts the message and the estimate shows the decision.
    await visit(s, url(presupuestoPath));
    check('el presupuesto muestra la decisión', (await s.textContent('h1')).includes('Aceptado'), await s.textContent('h1'));
    const numero = await s.waitForSelector('#globulo-portal .globulo-numero', { timeout: 15000 })
      .then((e) => e.textContent(), () => '');
    check('el globo de la bandeja cuenta lo pendiente', Number(numero) >= 1, numero);
    await visit(s, url('/bandeja/'));
    check('la bandeja muestra el mensaje', (await s.textContent('body')).includes(MENSAJE));

    for (const [quien, w] of [['taller', staff], ['cliente', cliente]]) {
      check(`ningún recurso falla (${quien})`, w.failures.length === 0, w.failures.join(', '));
      check(`sin errores de JavaScript (${quien})`, w.pageErrors.length === 0, w.pageErrors.join(' | '));
    }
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
