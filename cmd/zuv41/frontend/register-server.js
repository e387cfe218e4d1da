// Older registration script, served for clients that load it themselves:
// derives a 32-byte proof from the master secret in the browser and posts
// only the proof. The secret, the passphrase and the proof are never logged.
(function () {
  'use strict';

  var PROOF_SALT_PREFIX_SERVER = 'ZUV41-SERVER-';
  var PROOF_SALT_PREFIX_OTHER = 'ZUV41-USER-';
  var PROOF_SALT_SUFFIX = '-k';
  var PROOF_ITERATIONS = 600000;
  var COUNTDOWN_SECONDS = 300;

  var params = new URLSearchParams(window.location.search);
  var code = params.get('code');
  var type = params.get('type');
  var identifier = params.get('id');
  var token = params.get('token');

  function replacePage(message) {
    document.body.textContent = '';
    var box = document.createElement('div');
    box.style.color = 'red';
    box.style.padding = '20px';
    box.textContent = message;
    document.body.appendChild(box);
  }

  if (!code || !type || !identifier) {
    replacePage('Missing required parameters');
    return;
  }
  if (!token) {
    replacePage('Missing access token - please restart setup');
    return;
  }
  console.log('Registration page loaded, type=' + type + ', access token present');

  var isServer = type === 'server';

  function $(id) { return document.getElementById(id); }

  function showStatus(kind, message) {
    var status = $('status');
    if (!status) return;
    status.className = 'status ' + kind;
    status.textContent = message;
  }

  function pad(value, width) {
    return String(value).padStart(width, '0');
  }

  function formatID(index) {
    return pad(index, isServer ? 7 : 3);
  }

  function toHex(bytes) {
    var out = '';
    for (var i = 0; i < bytes.length; i++) out += bytes[i].toString(16).padStart(2, '0');
    return out;
  }

  function infoBlock(rows) {
    var block = document.createElement('div');
    block.className = 'info';
    rows.forEach(function (row) {
      var item = document.createElement('div');
      item.className = 'info-item';
      var label = document.createElement('span');
      label.className = 'info-label';
      label.textContent = row[0];
      var value = document.createElement('span');
      value.className = 'info-value';
      value.textContent = row[1];
      item.appendChild(label);
      item.appendChild(document.createTextNode(' '));
      item.appendChild(value);
      block.appendChild(item);
    });
    return block;
  }

  // Countdown: always from 300 seconds, whatever the code's real lifetime.
  var remaining = COUNTDOWN_SECONDS;
  var countdown = setInterval(function () {
    remaining--;
    var timer = $('timer');
    if (remaining <= 0) {
      clearInterval(countdown);
      if (timer) timer.textContent = 'Expired';
      var button = $('submitBtn');
      if (button) button.disabled = true;
      showStatus('error', 'Registration code expired. Please restart the process.');
      return;
    }
    if (timer) timer.textContent = remaining + 's';
  }, 1000);

  function onReady() {
    var firstInfo = document.querySelector('.info');
    if (!firstInfo) return;
    var box = document.createElement('div');
    box.className = 'info';
    box.textContent = '🔐 Secure token loaded';
    firstInfo.parentNode.insertBefore(box, firstInfo.nextSibling);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', onReady);
  else onReady();

  // PBKDF2-HMAC-SHA-256 over secret + passphrase, 32 bytes: all of it is the
  // proof.
  function deriveProof(secret, passphrase, formattedID) {
    if (!window.crypto || !window.crypto.subtle) {
      // Browsers withhold Web Crypto from pages that are not on a secure
      // origin (plain HTTP to another host).
      return Promise.reject(new Error('Proof derivation needs a secure page: open it on localhost or through HTTPS'));
    }
    var encoder = new TextEncoder();
    var material = encoder.encode(secret + passphrase);
    var prefix = isServer ? PROOF_SALT_PREFIX_SERVER : PROOF_SALT_PREFIX_OTHER;
    var salt = encoder.encode(prefix + formattedID + PROOF_SALT_SUFFIX);
    return crypto.subtle.importKey('raw', material, 'PBKDF2', false, ['deriveBits']).then(function (key) {
      material.fill(0);
      return crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: salt, iterations: PROOF_ITERATIONS },
        key, 256);
    }, function (error) {
      material.fill(0);
      throw error;
    }).then(function (bits) {
      var output = new Uint8Array(bits);
      var proof = toHex(output);
      output.fill(0);
      return { proof: proof };
    });
  }

  var form = $('registerForm');
  if (!form) return;
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var secretInput = $('secret');
    var passphraseInput = $('passphrase');
    var secret = secretInput.value;
    var passphrase = passphraseInput.value;
    var index = parseInt($('identityIndex').value, 10);

    if (!secret || secret.length < 8) {
      showStatus('error', 'Master secret must be at least 8 characters');
      return;
    }
    // An empty field passes here; the service answers with its range message.
    if (!isNaN(index)) {
      if (isServer && (index < 1000 || index > 9999999)) {
        showStatus('error', 'Device ID must be between 1000 and 9999999 (7 digits: 0001000-9999999)');
        return;
      }
      if (!isServer && (index < 1 || index > 999)) {
        showStatus('error', 'User identity index must be between 1 and 999 (3 digits: 001-999)');
        return;
      }
    }

    var button = $('submitBtn');
    showStatus('info', '🔐 Deriving proof locally (600,000 iterations)...');
    button.disabled = true;
    secretInput.value = '';
    passphraseInput.value = '';
    console.log('Deriving proof: secret length ' + secret.length + ', passphrase length ' + passphrase.length);

    var formattedID = formatID(isNaN(index) ? 0 : index);
    // A derivation that throws before its promise exists fails like any other.
    new Promise(function (resolve) {
      resolve(deriveProof(secret, passphrase, formattedID));
    }).then(function (result) {
      secret = '';
      passphrase = '';
      var body = { code: code, proof: result.proof };
      if (isServer) {
        body.type = 'server';
        body.device_id = isNaN(index) ? null : index;
      } else {
        body.type = 'user';
        body.identity_index = isNaN(index) ? null : index;
      }
      console.log('Posting registration, access token present');
      return fetch('/api/identity/register?token=' + encodeURIComponent(token), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      }).then(function (response) {
        // A reply that is not JSON (a proxy's error page) is a failed
        // registration, not a network error.
        return response.text().then(function (text) {
          var reply = null;
          try {
            reply = JSON.parse(text);
          } catch (notJSON) {
            // left null
          }
          return { ok: response.ok, reply: reply };
        });
      });
    }).then(function (answer) {
      var reply = answer.reply || {};
      if (!answer.ok || reply.success !== true) {
        showStatus('error', '❌ ' + (reply.error || 'Registration failed'));
        button.disabled = false;
        return;
      }
      var identity = reply.identity;
      if (!identity) {
        showStatus('success', '✅ ' + type + ' registered successfully!');
      } else if (isServer) {
        showStatus('success', '✅ Server registered! Auth Fingerprint: ' + (identity.fingerprint || 'generated-by-server') +
          ' (Device ID: ' + pad(identity.device_id || index, 7) + ')');
      } else {
        showStatus('success', '✅ User ' + identity.first_name + '.' + identity.last_name + ' registered! (Index: ' +
          pad(identity.index || index, 3) + ')');
      }
      console.log('Registration succeeded');
      form.style.display = 'none';
      if (identity && identity.fingerprint) {
        form.parentNode.insertBefore(infoBlock([
          ['Auth Fingerprint (session):', identity.fingerprint],
          ['Formatted ID:', formattedID],
          ['Note:', 'This is a session-specific authentication fingerprint, not the permanent device identity.'],
        ]), $('status'));
      }
    }).catch(function (error) {
      secret = '';
      passphrase = '';
      showStatus('error', '❌ Network error: ' + (error && error.message ? error.message : String(error)));
      button.disabled = false;
    });
  });
})();
