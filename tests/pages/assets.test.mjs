// Every page is self-contained: its styles, fonts and scripts come from the
// service itself and nothing is fetched from another host.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, startService } from './support.mjs';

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

test('the console page loads its fonts and scripts from the service only', async () => {
  const { page, foreign, context } = await openPage(browser, service, `/?token=${service.token}`);
  const failed = [];
  page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  await page.reload({ waitUntil: 'networkidle' });
  await page.evaluate(() => document.fonts.ready);
  const faces = await page.evaluate(() =>
    [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/["']/g, '')));
  assert.ok(faces.some((f) => f.includes('IBM Plex Mono')), `loaded faces: ${faces}`);
  assert.deepEqual(failed, []);
  assert.deepEqual(foreign, []);
  await context.close();
});
