// Browser journey through the whole program on the showcase workshop, as a
// workshop's day, on the real desktop server (velmora-desktop --no-window on
// a throw-away data folder, sign-in required): the data folder is migrated
// and filled by `velmora-manage seed_showcase`, and a staff administrator of
// "Taller Demo" is created with `crear_usuario_taller`. Then: the dashboard;
// the first customer's card and vehicle, and portal access for her; the
// customer accepts her sent estimate in the portal; staff convert it into an
// order, do its task, finish it and invoice it through the issue wizard; the
// agenda; a sent purchase order received into stock; a report downloaded as
// XLSX and as PDF; customers imported from a CSV and orders exported as XLSX.
// No resource may fail, no JavaScript error may occur on any page visited and
// the server may log no error. Leaves screenshots of the main steps in
// build/browser/jornada_*.png.
//
//   node tests/browser/jornada_camino.mjs [BUILD_DIR]      (default build/test)
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  check, desktop, desktopEnv, finish, launchBrowser, manage, shotDir, signIn, stopDesktop, watchedPage, whichChromium,
} from './lib.mjs';

const TELEFONO = '600555666';
const PASSWORD = 'clave-de-la-jornada-8';
const NIF_TALLER = 'B87654323';
// The showcase's first customer, her first vehicle and her sent estimate.
const CLIENTE = 'Lucía Navarro Gil';
const TELEFONO_CLIENTE = '612345678';
const MATRICULA = '1234LBC';
const PRESUPUESTO = 'Cambio de distribución y bomba de agua';
// The sent purchase order of tyres: 8 of NEU-205-55-16 come in.
const REFERENCIA = 'NEU-205-55-16';
const ESPERA = 20000;

const plano = (s) => (s || '').replace(/[\s\u00a0\u202f]+/g, ' ').trim();
const ruta = (page) => new URL(page.url()).pathname;

// The desktop server with its log kept: stderr is both shown and collected.
function startDesktopConLog(dataBase, extra) {
  const child = spawn(desktop, ['--no-window'], { env: desktopEnv(dataBase, extra), stdio: ['ignore', 'pipe', 'pipe'] });
  const log = [];
  child.stderr.on('data', (chunk) => {
    log.push(chunk.toString());
    process.stderr.write(chunk);
  });
  const address = new Promise((resolve, reject) => {
    let buffer = '';
    const timer = setTimeout(() => reject(new Error('velmora-desktop no imprimió su dirección en 60 s')), 60000);
    child.stdout.on('data', (chunk) => {
      buffer += chunk.toString();
      const m = buffer.match(/^\[vel-desktop\] sirviendo en (http:\/\/127\.0\.0\.1:\d+\/) \(Ctrl\+C para salir\)$/m);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`velmora-desktop terminó antes de servir (estado ${code})`));
    });
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal ? signal : code)));
  return { child, address, exited, log };
}

function manageCmd(dataBase, extra, args) {
  return execFileSync(manage, args, { env: desktopEnv(dataBase, extra), encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
}

// The same-site links of every page visited, by page, to follow at the end.
const enlacesVistos = new Map();

async function visit(page, url) {
  const r = await page.goto(url, { waitUntil: 'load' });
  const origen = new URL(url).origin;
  const hrefs = await page.$$eval('a[href]', (as) => as.map((a) => a.href)).catch(() => []);
  if (!enlacesVistos.has(page)) enlacesVistos.set(page, new Set());
  for (const h of hrefs) {
    const u = new URL(h);
    u.hash = '';
    if (u.origin === origen) enlacesVistos.get(page).add(u.toString());
  }
  return r?.status();
}

// Follows every link collected on `page` with its cookies; the broken ones.
async function enlacesRotos(page) {
  const rotos = [];
  for (const href of enlacesVistos.get(page) || []) {
    const r = await page.context().request.get(href, { timeout: ESPERA }).catch((e) => ({ status: () => e.message }));
    if (!(Number(r.status()) < 400)) rotos.push(`${r.status()} ${new URL(href).pathname}${new URL(href).search}`);
  }
  return rotos;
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
  await Promise.all([page.waitForNavigation({ timeout: ESPERA }), page.click(selector)]);
  return ruta(page);
}

// The href of the first link under `ambito` whose text holds `texto` and whose
// address matches `patron`.
async function enlace(page, ambito, texto, patron) {
  return page.$$eval(`${ambito} a[href]`, (as, [t, p]) => {
    const re = new RegExp(p);
    const a = as.find((x) => re.test(x.getAttribute('href')) && x.closest('tr, li, article, div')?.textContent.includes(t));
    return a ? a.getAttribute('href') : '';
  }, [texto, patron.source]);
}

async function foto(page, nombre) {
  await page.screenshot({ path: path.join(shotDir, `jornada_${nombre}.png`), fullPage: true });
}

async function main() {
  const executablePath = whichChromium();
  if (!executablePath) {
    check('chromium en el PATH', false, 'instala el paquete chromium');
    return;
  }
  const dataBase = mkdtempSync(path.join(tmpdir(), 'velmora-jornada-'));
  const extra = { VEL_REQUIERE_LOGIN: '1' };
  manageCmd(dataBase, extra, ['migrate']);
  const siembra = manageCmd(dataBase, extra, ['seed_showcase']);
  check('seed_showcase termina con su resumen', siembra.includes('seed_showcase completado.'), siembra.slice(-400));
  const usuario = manageCmd(dataBase, extra, ['crear_usuario_taller', '--telefono', TELEFONO, '--password', PASSWORD,
    '--rol', 'admin', '--nombre', 'Rocío Jefa de Taller', '--taller-nif', NIF_TALLER]);
  check('crear_usuario_taller da un administrador del Taller Demo',
    usuario.includes('Usuario creado: +34600555666 | rol=admin | taller=Taller Demo'), usuario);

  const server = startDesktopConLog(dataBase, extra);
  let browser;
  try {
    const base = await server.address;
    const url = (p) => new URL(p, base).toString();
    browser = await launchBrowser(executablePath);
    const staff = await watchedPage(browser);
    const s = staff.page;
    s.on('console', (m) => { if (m.type() === 'error') staff.pageErrors.push(`consola: ${m.text()}`); });
    // Receiving a purchase order asks before it books stock.
    s.on('dialog', (d) => d.accept());
    mkdirSync(shotDir, { recursive: true });

    // Morning: sign in and the dashboard.
    await visit(s, url('/'));
    check('sin sesión, el programa lleva a entrar', ruta(s) === '/entrar/', s.url());
    await signIn(s, TELEFONO, PASSWORD);
    if (ruta(s) !== '/') await visit(s, url('/'));
    check('el panel de inicio', ruta(s) === '/', s.url());
    check('el panel dibuja sus gráficas', await hasta(s, () => [...document.querySelectorAll('canvas[data-grafica]')]
      .some((c) => window.Chart && window.Chart.getChart(c) && c.width > 0)));
    check('y el logo dibujado del taller está en la barra', await hasta(s, () => {
      const img = document.querySelector('header .marca img.logo');
      return Boolean(img && img.getAttribute('src').startsWith('/media/') && img.complete && img.naturalWidth > 0);
    }));
    await s.waitForTimeout(1200); // the charts' entry animation
    await foto(s, 'inicio');

    // The first customer and her vehicle; she gets portal access.
    await visit(s, url('/clientes/'));
    const ficha = await enlace(s, 'main', 'Navarro Gil', /^\/clientes\/[0-9a-f-]{36}\/$/);
    check('la lista de clientes enlaza a la primera clienta', ficha !== '', ficha);
    await visit(s, url(ficha));
    check('su ficha la nombra', plano(await s.textContent('h1')).includes(CLIENTE), plano(await s.textContent('h1')));
    const vehiculo = await enlace(s, 'main', MATRICULA, /^\/vehiculos\/[0-9a-f-]{36}\/$/);
    check('y enlaza su vehículo', vehiculo !== '', vehiculo);
    await s.click('#acceso-portal form button[type="submit"]');
    const clave = (await s.waitForSelector('#acceso-portal code.password', { timeout: ESPERA })
      .then((e) => e.textContent(), () => '')).trim();
    check('el taller le da acceso al portal', clave.length >= 8, clave);
    await foto(s, 'cliente');
    await visit(s, url(vehiculo));
    check('la ficha del vehículo muestra su matrícula', (await s.textContent('main')).includes(MATRICULA));
    await foto(s, 'vehiculo');

    // The customer, on her phone, accepts the estimate in the portal.
    const cliente = await watchedPage(browser);
    const c = cliente.page;
    await c.setViewportSize({ width: 390, height: 844 });
    await visit(c, url('/portal/'));
    check('sin sesión, el portal lleva a entrar', ruta(c) === '/portal/entrar/', c.url());
    await c.fill('input[name="telefono"]', TELEFONO_CLIENTE);
    await c.fill('input[name="password"]', clave);
    await Promise.all([c.waitForNavigation(), c.click('form button[type="submit"]')]);
    if (ruta(c) === '/portal/consentimientos/') {
      await c.check('input[name="consentimiento_rgpd"]');
      await Promise.all([c.waitForNavigation(), c.click('form.portal-form button[type="submit"]')]);
    }
    check('la clienta entra en la portada del portal', ruta(c) === '/portal/', c.url());
    check('que la saluda', (await c.textContent('main')).includes('Hola, Lucía'));
    await visit(c, url('/portal/presupuestos/'));
    check('su presupuesto enviado espera respuesta', (await c.textContent('main')).includes('Pendiente de su respuesta'));
    await Promise.all([c.waitForNavigation(), c.click(`.portal-fila:has-text("${PRESUPUESTO}") a.portal-fila-cabeza`)]);
    check('el presupuesto muestra su trabajo', (await c.textContent('main')).includes(PRESUPUESTO));
    await foto(c, 'portal_presupuesto');
    await Promise.all([c.waitForNavigation(), c.click('button[name="accion"][value="aceptar"]')]);
    check('aceptarlo deja el aviso', (await c.textContent('main'))
      .includes('Presupuesto aceptado. El taller se pondrá en contacto contigo.'));

    // Staff see the decision and convert the estimate into an order.
    await visit(s, url('/presupuestos/'));
    const presupuesto = await enlace(s, 'main table', 'Navarro Gil', /^\/presupuestos\/[0-9a-f-]{36}\/$/);
    check('la lista de presupuestos lo enlaza', presupuesto !== '', presupuesto);
    await visit(s, url(presupuesto));
    check('es el suyo', (await s.textContent('main')).includes(PRESUPUESTO));
    check('el presupuesto está aceptado', plano(await s.textContent('.orden-titulo h1 .estado-or')) === 'Aceptado',
      plano(await s.textContent('h1')));
    const orden = await enviar(s, '.orden-acciones button:has-text("Convertir en OR")');
    check('convertirlo lleva a la orden nueva', /^\/ordenes\/[0-9a-f-]{36}\/$/.test(orden), orden);
    const numeroOrden = plano(await s.textContent('.orden-titulo h1')).match(/OR-\d+/)?.[0] || '';
    const lineas = await s.$$eval('#seccion-lineas tr.linea:not(.linea-alta)', (trs) => trs.length);
    check('la orden lleva las dos líneas del presupuesto', lineas === 2, String(lineas));

    // The order worked: a task added and done, then the order finished.
    await s.click('#pestana-tareas');
    await s.fill('#tarea-descripcion', 'Sustituir la correa y la bomba de agua');
    const rt = await conRespuesta(s, '/tarea/nueva/', () => s.click('#seccion-tareas form.formulario-en-linea button'));
    check('añadir la tarea responde 200', rt?.status() === 200, String(rt?.status()));
    await s.waitForSelector('#seccion-tareas li.tarea button.casilla', { timeout: ESPERA });
    const rh = await conRespuesta(s, '/toggle/', () => s.click('#seccion-tareas li.tarea button.casilla'));
    check('marcarla hecha responde 200', rh?.status() === 200, String(rh?.status()));
    check('la tarea queda hecha', await hasta(s,
      () => document.querySelector('#seccion-tareas li.tarea button.casilla')?.getAttribute('aria-pressed') === 'true'));
    await enviar(s, '.orden-acciones a:has-text("Editar")');
    await s.selectOption('select[name="estado"]', 'terminada');
    const trasEditar = await enviar(s, 'form.formulario button[type="submit"]');
    check('guardar el estado vuelve a la orden', trasEditar === orden,
      `${trasEditar} ${plano(await s.textContent('main')).slice(0, 300)}`);
    check('que queda terminada', plano(await s.textContent('.orden-titulo h1 .estado-or')) === 'Terminada',
      plano(await s.textContent('h1')));
    await foto(s, 'orden');

    // Invoiced through the issue wizard.
    const asistente = await enviar(s, '.orden-acciones a:has-text("Facturar")');
    check('«Facturar» abre el asistente', asistente === `${orden}facturar/`, asistente);
    const numeroFactura = await s.inputValue('#id_numero_completo');
    check('con un número propuesto', /^[A-Z0-9]+-\d{4}-\d{5}$/.test(numeroFactura), numeroFactura);
    await foto(s, 'asistente');
    await s.fill('#id_referencia_externa', 'CSV-JORNADA-001');
    const factura = await enviar(s, 'form.fac-vuelta button[type="submit"]');
    check('registrar la factura lleva a su página', /^\/facturas\/[0-9a-f-]{36}\/$/.test(factura),
      `${factura} ${plano(await s.textContent('main')).slice(0, 300)}`);
    const tituloFactura = plano(await s.textContent('h1'));
    check('la factura está emitida con su número', tituloFactura.includes(numeroFactura) && tituloFactura.includes('Emitida'),
      tituloFactura);
    await foto(s, 'factura');
    await visit(s, url(orden));
    check('la orden enlaza su factura', (await s.$(`.orden-acciones a[href="${factura}"]`)) !== null);

    // The agenda: the month of the confirmed service of customer 5.
    const cita = new Date(Date.now() + 5 * 86400000);
    await visit(s, url(`/agenda/?anio=${cita.getFullYear()}&mes=${cita.getMonth() + 1}`));
    const chips = await s.$$eval('.agenda-dia:not(.fuera-de-mes) .agenda-chip', (cs) => cs.map((x) => x.textContent));
    check('la agenda del mes muestra la revisión de Elena', chips.some((t) => t.includes('Elena')), chips.join(' | '));
    await foto(s, 'agenda');

    // A sent purchase order received: the tyres come into stock.
    await visit(s, url('/productos/'));
    const producto = await enlace(s, 'main', REFERENCIA, /^\/productos\/[0-9a-f-]{36}\/$/);
    check('la lista de productos enlaza los neumáticos', producto !== '', producto);
    const stock = async () => {
      await visit(s, url(producto));
      const t = plano(await s.textContent('#inventario-section .stock-actual'));
      return Number((t.match(/Stock: ([\d.,]+)/)?.[1] || 'NaN').replace(/\./g, '').replace(',', '.'));
    };
    const antes = await stock();
    await visit(s, url('/pedidos/'));
    const pedido = await enlace(s, 'main', 'PED-3', /^\/pedidos\/[0-9a-f-]{36}\/$/);
    check('la lista de pedidos enlaza el pedido de neumáticos', pedido !== '', pedido);
    await visit(s, url(pedido));
    check('que está enviado', plano(await s.textContent('h1')).includes('Enviado'), plano(await s.textContent('h1')));
    await enviar(s, 'form.pedido-acciones button[value="recibir"]');
    check('recibirlo lo deja recibido', plano(await s.textContent('h1')).includes('Recibido'), plano(await s.textContent('h1')));
    await foto(s, 'pedido');
    const despues = await stock();
    check('y suma sus 8 neumáticos al stock', despues === antes + 8, `${antes} → ${despues}`);
    const kardex = plano(await s.textContent('#inventario-section table.tabla-kardex tbody tr'));
    check('con la entrada en el kardex', kardex.includes('Recepción de pedido') && kardex.includes('PED-3'), kardex);

    // A report, as a workbook and as a PDF.
    await visit(s, url('/informes/?tipo=ordenes&preset=mes'));
    check('los informes dibujan las gráficas de las órdenes', await hasta(s, () => {
      const dibujadas = [...document.querySelectorAll('canvas[data-grafica]')]
        .filter((c) => window.Chart && window.Chart.getChart(c) && c.width > 0).map((c) => c.dataset.grafica);
      return dibujadas.includes('ordenes_estado') && dibujadas.includes('ordenes_tipo');
    }));
    await s.waitForTimeout(1200); // the charts' entry animation
    await foto(s, 'informes');
    for (const [boton, tipo, firma] of [
      ['Descargar Excel', 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'PK'],
      ['Ver PDF', 'application/pdf', '%PDF'],
    ]) {
      const href = await s.getAttribute(`a.boton:has-text("${boton}")`, 'href');
      const r = await s.context().request.get(url(href || '/'));
      const cuerpo = await r.body();
      check(`el informe «${boton}» se descarga con su tipo`,
        r.status() === 200 && (r.headers()['content-type'] || '').startsWith(tipo) &&
        cuerpo.length > 200 && cuerpo.subarray(0, firma.length).toString('latin1') === firma,
        `${r.status()} ${r.headers()['content-type']} ${cuerpo.length}`);
    }

    // Customers imported from a small CSV.
    const csv = path.join(dataBase, 'clientes.csv');
    writeFileSync(csv, 'Nombre;Móvil;Población\r\nNuria Gómez Sanz;600222001;Alcorcón\r\nÓscar Peña Ruiz;600222002;Getafe\r\n');
    await visit(s, url('/config/importexport/'));
    await s.selectOption('select[name="entidad"]', 'cliente');
    await s.setInputFiles('input[name="fichero"]', csv);
    await enviar(s, 'form[enctype="multipart/form-data"] button[type="submit"]');
    await s.selectOption('select[name="mapeo_nombre"]', 'Nombre');
    await s.selectOption('select[name="mapeo_telefono"]', 'Móvil');
    await s.selectOption('select[name="mapeo_municipio"]', 'Población');
    await enviar(s, 'form[action$="/importar/"] button.boton-primario');
    const resumen = plano(await s.textContent('.ie-resumen').catch(() => ''));
    check('la importación crea los dos clientes', resumen.includes('2 creados'), resumen);
    await foto(s, 'importacion');
    await visit(s, url('/clientes/'));
    const lista = plano(await s.textContent('main'));
    check('que están en la lista con los del taller', lista.includes('Nuria Gómez') && lista.includes(CLIENTE), lista.slice(0, 300));

    // Orders exported as a workbook.
    await visit(s, url('/config/importexport/'));
    await s.click('label[for="pestana-exportar"]');
    await s.selectOption('select[name="entidad_export"]', 'orden');
    await s.selectOption('select[name="formato_export"]', 'xlsx');
    await enviar(s, 'button[formaction$="/exportar/columnas/"]');
    const [descarga] = await Promise.all([
      s.waitForEvent('download', { timeout: ESPERA }),
      s.click('#ie-exportar button.boton-primario'),
    ]);
    const libro = readFileSync(await descarga.path());
    check('se descarga el libro de órdenes', /^orden_\d{4}-\d{2}-\d{2}\.xlsx$/.test(descarga.suggestedFilename()) &&
      libro.subarray(0, 2).toString() === 'PK' && libro.length > 1000, `${descarga.suggestedFilename()} ${libro.length}`);
    // One row per order: the ten of the showcase and the one of the day.
    const hoja = execFileSync('unzip', ['-p', await descarga.path(), 'xl/worksheets/sheet1.xml'], { encoding: 'utf8' });
    const filasLibro = (hoja.match(/<row[ >]/g) || []).length;
    check('con una fila por orden, la del día incluida', numeroOrden === 'OR-11' && filasLibro === 1 + 11,
      `${numeroOrden} ${filasLibro} filas`);

    for (const [quien, p] of [['taller', s], ['cliente', c]]) {
      const n = enlacesVistos.get(p)?.size || 0;
      const rotos = await enlacesRotos(p);
      check(`ningún enlace de las páginas visitadas está roto (${quien}, ${n} enlaces)`, n > 0 && rotos.length === 0,
        rotos.join(', '));
    }

    // A download leaves the page where it was: Chromium reports its request as aborted.
    const fallos = staff.failures.filter((f) => !(f.startsWith('net::ERR_ABORTED') && f.endsWith('/exportar/descargar/')));
    check('ningún recurso falla (taller)', fallos.length === 0, fallos.join(', '));
    check('sin errores de JavaScript (taller)', staff.pageErrors.length === 0, staff.pageErrors.join(' | '));
    check('ningún recurso falla (cliente)', cliente.failures.length === 0, cliente.failures.join(', '));
    check('sin errores de JavaScript (cliente)', cliente.pageErrors.length === 0, cliente.pageErrors.join(' | '));
  } catch (e) {
    check('prueba del navegador', false, e.message);
    if (process.env.VEL_BROWSER_DEBUG && browser) {
      for (const ctx of browser.contexts()) for (const p of ctx.pages()) {
        console.log('URL', p.url());
        await p.screenshot({ path: path.join(shotDir, 'jornada_fallo.png'), fullPage: true });
      }
    }
  } finally {
    if (browser) await browser.close();
    const code = await stopDesktop(server);
    check('velmora-desktop termina con 0 tras Ctrl+C', code === 0, String(code));
    // Log lines read "date time level logger: message"; a sanitizer report
    // carries "ERROR:" or "runtime error".
    const errores = server.log.join('').split('\n')
      .filter((l) => /^\S+ \S+ (error|critical) |ERROR:|runtime error/.test(l));
    check('el registro del servidor no lleva errores', errores.length === 0, errores.slice(0, 5).join(' | '));
    rmSync(dataBase, { recursive: true, force: true });
  }
}

await main();
finish();
