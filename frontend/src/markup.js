// The window's markup. Texts are placed later by key (data-i18n*,
// data-adv), so the skeleton holds no language of its own beyond the
// Chinese start texts of the advanced labels.
import { advancedLabels } from './advanced.js';

const ICONS = {
  shield: '<path d="M12 2l8 3v6c0 5-3.5 9-8 11-4.5-2-8-6-8-11V5z"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  exit: '<path d="M15 12H3M11 8l4 4-4 4M15 3h5v18h-5"/>',
  import: '<path d="M12 3v12M8 11l4 4 4-4M4 21h16"/>',
  export: '<path d="M12 15V3M8 7l4-4 4 4M4 21h16"/>',
  trash: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/>',
  activity: '<path d="M3 12h4l3-8 4 16 3-8h4"/>',
  power: '<path d="M12 3v9M6.3 6.3a8 8 0 1011.4 0"/>',
  network: '<path d="M12 3v6M5 21v-4h14v4M12 9v8M8 3h8v6H8z"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 3"/>',
  down: '<path d="M12 4v16M6 14l6 6 6-6"/>',
  up: '<path d="M12 20V4M6 10l6-6 6 6"/>',
  settings: '<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3"/>',
  sliders: '<path d="M4 6h16M4 12h16M4 18h16"/><circle cx="8" cy="6" r="2"/><circle cx="16" cy="12" r="2"/><circle cx="10" cy="18" r="2"/>',
  chevron: '<path d="M9 6l6 6-6 6"/>',
  lock: '<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 018 0v4"/>',
  save: '<path d="M5 3h11l3 3v15H5zM8 3v6h8"/>',
  device: '<rect x="6" y="2" width="12" height="20" rx="2"/><path d="M11 18h2"/>',
  close: '<path d="M6 6l12 12M18 6L6 18"/>',
  terminal: '<path d="M4 6l6 6-6 6M12 18h8"/>',
};

export function iconSVG(name) {
  const body = ICONS[name];
  if (!body) return '';
  return `<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;
}

// An icon in the page's icon frame.
export const icon = (name) => `<span class="icon">${iconSVG(name)}</span>`;
const t = (key, tag = 'span', attrs = '') => `<${tag} data-i18n="${key}"${attrs ? ` ${attrs}` : ''}></${tag}>`;
const adv = (key, tag = 'span', cls = '') => `<${tag} data-adv="${key}"${cls ? ` class="${cls}"` : ''}>${advancedLabels[key]['zh-CN']}</${tag}>`;
const input = (id, key, attrs = '') => `<label class="field">${t(key)}<input id="${id}" ${attrs}></label>`;
// A whole-number field: a text field (a number field of the Mac's web view
// shows what is typed into it but reads as empty when it is not a number),
// kept as typed and marked when it is not a whole number in range.
const whole = 'type="text" inputmode="numeric" autocomplete="off" spellcheck="false"';
const advInput = (id, key, attrs = '') => `<label class="field">${adv(key)}<input id="${id}" ${attrs}></label>`;
const advArea = (id, key, placeholder = '', attrs = '') => `<label class="field">${adv(key)}<textarea id="${id}" rows="3" placeholder="${placeholder}" ${attrs}></textarea></label>`;
const advCheck = (id, key) => `<label class="check"><input type="checkbox" id="${id}"> ${adv(key)}</label>`;
const advHint = (key, id = '') => `<p class="hint"${id ? ` id="${id}"` : ''} data-adv="${key}">${advancedLabels[key]['zh-CN']}</p>`;

export function renderAdvancedSettings() {
  return `
<form id="advanced-settings-form" novalidate>
<details class="adv-panel" id="device-settings"><summary>${adv('device')}</summary>
  ${advInput('advanced-account-id', 'account', 'readonly')}
  ${advInput('advanced-device-id', 'deviceID', 'readonly')}
  ${advInput('advanced-configured-ip', 'configuredIP', 'readonly')}
  ${advHint('deviceHint')}
</details>
<details class="adv-panel" id="route-split-settings"><summary>${adv('routeSplit')}</summary>
  ${advCheck('default-route', 'defaultTraffic')}
  ${advHint('routeSplitHint')}
  <div class="row"><button type="button" id="use-cn-routes">${adv('useCNRoutes')}</button>
  <button type="button" id="clear-direct-routes">${adv('clearDirectRoutes')}</button></div>
  ${advInput('exclude-routes-url', 'directRoutesURL', 'type="url"')}
  ${advArea('exclude-routes', 'directRoutes', '192.168.1.0/24&#10;223.5.5.5')}
  ${advHint('directRoutesHint')}
</details>
<details class="adv-panel" id="route-settings"><summary>${adv('route')}</summary>
  ${advCheck('route-sync-enabled', 'routeEnabled')}
  ${advInput('route-sync-control-url', 'controlURL', 'type="url" placeholder="https://control.example.com"')}
  ${advHint('routeHint')}
</details>
<details class="adv-panel" id="dns-settings"><summary>${adv('dns')}</summary>
  ${advCheck('dns-proxy-enabled', 'dnsEnabled')}
  ${advInput('dns-proxy-listen', 'listen')}
  ${advInput('dns-local-country', 'localCountry', 'maxlength="2"')}
  ${advArea('dns-local-upstreams', 'localDNS')}
  ${advArea('dns-remote-upstreams', 'remoteDNS', 'udp 1.1.1.1:53')}
  ${advHint('localDNSHint')}${advHint('upstreamHint')}
  ${advInput('dns-cache-size', 'cacheSize', whole)}
  ${advInput('dns-timeout', 'timeout', whole)}
  ${advArea('dns-policies', 'policies', 'suffix example.cn = local')}
  ${advHint('policiesHint')}${advHint('defaultPolicy')}
  ${advInput('dns-policies-url', 'policiesURL', 'type="url"')}
  ${advCheck('dns-enable-log', 'dnsLog')}
</details>
<details class="adv-panel" id="gateway-settings"><summary>${adv('gateway')}</summary>
  ${advCheck('gateway-enabled', 'gatewayEnabled')}
  ${advInput('gateway-id', 'gatewayID', 'maxlength="15"')}
  ${advInput('gateway-lan-interface', 'lanInterface')}
  ${advArea('gateway-published-cidrs', 'publishedCIDRs', '192.168.10.0/24')}
  ${advArea('gateway-allowed-sources', 'allowedSources', '10.66.0.0/24')}
  ${advHint('cidrHint')}
  <div id="gateway-legacy-access">${advHint('legacyAccess')}${advCheck('gateway-restrict-services', 'restrictServices')}</div>
  <div id="gateway-service-editor">${advArea('gateway-service-grants', 'serviceGrants', 'TCP 192.168.10.2:443')}${advHint('serviceGrantsHint')}</div>
  <div id="gateway-pairing-choice">${advCheck('gateway-pairing-required', 'gatewayPairingRequired')}</div>
  <div id="gateway-pairing-editor">${advHint('gatewayPairingSaved', 'gateway-pairing-saved')}
    ${advInput('gateway-pairing-port', 'gatewayPairingPort', whole)}
    ${advArea('gateway-pairing-keys', 'gatewayPairingKeys')}
    ${advHint('gatewayPairingHint')}${advHint('gatewayPairingNetworkHint')}</div>
  ${advInput('gateway-control-url', 'controlURL', 'type="url"')}
  <div id="gateway-forwarding-choice">${advCheck('gateway-manage-forwarding', 'manageForwarding')}</div>
  <div id="gateway-nat-settings">${advArea('gateway-health-probes', 'probes', '192.168.10.0/24 = 192.168.10.2:443')}${advHint('probesHint')}${advHint('gatewayHint')}</div>
  <div id="gateway-paired-hint">${advHint('pairedGatewayHint')}</div>
  ${advHint('reportHint')}
  <div class="row"><button type="button" id="report-gateway-routes">${adv('reportRoutes')}</button>
  <button type="button" id="list-gateway-routes">${adv('listRoutes')}</button></div>
  <pre id="gateway-report-result" hidden></pre>
</details>
<details class="adv-panel" id="lan-pairing-settings"><summary>${adv('pairing')}</summary>
  ${advInput('lan-pair-public-key', 'pairingPublicKey', 'readonly')}
  <button type="button" id="show-lan-pair-public-key">${adv('pairingShowPublicKey')}</button>
  ${advHint('pairingPublicKeyHint')}
  ${advCheck('lan-pair-visitor-enabled', 'pairingVisitorEnabled')}
  ${advInput('lan-pair-gateway-endpoint', 'pairingGatewayEndpoint', 'placeholder="10.66.0.10:24443"')}
  ${advInput('lan-pair-gateway-key', 'pairingGatewayKey', 'maxlength="44"')}
  ${advArea('lan-pair-forwards', 'pairingForwards', 'TCP 18443 = 192.168.10.2:443')}
  ${advHint('pairingForwardsHint')}
</details>
<p class="hint" data-i18n="advancedSaveHint"></p>
<button type="submit" class="primary" id="save-advanced-profile">${icon('save')} ${t('save')}</button>
</form>`;
}

export const SECTIONS = [
  ['device-settings', 'deviceSettings', 'device'],
  ['route-split-settings', 'routeSplitSettings', 'sliders'],
  ['route-settings', 'routeSettings', 'network'],
  ['dns-settings', 'dnsSettings', 'settings'],
  ['gateway-settings', 'gatewaySettings', 'network'],
  ['lan-pairing-settings', 'lanPairingSettings', 'lock'],
];

export function renderSkeleton(version) {
  const sectionButtons = SECTIONS.map(([id, key, ic]) => `<button type="button" class="section-button" data-section="${id}" id="section-${id}">${icon(ic)} ${t(key)} ${icon('chevron')}</button>`).join('');
  return `
<header class="app-header">
  <div class="brand"><img src="tessaro.png" alt="" width="36" height="36"><span>Tessaro</span><span class="badge" id="version-badge">${version}</span></div>
  <span class="badge runtime"><span class="dot"></span> <span id="runtime-mode"></span></span>
  <span class="spacer"></span>
  <div class="lang-switch" role="group" data-i18n-label="language">
    <button type="button" data-lang="system" data-i18n="systemLanguage"></button>
    <button type="button" data-lang="zh-CN" lang="zh-Hans">简体中文</button>
    <button type="button" data-lang="en" lang="en">English</button>
  </div>
  <button type="button" id="exit-client">${icon('exit')} ${t('exit')}</button>
</header>
<aside class="sidebar">
  <h2>${t('profilesTitle')} <span class="badge" id="profile-count">0</span></h2>
  <button type="button" id="new-profile">${icon('plus')} ${t('newProfile')}</button>
  <select id="profile-selector" hidden></select>
  <div id="profile-list"></div>
  <button type="button" id="show-connection" hidden>${t('backToConnection')}</button>
  <button type="button" id="network-exit-nav" aria-pressed="false">${icon('network')} <span id="network-exit-nav-label"></span></button>
  <span class="spacer"></span>
  <button type="button" id="register-device-toggle">${icon('device')} ${t('registerDevice')}</button>
  <button type="button" id="import-profile">${icon('import')} ${t('importProfile')}</button>
  <button type="button" id="export-profile">${icon('export')} ${t('exportProfile')}</button>
  <button type="button" id="delete-profile">${icon('trash')} ${t('deleteProfile')}</button>
  <p class="hint">${icon('lock')} ${t('savedLocally')}</p>
</aside>
<main class="main" id="main-column">
  <section id="network-exit-panel" hidden></section>
  <div class="workspace-head"><div><h1>${t('workspaceTitle')}</h1><p class="hint">${t('workspaceHint')}</p></div>
    <button type="button" id="activity-toggle" data-i18n-title="activityToggle">${icon('activity')} <span class="badge" id="activity-count" hidden>0</span></button></div>
  <section class="card status-card" id="status-card" data-status="disconnected" tabindex="-1">
    <span class="shield">${icon('shield')}</span>
    <div class="status-text"><strong id="current-profile-name"></strong> <span class="badge">SSTP / TLS</span>
      <h2 id="status-title"></h2><p id="status-message"></p><p class="hint" id="status-progress" hidden></p>
      <p class="hint" id="status-hint" hidden></p>
      <details id="status-details" hidden><summary id="status-details-label"></summary><pre id="status-details-text"></pre></details></div>
    <button type="submit" form="connection-form" class="primary" id="connection-action">${icon('power')} <span id="connection-action-label"></span></button>
    <p class="hint stats-caption" id="stats-caption" hidden></p>
    <div class="stats" id="stats">
      <div><span class="stat-label">${t('assignedIP')}</span><strong id="assigned-ip">—</strong></div>
      <div><span class="stat-label">${icon('clock')} ${t('duration')}</span><strong id="connection-duration">—</strong></div>
      <div><span class="stat-label">${icon('down')} ${t('downloaded')}</span><strong id="bytes-in">0 B</strong></div>
      <div><span class="stat-label">${icon('up')} ${t('uploaded')}</span><strong id="bytes-out">0 B</strong></div>
    </div>
    <div id="lan-sharing-control" hidden><span id="lan-sharing-status"></span>
      <button type="button" id="stop-local-lan-gateway">${t('stopLocalLANGateway')}</button></div>
    <dialog class="confirm-dialog" id="lan-stop-dialog"><form method="dialog"><h3>${t('stopLocalLANGateway')}</h3><p>${t('stopLocalLANGatewayConfirm')}</p>
      <div class="dialog-actions"><button value="cancel" autofocus>${t('cancelLocalLANGatewayStop')}</button><button value="stop" class="primary">${t('stopLocalLANGateway')}</button></div></form></dialog>
  </section>
  <section class="card" id="connection-settings-card">
    <form id="connection-form" novalidate>
      <h2><input id="profile-name" maxlength="128" data-i18n-label="profileName"></h2>
      ${input('server', 'serverAddress', 'data-i18n-placeholder="serverPlaceholder" autocomplete="off"')}
      ${input('port', 'port', whole)}
      <div id="physical-interface-row"><label class="field">${t('networkInterface')}<select id="physical-interface"></select></label>
        <button type="button" id="refresh-interfaces" data-i18n-title="refreshInterfaces">${icon('activity')}</button>
        <p class="hint" id="physical-interface-hint"></p></div>
      ${input('username', 'username', 'data-i18n-placeholder="usernamePlaceholder" autocomplete="username"')}
      <label class="field">${t('password')}<input id="password" type="password" data-i18n-placeholder="passwordPlaceholder" autocomplete="current-password"></label>
      <button type="button" id="toggle-password"></button>
      <p class="hint" id="credential-hint" hidden></p>
      <label class="check"><input type="checkbox" id="remember-password"> ${t('rememberPassword')}</label>
      <label class="check"><input type="checkbox" id="verify-certificate"> ${t('verifyCertificate')} <span class="badge">${t('recommended')}</span></label>
      <details id="connection-advanced"><summary>${t('advanced')}</summary>
        ${input('ca-cert', 'caCertPath')}
        ${input('reconnect-tries', 'reconnectAttempts', whole)}
        ${input('reconnect-delay', 'reconnectDelay', whole)}
        <label class="field">${t('logLevel')}<select id="log-level">
          <option value="error">Error</option><option value="warn">Warn</option><option value="info">Info</option><option value="debug">Debug</option><option value="trace">Trace</option></select></label>
        <label class="check"><input type="checkbox" id="manage-ipv6"> ${t('blockIPv6')}</label>
        ${input('dns-servers', 'dnsServers', 'data-i18n-placeholder="dnsPlaceholder"')}
        ${input('mtu', 'mtu', whole)}
        ${input('route-metric', 'routeMetric', whole)}
        <label class="check"><input type="checkbox" id="auto-reconnect"> ${t('autoReconnect')}</label>
        <p class="hint" id="device-identity"></p>
        <h3>${t('advancedFeatures')}</h3>
        <div class="sections">${sectionButtons}</div>
      </details>
      <footer class="form-footer"><p class="hint" id="security-note"></p>
        <button type="button" id="save-profile">${icon('save')} ${t('save')}</button> <span id="saved-mark" hidden></span></footer>
    </form>
  </section>
  <section class="card" id="advanced-settings-card" hidden>
    <h2 id="advanced-title"></h2><button type="button" id="back-connection">${t('backToConnection')}</button>
    ${renderAdvancedSettings()}
  </section>
  <section class="card" id="enrollment-panel" hidden>
    <h2>${t('registerDevice')}</h2><p class="hint">${t('registrationRequired')}</p><p class="hint">${t('enrollmentHint')}</p>
    ${input('enroll-control', 'controlURL', 'type="url" placeholder="https://control.example.com"')}
    ${input('enroll-account', 'accountID')}
    ${input('enroll-name', 'deviceName', 'maxlength="128"')}
    ${input('enroll-token', 'oneTimeToken', 'type="password" autocomplete="off"')}
    <label class="check"><input type="checkbox" id="enroll-route-sync"> ${t('syncRoutes')}</label>
    <p class="hint">${t('registrationHint')}</p>
    <button type="button" class="primary" id="enroll-device">${t('registerSave')}</button>
  </section>
</main>
<div class="activity-backdrop" id="activity-backdrop" hidden></div>
<dialog class="activity-panel" id="activity-panel">
  <div class="row activity-head"><div role="tablist">
    <button type="button" role="tab" class="tab" id="logs-tab" data-tab="logs">${t('logs')}</button>
    <button type="button" role="tab" class="tab" id="diagnostics-tab" data-tab="diagnostics">${t('diagnostics')}</button></div>
    <button type="button" id="close-activity" data-i18n-title="closePanel">${icon('close')}</button></div>
  <div id="logs-view">
    <div class="row">
      <button type="button" class="filter" data-filter="all">${t('all')}</button>
      <button type="button" class="filter" data-filter="info">${t('info')}</button>
      <button type="button" class="filter" data-filter="warn">${t('warnings')}</button>
      <button type="button" class="filter" data-filter="error">${t('errors')}</button>
      <button type="button" id="export-logs">${icon('export')} ${t('exportLogs')}</button>
      <button type="button" id="clear-logs">${t('clear')}</button></div>
    <ul class="log-list" id="log-list"></ul>
  </div>
  <div id="diagnostics-view" hidden>
    <h3>${t('diagnosticsTitle')}</h3><p class="hint">${t('diagnosticsHint')}</p>
    <button type="button" id="preview-repair"></button> <button type="button" id="run-repair"></button>
    <div id="repair-result" class="repair-result" hidden></div>
  </div>
</dialog>
<dialog class="confirm-dialog" id="confirm-dialog" aria-labelledby="confirm-dialog-title" aria-describedby="confirm-dialog-message"><form method="dialog">
  <h3 id="confirm-dialog-title"></h3><p id="confirm-dialog-message"></p>
  <div class="dialog-actions"><button value="cancel" id="confirm-dialog-cancel" autofocus></button><button value="confirm" class="primary" id="confirm-dialog-confirm"></button></div></form></dialog>
<footer class="app-footer"><span class="dot"></span><span id="footer-status"></span><span id="close-notice"></span><span class="spacer"></span><span>SSTP · TLS</span></footer>
<div class="toast" id="toast" role="alert" hidden></div>`;
}
