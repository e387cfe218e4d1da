// A new KRYL server's journey against the real service: setup and long poll
// from a fake KRYL side, an administrator registering it in headless
// Chromium, then bootstrap token, bootstrap, heartbeat and the server list.
// Also the registration page's refusals and how its failures end.
import assert from 'node:assert/strict';
import { createHash, createPrivateKey, createPublicKey, pbkdf2Sync } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, sourceDir, startService } from './support.mjs';

const SECRET = 'registration secret for the journey';
const PASSPHRASE = 'and its passphrase';

const WORDS = [
  'allow', 'arrive', 'air', 'budget', 'bonus', 'bleak', 'crystal', 'dragon', 'eagle', 'forest',
  'golden', 'hidden', 'iron', 'jade', 'keeper', 'light', 'magic', 'night', 'ocean', 'phoenix',
  'quantum', 'river', 'stone', 'thunder', 'united', 'valor', 'water', 'xenon', 'yellow', 'zenith',
];

// A string constant of core/constants.hpp, read from the source.
function constant(name) {
  const header = readFileSync(path.join(sourceDir, 'core', 'constants.hpp'), 'utf8');
  const found = new RegExp(`${name} = "([^"]*)";`).exec(header);
  assert.ok(found, `${name} in core/constants.hpp`);
  return found[1];
}

// The proof and page fingerprint the page must send, computed here.
function expectedRegistration({ secret, passphrase, type, identifier, code, formattedID }) {
  const sep = constant('kRegisterProofSaltSeparator');
  const salt = constant('kRegisterProofSaltPrefix') + type.toUpperCase() + sep + identifier + sep + code + sep +
    formattedID + constant('kRegisterProofSaltSuffix');
  const out = pbkdf2Sync(Buffer.from(secret + passphrase, 'utf8'), Buffer.from(salt, 'utf8'), 600000, 64, 'sha256');
  const digest = createHash('sha256').update(out.subarray(32)).digest();
  return {
    proof: out.subarray(0, 32).toString('hex'),
    fingerprint: [0, 1, 2].map((i) => WORDS[digest[i] % 30]).join('-'),
  };
}

let service;
let browser;

before(async () => {
  service = await startService();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await service?.stop();
});

async function call(method, route, body, { token = service.token } = {}) {
  const url = new URL(service.url + route);
  if (token) url.searchParams.set('token', token);
  const reply = await fetch(url, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await reply.text();
  return { status: reply.status, body: text.trim() === '' ? undefined : JSON.parse(text) };
}

// The KRYL side's long poll: repeats while the answer is "pending".
async function pollForResult(code) {
  for (;;) {
    const reply = await call('POST', '/api/server/poll', { code }, { token: '' });
    assert.equal(reply.status, 200);
    if (reply.body && reply.body.status === 'pending') continue;
    return reply.body;
  }
}

// The registration page of the URL, with the register call recorded.
async function openRegistration(url, prepare = async () => {}) {
  const session = await openPage(browser, service);
  await prepare(session);
  session.posted = [];
  session.page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/api/identity/register') {
      session.posted.push({ url: request.url(), body: JSON.parse(request.postData()) });
    }
  });
  await session.page.goto(url);
  return session;
}

async function statusOf(page) {
  return page.evaluate(() => {
    const status = document.getElementById('status');
    return { text: status.textContent, className: status.className };
  });
}

async function waitForOutcome(page) {
  await page.waitForFunction(() => /\b(success|error)\b/.test(document.getElementById('status').className),
    undefined, { timeout: 120000 });
  return statusOf(page);
}

describe('server registration journey', () => {
  test('setup, browser registration, poll result, bootstrap, heartbeat and the server list', async () => {
    const kryl = 'http://127.0.0.1:7443';
    const setup = await call('POST', '/api/server/setup', { address: kryl, server_id: '' });
    assert.equal(setup.status, 200);
    assert.equal(setup.body.success, true);
    assert.equal(setup.body.expires_in, 86400);
    const { code } = setup.body;
    // Nothing has recorded a request host yet, so the URL names the default
    // port; the administrator reaches the page where the service listens.
    const registerURL = new URL(setup.body.register_url);
    assert.equal(registerURL.hostname, '127.0.0.1');
    assert.equal(registerURL.pathname, '/register-identity');
    assert.equal(registerURL.searchParams.get('code'), code);
    assert.equal(registerURL.searchParams.get('type'), 'server');
    assert.equal(registerURL.searchParams.get('token'), service.token);
    const identifier = registerURL.searchParams.get('id');

    // The KRYL side waits while the administrator registers it.
    const polled = pollForResult(code);

    const session = await openRegistration(service.url + registerURL.pathname + registerURL.search);
    const { page } = session;
    assert.equal(await page.title(), 'Register Identity · ZUV-41');
    assert.equal(await page.textContent('#code'), code);
    assert.equal(await page.textContent('#identityType'), 'server');
    assert.equal(await page.textContent('#identifier'), identifier);
    await page.waitForFunction(() => document.body.textContent.includes('🔐 Secure token loaded'));

    await page.fill('#secret', SECRET);
    await page.fill('#passphrase', PASSPHRASE);
    await page.fill('#identityIndex', '1000');
    await page.click('#submitBtn');
    const outcome = await waitForOutcome(page);

    // What left the page: the proof and page fingerprint computed here from
    // the salt pieces of core/constants.hpp, never the secret.
    const expected = expectedRegistration({
      secret: SECRET, passphrase: PASSPHRASE, type: 'server', identifier, code, formattedID: '0001000',
    });
    assert.equal(session.posted.length, 1);
    assert.equal(new URL(session.posted[0].url).searchParams.get('token'), service.token);
    assert.deepEqual(session.posted[0].body, {
      code, proof: expected.proof, fingerprint: expected.fingerprint,
      server_id: identifier, type: 'server', device_id: 1000,
    });
    assert.ok(!JSON.stringify(session.posted).includes(SECRET));
    assert.ok(!JSON.stringify(session.posted).includes(PASSPHRASE));

    const result = await polled;
    assert.equal(outcome.className, 'status success');
    assert.equal(outcome.text, `✅ Server registered! Fingerprint: ${result.fingerprint} (Device ID: 0001000)`);
    assert.ok(!(await page.isVisible('#registerForm')));
    const shownRows = await page.textContent('.card');
    assert.ok(shownRows.includes('Identity Fingerprint:') && shownRows.includes(expected.fingerprint));
    assert.ok(shownRows.includes('Formatted ID:') && shownRows.includes('0001000'));
    for (const line of session.consoleLines) {
      assert.ok(!line.includes(SECRET) && !line.includes(PASSPHRASE) && !line.includes(expected.proof), line);
    }
    await session.context.close();

    // The poll's result: public keys only.
    assert.equal(result.success, true);
    const serverID = result.server_id;
    assert.ok(serverID);
    assert.ok(result.fingerprint);
    assert.equal(Buffer.from(result.ed25519_public, 'base64').length, 32);
    assert.ok(Buffer.from(result.dilithium_public, 'base64').length > 1000);
    assert.equal(result.dilithium_private, null);
    assert.equal(result.ed25519_private, null);
    assert.equal(result.pepper, null);
    assert.ok(!result.master_mnemonic);

    // Bootstrap with the token fetched by the KRYL side.
    const tokenReply = await call('GET', `/api/server/token?server_id=${encodeURIComponent(serverID)}`);
    assert.equal(tokenReply.status, 200);
    assert.equal(tokenReply.body.server_id, serverID);
    const bootstrapToken = tokenReply.body.bootstrap_token;
    assert.ok(bootstrapToken);

    const refused = await call('POST', '/api/server/bootstrap',
      { server_id: serverID, bootstrap_token: `x${bootstrapToken.slice(1)}` }, { token: '' });
    assert.deepEqual(refused, { status: 401, body: { error: 'Invalid token' } });

    const boot = await call('POST', '/api/server/bootstrap',
      { server_id: serverID, bootstrap_token: bootstrapToken }, { token: '' });
    assert.equal(boot.status, 200);
    const keys = boot.body;
    assert.equal(keys.success, true);
    assert.equal(keys.fingerprint, result.fingerprint);
    assert.equal(keys.dilithium_public, result.dilithium_public);
    assert.equal(keys.ed25519_public, result.ed25519_public);
    assert.ok(Buffer.from(keys.dilithium_private, 'base64').length > 1000);
    const edPrivate = Buffer.from(keys.ed25519_private, 'base64');
    const edPublic = Buffer.from(keys.ed25519_public, 'base64');
    assert.equal(edPrivate.length, 64);
    assert.deepEqual(edPrivate.subarray(32), edPublic);
    // The seed half gives the same public key in node's own Ed25519.
    const fromSeed = createPublicKey(createPrivateKey({
      key: { kty: 'OKP', crv: 'Ed25519', d: edPrivate.subarray(0, 32).toString('base64url'),
        x: edPublic.toString('base64url') },
      format: 'jwk',
    })).export({ format: 'jwk' });
    assert.equal(fromSeed.x, edPublic.toString('base64url'));
    assert.ok(Buffer.from(keys.pepper, 'base64').length > 0);
    assert.match(keys.master_mnemonic, /^[0-9a-f]{64,}$/);
    assert.deepEqual([keys.users, keys.word_counts, keys.user_knock_words], [{}, {}, {}]);
    assert.deepEqual(Object.keys(keys), [
      'success', 'fingerprint', ...('device_name' in keys ? ['device_name'] : []), 'dilithium_public',
      'dilithium_private', 'ed25519_public', 'ed25519_private', 'master_mnemonic', 'pepper', 'users', 'word_counts',
      'user_knock_words', 'created_at', 'expires_at',
    ]);

    const heartbeat = await call('POST', '/api/server/heartbeat', { server_id: serverID }, { token: '' });
    assert.equal(heartbeat.status, 200);
    assert.equal(heartbeat.body.status, 'ok');

    const list = await call('GET', '/api/server/list');
    assert.equal(list.status, 200);
    const listed = list.body.find((entry) => entry.fingerprint === result.fingerprint);
    assert.ok(listed, JSON.stringify(list.body));
    assert.deepEqual(await call('GET', '/api/server/list', undefined, { token: '' }),
      { status: 401, body: { error: 'Unauthorized' } });

    // Nothing of the keys reached the console.
    const output = service.output();
    assert.ok(!output.includes(keys.ed25519_private) && !output.includes(bootstrapToken));
    assert.ok(!output.includes(expected.proof));
  });
});

describe('user registration', () => {
  test('a user page formats index 7 as 007 in the salt, the success text and the Formatted ID row', async () => {
    const username = 'ada.lovelace:stone-river-jade.yorv';
    const login = await call('POST', '/api/auth/init', { username, server_addr: '127.0.0.1:7443', server_id: '' },
      { token: '' });
    assert.equal(login.status, 200, JSON.stringify(login.body));
    const { code } = login.body;
    const query = new URLSearchParams({ code, type: 'user', id: username, token: service.token });
    const session = await openRegistration(`${service.url}/register-identity?${query}`);
    const { page } = session;
    assert.equal(await page.getAttribute('#identityIndex', 'max'), '999');
    // The register call is held until the progress message has been seen.
    let seenWhileWaiting = null;
    await page.route('**/api/identity/register*', async (route) => {
      seenWhileWaiting = await statusOf(page);
      await route.continue();
    });
    await page.fill('#secret', SECRET);
    await page.fill('#identityIndex', '7');
    await page.click('#submitBtn');
    const outcome = await waitForOutcome(page);
    assert.deepEqual(seenWhileWaiting, { text: '🔐 Deriving proof locally...', className: 'status info' });

    const expected = expectedRegistration({
      secret: SECRET, passphrase: '', type: 'user', identifier: username, code, formattedID: '007',
    });
    assert.deepEqual(session.posted.map((p) => p.body), [{
      code, proof: expected.proof, fingerprint: expected.fingerprint, username, type: 'user', identity_index: 7,
    }]);
    assert.equal(outcome.className, 'status success');
    assert.match(outcome.text, /^✅ User \S+\.\S+ registered! \(Index: 007\)$/);
    const card = await page.textContent('.card');
    assert.ok(card.includes('Formatted ID:') && card.includes('007') && card.includes(expected.fingerprint));

    // The same inputs under the same code give the same proof; another code
    // gives another.
    const again = expectedRegistration({
      secret: SECRET, passphrase: '', type: 'user', identifier: username, code, formattedID: '007',
    });
    assert.deepEqual(again, expected);
    const elsewhere = expectedRegistration({
      secret: SECRET, passphrase: '', type: 'user', identifier: username, code: `${code}X`, formattedID: '007',
    });
    assert.notEqual(elsewhere.proof, expected.proof);
    await session.context.close();
  });
});

describe('older registration script', () => {
  test('register-server.js sends a whole-output proof of its own salt, with no fingerprint or identifier', async () => {
    const legacy = await fetch(`${service.url}/static/register-server.js`);
    assert.equal(legacy.status, 200);
    const script = await legacy.text();
    const setup = await call('POST', '/api/server/setup', { address: 'http://127.0.0.1:7443' });
    const registerURL = new URL(setup.body.register_url);
    // The page as it would be if it loaded the older script.
    const session = await openRegistration(service.url + registerURL.pathname + registerURL.search, (s) =>
      s.context.route('**/static/register-identity.js', (route) =>
        route.fulfill({ status: 200, contentType: 'application/javascript', body: script })));
    const { page } = session;
    await page.fill('#secret', SECRET);
    await page.fill('#identityIndex', '1000');
    await page.click('#submitBtn');
    const outcome = await waitForOutcome(page);

    const salt = constant('kLegacyRegisterSaltServerPrefix') + '0001000' + constant('kLegacyRegisterSaltSuffix');
    const proof = pbkdf2Sync(Buffer.from(SECRET, 'utf8'), Buffer.from(salt, 'utf8'), 600000, 32, 'sha256')
      .toString('hex');
    assert.deepEqual(session.posted.map((p) => p.body),
      [{ code: setup.body.code, proof, type: 'server', device_id: 1000 }]);
    assert.equal(outcome.className, 'status success');
    const fingerprint = /^✅ Server registered! Auth Fingerprint: (\S+) \(Device ID: 0001000\)$/.exec(outcome.text);
    assert.ok(fingerprint, outcome.text);
    const card = await page.textContent('.card');
    for (const piece of ['Auth Fingerprint (session):', fingerprint[1], 'Formatted ID:', '0001000',
      'This is a session-specific authentication fingerprint, not the permanent device identity.']) {
      assert.ok(card.includes(piece), piece);
    }
    await session.context.close();
  });
});

describe('registration failures', () => {
  const insecure = 'Proof derivation needs a secure page: open it on localhost or through HTTPS';
  const cases = [
    {
      name: 'Web Crypto withheld, as on plain HTTP to another host',
      prepare: (s) => s.context.addInitScript(() => {
        Object.defineProperty(Crypto.prototype, 'subtle', { get: () => undefined, configurable: true });
      }),
      text: `❌ Network error: ${insecure}`,
      posts: 0,
    },
    {
      name: 'an importKey that rejects',
      prepare: (s) => s.context.addInitScript(() => {
        SubtleCrypto.prototype.importKey = () => Promise.reject(new DOMException('Key import refused', 'OperationError'));
      }),
      text: '❌ Network error: Key import refused',
      posts: 0,
    },
    {
      name: "a proxy's plain-text 502",
      prepare: (s) => s.context.route('**/api/identity/register*', (route) =>
        route.fulfill({ status: 502, contentType: 'text/plain', body: 'Bad Gateway\n' })),
      text: '❌ Registration failed',
      posts: 1,
    },
  ];
  const scripts = ['register-identity.js', 'register-server.js'];

  for (const script of scripts) {
    for (const c of cases) {
      test(`${script}: ${c.name} ends in its message with the button enabled`, async () => {
        const setup = await call('POST', '/api/server/setup', { address: 'http://127.0.0.1:7443' });
        const registerURL = new URL(setup.body.register_url);
        const source = await (await fetch(`${service.url}/static/${script}`)).text();
        const session = await openRegistration(service.url + registerURL.pathname + registerURL.search, async (s) => {
          await s.context.route('**/static/register-identity.js', (route) =>
            route.fulfill({ status: 200, contentType: 'application/javascript', body: source }));
          await c.prepare(s);
        });
        const { page } = session;
        await page.fill('#secret', SECRET);
        await page.fill('#passphrase', PASSPHRASE);
        await page.fill('#identityIndex', '1000');
        await page.click('#submitBtn');
        assert.deepEqual(await waitForOutcome(page), { text: c.text, className: 'status error' });
        assert.ok(await page.isEnabled('#submitBtn'));
        assert.ok(await page.isVisible('#registerForm'));
        assert.equal(await page.inputValue('#secret'), '');
        assert.equal(await page.inputValue('#passphrase'), '');
        assert.equal(session.posted.length, c.posts);
        assert.ok(!session.consoleLines.some((line) => line.startsWith('pageerror:')), session.consoleLines.join('\n'));
        await session.context.close();
      });
    }
  }
});

describe('registration page refusals', () => {
  test('the page without its access token shows only the restart message', async () => {
    const setup = await call('POST', '/api/server/setup', { address: 'http://127.0.0.1:7443' });
    const session = await openPage(browser, service, `/register-identity?code=${setup.body.code}&type=server&id=pending`);
    assert.equal((await session.page.textContent('body')).trim(), 'Missing access token - please restart setup');
    await session.context.close();
  });

  test('short secrets and device IDs out of range are refused on the page; the inputs stay', async () => {
    const setup = await call('POST', '/api/server/setup', { address: 'http://127.0.0.1:7443' });
    const registerURL = new URL(setup.body.register_url);
    const session = await openRegistration(service.url + registerURL.pathname + registerURL.search);
    const { page } = session;
    // The browser's own checks of the inputs' bounds would stop a click, so
    // the form's submit event is sent directly, as a browser without them
    // would.
    const submit = () => page.$eval('#registerForm',
      (form) => form.dispatchEvent(new Event('submit', { cancelable: true })));
    const cases = [
      ['short', '1000', 'Master secret must be at least 8 characters'],
      [SECRET, '999', 'Device ID must be between 1000 and 9999999 (7 digits: 0001000-9999999)'],
      [SECRET, '10000000', 'Device ID must be between 1000 and 9999999 (7 digits: 0001000-9999999)'],
    ];
    for (const [secret, index, message] of cases) {
      await page.fill('#secret', secret);
      await page.fill('#identityIndex', index);
      await submit();
      assert.deepEqual(await statusOf(page), { text: message, className: 'status error' });
      assert.equal(await page.inputValue('#secret'), secret);
      assert.ok(await page.isEnabled('#submitBtn'));
    }
    assert.equal(session.posted.length, 0);

    // An empty index passes the page; the service refuses the request.
    await page.fill('#secret', SECRET);
    await page.fill('#identityIndex', '');
    await submit();
    assert.deepEqual(await waitForOutcome(page),
      { text: '❌ Device ID must be between 1000 and 9999999', className: 'status error' });
    assert.equal(session.posted.length, 1);
    assert.equal(session.posted[0].body.device_id, null);
    assert.ok(await page.isEnabled('#submitBtn'));

    // A wrong access token: the service's refusal after the cross.
    const wrong = new URL(service.url + registerURL.pathname + registerURL.search);
    wrong.searchParams.set('token', 'f'.repeat(64));
    await page.goto(wrong.toString());
    await page.fill('#secret', SECRET);
    await page.fill('#identityIndex', '1000');
    await page.click('#submitBtn');
    assert.deepEqual(await waitForOutcome(page), { text: '❌ Unauthorized', className: 'status error' });
    assert.ok(await page.isEnabled('#submitBtn'));
    assert.equal(await page.inputValue('#secret'), '');
    await session.context.close();
  });
});
