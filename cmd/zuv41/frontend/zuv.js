// ZUV-41 console page. The secret and the passphrase never leave the browser:
// only proofs derived from them locally are sent.
(function () {
  'use strict';

  var DEFAULT_CHARSET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%?';

  // The configuration block filled in by the service; defaults where a
  // member (or the whole block) is missing.
  function readConfig() {
    var config = { version: '', token: '', allowedChars: DEFAULT_CHARSET, timezones: '' };
    var block = document.getElementById('app-config');
    if (!block) return config;
    try {
      var parsed = JSON.parse(block.textContent);
      ['version', 'token', 'allowedChars', 'timezones'].forEach(function (key) {
        if (typeof parsed[key] === 'string') config[key] = parsed[key];
      });
    } catch (e) {
      console.warn('app-config unreadable; using defaults');
    }
    return config;
  }

  var CONFIG = readConfig();
  var badge = document.getElementById('versionBadge');
  if (badge && CONFIG.version) badge.textContent = 'v' + CONFIG.version;
})();
