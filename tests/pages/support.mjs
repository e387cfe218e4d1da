// Shared set-up of the page tests: the real service in a scratch working
// directory on a free loopback port, and headless Chromium driven by
// playwright-core with every request to another host refused and recorded.
//
//   const service = await startService();          // build/zuv41 --web internal
//   const browser = await launchBrowser();
//   const { page, foreign, consoleLines } = await openPage(browser, service, '/?token=' + service.token);
//   ...
//   await browser.close(); await service.stop();
//
// Environment: ZUV41_BINARY (the program; default build/zuv41 in the source
// tree), ZUV41_CHROMIUM (default /usr/bin/chromium).
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.ZUV41_SOURCE_DIR || path.resolve(here, '..', '..');
export const binary = process.env.ZUV41_BINARY || path.join(sourceDir, 'build', 'zuv41');

// Chromium flags for a closed network: no background traffic, no sandbox
// (the tests may run as root).
export const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

async function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitFor(predicate, what, limitMs = 60000) {
  const started = Date.now();
  for (;;) {
    if (await predicate()) return;
    if (Date.now() - started > limitMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts the service. Options: args (extra command-line arguments), dir (a
// working directory to reuse, e.g. for a restart), env (added variables).
export async function startService({ args = [], dir, env = {} } = {}) {
  const workDir = dir || (await mkdtemp(path.join(os.tmpdir(), 'zuv41-pages-')));
  const port = await freePort();
  const child = spawn(binary, ['--web', 'internal', '--listen', `127.0.0.1:${port}`, ...args], {
    cwd: workDir,
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  let exited = null;
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  child.on('exit', (code, signal) => { exited = { code, signal }; });

  const url = `http://127.0.0.1:${port}`;
  let token = '';
  await waitFor(() => {
    if (exited) throw new Error(`service exited early (${JSON.stringify(exited)}):\n${output}`);
    const found = /Access token: ([0-9a-f]+)/.exec(output);
    if (found) token = found[1];
    return Boolean(token);
  }, 'the access token');
  await waitFor(async () => {
    if (exited) throw new Error(`service exited early:\n${output}`);
    try {
      const reply = await fetch(`${url}/health`);
      return reply.ok;
    } catch {
      return false;
    }
  }, 'the health probe');

  return {
    url,
    port,
    token,
    dir: workDir,
    output: () => output,
    // Ends the service; removes the working directory unless keepDir.
    async stop({ keepDir = Boolean(dir) } = {}) {
      if (!exited) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await gone;
        clearTimeout(timer);
      }
      if (!keepDir) await rm(workDir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.ZUV41_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: chromiumArgs,
  });
}

// A new page in a fresh context at the given size. Requests to any origin
// other than the service's are aborted and listed in `foreign`; console
// messages and page errors are collected in `consoleLines`.
export async function openPage(browser, service, pathAndQuery, { width = 1280, height = 900 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const foreign = [];
  const consoleLines = [];
  const origin = new URL(service.url).origin;
  await context.route('**/*', (route) => {
    const target = route.request().url();
    if (target.startsWith('data:') || target.startsWith('blob:') || new URL(target).origin === origin) {
      return route.continue();
    }
    foreign.push(target);
    return route.abort();
  });
  const page = await context.newPage();
  page.on('console', (message) => consoleLines.push(message.text()));
  page.on('pageerror', (error) => consoleLines.push(`pageerror: ${error.message}`));
  if (pathAndQuery !== undefined) await page.goto(service.url + pathAndQuery);
  return { context, page, foreign, consoleLines };
}
