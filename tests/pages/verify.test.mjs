// The verification page in headless Chromium against the real service, with
// a fake KRYL server on loopback receiving the login callbacks.
import assert from 'node:assert/strict';
import { createHash, pbkdf2Sync } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, sourceDir, startService } from './support.mjs';

const USER = 'ardent.vale:lumen-quartz.yorv';
const SECRET = 'Quiet-Harbour-42';
const PASSPHRASE = 'tide';

// The salt pieces as the service defines them, read from its source.
const constants = readFileSync(path.join(sourceDir, 'core', 'constants.hpp'), 'utf8');
function constant(name) {
  const found = new RegExp(`${name} = "([^"]*)"`).exec(constants);
  assert.ok(found, `${name} in core/constants.hpp`);
  return found[1];
}
const SALT_PREFIX = constant('kAuthProofSaltPrefix');
const SALT_SEPARATOR = constant('kAuthProofSaltSeparator');
const SALT_SUFFIX = constant('kAuthProofSaltSuffix');

// The proof and session fingerprint, computed here with Node's own crypto.
function expectedProof(secret, passphrase, user, code) {
  const out = pbkdf2Sync(Buffer.from(secret + passphrase, 'utf8'),
    Buffer.from(SALT_PREFIX + user + SALT_SEPARATOR + code + SALT_SUFFIX, 'utf8'), 600000, 64, 'sha256');
  return {
    proof: out.subarray(0, 32).toString('hex'),
    fingerprint: createHash('sha256').update(out.subarray(32)).digest('hex').slice(0, 16),
  };
}

// A KRYL server that records the callbacks it receives and answers 200.
async function startKryl() {
  const received = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      received.push({ method: req.method, url: req.url, body });
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('ok');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { received, address: `127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

let service;
let browser;
let kryl;
before(async () => {
  service = await startService();
  browser = await launchBrowser();
  kryl = await startKryl();
});
after(async () => {
  await browser?.close();
  await service?.stop();
  await kryl?.close();
});

async function startLogin() {
  const reply = await fetch(`${service.url}/api/auth/init`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: USER, server_addr: kryl.address, server_id: 'srv-7' }),
  });
  assert.equal(reply.status, 200);
  const body = await reply.json();
  return body.code;
}

// The verification page of a new login, with a paused page clock that the
// test moves itself.
async function openLogin() {
  const code = await startLogin();
  const { context, page, consoleLines } = await openPage(browser, service);
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  const approvals = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/api/auth/approve')) approvals.push(request.postDataJSON());
  });
  await page.goto(`${service.url}/verify/${code}?user=${encodeURIComponent(USER)}`);
  return { code, context, page, consoleLines, approvals };
}

async function statusOf(page) {
  return page.evaluate(() => {
    const line = document.getElementById('status');
    return { text: line.textContent, className: line.className, visible: line.offsetParent !== null };
  });
}

test('the page shows the code, user, server and a running countdown', async () => {
  const { code, context, page } = await openLogin();
  assert.equal(await page.title(), 'YORV Authentication · ZUV-41');
  assert.equal(await page.textContent('#code'), code);
  assert.equal(await page.textContent('#username'), USER);
  assert.match(await page.textContent('.info'), new RegExp(`Server:\\s*${kryl.address.replace(/\./g, '\\.')}`));
  const shown = Number.parseInt(await page.textContent('#timer'), 10);
  assert.ok(shown > 250 && shown <= 300, `timer ${shown}`);
  await page.clock.runFor(3000);
  assert.equal(await page.textContent('#timer'), `${shown - 3}s`);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'secret');
  await context.close();
});

test('a secret of 7 characters is refused in the page and nothing is posted', async () => {
  const { context, page, approvals } = await openLogin();
  await page.fill('#secret', 'Seven77');
  await page.fill('#passphrase', 'extra');
  await page.click('#submitBtn');
  await page.press('#secret', 'Enter');
  const status = await statusOf(page);
  assert.equal(status.text, 'Master secret must be at least 8 characters');
  assert.equal(status.className, 'status error');
  assert.equal(await page.inputValue('#secret'), 'Seven77');
  assert.equal(await page.inputValue('#passphrase'), 'extra');
  assert.equal(await page.isEnabled('#submitBtn'), true);
  assert.deepEqual(approvals, []);
  assert.equal(page.url().includes('/verify/'), true);
  await context.close();
});

test('the page posts the independently computed proof and shows the session fingerprint', async () => {
  const { code, context, page, consoleLines, approvals } = await openLogin();
  const before = kryl.received.length;
  await page.fill('#secret', SECRET);
  await page.fill('#passphrase', PASSPHRASE);
  await page.click('#submitBtn');
  await page.waitForSelector('#status.success');

  const expected = expectedProof(SECRET, PASSPHRASE, USER, code);
  assert.deepEqual(approvals, [{ code, proof: expected.proof, username: USER, fingerprint: expected.fingerprint }]);
  assert.equal((await statusOf(page)).text, '✅ Authentication successful');
  assert.equal(await page.isVisible('#authForm'), false);
  assert.match(await page.textContent('#session'), /Session Fingerprint:/);
  assert.equal(await page.textContent('#sessionFingerprint'), expected.fingerprint);

  // The KRYL server heard of it; the login is over.
  assert.equal(kryl.received.length, before + 1);
  assert.equal(kryl.received[before].url, `/auth-callback/${code}`);
  assert.deepEqual(JSON.parse(kryl.received[before].body), { code, success: true, username: USER });
  const status = await (await fetch(`${service.url}/api/auth/status?code=${code}`)).json();
  assert.equal(status.status, 'expired');

  // Long values never reach the console whole.
  const consoleText = consoleLines.join('\n');
  assert.ok(!consoleText.includes(code), consoleText);
  assert.ok(!consoleText.includes(expected.proof), consoleText);
  assert.match(consoleText, /\.\.\.\[REDACTED\]/);
  await context.close();
});

test('a secret and passphrase give the proof of the two typed together', async () => {
  const { code, context, page, approvals } = await openLogin();
  await page.fill('#secret', SECRET + PASSPHRASE);
  await page.click('#submitBtn');
  await page.waitForSelector('#status.success');
  assert.equal(approvals[0].proof, expectedProof(SECRET, PASSPHRASE, USER, code).proof);
  await context.close();
});

test('a 403 from the service shows only "Authentication failed" and the button comes back', async () => {
  const { code, context, page, consoleLines, approvals } = await openLogin();
  // The approval reaches the real service with another user's name.
  await page.route('**/api/auth/approve', (route) => {
    const body = route.request().postDataJSON();
    return route.continue({ postData: JSON.stringify({ ...body, username: 'other.name:a-b.yorv' }) });
  });
  await page.fill('#secret', SECRET);
  await page.click('#submitBtn');
  await page.waitForSelector('#status.error');
  assert.equal(approvals.length, 1);
  assert.equal((await statusOf(page)).text, '❌ Authentication failed');
  assert.equal(await page.isEnabled('#submitBtn'), true);
  assert.equal(await page.isVisible('#authForm'), true);
  assert.equal(await page.inputValue('#secret'), '');
  assert.ok(consoleLines.some((line) => line.includes('Username mismatch')), consoleLines.join('\n'));
  // The login is still pending.
  const status = await (await fetch(`${service.url}/api/auth/status?code=${code}`)).json();
  assert.equal(status.status, 'pending');
  await context.close();
});

test('the button is disabled when the countdown reaches 0', async () => {
  const { context, page, approvals } = await openLogin();
  await page.fill('#secret', SECRET);
  const shown = Number.parseInt(await page.textContent('#timer'), 10);
  await page.clock.runFor((shown - 1) * 1000);
  assert.equal(await page.textContent('#timer'), '1s');
  assert.equal(await page.isEnabled('#submitBtn'), true);
  await page.clock.runFor(1000);
  assert.equal(await page.textContent('#timer'), 'Expired');
  assert.equal(await page.isEnabled('#submitBtn'), false);
  const status = await statusOf(page);
  assert.equal(status.text, 'Authentication code expired. Please restart the login process.');
  assert.equal(status.className, 'status error');
  await page.press('#secret', 'Enter');
  assert.deepEqual(approvals, []);
  await context.close();
});
