// ZUV-41 console page. The secret and the passphrase never leave the browser:
// only proofs derived from them locally are sent. Console notes name steps
// only; they never carry a secret, a proof, a word or a password.
(function () {
  'use strict';

  var DEFAULT_CHARSET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%?';

  // Proof salt = PROOF_SALT_PREFIX + purpose + PROOF_SALT_SUFFIX; the same
  // pieces as the derivation core (core/constants.hpp), kept in step by a test.
  var PROOF_SALT_PREFIX = 'zuv41-';
  var PROOF_SALT_SUFFIX = '-v1';
  var PROOF_ITERATIONS = 600000;

  var DELAY = 27;                 // seconds a batch stays on screen
  var STATUS_CLEAR_MS = 5000;
  var AUTO_CLEAR_NOTE_MS = 10000;
  var REVEAL_MS = 9000;
  var QR_WARNING_MS = 5000;
  var TITLE_NOTE_MS = 5000;
  var COPIED_MS = 2000;
  var QR_SIZE = 144;
  var QR_SCRIPT = '/static/qrcode.js';
  var MAX_INDEX = 9999999;
  var FIRST_DEVICE_ID = 1000;
  var PANEL_TITLE = 'GENERATE: IDENTITY | PASSWORD | QR CODE';
  var MASK_DOTS = 20;

  var ZUV_COUNTS = [9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99];
  var BIP_COUNTS = [12, 24];

  var CITIES = [
    ['Phnom Penh', 'Asia/Phnom_Penh'], ['Ho Chi Minh', 'Asia/Ho_Chi_Minh'],
    ['Kuala Lumpur', 'Asia/Kuala_Lumpur'], ['Singapore', 'Asia/Singapore'],
    ['Jakarta', 'Asia/Jakarta'], ['Hong Kong', 'Asia/Hong_Kong'], ['Taipei', 'Asia/Taipei'],
    ['Manila', 'Asia/Manila'], ['Shanghai', 'Asia/Shanghai'], ['Seoul', 'Asia/Seoul'],
    ['Tokyo', 'Asia/Tokyo'], ['Perth', 'Australia/Perth'], ['Sydney', 'Australia/Sydney'],
    ['Kolkata', 'Asia/Kolkata'], ['Dhaka', 'Asia/Dhaka'], ['Karachi', 'Asia/Karachi'],
    ['Dubai', 'Asia/Dubai'], ['Riyadh', 'Asia/Riyadh'], ['Nairobi', 'Africa/Nairobi'],
    ['Istanbul', 'Europe/Istanbul'], ['Moscow', 'Europe/Moscow'], ['Helsinki', 'Europe/Helsinki'],
    ['Athens', 'Europe/Athens'], ['Berlin', 'Europe/Berlin'], ['Paris', 'Europe/Paris'],
    ['London', 'Europe/London'], ['Reykjavik', 'Atlantic/Reykjavik'], ['Accra', 'Africa/Accra'],
    ['Sao Paulo', 'America/Sao_Paulo'], ['Buenos Aires', 'America/Argentina/Buenos_Aires'],
    ['New York', 'America/New_York'], ['Toronto', 'America/Toronto'], ['Chicago', 'America/Chicago'],
    ['Denver', 'America/Denver'], ['Los Angeles', 'America/Los_Angeles'], ['Honolulu', 'Pacific/Honolulu'],
  ];
  var CLOCK_COPIES = 7;
  var CITIES_PER_PAGE = 6;
  var CLOCK_PAUSE_MS = 3000;

  // ---- configuration ----

  // The configuration block filled in by the service; defaults where a
  // member (or the whole block) is missing.
  function readConfig() {
    var config = { version: '', token: '', allowedChars: DEFAULT_CHARSET, timezones: '' };
    var block = document.getElementById('app-config');
    if (!block) return config;
    try {
      var parsed = JSON.parse(block.textContent);
      ['version', 'token', 'allowedChars', 'timezones'].forEach(function (key) {
        if (parsed && typeof parsed[key] === 'string') config[key] = parsed[key];
      });
    } catch (e) {
      console.warn('app-config unreadable; using defaults');
    }
    // An empty alphabet would make every password character undefined.
    if (!config.allowedChars) config.allowedChars = DEFAULT_CHARSET;
    return config;
  }

  var CONFIG = readConfig();
  var CHARSET = CONFIG.allowedChars;

  // ---- page state ----

  var mode = 0;
  var words = [];
  var originalWords = [];
  var batch = 0;
  var batches = 0;
  var currentIdentity = null;
  var identityIndex = 1;
  var identityMode = false;
  var showingIdentityMessage = false;
  var currentPassword = '';
  var passwordRevealed = false;

  var generating = false;
  var timerInterval = null;
  var timerRemaining = 0;
  var revealTimer = null;
  var warningTimer = null;
  var titleTimer = null;
  var qrRedrawTimers = [];
  var qrLoader = null;

  function $(id) { return document.getElementById(id); }

  // ---- small helpers ----

  function show(el) { el.classList.remove('hidden'); }
  function hide(el) { el.classList.add('hidden'); }
  function isShown(el) { return !el.classList.contains('hidden'); }

  function clearTimer(t) { if (t !== null) clearTimeout(t); return null; }

  function pad(number, width) {
    var text = String(number);
    while (text.length < width) text = '0' + text;
    return text;
  }

  function padEnd(text, width) {
    while (text.length < width) text += ' ';
    return text;
  }

  // Status lines: kind "err", "ok" or "inf"; anything but information clears
  // itself after 5 seconds unless another message replaced it.
  var statusSerial = 0;
  function setStatus(el, text, kind, clearAfterMs) {
    statusSerial += 1;
    var serial = statusSerial;
    el.dataset.serial = String(serial);
    el.textContent = text;
    el.className = 'status ' + kind;
    var delay = clearAfterMs || (kind === 'inf' ? 0 : STATUS_CLEAR_MS);
    if (delay) {
      setTimeout(function () {
        if (el.dataset.serial === String(serial)) clearStatus(el);
      }, delay);
    }
  }

  function clearStatus(el) {
    statusSerial += 1;
    el.dataset.serial = String(statusSerial);
    el.textContent = '';
    el.className = 'status';
  }

  // ---- proofs ----

  function toHex(buffer) {
    var bytes = new Uint8Array(buffer);
    var out = '';
    for (var i = 0; i < bytes.length; i++) out += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return out;
  }

  // PBKDF2-HMAC-SHA-256 over the UTF-8 of secret followed by passphrase,
  // salted with the purpose; 64 lower-case hex digits.
  function deriveProof(secret, passphrase, purpose) {
    if (!window.crypto || !window.crypto.subtle) {
      // Browsers withhold Web Crypto from pages that are not on a secure
      // origin (plain HTTP to another host).
      return Promise.reject(new Error('Proof derivation needs a secure page: open it on localhost or through HTTPS'));
    }
    var encoder = new TextEncoder();
    var material = encoder.encode(secret + passphrase);
    var salt = encoder.encode(PROOF_SALT_PREFIX + purpose + PROOF_SALT_SUFFIX);
    return crypto.subtle.importKey('raw', material, 'PBKDF2', false, ['deriveBits'])
      .then(function (key) {
        return crypto.subtle.deriveBits(
          { name: 'PBKDF2', hash: 'SHA-256', salt: salt, iterations: PROOF_ITERATIONS }, key, 256);
      })
      .then(function (bits) {
        material.fill(0);
        var hex = toHex(bits);
        new Uint8Array(bits).fill(0);
        return hex;
      }, function () {
        material.fill(0);
        throw new Error('Proof derivation failed in this browser');
      });
  }

  // ---- API ----

  function apiURL(path) {
    return path + (path.indexOf('?') >= 0 ? '&' : '?') + 'token=' + encodeURIComponent(CONFIG.token);
  }

  // POSTs a JSON body; resolves to { ok, status, body } where body is the
  // parsed reply or undefined when it is not JSON. Rejects on network failure.
  function postJSON(path, payload) {
    return fetch(apiURL(path), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(payload),
      cache: 'no-store',
      credentials: 'same-origin',
    }).catch(function () {
      throw new Error('The service could not be reached');
    }).then(function (reply) {
      return reply.text().then(function (text) {
        var body;
        try { body = JSON.parse(text); } catch (e) { body = undefined; }
        return { ok: reply.status >= 200 && reply.status <= 299, status: reply.status, body: body };
      });
    });
  }

  function hasError(body) {
    return body !== null && typeof body === 'object' && typeof body.error === 'string' && body.error !== '';
  }

  function unreadable() { return new Error('Unreadable reply from the service'); }

  // ---- generation ----

  function setGenerateBusy(busy) {
    var btn = $('generateBtn');
    btn.disabled = busy;
    btn.textContent = '';
    if (busy) {
      var spinner = document.createElement('span');
      spinner.className = 'spinner';
      btn.appendChild(spinner);
      btn.appendChild(document.createTextNode('Deriving proof...'));
    } else {
      btn.textContent = 'Generate Mnemonic';
    }
  }

  function doGenerate() {
    if (generating) return;
    var secretField = $('secret');
    var secret = secretField.value.trim();
    if (secret.length < 8) {
      setStatus($('homeStatus'), '⚠ Secret must be 8+ characters', 'err');
      return;
    }
    var passphrase = $('passphrase').value;
    var wordCount = parseInt($('wordCount').value, 10);
    var chosenMode = mode;
    var wallet = null;
    var identity = null;

    generating = true;
    setGenerateBusy(true);
    clearStatus($('homeStatus'));
    console.info('generation: deriving the wallet proof');

    deriveProof(secret, passphrase, 'wallet')
      .then(function (proof) {
        console.info('generation: requesting the wallet mnemonic');
        return postJSON('/api/generate-with-proof', { proof: proof, mode: chosenMode, wordCount: wordCount });
      })
      .then(function (reply) {
        if (!reply.ok) {
          throw new Error(hasError(reply.body) ? reply.body.error : 'HTTP error ' + reply.status);
        }
        if (!reply.body || typeof reply.body !== 'object') throw unreadable();
        if (reply.body.success !== true) {
          throw new Error(hasError(reply.body) ? reply.body.error : 'Failed to generate wallet');
        }
        if (typeof reply.body.result !== 'string') throw new Error('Failed to generate wallet');
        wallet = reply.body.result === '' ? [] : reply.body.result.split(' ');
        console.info('generation: deriving the identity proof');
        return deriveProof(secret, passphrase, 'base');
      })
      .then(function (proof) {
        return postJSON('/api/get-base-mnemonic-with-proof', { proof: proof });
      })
      .then(function (reply) {
        if (reply.ok && reply.body === undefined) throw unreadable();
        if (!reply.ok || !reply.body || reply.body.success !== true) {
          console.info('generation: no identity session; showing the wallet only');
          return null;
        }
        console.info('generation: loading identity 1');
        return postJSON('/api/identity/from-mnemonic', { index: 1 });
      })
      .then(function (reply) {
        if (!reply) return;
        if (reply.ok && reply.body === undefined) throw unreadable();
        if (reply.ok && reply.body && reply.body.success === true && reply.body.identity) {
          identity = reply.body.identity;
        } else {
          console.info('generation: identity 1 not available');
        }
      })
      .then(function () {
        secretField.value = '';
        originalWords = wallet;
        words = wallet.slice();
        currentIdentity = identity;
        identityIndex = 1;
        showMnemonicView();
        console.info('generation: done');
      })
      .catch(function (err) {
        var message = err && err.message ? err.message : String(err);
        console.warn('generation failed');
        setStatus($('homeStatus'), '✕ ' + message, 'err');
      })
      .then(function () {
        secret = '';
        passphrase = '';
        generating = false;
        setGenerateBusy(false);
      });
  }

  function showMnemonicView() {
    batches = Math.ceil(words.length / 3);
    batch = 0;
    hide($('homePage'));
    show($('mnemonicPage'));
    resetPasswordOutput();
    $('batchPwPanel').classList.add('open');
    showPasswordTab(false);
    identityMode = false;
    $('toggleBtnText').textContent = 'SWITCH TO IDENTITY';
    hideIdentityBox();
    updatePanelTitle();
    render();
    startTimer();
  }

  // ---- rendering ----

  function render() {
    var total = words.length;
    var s = 3 * batch;
    var e = Math.min(s + 3, total);
    $('batchPill').textContent = 'Batch ' + (batch + 1) + ' / ' + batches;

    var cards = $('wordCards');
    cards.textContent = '';
    for (var i = s; i < e; i++) {
      var card = document.createElement('div');
      card.className = 'word-card';
      var num = document.createElement('span');
      num.className = 'word-num';
      num.textContent = pad(i + 1, 2);
      var word = document.createElement('span');
      word.className = 'word-text';
      word.textContent = words[i];
      card.appendChild(num);
      card.appendChild(word);
      cards.appendChild(card);
    }

    var windowSize = window.innerWidth <= 520 ? 3 : 6;
    var first = batch - Math.floor(windowSize / 2);
    first = Math.min(first, batches - windowSize);
    first = Math.max(first, 0);
    var row = $('dotRow');
    row.textContent = '';
    var currentGroup = null;
    for (var b = first; b < first + windowSize && b < batches; b++) {
      var group = document.createElement('div');
      group.className = 'dot-group';
      for (var w = 3 * b; w < Math.min(3 * b + 3, total); w++) {
        var dot = document.createElement('span');
        dot.className = 'dot';
        if (w < s) dot.classList.add('done');
        else if (w < e) dot.classList.add('active');
        dot.textContent = String(w + 1);
        group.appendChild(dot);
      }
      if (b === batch) {
        group.classList.add('current');
        currentGroup = group;
      }
      row.appendChild(group);
    }
    if (currentGroup) {
      var left = currentGroup.offsetLeft - (row.clientWidth - currentGroup.offsetWidth) / 2;
      row.scrollTo({ left: Math.max(0, left), behavior: 'smooth' });
    }

    $('dotLabel').textContent = batch < batches - 1
      ? 'WORDS ' + (s + 1) + '-' + e + ' of ' + total
      : '✅ ALL ' + total + ' WORDS SHOWN';
    $('prevBtn').disabled = batch <= 0;
    $('nextBtn').disabled = batch >= batches - 1;
  }

  function move(step) {
    var target = batch + step;
    if (target < 0 || target > batches - 1) return;
    batch = target;
    render();
    resetTimer();
    if (!identityMode) resetPasswordOutput();
    showPasswordTab(false);
  }

  // ---- batch timer ----

  function setTimerBar() {
    $('timerBar').style.width = (100 * timerRemaining / DELAY) + '%';
  }

  function stopTimer() {
    if (timerInterval !== null) clearInterval(timerInterval);
    timerInterval = null;
  }

  function startTimer() {
    stopTimer();
    timerRemaining = DELAY;
    setTimerBar();
    timerInterval = setInterval(function () {
      timerRemaining -= 1;
      setTimerBar();
      if (timerRemaining <= 0) autoClear();
    }, 1000);
  }

  function resetTimer() {
    if (isShown($('mnemonicPage'))) startTimer();
  }

  function autoClear() {
    currentIdentity = null;
    currentPassword = '';
    returnHome();
    setStatus($('homeStatus'), '⏱ Auto-cleared for security', 'inf', AUTO_CLEAR_NOTE_MS);
    console.info('batch timer ran out; cleared');
  }

  // ---- return home and mode ----

  function returnHome() {
    stopTimer();
    words = [];
    originalWords = [];
    batch = 0;
    batches = 0;
    currentIdentity = null;
    identityMode = false;
    currentPassword = '';
    passwordRevealed = false;
    identityIndex = 1;
    $('toggleBtnText').textContent = 'SWITCH TO IDENTITY';
    $('secret').value = '';
    $('passphrase').value = '';
    hide($('mnemonicPage'));
    show($('homePage'));
    resetPasswordOutput();
    $('batchPwPanel').classList.remove('open');
    titleTimer = clearTimer(titleTimer);
    $('panelTitle').textContent = PANEL_TITLE;
    warningTimer = clearTimer(warningTimer);
    revealTimer = clearTimer(revealTimer);
    hideIdentityBox();
    $('identityContent').textContent = '';
    $('identityHeaderText').textContent = '';
    removeQR();
    hide($('qrWarningOverlay'));
    $('wordCards').textContent = '';
    $('dotRow').textContent = '';
    $('dotLabel').textContent = '';
    clearStatus($('mnemonicStatus'));
  }

  function fillWordCounts() {
    var select = $('wordCount');
    var counts = mode === 0 ? ZUV_COUNTS : BIP_COUNTS;
    var selected = mode === 0 ? 27 : 24;
    select.textContent = '';
    counts.forEach(function (count) {
      var option = document.createElement('option');
      option.value = String(count);
      option.textContent = String(count);
      if (count === selected) option.selected = true;
      select.appendChild(option);
    });
  }

  function selectMode(newMode) {
    if (isShown($('mnemonicPage'))) returnHome();
    mode = newMode;
    $('tab0').classList.toggle('active', mode === 0);
    $('tab1').classList.toggle('active', mode === 1);
    fillWordCounts();
  }

  // ---- batch password ----

  function strengthOf(length) {
    var bits = length * Math.log2(CHARSET.length);
    if (bits < 40) return { bars: 1, label: 'Weak', kind: 'weak' };
    if (bits < 60) return { bars: 2, label: 'Fair', kind: 'medium' };
    if (bits < 80) return { bars: 3, label: 'Good', kind: 'medium' };
    if (bits < 100) return { bars: 4, label: 'Strong', kind: 'strong' };
    return { bars: 5, label: 'Very strong', kind: 'strong' };
  }

  function maskOf(length) {
    var shown = Math.min(length, MASK_DOTS);
    var text = '';
    for (var i = 0; i < shown; i++) text += '•';
    return length > MASK_DOTS ? text + '…' : text;
  }

  function showPasswordValue() {
    var value = $('batchPwValue');
    if (passwordRevealed && currentPassword) {
      value.textContent = currentPassword;
      value.classList.remove('masked');
    } else {
      value.textContent = maskOf(currentPassword ? currentPassword.length : MASK_DOTS);
      value.classList.add('masked');
    }
  }

  function setStrength(length) {
    var bars = $('batchPwStrength').querySelectorAll('.bar');
    var rating = length ? strengthOf(length) : null;
    for (var i = 0; i < bars.length; i++) {
      bars[i].className = 'bar';
      if (rating && i < rating.bars) bars[i].classList.add(rating.kind);
    }
    $('batchPwStrengthLabel').textContent = rating ? rating.label : '';
  }

  function generateBatchPassword() {
    if (!words.length) return;
    if (showingIdentityMessage) hideIdentityBox();
    resetTimer();
    var s = 3 * batch;
    var seed = words.slice(s, Math.min(s + 3, words.length)).join('|') + '|' + $('passphrase').value;
    var h = 5381;
    for (var i = 0; i < seed.length; i++) h = (Math.imul(h, 33) ^ seed.charCodeAt(i)) >>> 0;
    var v = h === 0 ? 1 : h;
    var length = parseInt($('batchPwLen').value, 10);
    var password = '';
    for (var j = 0; j < length; j++) {
      v = (Math.imul(v, 1664525) + 1013904223) >>> 0;
      password += CHARSET.charAt(v % CHARSET.length);
    }
    currentPassword = password;
    passwordRevealed = false;
    revealTimer = clearTimer(revealTimer);
    showPasswordValue();
    show($('batchPwOut'));
    setStrength(length);
  }

  function resetPasswordOutput() {
    hide($('batchPwOut'));
    currentPassword = '';
    passwordRevealed = false;
    showPasswordValue();
    setStrength(0);
    if (!identityMode) hideIdentityBox();
    revealTimer = clearTimer(revealTimer);
  }

  function toggleReveal() {
    if (!currentPassword) return;
    passwordRevealed = !passwordRevealed;
    revealTimer = clearTimer(revealTimer);
    if (!showingIdentityMessage) showPasswordValue();
    if (passwordRevealed) {
      revealTimer = setTimeout(function () {
        revealTimer = null;
        passwordRevealed = false;
        showPasswordValue();
      }, REVEAL_MS);
    }
  }

  function hideButtonAction() {
    if (showingIdentityMessage) hideIdentityBox();
    else if (currentIdentity) showIdentityBox();
    else if (passwordRevealed) {
      passwordRevealed = false;
      revealTimer = clearTimer(revealTimer);
      showPasswordValue();
    } else resetPasswordOutput();
  }

  function updateHideText() {
    $('hideBtnText').textContent = identityMode && !showingIdentityMessage ? 'Show Identity' : 'Hide';
  }

  // ---- copying ----

  function copyFallback(text) {
    var area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.left = '-9999px';
    area.style.top = '0';
    document.body.appendChild(area);
    area.select();
    var done = false;
    try { done = document.execCommand('copy'); } catch (e) { done = false; }
    area.value = '';
    document.body.removeChild(area);
    return done;
  }

  function copyText(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).then(
        function () { return true; },
        function () { return copyFallback(text); });
    }
    return Promise.resolve(copyFallback(text));
  }

  function flashCopied(button, label) {
    if (button.dataset.copying) return;
    var saved = Array.prototype.slice.call(button.childNodes);
    button.dataset.copying = '1';
    button.textContent = '';
    button.appendChild(checkIcon());
    button.appendChild(document.createTextNode(' ' + label));
    setTimeout(function () {
      button.textContent = '';
      saved.forEach(function (node) { button.appendChild(node); });
      delete button.dataset.copying;
    }, COPIED_MS);
  }

  function checkIcon() {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('width', '12');
    svg.setAttribute('height', '12');
    svg.setAttribute('viewBox', '0 0 12 12');
    svg.setAttribute('aria-hidden', 'true');
    var path = document.createElementNS(ns, 'path');
    path.setAttribute('d', 'M2 6.5l2.5 2.5L10 3.5');
    path.setAttribute('fill', 'none');
    path.setAttribute('stroke', 'currentColor');
    path.setAttribute('stroke-width', '1.6');
    path.setAttribute('stroke-linecap', 'round');
    path.setAttribute('stroke-linejoin', 'round');
    svg.appendChild(path);
    return svg;
  }

  function copyPassword() {
    if (!currentPassword) return;
    copyText(currentPassword).then(function (done) {
      if (done) flashCopied($('batchCopyBtn'), 'Copied!');
    });
  }

  function copyMnemonic() {
    if (!words.length) return;
    copyText(words.join(' ')).then(function (done) {
      if (done) flashCopied($('qrCopyBtn'), 'COPIED!');
    });
  }

  // ---- identity view ----

  function identityType(index) { return index >= FIRST_DEVICE_ID ? 'DEVICEID' : 'USERID'; }
  function identityNumber(index) { return pad(index, index >= FIRST_DEVICE_ID ? 7 : 3); }

  function field(value) { return value === undefined || value === null ? '' : String(value); }

  function drawIdentityBox() {
    if (!currentIdentity) return;
    var loaded = Number(currentIdentity.identity_index);
    if (Number.isInteger(loaded) && loaded !== identityIndex) identityIndex = loaded;

    var header = $('identityHeaderText');
    header.textContent = '';
    var modeText = document.createElement('span');
    modeText.className = 'identity-mode';
    modeText.textContent = '[' + field(currentIdentity.mode).toUpperCase() + ']';
    var indexLabel = document.createElement('span');
    indexLabel.className = 'identity-label';
    indexLabel.textContent = 'INDEX:';
    var input = document.createElement('input');
    input.type = 'number';
    input.id = 'identityIndexInput';
    input.className = 'identity-index';
    input.min = '1';
    input.max = String(MAX_INDEX);
    input.value = String(identityIndex);
    input.addEventListener('change', onIndexChange);
    var typeText = document.createElement('span');
    typeText.className = 'identity-label';
    typeText.textContent = identityType(identityIndex) + ': ' + identityNumber(identityIndex);
    header.appendChild(modeText);
    header.appendChild(indexLabel);
    header.appendChild(input);
    header.appendChild(typeText);

    var rows = identityIndex >= FIRST_DEVICE_ID
      ? [['📟', 'Device Name:', 'full_name'], ['🌐', 'Device FQDN:', 'user_identity'],
         ['🔍', 'Fingerprint:', 'fingerprint'], ['🔐', 'Full Fingerprint:', 'full_fp']]
      : [['📛', 'Full Name:', 'full_name'], ['🆔', 'User Identity:', 'user_identity'],
         ['🔍', 'Fingerprint:', 'fingerprint'], ['🔐', 'Full Fingerprint:', 'full_fp'],
         ['👤', 'First Name:', 'first_name'], ['👥', 'Last Name:', 'last_name']];
    var identity = currentIdentity;
    $('identityContent').textContent = rows.map(function (row) {
      return row[0] + ' ' + padEnd(row[1], 20) + field(identity[row[2]]);
    }).join('\n');
  }

  function showIdentityBox() {
    if (!currentIdentity) return;
    drawIdentityBox();
    show($('identityMessageBox'));
    showingIdentityMessage = true;
    updateHideText();
  }

  function hideIdentityBox() {
    hide($('identityMessageBox'));
    showingIdentityMessage = false;
    updateHideText();
  }

  function updatePanelTitle() {
    titleTimer = clearTimer(titleTimer);
    var title = $('panelTitle');
    title.textContent = PANEL_TITLE;
    if (identityMode && currentIdentity) {
      var note = document.createElement('span');
      note.className = 'loaded';
      note.textContent = '[' + identityType(identityIndex) + ' #' + identityNumber(identityIndex) + ' loaded]';
      title.appendChild(note);
      titleTimer = setTimeout(function () {
        titleTimer = null;
        title.textContent = PANEL_TITLE;
      }, TITLE_NOTE_MS);
    }
  }

  function toggleIdentity() {
    if (!identityMode) {
      if (!currentIdentity) {
        setStatus($('mnemonicStatus'), 'Generate a wallet mnemonic first to create identity', 'err');
        return;
      }
      identityMode = true;
      $('toggleBtnText').textContent = 'SWITCH TO ' + ($('tab0').classList.contains('active') ? 'ZUV' : 'BIP') + ' MAIN';
      // The box lies over the password content: bring it forward.
      if (!isShown($('pwTabContent'))) showPasswordTab(false);
      showIdentityBox();
      updatePanelTitle();
      return;
    }
    identityMode = false;
    $('toggleBtnText').textContent = 'SWITCH TO IDENTITY';
    hideIdentityBox();
    updatePanelTitle();
    if (originalWords.length) {
      words = originalWords.slice();
      batch = 0;
      resetPasswordOutput();
      render();
      resetTimer();
    }
  }

  function onIndexChange(event) {
    var input = event.target;
    var index = parseInt(input.value, 10);
    if (isNaN(index)) index = 1;
    index = Math.min(Math.max(index, 1), MAX_INDEX);
    input.value = String(index);
    loadIdentity(index);
    resetTimer();
  }

  // Overlapping loads are allowed: the last reply to arrive wins. Failures
  // (an expired session among them) leave the shown identity as it was.
  function loadIdentity(index) {
    postJSON('/api/identity/from-mnemonic', { index: index }).then(function (reply) {
      if (!reply.ok || !reply.body || reply.body.success !== true || !reply.body.identity) {
        console.info('identity load refused (status ' + reply.status + ')');
        return;
      }
      if (!words.length) return;  // cleared meanwhile
      currentIdentity = reply.body.identity;
      identityIndex = index;
      if (identityMode) {
        if (showingIdentityMessage) drawIdentityBox();
        updatePanelTitle();
      }
    }, function () {
      console.info('identity load failed');
    });
  }

  // ---- side tabs and QR view ----

  function showPasswordTab(restart) {
    $('pwTabBtn').classList.add('active');
    $('qrTabBtn').classList.remove('active');
    show($('pwTabContent'));
    hide($('qrTabContent'));
    if (restart) {
      updatePanelTitle();
      resetTimer();
    }
  }

  function showQrTab() {
    $('qrTabBtn').classList.add('active');
    $('pwTabBtn').classList.remove('active');
    hide($('pwTabContent'));
    show($('qrTabContent'));
    updatePanelTitle();
    resetTimer();
    showWarning(QR_WARNING_MS);
    if (words.length) drawQR();
  }

  function showWarning(durationMs) {
    warningTimer = clearTimer(warningTimer);
    show($('qrWarningOverlay'));
    if (durationMs) {
      warningTimer = setTimeout(function () {
        warningTimer = null;
        hide($('qrWarningOverlay'));
      }, durationMs);
    }
  }

  function hideWarning() {
    warningTimer = clearTimer(warningTimer);
    hide($('qrWarningOverlay'));
  }

  function loadQrEncoder() {
    if (typeof window.qrcode === 'function') return Promise.resolve(window.qrcode);
    if (qrLoader) return qrLoader;
    qrLoader = new Promise(function (resolve, reject) {
      var script = document.createElement('script');
      script.src = QR_SCRIPT;
      script.async = true;
      script.onload = function () {
        if (typeof window.qrcode === 'function') resolve(window.qrcode);
        else reject(new Error('encoder missing after load'));
      };
      script.onerror = function () { reject(new Error('encoder script failed to load')); };
      document.head.appendChild(script);
    });
    qrLoader.catch(function () { qrLoader = null; });
    return qrLoader;
  }

  function removeQR() {
    qrRedrawTimers.forEach(clearTimeout);
    qrRedrawTimers = [];
    $('qrContainer').textContent = '';
  }

  // Nothing in the code should be draggable, selectable or carry text that a
  // tooltip or an accessibility reader would speak.
  function lockQR() {
    var container = $('qrContainer');
    var nodes = container.querySelectorAll('*');
    for (var i = 0; i < nodes.length; i++) {
      var node = nodes[i];
      node.removeAttribute('title');
      node.removeAttribute('alt');
      if (node.localName === 'title' || node.localName === 'desc' || node.localName === 'description') {
        node.parentNode.removeChild(node);
        continue;
      }
      node.setAttribute('draggable', 'false');
      node.style.pointerEvents = 'none';
      node.style.userSelect = 'none';
    }
  }

  function drawQR() {
    var text = words.join(' ');
    loadQrEncoder().then(function (qrcode) {
      if (!words.length) return;  // cleared while the encoder loaded
      removeQR();
      var qr = qrcode(0, 'M');
      qr.addData(text);
      qr.make();
      var count = qr.getModuleCount();
      var ns = 'http://www.w3.org/2000/svg';
      var svg = document.createElementNS(ns, 'svg');
      svg.setAttribute('width', String(QR_SIZE));
      svg.setAttribute('height', String(QR_SIZE));
      svg.setAttribute('viewBox', '0 0 ' + count + ' ' + count);
      svg.setAttribute('shape-rendering', 'crispEdges');
      svg.setAttribute('aria-hidden', 'true');
      var background = document.createElementNS(ns, 'rect');
      background.setAttribute('width', String(count));
      background.setAttribute('height', String(count));
      background.setAttribute('fill', '#ffffff');
      svg.appendChild(background);
      var d = '';
      for (var r = 0; r < count; r++) {
        for (var c = 0; c < count; c++) {
          if (qr.isDark(r, c)) d += 'M' + c + ' ' + r + 'h1v1h-1z';
        }
      }
      var modules = document.createElementNS(ns, 'path');
      modules.setAttribute('d', d);
      modules.setAttribute('fill', '#000000');
      svg.appendChild(modules);
      $('qrContainer').appendChild(svg);
      show($('qrOverlay'));
      lockQR();
      qrRedrawTimers.push(setTimeout(lockQR, 10), setTimeout(lockQR, 100));
    }).catch(function (err) {
      console.warn('QR code unavailable: ' + (err && err.message ? err.message : 'unknown failure'));
    });
  }

  function toggleCover() {
    var cover = $('qrOverlay');
    if (isShown(cover)) hide(cover); else show(cover);
  }

  // ---- world clocks ----

  var clockCards = [];
  var clockPageCount = 1;
  var clockPausedUntil = 0;
  var clockAutoTimer = null;
  var clockSettleTimer = null;
  var formatters = {};

  function chosenCities() {
    var names = CONFIG.timezones && CONFIG.timezones !== '{{TIMEZONES}}'
      ? CONFIG.timezones.split(',').map(function (n) { return n.trim(); }).filter(Boolean)
      : CITIES.map(function (c) { return c[0]; });
    var zones = {};
    CITIES.forEach(function (c) { zones[c[0]] = c[1]; });
    return names.map(function (name) { return { name: name, zone: zones[name] || 'UTC' }; });
  }

  function svgEl(name, attrs) {
    var el = document.createElementNS('http://www.w3.org/2000/svg', name);
    Object.keys(attrs).forEach(function (k) { el.setAttribute(k, String(attrs[k])); });
    return el;
  }

  function buildFace() {
    var svg = svgEl('svg', { viewBox: '0 0 52 52', class: 'clock-face', 'aria-hidden': 'true' });
    svg.appendChild(svgEl('circle', { cx: 26, cy: 26, r: 24, fill: 'none', stroke: 'rgba(255,255,255,0.07)', 'stroke-width': 1 }));
    for (var i = 0; i < 12; i++) {
      var major = i % 3 === 0;
      var angle = i * 30 * Math.PI / 180;
      var from = major ? 20 : 21.5;
      svg.appendChild(svgEl('line', {
        x1: 26 + from * Math.sin(angle), y1: 26 - from * Math.cos(angle),
        x2: 26 + 23.5 * Math.sin(angle), y2: 26 - 23.5 * Math.cos(angle),
        stroke: major ? 'rgba(232,255,87,0.55)' : 'rgba(255,255,255,0.13)',
        'stroke-width': major ? 1.3 : 0.7, 'stroke-linecap': 'round',
      }));
    }
    var hands = {
      hour: svgEl('line', { x1: 26, y1: 26, x2: 26, y2: 15, stroke: '#f0f2f5', 'stroke-width': 2.2, 'stroke-linecap': 'round' }),
      minute: svgEl('line', { x1: 26, y1: 26, x2: 26, y2: 10, stroke: '#f0f2f5', 'stroke-width': 1.5, 'stroke-linecap': 'round' }),
      second: svgEl('line', { x1: 26, y1: 26, x2: 26, y2: 7, stroke: '#e8ff57', 'stroke-width': 0.9, 'stroke-linecap': 'round' }),
    };
    svg.appendChild(hands.hour);
    svg.appendChild(hands.minute);
    svg.appendChild(hands.second);
    svg.appendChild(svgEl('circle', { cx: 26, cy: 26, r: 1.8, fill: '#e8ff57' }));
    return { svg: svg, hands: hands };
  }

  function formatterFor(zone) {
    if (!(zone in formatters)) {
      try {
        formatters[zone] = new Intl.DateTimeFormat('en-GB', {
          timeZone: zone, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
        });
      } catch (e) {
        formatters[zone] = null;
      }
    }
    return formatters[zone];
  }

  function timeIn(zone, now) {
    var format = formatterFor(zone);
    if (!format) return null;
    var parts = {};
    format.formatToParts(now).forEach(function (p) { parts[p.type] = p.value; });
    var h = parseInt(parts.hour, 10) % 24;
    var m = parseInt(parts.minute, 10);
    var s = parseInt(parts.second, 10);
    if (isNaN(h) || isNaN(m) || isNaN(s)) return null;
    return { h: h, m: m, s: s };
  }

  function setHand(hand, degrees, length) {
    var angle = degrees * Math.PI / 180;
    hand.setAttribute('x2', String(26 + length * Math.sin(angle)));
    hand.setAttribute('y2', String(26 - length * Math.cos(angle)));
  }

  function drawClocks() {
    var now = new Date();
    var byZone = {};
    clockCards.forEach(function (card) {
      if (!(card.zone in byZone)) byZone[card.zone] = timeIn(card.zone, now);
      var t = byZone[card.zone];
      if (!t) {
        card.time.textContent = '--:--:--';
        return;
      }
      card.time.textContent = pad(t.h, 2) + ':' + pad(t.m, 2) + ':' + pad(t.s, 2);
      setHand(card.hands.second, t.s * 6, 19);
      setHand(card.hands.minute, (t.m + t.s / 60) * 6, 16);
      setHand(card.hands.hour, ((t.h % 12) + t.m / 60) * 30, 11);
    });
  }

  function clockPageLeft(page) {
    var scroller = $('clockScroll');
    var card = clockCards[Math.min(page * CITIES_PER_PAGE, clockCards.length - 1)];
    return card ? card.el.offsetLeft : 0;
  }

  function clockPitch() {
    var second = clockCards[CITIES_PER_PAGE];
    return second ? clockPageLeft(1) - clockPageLeft(0) : 0;
  }

  function currentClockPage() {
    var pitch = clockPitch();
    return pitch > 0 ? Math.round($('clockScroll').scrollLeft / pitch) : 0;
  }

  function markClockDot() {
    var page = currentClockPage() % clockPageCount;
    var dots = $('clockDots').children;
    for (var i = 0; i < dots.length; i++) dots[i].classList.toggle('active', i === page);
  }

  // Keeps the strip away from its ends: three whole copies back or forth,
  // to the same city page.
  function recentreClocks() {
    var totalPages = Math.ceil(clockCards.length / CITIES_PER_PAGE);
    var page = currentClockPage();
    var shift = clockPageCount * 3;
    var target = page;
    if (page < 2) target = page + shift;
    else if (page > totalPages - 3) target = page - shift;
    if (target !== page && target >= 0 && target < totalPages) {
      $('clockScroll').scrollTo({ left: clockPageLeft(target), behavior: 'instant' });
    }
  }

  function onClockScroll() {
    clockPausedUntil = Date.now() + CLOCK_PAUSE_MS;
    markClockDot();
    clockSettleTimer = clearTimer(clockSettleTimer);
    clockSettleTimer = setTimeout(function () {
      clockSettleTimer = null;
      recentreClocks();
      markClockDot();
    }, 150);
  }

  function startClockScrolling() {
    if (clockAutoTimer !== null) clearInterval(clockAutoTimer);
    clockAutoTimer = null;
    var seconds = parseInt($('clockInterval').value, 10);
    if (!seconds) return;
    clockAutoTimer = setInterval(function () {
      if (Date.now() < clockPausedUntil) return;
      var scroller = $('clockScroll');
      scroller.scrollBy({ left: scroller.clientWidth, behavior: 'smooth' });
    }, seconds * 1000);
  }

  function buildClocks() {
    var cities = chosenCities();
    var scroller = $('clockScroll');
    var dots = $('clockDots');
    scroller.textContent = '';
    dots.textContent = '';
    clockCards = [];
    if (!cities.length) return;
    clockPageCount = Math.ceil(cities.length / CITIES_PER_PAGE);
    for (var copy = 0; copy < CLOCK_COPIES; copy++) {
      cities.forEach(function (city) {
        var el = document.createElement('div');
        el.className = 'clock-card';
        if (clockCards.length % CITIES_PER_PAGE === 0) el.classList.add('page-start');
        var name = document.createElement('div');
        name.className = 'clock-city';
        name.textContent = city.name;
        var face = buildFace();
        var time = document.createElement('div');
        time.className = 'clock-time';
        time.textContent = '--:--:--';
        el.appendChild(name);
        el.appendChild(face.svg);
        el.appendChild(time);
        scroller.appendChild(el);
        clockCards.push({ el: el, zone: city.zone, hands: face.hands, time: time });
      });
    }
    for (var p = 0; p < clockPageCount; p++) {
      var dot = document.createElement('button');
      dot.type = 'button';
      dot.className = 'clock-dot';
      dot.setAttribute('aria-label', 'Clock page ' + (p + 1));
      dot.addEventListener('click', (function (page) {
        return function () {
          clockPausedUntil = Date.now() + CLOCK_PAUSE_MS;
          scroller.scrollTo({ left: clockPageLeft(clockPageCount * 3 + page), behavior: 'smooth' });
        };
      })(p));
      dots.appendChild(dot);
    }
    scroller.addEventListener('scroll', onClockScroll, { passive: true });
    setTimeout(function () {
      scroller.scrollTo({ left: clockPageLeft(clockPageCount * 3), behavior: 'instant' });
      markClockDot();
    }, 10);
    drawClocks();
    setInterval(drawClocks, 1000);
    startClockScrolling();
    $('clockInterval').addEventListener('change', startClockScrolling);
  }

  // ---- wiring ----

  function isTyping(target) {
    var name = target && target.localName;
    return name === 'input' || name === 'select' || name === 'textarea';
  }

  function onKey(event) {
    if (!isShown($('mnemonicPage'))) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      returnHome();
      return;
    }
    if (isTyping(event.target)) return;  // arrows belong to the field
    if (event.key === 'ArrowRight' || event.key === 'ArrowDown') {
      event.preventDefault();
      move(1);
    } else if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') {
      event.preventDefault();
      move(-1);
    }
  }

  function wire() {
    var badge = $('versionBadge');
    if (badge) badge.textContent = CONFIG.version ? 'v' + CONFIG.version : '';

    $('tab0').addEventListener('click', function () { selectMode(0); });
    $('tab1').addEventListener('click', function () { selectMode(1); });
    $('generateBtn').addEventListener('click', doGenerate);
    ['secret', 'passphrase'].forEach(function (id) {
      $(id).addEventListener('keydown', function (event) {
        if (event.key === 'Enter') {
          event.preventDefault();
          doGenerate();
        }
      });
    });
    $('infoHead').addEventListener('click', function () {
      var open = $('passphraseWarning').classList.toggle('open');
      $('infoHead').setAttribute('aria-expanded', open ? 'true' : 'false');
    });

    $('backBtn').addEventListener('click', returnHome);
    $('exitBtn').addEventListener('click', returnHome);
    $('prevBtn').addEventListener('click', function () { move(-1); });
    $('nextBtn').addEventListener('click', function () { move(1); });
    $('panelHead').addEventListener('click', function () { $('batchPwPanel').classList.toggle('open'); });
    $('pwTabBtn').addEventListener('click', function () { showPasswordTab(true); });
    $('qrTabBtn').addEventListener('click', showQrTab);
    $('batchPwGenBtn').addEventListener('click', generateBatchPassword);
    $('batchPwValue').addEventListener('click', toggleReveal);
    $('batchPwEye').addEventListener('click', toggleReveal);
    $('batchCopyBtn').addEventListener('click', copyPassword);
    $('hidePwBtn').addEventListener('click', hideButtonAction);
    $('toggleIdentityBtn').addEventListener('click', toggleIdentity);
    $('identityCloseBtn').addEventListener('click', hideIdentityBox);
    $('qrShowWarningBtn').addEventListener('click', function () { showWarning(QR_WARNING_MS); });
    $('qrWarningOverlay').addEventListener('click', hideWarning);
    $('qrUnderstandBtn').addEventListener('click', function (event) {
      event.stopPropagation();
      hideWarning();
      show($('qrOverlay'));
    });
    $('qrBox').addEventListener('click', toggleCover);
    $('qrCopyBtn').addEventListener('click', copyMnemonic);
    $('qrHideBtn').addEventListener('click', function () { showWarning(0); });

    document.addEventListener('keydown', onKey);
    window.addEventListener('resize', function () { if (words.length) render(); });
    // Leaving the page wipes what it holds, as the other exits do.
    window.addEventListener('pagehide', function () {
      if (isShown($('mnemonicPage'))) returnHome();
      $('secret').value = '';
      $('passphrase').value = '';
    });

    fillWordCounts();
    buildClocks();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();
})();
