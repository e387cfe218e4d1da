// Shared pieces of the console page tests: values computed independently
// of the page and the service (proofs, words, batch passwords), the service
// and browser set-up, and page helpers. Pages run on Playwright's paused
// clock; tests move time on explicitly.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { launchBrowser, openPage, sourceDir, startService } from './support.mjs';

export const SECRET = 'correct horse battery';
export const PASSPHRASE = 'staple and glue';
export const START = new Date('2026-03-01T12:34:56Z');

// ---- values computed here, independently of the page and the service ----

function constantOf(name) {
  const header = readFileSync(path.join(sourceDir, 'core', 'constants.hpp'), 'utf8');
  const found = new RegExp(`\\b${name}\\s*=\\s*"([^"]*)"`).exec(header);
  assert.ok(found, `${name} not found in core/constants.hpp`);
  return found[1];
}
export const SALT_PREFIX = constantOf('kProofSaltPrefix');
export const SALT_SUFFIX = constantOf('kProofSaltSuffix');

export function expectedProof(secret, passphrase, purpose) {
  return crypto.pbkdf2Sync(Buffer.from(secret + passphrase, 'utf8'),
    Buffer.from(SALT_PREFIX + purpose + SALT_SUFFIX, 'utf8'), 600000, 32, 'sha256').toString('hex');
}

const wordList = readFileSync(path.join(sourceDir, 'pkg', 'shared', 'wordlists', 'fingerprint.txt'), 'utf8')
  .split('\n').map((w) => w.trim()).filter(Boolean);

// The ZUV-41 expansion of a proof: SHAKE256 stream, 4 bytes per word.
export function zuvWords(proofHex, count) {
  const stream = crypto.createHash('shake256', { outputLength: 4 * count })
    .update(Buffer.from(proofHex, 'hex')).digest();
  const out = [];
  for (let i = 0; i < count; i++) {
    const mixed = (stream.readUInt32BE(4 * i) ^ Math.imul(i, 0x9e3779b1)) >>> 0;
    out.push(wordList[mixed % wordList.length]);
  }
  return out;
}

// Standard BIP-39 words of the proof's bytes (24) or its first 16 bytes (12).
export function bip39Words(proofHex, count) {
  const entropy = Buffer.from(proofHex, 'hex').subarray(0, count === 12 ? 16 : 32);
  const check = crypto.createHash('sha256').update(entropy).digest()[0];
  let bits = '';
  for (const byte of [...entropy, check]) bits += byte.toString(2).padStart(8, '0');
  const out = [];
  for (let i = 0; i < count; i++) out.push(wordList[parseInt(bits.slice(11 * i, 11 * i + 11), 2)]);
  return out;
}

// DJB2 (XOR form) over UTF-16 code units, then the LCG over the 68 characters.
export function expectedPassword(batchWords, passphrase, length) {
  const charset = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%?';
  const seed = `${batchWords.join('|')}|${passphrase}`;
  let h = 5381n;
  for (let i = 0; i < seed.length; i++) h = ((h * 33n) % 2n ** 32n) ^ BigInt(seed.charCodeAt(i));
  let v = h === 0n ? 1n : h;
  let out = '';
  for (let i = 0; i < length; i++) {
    v = (v * 1664525n + 1013904223n) % 2n ** 32n;
    out += charset[Number(v % BigInt(charset.length))];
  }
  return out;
}

// ---- the service and the browser ----

// The service and the browser of one test file; call at its top level.
export const env = { service: null, browser: null };
export function useServiceAndBrowser() {
  before(async () => {
    env.service = await startService();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.service?.stop();
  });
}

export async function api(route, body, token = env.service.token) {
  const reply = await fetch(`${env.service.url}${route}?token=${encodeURIComponent(token)}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  return { status: reply.status, body: await reply.json() };
}

// A console page on a paused clock. `requests` lists every API call the
// page makes, in order, with its parsed body.
export async function openConsole({ width = 1280, height = 900, token = env.service.token } = {}) {
  const session = await openPage(env.browser, env.service, undefined, { width, height });
  const { page } = session;
  await page.clock.install({ time: START });
  await page.clock.pauseAt(new Date(START.getTime() + 1000));
  session.requests = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith('/api/')) {
      session.requests.push({ path: url.pathname, token: url.searchParams.get('token'),
        method: request.method(), body: JSON.parse(request.postData() || 'null') });
    }
  });
  await page.goto(`${env.service.url}/${token === null ? '' : `?token=${token}`}`);
  return session;
}

// Fills the home view and presses Generate; waits until the page has either
// shown the words or written a home status.
export async function generate(page, { secret = SECRET, passphrase = PASSPHRASE, bip39 = false, count } = {}) {
  if (bip39) await page.click('#tab1');
  if (count !== undefined) await page.selectOption('#wordCount', String(count));
  await page.fill('#secret', secret);
  await page.fill('#passphrase', passphrase);
  await page.click('#generateBtn');
  await page.waitForFunction(() => !document.getElementById('generateBtn').disabled
    && (!document.getElementById('mnemonicPage').classList.contains('hidden')
      || document.getElementById('homeStatus').textContent !== ''), null, { polling: 100 });
}

export async function text(page, selector) {
  return (await page.textContent(selector)).trim();
}

export async function shown(page, selector) {
  return page.isVisible(selector);
}

// The words of the current batch, as the cards show them.
export async function cardWords(page) {
  return page.$$eval('#wordCards .word-card', (cards) => cards.map((c) => ({
    num: c.querySelector('.word-num').textContent, word: c.querySelector('.word-text').textContent,
  })));
}

// Nothing went to another host, and no console line carries a secret, a
// proof, a password or a word of the mnemonic. A word that the script itself
// uses in its own notes (some list words are plain English) counts only as
// part of a run of two mnemonic words.
const ownWords = new Set(readFileSync(path.join(sourceDir, 'cmd', 'zuv41', 'frontend', 'zuv.js'), 'utf8')
  .match(/[a-z]+/g));
export function assertClean(session, { secrets = [], words = [] } = {}) {
  assert.deepEqual(session.foreign, []);
  const all = [SECRET, PASSPHRASE, ...secrets];
  for (const line of session.consoleLines) {
    for (const secret of all) assert.ok(!line.includes(secret), `console line carries a secret: ${line}`);
    for (let i = 0; i + 1 < words.length; i++) {
      assert.ok(!line.includes(`${words[i]} ${words[i + 1]}`), `console line carries words: ${line}`);
    }
    for (const word of words) {
      if (ownWords.has(word)) continue;
      assert.ok(!new RegExp(`\\b${word}\\b`).test(line), `console line carries a word: ${line}`);
    }
  }
}

