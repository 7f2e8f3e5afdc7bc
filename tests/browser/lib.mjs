// What the browser tests share: the check list and its closing line, the
// desktop server started on a throw-away data folder, Debian's Chromium
// through playwright-core, and the watch for failed resources and JavaScript
// errors of a page.
import { spawn, execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = path.resolve(process.argv[2] || process.env.VEL_TEST_BUILD_DIR || path.join(root, 'build/test'));
export const desktop = path.join(buildDir, 'vel_desktop/velmora-desktop');
export const manage = path.join(buildDir, 'vel_server/velmora-manage');
export const shotDir = path.join(root, 'build/browser');

const results = [];
export function check(name, ok, detail = '') {
  results.push(ok);
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${!ok && detail ? `: ${detail}` : ''}`);
}

// Prints "browser: N passed, N failed" and ends the process with its status.
export function finish() {
  const passed = results.filter(Boolean).length;
  const failed = results.length - passed;
  console.log(`browser: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

export function whichChromium() {
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
}

// The environment of the desktop programs on `dataBase`, plus `extra`.
export function desktopEnv(dataBase, extra = {}) {
  const env = { ...process.env, VEL_DATA_BASE: dataBase, ...extra };
  delete env.VEL_SETTINGS_MODULE;
  delete env.VEL_DATA_DIR;
  return env;
}

// Starts the desktop server and resolves with its printed address.
export function startDesktop(dataBase, extra = {}) {
  const child = spawn(desktop, ['--no-window'], { env: desktopEnv(dataBase, extra), stdio: ['ignore', 'pipe', 'inherit'] });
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
  return { child, address, exited };
}

// Interrupts the server as Ctrl+C would and resolves with its exit status
// ('timeout' after 30 s, when it is killed).
export async function stopDesktop(server) {
  server.child.kill('SIGINT');
  const code = await Promise.race([server.exited, new Promise((r) => setTimeout(() => r('timeout'), 30000))]);
  if (code === 'timeout') server.child.kill('SIGKILL');
  return code;
}

export async function launchBrowser(executablePath) {
  return chromium.launch({
    executablePath,
    headless: true,
    // Playwright adds --no-sandbox itself when the sandbox is off; root
    // cannot use Chromium's sandbox.
    chromiumSandbox: process.getuid() !== 0,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run'],
  });
}

// A new page that records every failed resource and JavaScript error.
export async function watchedPage(browser) {
  const page = await browser.newPage({ viewport: { width: 1366, height: 850 } });
  const failures = [];
  const pageErrors = [];
  page.on('response', (r) => { if (r.status() >= 400) failures.push(`${r.status()} ${r.url()}`); });
  page.on('requestfailed', (r) => failures.push(`${r.failure()?.errorText} ${r.url()}`));
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  return { page, failures, pageErrors };
}

// A workshop and its administrator on a fresh data folder, as a deployment's
// start-up makes them: the schema, then the bootstrap commands, which read
// VEL_BOOTSTRAP_* from `extra`.
export function bootstrapDesktop(dataBase, extra) {
  for (const command of ['migrate', 'bootstrap_taller', 'bootstrap_admin']) {
    execFileSync(manage, [command], { env: desktopEnv(dataBase, extra), stdio: ['ignore', 'ignore', 'inherit'] });
  }
}

// Signs in on the sign-in page the browser is on and accepts the first-run
// terms when the desktop asks for them; resolves once the page after them
// has loaded.
export async function signIn(page, telefono, password) {
  await page.fill('input[name="telefono"]', telefono);
  await page.fill('input[name="password"]', password);
  await Promise.all([page.waitForNavigation(), page.click('form.formulario-acceso button[type="submit"]')]);
  if (new URL(page.url()).pathname === '/bienvenida/') {
    await page.check('input[name="acepta"]');
    await Promise.all([page.waitForNavigation(), page.click('form.formulario-onboarding button[type="submit"]')]);
  }
}

// An RGB PNG of `ancho` × `alto` whose pixel (x, y) is `color(x, y)` ([r, g, b]),
// built by hand so the tests need no image library.
export function png(ancho, alto, color) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(ancho, 0);
  ihdr.writeUInt32BE(alto, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const filas = Buffer.alloc((ancho * 3 + 1) * alto);
  for (let y = 0; y < alto; y++) {
    for (let x = 0; x < ancho; x++) filas.set(color(x, y), y * (ancho * 3 + 1) + 1 + x * 3);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(filas)), chunk('IEND', Buffer.alloc(0))]);
}
