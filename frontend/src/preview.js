// A simulated controller for when the page runs without the desktop shell:
// profiles live in local storage, connections are timed state changes.
import {
  PAGE_VERSION, copyProfile, defaultExitIdentity, defaultProfile, defaultState,
  emptyExitSnapshot, normalizeProfile,
} from './backend.js';

export const PROFILES_KEY = 'harborline.mock-profiles';
export const PROFILE_KEY = 'harborline.mock-profile';

function stripPasswords(value) {
  if (Array.isArray(value)) return value.map(stripPasswords);
  if (value !== null && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      if (k.toLowerCase() !== 'password') out[k] = stripPasswords(v);
    }
    return out;
  }
  return value;
}

export function cloneProfile(profile) {
  return normalizeProfile(stripPasswords(JSON.parse(JSON.stringify(profile ?? {}))));
}

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

const PREVIEW_INTERFACES = [
  { name: 'en0', serviceName: 'Ethernet', ipAddress: '192.0.2.10', gateway: '192.0.2.1', available: true, automatic: true },
  { name: 'en10', serviceName: 'USB Ethernet', ipAddress: '198.51.100.10', gateway: '198.51.100.1', available: true, automatic: false },
  { name: 'en1', serviceName: 'Wi-Fi', ipAddress: '', gateway: '', available: false, automatic: false },
];

export class PreviewBackend {
  // storage: a Storage-like object (or none); timers: setTimeout/clearTimeout;
  // random: integer source for the traffic counter (inject in tests).
  constructor({ storage, timers = globalThis, now = () => new Date(), random = Math.random } = {}) {
    this.isNative = false;
    this.storage = storage;
    this.timerApi = timers;
    this.now = now;
    this.random = random;
    this.state = { ...defaultState };
    this.profiles = [];
    this.stateListeners = new Set();
    this.logListeners = new Set();
    this.timers = [];
    this.connectedAt = 0;
    this.logSequence = 0;
    this.recentLogs = [];

    const starting = cloneProfile({
      ...defaultProfile, server: 'vpn.example.com', username: 'demo.user',
      rememberPassword: true, credentialAvailable: true, dnsServers: ['1.1.1.1', '8.8.8.8'],
    });
    let current;
    try {
      const stored = JSON.parse(this.storage?.getItem(PROFILES_KEY) ?? 'null');
      if (isPlainObject(stored) && Array.isArray(stored.profiles)) {
        for (const item of stored.profiles) {
          if (!isPlainObject(item)) continue;
          const p = cloneProfile(normalizeProfile(item));
          if (!this.profiles.some((q) => q.id === p.id)) this.profiles.push(p);
        }
        current = this.profiles.find((p) => p.id === stored.currentProfileID) || this.profiles[0];
      }
    } catch {
      // Unreadable storage: start from the built-in profile.
    }
    if (!current) {
      try {
        const single = JSON.parse(this.storage?.getItem(PROFILE_KEY) ?? 'null');
        if (isPlainObject(single)) current = cloneProfile(single);
      } catch {
        // ignored as above
      }
      this.profiles = current ? [current] : [];
    }
    this.profile = current || starting;
    if (!this.profiles.length) this.profiles = [this.profile];
    this.persist();
  }

  text(zh, en, language = this.profile.language) {
    return language === 'en' ? en : zh;
  }

  persist() {
    try {
      this.storage?.setItem(PROFILES_KEY, JSON.stringify({
        version: 1, currentProfileID: this.profile.id, profiles: this.profiles,
      }));
      this.storage?.setItem(PROFILE_KEY, JSON.stringify(this.profile));
    } catch {
      // Full or disabled storage: profiles stay in memory only.
    }
  }

  store(profile) {
    const p = cloneProfile(profile);
    this.profile = p;
    const i = this.profiles.findIndex((q) => q.id === p.id);
    if (i >= 0) this.profiles[i] = p;
    else this.profiles.push(p);
    this.persist();
  }

  log(message) {
    this.logSequence += 1;
    const entry = { sequence: this.logSequence, timestamp: this.now().toISOString(), level: 'info', message };
    this.recentLogs.push(entry);
    if (this.recentLogs.length > 200) this.recentLogs.splice(0, this.recentLogs.length - 200);
    for (const cb of this.logListeners) cb({ ...entry });
  }

  setState(change) {
    this.state = { ...this.state, ...change };
    for (const cb of this.stateListeners) cb({ ...this.state });
  }

  schedule(ms, fn) {
    const handle = this.timerApi.setTimeout(() => {
      this.timers = this.timers.filter((t) => t !== handle);
      fn();
    }, ms);
    this.timers.push(handle);
  }

  cancelTimers() {
    for (const t of this.timers) this.timerApi.clearTimeout(t);
    this.timers = [];
  }

  notFound() {
    return new Error(this.text('找不到此连接配置。', 'Connection profile was not found.'));
  }

  refuse(zh, en) {
    return Promise.reject(new Error(this.text(zh, en)));
  }

  async getRuntimeInfo() { return { platform: 'browser', version: PAGE_VERSION }; }
  async listPhysicalInterfaces() { return PREVIEW_INTERFACES.map((i) => ({ ...i })); }
  async listProfiles() { return this.profiles.map(cloneProfile); }

  async getProfile(id) {
    const p = this.profiles.find((q) => q.id === id);
    if (!p) throw this.notFound();
    this.profile = p;
    this.persist();
    return cloneProfile(p);
  }

  async loadProfile() { return cloneProfile(this.profile); }

  async saveProfile(profile) {
    this.store(profile);
    this.log(this.text('预览：连接配置已保存至本机浏览器。', 'Preview: profile settings saved in this browser.'));
    return cloneProfile(this.profile);
  }

  async deleteProfile(id) {
    const i = this.profiles.findIndex((q) => q.id === id);
    if (i < 0) throw this.notFound();
    const language = this.profile.language;
    this.profiles.splice(i, 1);
    if (!this.profiles.length) {
      this.profiles = [cloneProfile({ ...defaultProfile, language })];
      this.profile = this.profiles[0];
    } else if (this.profile.id === id) {
      this.profile = this.profiles[0];
    }
    this.persist();
    this.log(this.text('预览：已删除连接配置。', 'Preview: connection profile deleted.', language));
  }

  importProfile() { return this.refuse('请在 Windows 客户端中导入配置。', 'Configuration import requires the Windows application.'); }
  exportProfile() { return this.refuse('请在 Windows 客户端中导出配置。', 'Configuration export requires the Windows application.'); }
  exportLogs() { return this.refuse('请在 Windows 客户端中导出日志。', 'Log export requires the Windows application.'); }
  enrollProfile() { return this.refuse('请在 Windows 客户端中注册设备。', 'Device registration requires the Windows application.'); }
  gatewayRoutes() { return this.refuse('网关上报与审批查询需要桌面客户端。', 'Gateway reporting requires the desktop application.'); }
  stopLocalLANGateway() { return this.refuse('停止局域网共享需要桌面客户端。', 'Stopping LAN sharing requires the desktop application.'); }
  lanPairPublicKey() { return this.refuse('LAN 公钥配对需要桌面客户端。', 'LAN public key pairing requires the desktop application.'); }
  quit() { return this.refuse('请在 Windows 客户端中使用退出功能。', 'Exit requires the Windows application.'); }

  async getState() { return { ...this.state }; }
  async getRecentLogs() { return this.recentLogs.map((e) => ({ ...e })); }
  async getWindowActivityState() { return { visible: true, revision: 0, nativeStatus: 'preview' }; }
  onWindowActivity() { return () => {}; }

  async connect(request) {
    this.cancelTimers();
    const profile = normalizeProfile(request.profile);
    const lang = profile.language;
    const t = (zh, en) => this.text(zh, en, lang);
    if (!profile.server || !profile.username) throw new Error(t('请输入服务器和用户名。', 'Server and username are required.'));
    const password = request.password || '';
    if (!password && !profile.credentialAvailable) throw new Error(t('请输入密码。', 'Password is required.'));
    this.store({ ...profile, credentialAvailable: Boolean(request.rememberPassword) && (password !== '' || profile.credentialAvailable) });
    const target = `${profile.server}:${profile.port}`;
    this.setState({ status: 'connecting', server: target, message: t('正在模拟建立安全通道…', 'Simulating secure channel setup…'), error: '' });
    this.log(t(`预览：正在模拟连接 ${target}。`, `Preview: simulating connection to ${target}.`));
    this.schedule(700, () => {
      this.setState({ status: 'authenticating', message: t('正在模拟身份验证…', 'Simulating authentication…') });
      this.log(t('预览：模拟 TLS 握手完成，正在验证身份。', 'Preview: simulated TLS handshake completed; authenticating session.'));
    });
    this.schedule(1400, () => {
      this.setState({ status: 'configuring_network', message: t('正在模拟配置路由和 DNS…', 'Simulating route and DNS setup…') });
      this.log(t('预览：正在模拟配置虚拟网卡、路由和 DNS。', 'Preview: simulating adapter, route and DNS configuration.'));
    });
    this.schedule(2200, () => {
      const at = this.now();
      this.connectedAt = at.getTime();
      this.setState({
        status: 'connected', assignedIP: '10.25.0.18', connectedAt: at.toISOString(),
        bytesIn: 2684231, bytesOut: 486920, message: t('模拟连接已建立', 'Simulated tunnel active'),
      });
      this.log(t('预览：模拟连接已建立，流量数据为演示值。', 'Preview: simulated VPN connected; traffic counters are demonstration data.'));
      this.tick();
    });
  }

  randomBetween(lo, hi) {
    return lo + Math.floor(this.random() * (hi - lo + 1));
  }

  tick() {
    this.schedule(1500, () => {
      if (this.state.status !== 'connected') return;
      this.setState({
        bytesIn: this.state.bytesIn + this.randomBetween(16000, 70000),
        bytesOut: this.state.bytesOut + this.randomBetween(4000, 16000),
      });
      this.tick();
    });
  }

  async disconnect() {
    this.cancelTimers();
    this.setState({ status: 'disconnecting', message: this.text('正在模拟恢复网络设置…', 'Simulating network settings restoration…') });
    this.log(this.text('预览：正在模拟断开连接并恢复路由和 DNS。', 'Preview: simulating disconnect and route/DNS restoration.'));
    this.schedule(700, () => {
      this.connectedAt = 0;
      this.state = { ...defaultState };
      this.setState({});
      this.log(this.text('预览：模拟连接已断开。', 'Preview: simulated VPN disconnected.'));
    });
  }

  repairNetwork(dryRun) {
    return new Promise((resolve) => {
      this.timerApi.setTimeout(() => {
        this.log(dryRun
          ? this.text('预览：模拟网络诊断已完成。', 'Preview: simulated network diagnostics completed.')
          : this.text('预览：模拟网络修复已完成。', 'Preview: simulated network repair completed.'));
        // As the controller sends it: in the profile's language, and in
        // each language of the window.
        const result = (language) => ({
          message: this.text('此为诊断结果演示，未检查或更改本机网络。', 'This is a demonstration result; this computer’s network was not checked or changed.', language),
          actions: [
            this.text('模拟检查 Wintun 网卡状态', 'Simulate checking Wintun adapter state', language),
            this.text('模拟检查客户端路由', 'Simulate inspecting client routes', language),
            this.text('模拟检查 DNS 配置', 'Simulate inspecting DNS assignments', language),
          ],
        });
        resolve({
          success: true,
          dryRun: Boolean(dryRun),
          ...result(),
          texts: { en: result('en'), 'zh-CN': result('zh-CN') },
        });
      }, 550);
    });
  }

  onState(callback) {
    this.stateListeners.add(callback);
    return () => this.stateListeners.delete(callback);
  }

  onLog(callback) {
    this.logListeners.add(callback);
    this.timerApi.setTimeout(() => {
      if (this.logListeners.has(callback)) {
        this.log(this.text('界面预览已就绪；连接和流量数据均为模拟。', 'Interface preview ready; connections and traffic data are simulated.'));
      }
    }, 0);
    return () => this.logListeners.delete(callback);
  }

  async getNetworkExitIdentity() { return { ...defaultExitIdentity }; }
  async getNetworkExitSnapshot() { return { ...emptyExitSnapshot, code: 'unsupported_platform' }; }
  onNetworkExit() { return () => {}; }
}

for (const name of ['loginNetworkExit', 'refreshNetworkExitIdentity', 'logoutNetworkExit', 'startNetworkExit',
  'stopNetworkExit', 'setNetworkExitResume', 'exportNetworkExitDiagnostics']) {
  PreviewBackend.prototype[name] = () => Promise.reject(new Error('unsupported_platform'));
}

export { copyProfile };
