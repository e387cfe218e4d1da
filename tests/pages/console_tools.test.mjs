// The console page's batch tools (password, identity box, QR code) and what
// surrounds the words (layout, information panel, world clocks).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  PASSPHRASE, SECRET, START, api, assertClean, env, expectedPassword, expectedProof, generate, openConsole,
  shown, text, useServiceAndBrowser, zuvWords,
} from './console_support.mjs';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

useServiceAndBrowser();

describe('batch tools', () => {
  test('the batch password: deterministic, rated, masked and revealed for 9 seconds', async () => {
    const session = await openConsole();
    const { page } = session;
    await generate(page);
    const proof = expectedProof(SECRET, PASSPHRASE, 'wallet');
    const wallet = zuvWords(proof, 27);
    await page.click('#nextBtn');
    const expected = expectedPassword(wallet.slice(3, 6), PASSPHRASE, 20);

    await page.click('#batchPwGenBtn');
    assert.equal(await text(page, '#batchPwValue'), '•'.repeat(20));
    assert.match(await page.getAttribute('#batchPwValue', 'class'), /masked/);
    assert.equal(await text(page, '#batchPwStrengthLabel'), 'Very strong');
    assert.equal(await page.locator('#batchPwStrength .bar.strong').count(), 5);

    await page.click('#batchPwValue');
    assert.equal(await text(page, '#batchPwValue'), expected);
    await page.clock.runFor(8000);
    assert.equal(await text(page, '#batchPwValue'), expected);
    await page.clock.runFor(1000);
    assert.equal(await text(page, '#batchPwValue'), '•'.repeat(20));

    // Same batch and passphrase, same password; the eye reveals too.
    await page.click('#batchPwGenBtn');
    await page.click('#batchPwEye');
    assert.equal(await text(page, '#batchPwValue'), expected);

    const ratings = [['8', 'Fair', 2], ['12', 'Good', 3], ['16', 'Strong', 4], ['64', 'Very strong', 5]];
    for (const [length, label, bars] of ratings) {
      await page.selectOption('#batchPwLen', length);
      await page.click('#batchPwGenBtn');
      assert.equal(await text(page, '#batchPwStrengthLabel'), label);
      assert.equal(await page.locator('#batchPwStrength .bar.weak, #batchPwStrength .bar.medium, #batchPwStrength .bar.strong').count(), bars);
    }
    assert.equal(await text(page, '#batchPwValue'), `${'•'.repeat(20)}…`);
    await page.click('#batchPwValue');
    assert.equal(await text(page, '#batchPwValue'), expectedPassword(wallet.slice(3, 6), PASSPHRASE, 64));

    // Copy puts it on the clipboard and says so for 2 seconds.
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.service.url });
    await page.click('#batchCopyBtn');
    await page.waitForFunction(() => document.getElementById('batchCopyBtn').textContent.includes('Copied!'),
      null, { polling: 50 });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
      expectedPassword(wallet.slice(3, 6), PASSPHRASE, 64));
    await page.clock.runFor(2000);
    assert.equal(await text(page, '#batchCopyBtn'), 'Copy');

    // With an identity loaded, Hide brings up the identity box (which lies
    // over the password content, Hide included) first.
    await page.click('#hidePwBtn');
    assert.ok(await shown(page, '#identityMessageBox'));
    await page.click('#identityCloseBtn');
    assert.equal(await shown(page, '#identityMessageBox'), false);
    assert.ok(await shown(page, '#batchPwOut'));
    // Moving on forgets the password.
    await page.click('#nextBtn');
    assert.equal(await shown(page, '#batchPwOut'), false);
    assert.equal(await text(page, '#batchPwValue'), '•'.repeat(20));

    assertClean(session, { secrets: [proof, expected], words: wallet });
    await session.context.close();
  });

  test('the identity box: layout, index clamping and the loaded note', async () => {
    const session = await openConsole();
    const { page } = session;
    await generate(page);
    await page.click('#toggleIdentityBtn');
    assert.equal(await text(page, '#toggleBtnText'), 'SWITCH TO ZUV MAIN');
    assert.ok(await shown(page, '#identityMessageBox'));
    assert.equal(await text(page, '#panelTitle'),
      'GENERATE: IDENTITY | PASSWORD | QR CODE[USERID #001 loaded]');
    await page.clock.runFor(5000);
    assert.equal(await text(page, '#panelTitle'), 'GENERATE: IDENTITY | PASSWORD | QR CODE');

    const expectBox = async (index, type, number) => {
      const identity = (await api('/api/identity/from-mnemonic', { index })).body.identity;
      assert.equal(identity.identity_index, index);
      const header = await text(page, '#identityHeaderText');
      assert.equal(header, `[${identity.mode.toUpperCase()}]INDEX:${type}: ${number}`);
      assert.equal(await page.inputValue('#identityIndexInput'), String(index));
      const rows = type === 'DEVICEID'
        ? [['📟', 'Device Name:', 'full_name'], ['🌐', 'Device FQDN:', 'user_identity'],
          ['🔍', 'Fingerprint:', 'fingerprint'], ['🔐', 'Full Fingerprint:', 'full_fp']]
        : [['📛', 'Full Name:', 'full_name'], ['🆔', 'User Identity:', 'user_identity'],
          ['🔍', 'Fingerprint:', 'fingerprint'], ['🔐', 'Full Fingerprint:', 'full_fp'],
          ['👤', 'First Name:', 'first_name'], ['👥', 'Last Name:', 'last_name']];
      const content = await page.textContent('#identityContent');
      assert.equal(content, rows.map(([e, l, k]) => `${e} ${l.padEnd(20)}${identity[k]}`).join('\n'));
      assert.equal(await page.$eval('#identityContent', (el) => el.children.length), 0);
      return identity;
    };

    await expectBox(1, 'USERID', '001');
    const cases = [['5', 5, 'USERID', '005'], ['0', 1, 'USERID', '001'],
      ['12345678', 9999999, 'DEVICEID', '9999999'], ['1000', 1000, 'DEVICEID', '0001000'], ['abc', 1, 'USERID', '001']];
    for (const [typed, index, type, number] of cases) {
      await page.$eval('#identityIndexInput', (input, value) => {
        input.value = value;
        input.dispatchEvent(new Event('change', { bubbles: true }));
      }, typed);
      await page.waitForFunction((want) => document.getElementById('identityHeaderText').textContent.endsWith(want),
        `${type}: ${number}`, { polling: 50 });
      await expectBox(index, type, number);
    }
    assert.deepEqual(session.requests.slice(3).map((r) => r.body.index), [5, 1, 9999999, 1000, 1]);

    // A refused load (the session expired) leaves the identity as it was.
    const before = await page.textContent('#identityContent');
    await page.route('**/api/identity/from-mnemonic*', (route) => route.fulfill({ status: 401,
      contentType: 'application/json', body: '{"error":"Session expired - please regenerate identity"}' }));
    const refused = page.waitForResponse((r) => r.url().includes('/api/identity/from-mnemonic'));
    await page.$eval('#identityIndexInput', (input) => {
      input.value = '7';
      input.dispatchEvent(new Event('change', { bubbles: true }));
    });
    assert.equal((await refused).status(), 401);
    const handled = () => session.consoleLines.some((l) => l.startsWith('identity load refused'));
    for (let i = 0; i < 100 && !handled(); i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(handled());
    assert.equal(await page.textContent('#identityContent'), before);
    assert.match(await text(page, '#identityHeaderText'), /USERID: 001$/);
    assert.equal(await text(page, '#mnemonicStatus'), '');
    await page.unroute('**/api/identity/from-mnemonic*');

    // CLOSE, then Hide offers the box again; Escape clears it all.
    await page.click('#identityCloseBtn');
    assert.equal(await shown(page, '#identityMessageBox'), false);
    assert.equal(await text(page, '#hideBtnText'), 'Show Identity');
    await page.click('#hidePwBtn');
    assert.ok(await shown(page, '#identityMessageBox'));
    assert.equal(await text(page, '#hideBtnText'), 'Hide');

    // Back to the wallet: batch 1 again.
    await page.click('#nextBtn');
    await page.click('#toggleIdentityBtn');
    assert.equal(await text(page, '#toggleBtnText'), 'SWITCH TO IDENTITY');
    assert.equal(await shown(page, '#identityMessageBox'), false);
    assert.equal(await text(page, '#batchPill'), 'Batch 1 / 9');
    await session.context.close();
  });

  test('the QR code: warning first, then a cover, and it decodes to exactly the mnemonic', async () => {
    const session = await openConsole();
    const { page } = session;
    await generate(page);
    const wallet = zuvWords(expectedProof(SECRET, PASSPHRASE, 'wallet'), 27);
    const scripts = [];
    page.on('request', (r) => { if (r.resourceType() === 'script') scripts.push(new URL(r.url()).pathname); });

    await page.click('#qrTabBtn');
    assert.ok(await shown(page, '#qrWarningOverlay'));
    await page.waitForSelector('#qrContainer svg', { state: 'attached' });
    await page.clock.runFor(4000);
    assert.ok(await shown(page, '#qrWarningOverlay'));
    await page.clock.runFor(1000);
    assert.equal(await shown(page, '#qrWarningOverlay'), false);
    assert.ok(await shown(page, '#qrOverlay'));

    const svg = await page.$eval('#qrContainer svg', (s) => ({
      width: s.getAttribute('width'), height: s.getAttribute('height'),
      fills: [...s.querySelectorAll('[fill]')].map((e) => e.getAttribute('fill')),
      titled: s.querySelectorAll('title, desc, [title], [alt]').length,
      draggable: [...s.querySelectorAll('*')].every((e) => e.getAttribute('draggable') === 'false'),
    }));
    assert.deepEqual(svg, { width: '144', height: '144', fills: ['#ffffff', '#000000'], titled: 0, draggable: true });

    await page.click('#qrBox');                   // uncover
    assert.equal(await shown(page, '#qrOverlay'), false);
    const dir = mkdtempSync(path.join(os.tmpdir(), 'zuv41-qr-'));
    try {
      const shot = path.join(dir, 'qr.png');
      writeFileSync(shot, await page.locator('#qrBox').screenshot());
      const decoded = execFileSync('zbarimg', ['--quiet', '--raw', shot], { encoding: 'utf8' });
      assert.equal(decoded.replace(/\n$/, ''), wallet.join(' '));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }

    // HIDE keeps the warning until it is dismissed; I UNDERSTAND covers again.
    await page.click('#qrHideBtn');
    await page.clock.runFor(6000);
    assert.ok(await shown(page, '#qrWarningOverlay'));
    await page.click('#qrUnderstandBtn');
    assert.equal(await shown(page, '#qrWarningOverlay'), false);
    assert.ok(await shown(page, '#qrOverlay'));
    await page.click('#qrShowWarningBtn');
    await page.clock.runFor(5000);
    assert.equal(await shown(page, '#qrWarningOverlay'), false);

    // The encoder comes from our own static files, once.
    await page.click('#pwTabBtn');
    await page.click('#qrTabBtn');
    await page.waitForSelector('#qrContainer svg', { state: 'attached' });
    assert.deepEqual(scripts, ['/static/qrcode.js']);

    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#qrContainer *').count(), 0);
    assertClean(session, { words: wallet });
    await session.context.close();
  });

  test('without its encoder the QR area stays empty and the console says why', async () => {
    const session = await openConsole();
    const { page } = session;
    await page.route('**/static/qrcode.js', (route) => route.abort());
    await generate(page, { count: 9 });
    await page.click('#qrTabBtn');
    const noted = () => session.consoleLines.some((l) => l.startsWith('QR code unavailable'));
    for (let i = 0; i < 100 && !noted(); i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(noted(), session.consoleLines.join('\n'));
    assert.equal(await page.locator('#qrContainer *').count(), 0);
    assert.ok(await shown(page, '#mnemonicPage'));
    assertClean(session, { words: zuvWords(expectedProof(SECRET, PASSPHRASE, 'wallet'), 9) });
    await session.context.close();
  });
});

describe('the page around the words', () => {
  test('layout, configuration and the information panel', async () => {
    const session = await openConsole();
    const { page } = session;
    assert.equal(await page.title(), 'ZUV-41 · Mnemonic System');
    assert.equal(await text(page, '#versionBadge'), 'v2.0.0');
    assert.equal(await page.$eval('#tab0', (t) => t.classList.contains('active')), true);
    assert.equal(await page.inputValue('#wordCount'), '27');
    assert.equal(await page.getAttribute('#secret', 'autocomplete'), 'off');
    assert.equal(await page.getAttribute('#secret', 'type'), 'password');
    assert.equal(await shown(page, '#mnemonicPage'), false);
    assert.equal(await page.$eval('#passphraseWarning', (p) => p.querySelector('.info-body').offsetHeight), 0);
    await page.click('#passphraseWarning .info-head');
    assert.match(await text(page, '#passphraseWarning'), /recovery is impossible/);
    assert.ok(await page.$eval('#passphraseWarning', (p) => p.querySelector('.info-body').offsetHeight > 0));
    await page.click('#passphraseWarning .info-head');
    assert.equal(await page.$eval('#passphraseWarning', (p) => p.querySelector('.info-body').offsetHeight), 0);
    await session.context.close();
  });

  test('world clocks: 36 cities seven times, the time of each zone, endless paging', async () => {
    const session = await openConsole();
    const { page } = session;
    assert.equal(await page.locator('#clockScroll .clock-card').count(), 252);
    assert.equal(await page.locator('#clockDots .clock-dot').count(), 6);
    assert.equal(await page.inputValue('#clockInterval'), '10');
    const cities = await page.$$eval('#clockScroll .clock-city', (c) => c.map((x) => x.textContent));
    assert.equal(cities[0], 'Phnom Penh');
    assert.equal(cities[35], 'Honolulu');
    assert.equal(cities[36], 'Phnom Penh');

    await page.clock.runFor(1000);                // now 12:34:58 UTC
    const times = await page.$$eval('#clockScroll .clock-card', (cards) => cards.slice(0, 36).map((c) => [
      c.querySelector('.clock-city').textContent, c.querySelector('.clock-time').textContent]));
    const at = new Date(START.getTime() + 2000);
    for (const [city, shownTime] of times) {
      const zone = { 'Tokyo': 'Asia/Tokyo', 'London': 'Europe/London', 'New York': 'America/New_York',
        'Kolkata': 'Asia/Kolkata', 'Honolulu': 'Pacific/Honolulu' }[city];
      if (!zone) continue;
      const want = new Intl.DateTimeFormat('en-GB', { timeZone: zone, hour: '2-digit', minute: '2-digit',
        second: '2-digit', hourCycle: 'h23' }).format(at);
      assert.equal(shownTime, want, city);
    }
    // Tokyo 21:34:58: second hand at 348°, minute hand at 207.8°, hour hand at 287.3°.
    const hands = await page.$$eval('#clockScroll .clock-card', (cards) => {
      const lines = cards[10].querySelectorAll('line');
      return [...lines].slice(12).map((l) => [+l.getAttribute('x2'), +l.getAttribute('y2')]);
    });
    const tip = (deg, len) => [26 + len * Math.sin(deg * Math.PI / 180), 26 - len * Math.cos(deg * Math.PI / 180)];
    const wanted = [tip((9 + 34 / 60) * 30, 11), tip((34 + 58 / 60) * 6, 16), tip(58 * 6, 19)];
    hands.forEach(([x, y], i) => {
      assert.ok(Math.abs(x - wanted[i][0]) < 1e-6 && Math.abs(y - wanted[i][1]) < 1e-6, `hand ${i}`);
    });

    // Starts on the fourth copy, first page; the interval moves one page on.
    const page0 = await page.$eval('#clockScroll', (s) => s.scrollLeft);
    assert.ok(page0 > 0);
    assert.equal(await page.$eval('#clockDots .clock-dot.active', (d) => [...d.parentNode.children].indexOf(d)), 0);
    await page.clock.runFor(10000);
    const settled = async () => {
      let last = -1;
      for (;;) {
        const now = await page.$eval('#clockScroll', (s) => s.scrollLeft);
        if (now === last) return now;
        last = now;
        await new Promise((r) => setTimeout(r, 300));
      }
    };
    assert.ok(await settled() > page0);
    await page.clock.runFor(200);
    assert.equal(await page.$eval('#clockDots .clock-dot.active', (d) => [...d.parentNode.children].indexOf(d)), 1);

    // A dot takes the strip to that page of the middle copy.
    await page.click('#clockDots .clock-dot:nth-child(5)');
    await settled();
    await page.clock.runFor(200);
    assert.equal(await page.$eval('#clockDots .clock-dot.active', (d) => [...d.parentNode.children].indexOf(d)), 4);

    // Near an end the strip jumps three copies back, to the same city page.
    await page.$eval('#clockScroll', (s) => { s.scrollLeft = s.scrollWidth; });
    await settled();
    await page.clock.runFor(200);
    const end = await page.$eval('#clockScroll', (s) => [s.scrollLeft, s.scrollWidth, s.clientWidth]);
    assert.ok(end[0] < end[1] - 3 * end[2], `still at the end: ${end}`);
    assert.equal(await page.$eval('#clockDots .clock-dot.active', (d) => [...d.parentNode.children].indexOf(d)), 5);

    // A user's scroll holds the automatic paging for 3 seconds.
    await page.selectOption('#clockInterval', '5');
    await page.clock.runFor(4000);
    const box = await page.locator('#clockScroll').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(box.width, 0);
    const held = await settled();
    await page.clock.runFor(1500);               // the 5-second tick falls in the pause
    assert.equal(await settled(), held);
    await page.clock.runFor(5000);               // the next one does not
    assert.ok(await settled() > held);

    // Manual stops the automatic paging.
    await page.selectOption('#clockInterval', '0');
    const before = await settled();
    await page.clock.runFor(60000);
    assert.equal(await settled(), before);
    await session.context.close();
  });
});
