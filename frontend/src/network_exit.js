// The network-exit page: lets a signed-in user of the exit platform offer
// this computer as an exit. Fully usable only with the native backend on
// Windows; everywhere else it shows its state read-only with a hint.
import { defaultExitIdentity, emptyExitSnapshot, formatBytes } from './backend.js';
import { iconSVG } from './markup.js';

export const ACTIVE_EXIT_STATES = ['authorizing', 'connecting', 'ready', 'in_use', 'reconnecting', 'stopping'];

// The platform address offered before the user changes it.
export const DEFAULT_EXIT_API = 'https://exit.harborline.invalid:8443';

export const exitStrings = {
  'zh-CN': {
    title: '网络出口',
    hint: '让获平台授权的用户通过这台电脑访问公网。',
    off: '已关闭',
    authorizing: '正在验证身份',
    connecting: '正在连接',
    ready: '已就绪',
    in_use: '正在使用',
    reconnecting: '正在恢复连接',
    stopping: '正在停止',
    unavailable: '暂时不可用',
    auth_required: '需要重新登录',
    connections: '当前连接',
    received: '本次接收',
    sent: '本次发送',
    identity: '出口账号',
    signedOut: '登录独立的出口账号',
    account: '账号',
    password: '密码',
    login: '登录',
    logout: '退出账号',
    refresh: '刷新授权',
    scope: '平台授权共享池',
    scopeHint: '开启后，其他获平台授权的用户也可使用这台电脑的网络出口。',
    consent: '我同意按平台授权共享此电脑的出口',
    resume: '下次打开本客户端时恢复出口',
    resumeHint: '仅恢复同一账号与设备；不会设置 Windows 开机自启动。',
    start: '开启网络出口',
    stop: '停止网络出口',
    cancel: '取消操作',
    platform: '平台设置',
    api: '平台 HTTPS 地址',
    diagnostics: '导出脱敏诊断',
    unsupported: '网络出口目前仅支持 Windows 客户端。',
    preview: '浏览器预览无法登录或提供网络出口。',
    failure: '操作未完成',
    expired: '授权有效期',
    cleanup: '凭据清理未完成，请再次退出账号。',
    notice: '关闭窗口后，已开启的出口会继续在托盘运行。',
    idleHint: '登录并确认共享范围后开启。',
    activeHint: '出口与 VPN 连接独立，可在托盘随时停止。',
    signedIn: '已登录',
    consentError: '请先确认平台共享范围。',
  },
  en: {
    title: 'Network exit',
    hint: 'Let platform-authorized users access the Internet through this computer.',
    off: 'Off',
    authorizing: 'Authorizing',
    connecting: 'Connecting',
    ready: 'Ready',
    in_use: 'In use',
    reconnecting: 'Reconnecting',
    stopping: 'Stopping',
    unavailable: 'Unavailable',
    auth_required: 'Sign in required',
    connections: 'Connections',
    received: 'Received this run',
    sent: 'Sent this run',
    identity: 'Exit account',
    signedOut: 'Sign in with a separate exit account',
    account: 'Account',
    password: 'Password',
    login: 'Sign in',
    logout: 'Sign out',
    refresh: 'Refresh access',
    scope: 'Platform-authorized pool',
    scopeHint: 'While enabled, other platform-authorized users can use this computer’s network exit.',
    consent: 'I agree to share this exit with platform-authorized users',
    resume: 'Restore the exit when this client is next opened',
    resumeHint: 'Restores only this account and device. Does not enable Windows startup.',
    start: 'Enable network exit',
    stop: 'Stop network exit',
    cancel: 'Cancel operation',
    platform: 'Platform settings',
    api: 'Platform HTTPS address',
    diagnostics: 'Export redacted diagnostics',
    unsupported: 'Network exit is currently available in the Windows client.',
    preview: 'Browser preview cannot sign in or provide a network exit.',
    failure: 'Operation did not complete',
    expired: 'Access expires',
    cleanup: 'Credential cleanup is pending. Sign out again to retry.',
    notice: 'Closing the window keeps an enabled exit running in the tray.',
    idleHint: 'Sign in and confirm the sharing scope to enable the exit.',
    activeHint: 'Exit and VPN connections are independent. Stop the exit from the tray at any time.',
    signedIn: 'Signed in',
    consentError: 'Confirm the platform sharing scope first.',
  },
};

export const exitErrorTexts = {
  identity_required: ['请登录出口账号。', 'Sign in to the exit account.'],
  identity_expired: ['授权已到期，请刷新授权或重新登录。', 'Access expired. Refresh access or sign in again.'],
  identity_conflict: ['出口身份已变化，请重新登录。', 'The exit identity changed. Sign in again.'],
  credential_unavailable: ['无法读取或保存出口凭据，请重试。', 'Exit credentials could not be read or saved. Retry.'],
  already_running: ['已有客户端占用出口或此客户端正在运行，请在原窗口操作。', 'An existing client owns this exit. Use the original window.'],
  physical_network_unavailable: ['物理网络尚未就绪，连接恢复后会重试。', 'The physical network is not ready. Recovery will retry.'],
  physical_network_changed: ['物理网络已变化，正在重新检查。', 'The physical network changed and is being checked.'],
  backend_capability_required: ['当前服务尚未支持此出口，请联系管理员升级。', 'This service needs an update before it can provide an exit.'],
  backend_unavailable: ['暂时无法连接平台，正在重试。', 'The platform is temporarily unavailable. Retrying.'],
  authorization_revoked: ['出口授权已撤销，请重新登录。', 'Exit access was revoked. Sign in again.'],
  administrator_disabled: ['管理员已停用此出口。', 'An administrator disabled this exit.'],
  runtime_replaced: ['此设备的出口已在其他运行中开启。', 'This device’s exit was started by another run.'],
  authentication_failed: ['身份验证失败，请检查账号。', 'Authentication failed. Check the account.'],
  protocol_rejected: ['未能建立出口会话，请联系管理员检查服务兼容性。', 'The exit session could not be established. Check service compatibility.'],
  binding_failed: ['无法确认物理出口路径，出口已停止。', 'The physical path could not be verified. The exit stopped.'],
  invalid_options: ['请检查输入与共享设置。', 'Check the entered details and sharing settings.'],
  closed: ['出口已停止，应用正在退出。', 'The exit stopped while the application is exiting.'],
  unsupported_platform: ['请使用 Windows 客户端。', 'Use the Windows client.'],
  internal_failure: ['出口未能启动，请导出诊断后重试。', 'The exit could not start. Export diagnostics and retry.'],
  protocol_unavailable: ['此客户端尚未启用出口引擎。', 'This client does not have an exit engine.'],
};

function escapeText(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

export function renderNetworkExitPanel() {
  return `
<header class="exit-head"><h2 data-exit-text="title"></h2><p data-exit-text="hint" id="exit-hint"></p></header>
<section class="card exit-status">
  <div class="exit-state-row">${iconSVG('network')}<strong id="exit-state" aria-live="polite"></strong>
    <button type="button" id="exit-stop"></button></div>
  <p id="exit-state-hint"></p>
  <dl class="exit-stats">
    <div><dt data-exit-text="connections"></dt><dd id="exit-connections">0</dd></div>
    <div><dt data-exit-text="received"></dt><dd id="exit-received">0 B</dd></div>
    <div><dt data-exit-text="sent"></dt><dd id="exit-sent">0 B</dd></div>
  </dl>
  <p id="exit-error" role="alert" hidden></p>
</section>
<section class="card exit-account">
  <h3 data-exit-text="identity"></h3>
  <p id="exit-account-label"></p><p id="exit-expiry"></p>
  <form id="exit-login-form" autocomplete="off">
    <label><span data-exit-text="account"></span><input id="exit-account" type="text" maxlength="256" required></label>
    <label><span data-exit-text="password"></span><input id="exit-password" type="password" maxlength="1024" required></label>
    <details><summary data-exit-text="platform"></summary>
      <label><span data-exit-text="api"></span><input id="exit-api" type="url" required value="${escapeText(DEFAULT_EXIT_API)}"></label>
    </details>
    <button type="submit" class="primary" id="exit-login" data-exit-text="login"></button>
  </form>
  <div id="exit-account-actions">
    <button type="button" id="exit-refresh" data-exit-text="refresh"></button>
    <button type="button" id="exit-logout" data-exit-text="logout"></button>
  </div>
</section>
<section class="card exit-scope">
  <h3 data-exit-text="scope"></h3><p data-exit-text="scopeHint"></p>
  <label><input type="checkbox" id="exit-consent"> <span data-exit-text="consent"></span></label>
  <label><input type="checkbox" id="exit-resume"> <span data-exit-text="resume"></span></label>
  <p data-exit-text="resumeHint"></p>
  <button type="button" class="primary" id="exit-start" data-exit-text="start"></button>
  <button type="button" id="exit-diagnostics" data-exit-text="diagnostics"></button>
  <p data-exit-text="notice"></p>
</section>`;
}

export class NetworkExitView {
  constructor(root, backend, env = {}) {
    this.root = root;
    this.backend = backend;
    this.doc = env.document || root.ownerDocument;
    this.language = 'zh-CN';
    this.state = { ...emptyExitSnapshot };
    this.identity = { ...defaultExitIdentity };
    this.busy = false;
    this.pendingResume = undefined;
    this.supported = false;
    this.error = '';
    this.epoch = 0;
    this.refreshPending = false;
    this.refreshAgain = false;
    this.root.innerHTML = renderNetworkExitPanel();
    this.bind();
    if (typeof backend.onNetworkExit === 'function') {
      this.unsubscribe = backend.onNetworkExit((snapshot) => this.accept(snapshot));
    }
    this.paint();
  }

  el(id) { return this.root.querySelector(`#${id}`); }
  text(key) { return (exitStrings[this.language] || exitStrings.en)[key]; }

  setLanguage(language) {
    this.language = language === 'en' ? 'en' : 'zh-CN';
    this.paint();
  }

  setPlatform(platform) {
    this.supported = platform === 'windows' && this.backend.isNative === true;
    this.paint();
  }

  isActive() { return ACTIVE_EXIT_STATES.includes(this.state.state); }

  explain(error) {
    const message = String(error?.message ?? error ?? '').trim();
    const texts = exitErrorTexts[message];
    if (!texts) return this.text('failure');
    return this.language === 'en' ? texts[1] : texts[0];
  }

  async action(run) {
    if (this.busy) return;
    const epoch = ++this.epoch;
    this.busy = true;
    this.error = '';
    this.paint();
    try {
      await run();
    } catch (err) {
      if (epoch === this.epoch) this.error = this.explain(err);
    }
    if (epoch === this.epoch) {
      this.busy = false;
      this.refresh();
      this.paint();
    }
  }

  bind() {
    this.el('exit-login-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const request = {
        apiBase: this.el('exit-api').value,
        account: this.el('exit-account').value,
        password: this.el('exit-password').value,
        deviceName: 'Windows Harborline',
      };
      this.el('exit-password').value = '';
      this.action(async () => {
        try {
          await this.backend.loginNetworkExit(request);
        } finally {
          request.password = '';
          this.el('exit-password').value = '';
        }
      });
    });
    this.el('exit-refresh').addEventListener('click', () => this.action(() => this.backend.refreshNetworkExitIdentity()));
    this.el('exit-logout').addEventListener('click', () => this.action(async () => {
      await this.backend.logoutNetworkExit();
      this.el('exit-consent').checked = false;
    }));
    this.el('exit-start').addEventListener('click', () => {
      if (!this.el('exit-consent').checked) {
        this.error = this.text('consentError');
        this.paint();
        return;
      }
      this.action(() => this.backend.startNetworkExit(Boolean(this.identity.resumeOnLaunch)));
    });
    this.el('exit-stop').addEventListener('click', () => {
      this.epoch += 1;
      this.busy = false;
      this.action(() => this.backend.stopNetworkExit());
    });
    this.el('exit-resume').addEventListener('change', () => {
      const choice = this.el('exit-resume').checked;
      this.pendingResume = choice;
      this.action(async () => {
        try {
          await this.backend.setNetworkExitResume(choice);
        } finally {
          this.pendingResume = undefined;
          this.paint();
        }
      });
    });
    this.el('exit-diagnostics').addEventListener('click', () => this.action(() => this.backend.exportNetworkExitDiagnostics()));
  }

  async refresh() {
    if (this.refreshPending) {
      this.refreshAgain = true;
      return;
    }
    this.refreshPending = true;
    const epoch = this.epoch;
    try {
      const [identity, snapshot] = await Promise.all([
        this.backend.getNetworkExitIdentity(),
        this.backend.getNetworkExitSnapshot(),
      ]);
      if (epoch === this.epoch) {
        this.identity = { ...defaultExitIdentity, ...identity };
        this.accept(snapshot);
        this.paint();
      }
    } catch (err) {
      if (epoch === this.epoch) {
        this.error = this.explain(err);
        this.paint();
      }
    } finally {
      this.refreshPending = false;
      if (this.refreshAgain) {
        this.refreshAgain = false;
        this.refresh();
      }
    }
  }

  accept(snapshot) {
    if (!snapshot) return;
    const held = this.state;
    const sequence = Number(snapshot.sequence) || 0;
    const heldSequence = Number(held.sequence) || 0;
    if (sequence < heldSequence) return;
    if (sequence === heldSequence && (snapshot.runID || '') !== (held.runID || '')) return;
    this.state = { ...emptyExitSnapshot, ...snapshot };
    this.paint();
  }

  paint() {
    const active = this.isActive();
    const signedIn = Boolean(this.identity.signedIn);
    const cleanup = Boolean(this.identity.credentialCleanupRequired);
    this.root.dataset.exitState = this.state.state || 'off';
    for (const node of this.root.querySelectorAll('[data-exit-text]')) {
      node.textContent = this.text(node.dataset.exitText);
    }
    const stateText = this.text(this.state.state) || this.state.state || this.text('off');
    if (this.el('exit-state').textContent !== stateText) this.el('exit-state').textContent = stateText;

    let hint;
    if (this.supported) hint = active ? this.text('activeHint') : this.text('idleHint');
    else hint = this.backend.isNative === true ? this.text('unsupported') : this.text('preview');
    this.el('exit-state-hint').textContent = hint;

    this.el('exit-connections').textContent = String(Number(this.state.sessions) || 0);
    this.el('exit-received').textContent = formatBytes(Number(this.state.bytesIn) || 0);
    this.el('exit-sent').textContent = formatBytes(Number(this.state.bytesOut) || 0);

    let errorText = '';
    if (this.error) errorText = this.error;
    else if (cleanup) errorText = this.text('cleanup');
    else if (this.state.code) errorText = this.explain(this.state.code);
    this.el('exit-error').textContent = errorText;
    this.el('exit-error').hidden = errorText === '';

    this.el('exit-account-label').textContent = signedIn
      ? (this.identity.accountLabel || this.text('signedIn'))
      : this.text('signedOut');
    const expiry = signedIn && this.identity.expiresAt ? new Date(this.identity.expiresAt) : undefined;
    this.el('exit-expiry').textContent = expiry && !Number.isNaN(expiry.getTime())
      ? `${this.text('expired')} · ${expiry.toLocaleString(this.language)}`
      : '';

    this.el('exit-login-form').hidden = signedIn || cleanup;
    this.el('exit-account-actions').hidden = !(signedIn || cleanup);

    const locked = !this.supported || this.busy;
    for (const id of ['exit-login', 'exit-account', 'exit-password', 'exit-api', 'exit-refresh', 'exit-logout',
      'exit-resume', 'exit-diagnostics']) {
      this.el(id).disabled = locked;
    }
    if (!signedIn) this.el('exit-resume').disabled = true;
    if (active) this.el('exit-refresh').disabled = true;

    this.el('exit-resume').checked = this.pendingResume !== undefined
      ? this.pendingResume
      : Boolean(this.identity.resumeOnLaunch);

    const consent = this.el('exit-consent');
    if (active || this.identity.requested) consent.checked = true;
    consent.disabled = active || this.busy || !this.supported;

    this.el('exit-start').disabled = !this.supported || this.busy || active || !signedIn || this.state.code === 'closed';

    const stop = this.el('exit-stop');
    stop.disabled = !this.supported || (!active && !this.busy && !this.identity.requested);
    stop.textContent = this.busy && !active ? this.text('cancel') : this.text('stop');
  }
}
