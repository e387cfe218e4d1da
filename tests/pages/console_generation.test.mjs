// The console page against the real service: generation in both modes, the
// proof it sends, navigation, refusals, the 27-second timer and the ways home.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  PASSPHRASE, SALT_PREFIX, SALT_SUFFIX, SECRET, api, assertClean, bip39Words, cardWords, env, expectedProof,
  generate, openConsole, shown, text, useServiceAndBrowser, zuvWords,
} from './console_support.mjs';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { sourceDir } from './support.mjs';

useServiceAndBrowser();

describe('generation', () => {
  test('the proofs the page sends equal the command line proofs, and nothing else leaves the page', async () => {
    const script = readFileSync(path.join(sourceDir, 'cmd', 'zuv41', 'frontend', 'zuv.js'), 'utf8');
    assert.match(script, new RegExp(`PROOF_SALT_PREFIX = '${SALT_PREFIX}';`));
    assert.match(script, new RegExp(`PROOF_SALT_SUFFIX = '${SALT_SUFFIX}';`));

    const session = await openConsole();
    const { page } = session;
    // The secret is trimmed, the passphrase taken as typed.
    const passphrase = ` ${PASSPHRASE} `;
    await generate(page, { secret: `  ${SECRET}\t`, passphrase });
    assert.ok(await shown(page, '#mnemonicPage'));

    const wallet = expectedProof(SECRET, passphrase, 'wallet');
    const base = expectedProof(SECRET, passphrase, 'base');
    // Pinned by the command-line proof tests (proof and base mnemonic).
    const pinned = expectedProof('correct horse battery staple', '', 'base');
    assert.equal(pinned, '33208b207bf03da94e2f675e8bca6b10f78151537e367a29baae15b9428c4503');
    assert.equal(zuvWords(pinned, 9).join(' '), 'crack between notable huge fiction today task air time');

    assert.deepEqual(session.requests.map((r) => [r.method, r.path, r.token]), [
      ['POST', '/api/generate-with-proof', env.service.token],
      ['POST', '/api/get-base-mnemonic-with-proof', env.service.token],
      ['POST', '/api/identity/from-mnemonic', env.service.token],
    ]);
    assert.deepEqual(session.requests[0].body, { proof: wallet, mode: 0, wordCount: 27 });
    assert.deepEqual(session.requests[1].body, { proof: base });
    assert.deepEqual(session.requests[2].body, { index: 1 });
    const everything = JSON.stringify(session.requests);
    assert.ok(!everything.includes(SECRET) && !everything.includes(PASSPHRASE));

    assertClean(session, { secrets: [wallet, base], words: zuvWords(wallet, 27) });
    await session.context.close();
  });

  test('ZUV-41: 27 words in 9 batches, navigated with buttons and arrows, equal to the service words', async () => {
    const session = await openConsole();
    const { page } = session;
    await generate(page);

    const proof = expectedProof(SECRET, PASSPHRASE, 'wallet');
    const fromService = await api('/api/generate-with-proof', { proof, mode: 0, wordCount: 27 });
    assert.equal(fromService.status, 200);
    const expected = fromService.body.result.split(' ');
    assert.deepEqual(expected, zuvWords(proof, 27));

    assert.equal(await page.inputValue('#secret'), '');
    assert.equal(await page.inputValue('#passphrase'), PASSPHRASE);
    assert.equal(await text(page, '#batchPill'), 'Batch 1 / 9');
    assert.equal(await text(page, '#dotLabel'), 'WORDS 1-3 of 27');
    assert.ok(await page.isDisabled('#prevBtn'));
    assert.ok(await page.isEnabled('#nextBtn'));
    assert.equal(await page.locator('#dotRow .dot-group').count(), 6);
    assert.equal(await page.locator('#dotRow .dot-group.current .dot.active').count(), 3);

    const seen = [];
    for (let b = 0; b < 9; b++) {
      const cards = await cardWords(page);
      assert.deepEqual(cards.map((c) => c.num), [1, 2, 3].map((i) => String(3 * b + i).padStart(2, '0')));
      seen.push(...cards.map((c) => c.word));
      if (b < 8) {
        if (b % 2) await page.keyboard.press(b % 4 === 1 ? 'ArrowRight' : 'ArrowDown');
        else await page.click('#nextBtn');
      }
    }
    assert.deepEqual(seen, expected);
    assert.equal(await text(page, '#batchPill'), 'Batch 9 / 9');
    assert.equal(await text(page, '#dotLabel'), '✅ ALL 27 WORDS SHOWN');
    assert.ok(await page.isDisabled('#nextBtn'));
    // The window holds batches 4 to 9; all but the last are done.
    assert.equal(await page.locator('#dotRow .dot-group').count(), 6);
    assert.equal(await page.locator('#dotRow .dot.done').count(), 15);
    assert.equal(await page.$eval('#dotRow .dot-group', (g) => g.firstChild.textContent), '10');

    // At the end another step does nothing; back again with the keys.
    await page.keyboard.press('ArrowRight');
    assert.equal(await text(page, '#batchPill'), 'Batch 9 / 9');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowUp');
    await page.click('#prevBtn');
    assert.equal(await text(page, '#batchPill'), 'Batch 6 / 9');
    assert.equal(await text(page, '#dotLabel'), 'WORDS 16-18 of 27');

    assertClean(session, { secrets: [proof], words: expected });
    await session.context.close();
  });

  test('BIP-39: only 12 and 24 offered, 24 words in 8 batches equal to the service words', async () => {
    const session = await openConsole();
    const { page } = session;
    await page.click('#tab1');
    assert.deepEqual(await page.$$eval('#wordCount option', (o) => o.map((x) => x.value)), ['12', '24']);
    assert.equal(await page.inputValue('#wordCount'), '24');
    await generate(page);

    const proof = expectedProof(SECRET, PASSPHRASE, 'wallet');
    assert.deepEqual(session.requests[0].body, { proof, mode: 1, wordCount: 24 });
    const fromService = await api('/api/generate-with-proof', { proof, mode: 1, wordCount: 24 });
    assert.deepEqual(fromService.body.result.split(' '), bip39Words(proof, 24));

    assert.equal(await text(page, '#batchPill'), 'Batch 1 / 8');
    const seen = [];
    for (let b = 0; b < 8; b++) {
      seen.push(...(await cardWords(page)).map((c) => c.word));
      if (b < 7) await page.click('#nextBtn');
    }
    assert.deepEqual(seen, bip39Words(proof, 24));
    assert.equal(await text(page, '#dotLabel'), '✅ ALL 24 WORDS SHOWN');

    // The identity toggle names the BIP-39 tab.
    await page.click('#toggleIdentityBtn');
    assert.equal(await text(page, '#toggleBtnText'), 'SWITCH TO BIP MAIN');

    // Back home, the ZUV-41 tab brings its own counts back.
    await page.click('#tab0');
    assert.ok(await shown(page, '#homePage'));
    assert.equal(await page.$$eval('#wordCount option', (o) => o.length), 11);
    assert.equal(await page.inputValue('#wordCount'), '27');
    assertClean(session, { secrets: [proof], words: seen });
    await session.context.close();
  });

  test('99 words: 33 batches, six dot groups on a wide screen and three on a narrow one', async () => {
    const session = await openConsole({ width: 1280, height: 844 });
    const { page } = session;
    await generate(page, { count: 99 });
    assert.equal(await text(page, '#batchPill'), 'Batch 1 / 33');
    assert.equal(await page.locator('#dotRow .dot-group').count(), 6);
    for (let i = 0; i < 20; i++) await page.keyboard.press('ArrowRight');
    assert.equal(await text(page, '#dotLabel'), 'WORDS 61-63 of 99');
    // The window is centred on the current batch, and redrawn on a resize.
    for (const [width, groups] of [[1280, 6], [390, 3], [521, 6], [520, 3]]) {
      await page.setViewportSize({ width, height: 844 });
      await page.waitForFunction((n) => document.querySelectorAll('#dotRow .dot-group').length === n, groups,
        { polling: 50 });
      const numbers = await page.$$eval('#dotRow .dot-group', (g) => g.map((x) => x.firstChild.textContent));
      assert.equal(numbers[Math.floor(groups / 2)], '61', `${width}: ${numbers}`);
    }
    // Near the end the window stops at the last batch.
    for (let i = 0; i < 20; i++) await page.keyboard.press('ArrowRight');
    assert.deepEqual(await page.$$eval('#dotRow .dot-group', (g) => g.map((x) => x.firstChild.textContent)),
      ['91', '94', '97']);
    await session.context.close();
  });

  test('refusals: a short secret is not sent, a page without the token is unauthorised', async () => {
    const session = await openConsole();
    const { page } = session;
    await page.fill('#secret', '  abcdefg  ');
    await page.press('#secret', 'Enter');
    assert.equal(await text(page, '#homeStatus'), '⚠ Secret must be 8+ characters');
    assert.equal(await page.getAttribute('#homeStatus', 'class'), 'status err');
    assert.deepEqual(session.requests, []);
    await page.clock.runFor(5000);
    assert.equal(await shown(page, '#homeStatus'), false);
    // Arrows and Escape do nothing at home.
    await page.keyboard.press('Escape');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.inputValue('#secret'), '  abcdefg  ');
    await session.context.close();

    const anonymous = await openConsole({ token: null });
    await generate(anonymous.page, { secret: 'abcdefgh' });
    assert.equal(await text(anonymous.page, '#homeStatus'), '✕ Unauthorized');
    assert.equal(await anonymous.page.inputValue('#secret'), 'abcdefgh');
    assert.equal(await anonymous.page.inputValue('#passphrase'), PASSPHRASE);
    assert.ok(await anonymous.page.isEnabled('#generateBtn'));
    assert.equal(await text(anonymous.page, '#generateBtn'), 'Generate Mnemonic');
    assert.equal(anonymous.requests.length, 1);
    assert.equal(anonymous.requests[0].token, '');
    assertClean(anonymous, { secrets: ['abcdefgh'] });
    await anonymous.context.close();
  });

  test('each failure of the wallet call is reported and keeps the secret', async () => {
    const session = await openConsole();
    const { page } = session;
    const json = (status, body) => (route) => route.fulfill({ status, contentType: 'application/json', body });
    const cases = [
      [json(400, '{"error":"Invalid proof length"}'), '✕ Invalid proof length'],
      [(route) => route.fulfill({ status: 502, contentType: 'text/plain', body: 'bad gateway' }), '✕ HTTP error 502'],
      [json(200, '{"success":false}'), '✕ Failed to generate wallet'],
      [json(200, '{"success":false,"error":"word lists unverified"}'), '✕ word lists unverified'],
      [(route) => route.abort(), '✕ The service could not be reached'],
    ];
    for (const [handler, message] of cases) {
      await page.route('**/api/generate-with-proof*', handler);
      await generate(page, { count: 9 });
      assert.equal(await text(page, '#homeStatus'), message);
      assert.equal(await page.inputValue('#secret'), SECRET);
      assert.ok(await shown(page, '#homePage'));
      await page.unroute('**/api/generate-with-proof*');
      await page.clock.runFor(5000);
      assert.equal(await shown(page, '#homeStatus'), false, message);
    }
    // Only the wallet call was ever made.
    assert.ok(session.requests.every((r) => r.path === '/api/generate-with-proof'));
    await session.context.close();
  });

  test('a refused base mnemonic still shows the wallet, without an identity', async () => {
    const session = await openConsole();
    const { page } = session;
    await page.route('**/api/get-base-mnemonic-with-proof*', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"refused"}' }));
    await generate(page, { count: 9 });
    assert.ok(await shown(page, '#mnemonicPage'));
    assert.equal(await text(page, '#batchPill'), 'Batch 1 / 3');
    assert.deepEqual(session.requests.map((r) => r.path),
      ['/api/generate-with-proof', '/api/get-base-mnemonic-with-proof']);
    await page.click('#toggleIdentityBtn');
    assert.equal(await text(page, '#mnemonicStatus'), 'Generate a wallet mnemonic first to create identity');
    assert.equal(await text(page, '#toggleBtnText'), 'SWITCH TO IDENTITY');
    await page.clock.runFor(5000);
    assert.equal(await shown(page, '#mnemonicStatus'), false);

    // Without an identity, Hide masks a revealed password, then clears the output.
    await page.click('#batchPwGenBtn');
    await page.click('#batchPwValue');
    assert.equal((await text(page, '#batchPwValue')).length, 20);
    await page.click('#hidePwBtn');
    assert.equal(await text(page, '#batchPwValue'), '•'.repeat(20));
    assert.ok(await shown(page, '#batchPwOut'));
    await page.click('#hidePwBtn');
    assert.equal(await shown(page, '#batchPwOut'), false);
    assert.equal(await shown(page, '#identityMessageBox'), false);
    await session.context.close();
  });
});

describe('leaving the words', () => {
  test('the 27-second timer clears everything unless a step restarts it', async () => {
    const session = await openConsole();
    const { page } = session;
    await generate(page);
    await page.clock.runFor(20000);
    await page.click('#nextBtn');               // restarts the 27 seconds
    await page.clock.runFor(20000);
    assert.ok(await shown(page, '#mnemonicPage'));
    await page.click('#qrTabBtn');              // so does a side-tab switch
    await page.clock.runFor(26000);
    assert.ok(await shown(page, '#mnemonicPage'));
    const width = await page.$eval('#timerBar', (b) => parseFloat(b.style.width));
    assert.ok(Math.abs(width - 100 / 27) < 0.01, `bar at ${width}%`);

    await page.clock.runFor(1000);
    assert.ok(await shown(page, '#homePage'));
    assert.equal(await shown(page, '#mnemonicPage'), false);
    assert.equal(await page.inputValue('#secret'), '');
    assert.equal(await page.inputValue('#passphrase'), '');
    assert.equal(await text(page, '#homeStatus'), '⏱ Auto-cleared for security');
    assert.equal(await page.getAttribute('#homeStatus', 'class'), 'status inf');
    assert.equal(await page.locator('#qrContainer *').count(), 0);
    await page.clock.runFor(9000);
    assert.ok(await shown(page, '#homeStatus'));
    await page.clock.runFor(1000);
    assert.equal(await shown(page, '#homeStatus'), false);
    await session.context.close();
  });

  test('Escape, Back, EXIT and the mode tabs return home with both fields empty', async () => {
    const session = await openConsole();
    const { page } = session;
    const leave = {
      Escape: () => page.keyboard.press('Escape'),
      back: () => page.click('#backBtn'),
      exit: () => page.click('#exitBtn'),
      'other tab': () => page.click('#tab1'),
      'same tab': () => page.click('#tab0'),
    };
    for (const [name, action] of Object.entries(leave)) {
      await page.click('#tab0');
      await generate(page, { count: 9 });
      assert.ok(await shown(page, '#mnemonicPage'), name);
      await action();
      assert.ok(await shown(page, '#homePage'), name);
      assert.equal(await page.inputValue('#secret'), '', name);
      assert.equal(await page.inputValue('#passphrase'), '', name);
      assert.equal(await page.locator('#wordCards .word-card').count(), 0, name);
      // The timer is gone with the words.
      await page.clock.runFor(27000);
      assert.equal(await shown(page, '#homeStatus'), false, name);
    }
    await session.context.close();
  });
});

