// Browser test of the day-to-day screens on the real desktop server
// (velmora-desktop --no-window on a throw-away data folder, sign-in
// required): a customer with a vehicle whose inspection falls due soon and
// an order; a message the customer wrote in the portal (written in the
// database as the portal would) raises the bubble of the top bar and is
// answered in the customer card's thread; an appointment booked from the
// customer card appears in the agenda month and is moved to another day and
// hour; the inspection notice is postponed and the service notice dismissed
// and reactivated; the global
// search reaches the customer, the vehicle and the order; the dashboard and
// the reports page draw their charts with Chart.js. No resource may fail and
// no JavaScript error may occur on any page visited. Leaves screenshots of
// the agenda, the dashboard and the reports in build/browser/.
//
//   node tests/browser/dia_camino.mjs [BUILD_DIR]      (default build/test)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  bootstrapDesktop, check, finish, launchBrowser, shotDir, signIn, startDesktop, stopDesktop, watchedPage,
  whichChromium,
} from './lib.mjs';

const TELEFONO = '600333444';
const PASSWORD = 'clave-del-dia-5';
const MATRICULA = '5521JKL';
const ESPERA = 20000;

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

const plano = (s) => (s || '').replace(/[\s\u00a0\u202f]+/g, ' ').trim();
const iso = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

// The next Tuesday at least two days ahead, and the Wednesday after it:
// working days whatever day the test runs.
function diasDeCita() {
  const d = new Date();
  d.setHours(12, 0, 0, 0);
  d.setDate(d.getDate() + 2);
  while (d.getDay() !== 2) d.setDate(d.getDate() + 1);
  const siguiente = new Date(d);
  siguiente.setDate(d.getDate() + 1);
  return [d, siguiente];
}

async function visit(page, url) {
  const r = await page.goto(url, { waitUntil: 'load' });
  return r?.status();
}

async function conRespuesta(page, sufijo, accion, metodo = 'POST') {
  const respuesta = page.waitForResponse(
    (r) => r.request().method() === metodo && new URL(r.url()).pathname.endsWith(sufijo), { timeout: ESPERA },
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

// The names on the appointment chips of the agenda's day cell for `dia`.
async function citasDelDia(page, dia) {
  return page.$$eval('.agenda-dia:not(.fuera-de-mes)', (celdas, n) => {
    const celda = celdas.find((c) => c.querySelector('.agenda-dia-numero')?.textContent.trim() === String(n));
    return celda ? [...celda.querySelectorAll('.agenda-chip:not(.agenda-chip-bloqueo)')].map((c) => c.textContent.trim()) : null;
  }, dia.getDate());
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
    VEL_BOOTSTRAP_TALLER_ID: '0190a3c2-7f00-7000-8000-00000000d001',
    VEL_BOOTSTRAP_TALLER_NOMBRE: 'Taller del Día',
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
    page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(`consola: ${m.text()}`); });
    mkdirSync(shotDir, { recursive: true });

    await visit(page, url('/agenda/'));
    await signIn(page, TELEFONO, PASSWORD);
    check('tras entrar, la agenda', new URL(page.url()).pathname === '/agenda/', page.url());

    // A customer, a vehicle whose inspection is due in twenty days, an order.
    await visit(page, url('/clientes/nuevo/'));
    await page.fill('input[name="nombre"]', 'Íñigo');
    await page.fill('input[name="apellidos"]', 'Díaz Olmedo');
    await page.fill('input[name="telefono"]', '612555777');
    const ficha = await enviar(page, 'form.formulario button[type="submit"]');
    const clienteId = ficha.match(/^\/clientes\/([0-9a-f-]{36})\/$/)?.[1] || '';
    check('el alta del cliente lleva a su ficha', clienteId !== '', ficha);
    const itv = new Date();
    itv.setDate(itv.getDate() + 20);
    await visit(page, url(`/clientes/${clienteId}/vehiculo/nuevo/`));
    await page.fill('input[name="matricula"]', MATRICULA);
    await page.fill('input[name="marca"]', 'PEUGEOT');
    await page.fill('input[name="modelo"]', '308');
    await enviar(page, 'form.formulario button[type="submit"]');
    const vehiculo = await page.$$eval('a[href^="/vehiculos/"]', (as) => as.map((a) => a.getAttribute('href'))
      .find((h) => /^\/vehiculos\/[0-9a-f-]{36}\/$/.test(h)) || '');
    check('la ficha del cliente enlaza el vehículo', vehiculo !== '', vehiculo);
    await visit(page, url(`${vehiculo}editar/`));
    await page.fill('input[name="fecha_proxima_itv"]', iso(itv));
    await page.fill('input[name="fecha_proxima_revision"]', iso(itv));
    await enviar(page, 'form.formulario button[type="submit"]');
    const vehiculoId = vehiculo.split('/')[2];
    await visit(page, url(`/clientes/${clienteId}/orden/nueva/?vehiculo=${vehiculoId}`));
    await page.fill('#id_averia', 'Vibración al frenar');
    const orden = await enviar(page, 'form.formulario button[type="submit"]');
    const numeroOrden = plano(await page.textContent('.orden-titulo h1')).match(/OR-\d+/)?.[0] || '';
    check('la orden queda abierta', /^\/ordenes\/[0-9a-f-]{36}\/$/.test(orden) && numeroOrden !== '', orden);

    // The customer writes from the portal; the bubble shows it.
    execFileSync('sqlite3', ['-cmd', '.timeout 10000', baseDatos,
      "INSERT INTO vel_domain_mensajecliente (id, creado_en, actualizado_en, version_fila, origen, taller_id, cliente_id, " +
      "texto, autor, leido_taller, leido_cliente) SELECT '0190a3c2-7f00-7000-8000-0000000dd001', creado_en + 1, " +
      `actualizado_en + 1, 1, 'web', taller_id, id, '¿Podéis mirarme también la ITV?', 'cliente', 0, 1 ` +
      `FROM vel_domain_cliente WHERE id = '${clienteId}'`]);
    await visit(page, url('/clientes/'));
    check('el globo de la barra cuenta el mensaje', await hasta(page,
      () => document.querySelector('#globulo-portal .globulo-numero')?.textContent.trim() === '1'));

    // Read and answered in the customer card.
    await visit(page, url(`${ficha}#mensajes`));
    await page.click('label[for="pestana-mensajes"]');
    check('el hilo muestra el mensaje del cliente', await hasta(page,
      () => (document.querySelector('#mensajes-seccion')?.textContent || '').includes('¿Podéis mirarme también la ITV?')));
    await page.fill('#mensaje-texto', 'Claro, la pasamos el martes.');
    const rm = await conRespuesta(page, '/mensajes/nuevo/', () => page.click('#mensajes-seccion .mensajes-form button[type="submit"]'));
    check('responder responde 200', rm?.status() === 200, String(rm?.status()));
    check('la respuesta está en el hilo', await hasta(page,
      () => (document.querySelector('#mensajes-seccion')?.textContent || '').includes('Claro, la pasamos el martes.')));
    await visit(page, url('/clientes/'));
    check('leído el hilo, el globo ya no cuenta nada', await hasta(page,
      () => document.querySelector('#globulo-portal') && !document.querySelector('#globulo-portal .globulo-numero')));

    // An appointment from the customer card, then moved in the agenda.
    const [dia1, dia2] = diasDeCita();
    await visit(page, url(`/clientes/${clienteId}/cita/nueva/`));
    await page.selectOption('select[name="vehiculo"]', vehiculoId);
    await page.fill('input[name="fecha"]', iso(dia1));
    await page.fill('input[name="hora"]', '10:00');
    await page.fill('[name="descripcion"]', 'Revisión antes de la ITV');
    await enviar(page, 'form.formulario button[type="submit"]');
    await visit(page, url(`/agenda/?anio=${dia1.getFullYear()}&mes=${dia1.getMonth() + 1}`));
    const antes = await citasDelDia(page, dia1);
    check('la cita está en su día del mes', Boolean(antes && antes.some((t) => t.includes('Íñigo'))), JSON.stringify(antes));
    await visit(page, url(`/agenda/?anio=${dia1.getFullYear()}&mes=${dia1.getMonth() + 1}&dia=${iso(dia1)}`));
    await enviar(page, '#dia-seleccionado a:has-text("Mover o editar")');
    await page.fill('input[name="fecha"]', iso(dia2));
    await page.selectOption('select[name="hora"]', { index: 2 });
    const vuelta = await enviar(page, 'form button[type="submit"]:has-text("Guardar cambios")');
    check('mover la cita vuelve a la agenda', vuelta === '/agenda/', vuelta);
    await visit(page, url(`/agenda/?anio=${dia2.getFullYear()}&mes=${dia2.getMonth() + 1}`));
    const enNuevo = await citasDelDia(page, dia2);
    const enViejo = dia1.getMonth() === dia2.getMonth() ? await citasDelDia(page, dia1) : [];
    check('la cita está en el día nuevo y ya no en el anterior',
      Boolean(enNuevo && enNuevo.some((t) => t.includes('Íñigo'))) && !(enViejo || []).some((t) => t.includes('Íñigo')),
      `${JSON.stringify(enNuevo)} ${JSON.stringify(enViejo)}`);
    await page.screenshot({ path: path.join(shotDir, 'agenda_mes.png'), fullPage: true });

    // The two notices of the vehicle: the inspection postponed a week, the
    // service dismissed and then reactivated.
    const filaAviso = (etiqueta) =>
      `#avisos-tabla tr.aviso-fila:has(.aviso-etiqueta:text-is("${etiqueta}")):has(a.matricula:text-is("${MATRICULA}"))`;
    const hayFila = (etiqueta) => page.$(filaAviso(etiqueta)).then((e) => e !== null);
    await visit(page, url('/avisos/'));
    check('los avisos de la ITV y de la revisión están en la lista', (await hayFila('ITV')) && (await hayFila('Revisión')));
    const rp = await conRespuesta(page, '/avisos/posponer/',
      () => page.click(`${filaAviso('ITV')} .aviso-posponer button[name="dias"][value="7"]`));
    check('posponer la ITV una semana responde 200', rp?.status() === 200, String(rp?.status()));
    // The rows of the fragment on screen, as "label plate".
    const filasEnPantalla = () => page.$$eval('#avisos-tabla tr.aviso-fila', (trs) => trs.map((tr) =>
      `${tr.querySelector('.aviso-etiqueta')?.textContent.trim()} ${tr.querySelector('a.matricula')?.textContent.trim()}`));
    const sinFila = (texto) => hasta(page, (t) => ![...document.querySelectorAll('#avisos-tabla tr.aviso-fila')].some((tr) =>
      `${tr.querySelector('.aviso-etiqueta')?.textContent.trim()} ${tr.querySelector('a.matricula')?.textContent.trim()}` === t), texto);
    check('y la ITV desaparece de la lista, la revisión sigue',
      (await sinFila(`ITV ${MATRICULA}`)) && (await filasEnPantalla()).includes(`Revisión ${MATRICULA}`));
    const rd = await conRespuesta(page, '/avisos/descartar/',
      () => page.click(`${filaAviso('Revisión')} button:has-text("Descartar")`));
    check('descartar la revisión responde 200', rd?.status() === 200, String(rd?.status()));
    check('y la revisión desaparece también', await sinFila(`Revisión ${MATRICULA}`));
    await visit(page, url('/avisos/?plazo=descartados'));
    const filaCallada = `#avisos-tabla tr.aviso-descartado:has(a.matricula:text-is("${MATRICULA}"))`;
    check('la revisión está entre los descartados', (await page.$(filaCallada)) !== null);
    await enviar(page, `${filaCallada} button:has-text("Reactivar")`);
    check('reactivar vuelve a los descartados, ya sin ella',
      new URL(page.url()).searchParams.get('plazo') === 'descartados' && (await page.$(filaCallada)) === null, page.url());
    await visit(page, url('/avisos/'));
    check('reactivada, la revisión vuelve a la lista y la ITV sigue pospuesta',
      (await hayFila('Revisión')) && !(await hayFila('ITV')));

    // The global search of the top bar, accents and case aside.
    const buscar = async (texto) => {
      const r = await conRespuesta(page, '/buscar/', () => page.fill('form.buscar-global input[name="q"]', texto), 'GET');
      check(`buscar «${texto}» responde 200`, r?.status() === 200, String(r?.status()));
      await hasta(page, (t) => document.querySelector('#buscar-resultados .buscar-resultados')?.getAttribute('aria-label')
        .includes(t), texto);
      return page.$$eval('#buscar-resultados a', (as) => as.map((a) => a.getAttribute('href')));
    };
    const porNombre = await buscar('INIGO');
    check('«INIGO» encuentra al cliente y su orden', porNombre.includes(ficha) && porNombre.includes(orden), porNombre.join(' '));
    const porMatricula = await buscar('5521');
    check('«5521» encuentra el vehículo y la orden', porMatricula.includes(vehiculo) && porMatricula.includes(orden),
      porMatricula.join(' '));
    await Promise.all([page.waitForNavigation(), page.click(`#buscar-resultados a[href="${vehiculo}"]`)]);
    check('el resultado abre la ficha del vehículo', new URL(page.url()).pathname === vehiculo, page.url());

    // The dashboard: its counters and the order chart of its explorer. A
    // fresh desktop asks for its terms once before the dashboard.
    await visit(page, url('/?explorador=ordenes'));
    if (await page.$('input[name="acepta"]')) {
      await page.check('input[name="acepta"]');
      await enviar(page, 'button[type="submit"]:has-text("Aceptar")');
      await visit(page, url('/?explorador=ordenes'));
    }
    check('el panel dibuja la gráfica de órdenes', await hasta(page, () => [...document.querySelectorAll('canvas[data-grafica]')]
      .some((c) => c.dataset.grafica === 'ordenes_estado' && window.Chart && window.Chart.getChart(c) && c.width > 0)));
    check('y el globo deja el contador de la bandeja en 0', await hasta(page,
      () => document.querySelector('#globulo-portal') && document.querySelector('#n-bandeja')?.textContent.trim() === '0'));
    await page.waitForTimeout(1200);  // the charts' entry animation
    await page.screenshot({ path: path.join(shotDir, 'inicio_panel.png'), fullPage: true });

    // The reports page draws the charts of this month's order.
    await visit(page, url('/informes/?tipo=ordenes&preset=mes'));
    check('los informes dibujan las gráficas de las órdenes', await hasta(page, () => {
      const dibujadas = [...document.querySelectorAll('canvas[data-grafica]')]
        .filter((c) => window.Chart && window.Chart.getChart(c) && c.width > 0).map((c) => c.dataset.grafica);
      return dibujadas.includes('ordenes_estado') && dibujadas.includes('ordenes_tipo');
    }));
    await page.waitForTimeout(1200);
    await page.screenshot({ path: path.join(shotDir, 'informes_ordenes.png'), fullPage: true });

    check('ningún recurso falla', failures.length === 0, failures.join(', '));
    check('sin errores de JavaScript', pageErrors.length === 0, pageErrors.join(' | '));
  } catch (e) {
    check('prueba del navegador', false, e.message);
    if (process.env.VEL_BROWSER_DEBUG && browser) {
      for (const ctx of browser.contexts()) for (const p of ctx.pages()) {
        console.log('URL', p.url());
        await p.screenshot({ path: path.join(shotDir, 'dia_fallo.png'), fullPage: true });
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
