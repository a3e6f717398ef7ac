// The page's backend contract: normalisers that complete every controller
// payload, shared utilities, and the native implementation over the bound
// controller object.

export const PAGE_VERSION = '1.2.27';

export const STATUSES = ['disconnected', 'connecting', 'authenticating', 'configuring_network',
  'connected', 'reconnecting', 'disconnecting', 'recovering', 'error'];
// What the start-up recovery can give back of an earlier run's leftovers.
export const RESTORED_SETTINGS = ['dns', 'ipv6', 'routes'];

export const defaultProfile = Object.freeze({
  physicalInterface: '',
  id: 'default',
  name: 'Default',
  caCertFile: '',
  excludeRoutes: [],
  excludeRoutesURL: '',
  maxReconnectTries: 5,
  reconnectDelay: 5,
  logLevel: 'info',
  managementURL: '',
  server: '',
  port: 443,
  username: '',
  rememberPassword: false,
  credentialAvailable: false,
  verifyCertificate: true,
  dnsServers: [],
  setDefaultRoute: true,
  mtu: 1450,
  routeMetric: 100,
  autoReconnect: true,
  language: 'zh-CN',
});

// An error's text in each language of the window, made by the controller
// from the catalogue's keys and arguments; empty texts when it sent none.
export const emptyErrorDetails = Object.freeze({ en: '', 'zh-CN': '' });

export const emptyReconnect = Object.freeze({
  attempt: 0, limit: 0, step: '', nextAttemptAt: '', reason: '', reasonCode: '', lastError: '', lastErrorCode: '',
  lastErrorDetails: emptyErrorDetails,
});

// The name a wake check or a lookup could not resolve and whom it asked
// (the classes "wake_dns" and "name_lookup"); empty otherwise.
export const emptyNameCheck = Object.freeze({ name: '', nameServers: Object.freeze([]), via: '' });

export const defaultState = Object.freeze({
  status: 'disconnected', server: '', assignedIP: '', connectedAt: '',
  bytesIn: 0, bytesOut: 0, message: '', error: '', errorCode: '', errorDetails: emptyErrorDetails, cleanupRequired: false,
  reconnect: emptyReconnect, restored: [], unrestored: [], nameCheck: emptyNameCheck,
});

export const emptyExitSnapshot = Object.freeze({
  schemaVersion: 1, sdkVersion: '', runID: '', sequence: 0, state: 'off',
  sessions: 0, bytesIn: 0, bytesOut: 0,
});

export const defaultExitIdentity = Object.freeze({
  schemaVersion: 1, signedIn: false, resumeOnLaunch: false, requested: false,
  scope: 'platform_pool', credentialCleanupRequired: false,
});

export function copyProfile(profile) {
  return JSON.parse(JSON.stringify(profile));
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function toRecord(value) {
  if (typeof value === 'string') {
    try {
      const parsed = JSON.parse(value);
      return isPlainObject(parsed) ? parsed : {};
    } catch {
      return {};
    }
  }
  return isPlainObject(value) ? value : {};
}

export function pickField(record, keys, fallback) {
  for (const key of keys) {
    const value = record[key];
    if (value !== null && value !== undefined) return value;
  }
  return fallback;
}

export function toNumber(value, fallback) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : fallback;
  if (typeof value === 'string' && /^\s*-?\d+(\.\d+)?\s*$/.test(value)) return Number(value);
  return fallback;
}

export function toBoolean(value, fallback) {
  if (typeof value === 'boolean') return value;
  if (value === 'true' || value === 1) return true;
  if (value === 'false' || value === 0) return false;
  return fallback;
}

export function toStringList(value) {
  let items;
  if (Array.isArray(value)) items = value.map((v) => String(v));
  else if (typeof value === 'string') items = value.split(',');
  else return [];
  return items.map((s) => s.trim()).filter((s) => s !== '');
}

const text = (record, keys, fallback = '') => {
  const v = pickField(record, keys, fallback);
  return v === null || v === undefined ? fallback : String(v);
};

export function normalizeProfile(value) {
  const r = toRecord(value);
  const base = isPlainObject(r.baseConfig) ? r.baseConfig : undefined;
  const profile = {};
  let iface = pickField(r, ['physicalInterface', 'physical_interface'], undefined);
  if (iface === undefined && base) iface = base.physical_interface;
  profile.physicalInterface = iface === undefined || iface === null ? '' : String(iface).trim();
  if (r.manageIPv6 !== undefined && r.manageIPv6 !== null) profile.manageIPv6 = toBoolean(r.manageIPv6, true);
  profile.id = text(r, ['id'], 'default');
  profile.name = text(r, ['name'], 'Default');
  profile.caCertFile = text(r, ['caCertFile']);
  profile.excludeRoutes = toStringList(pickField(r, ['excludeRoutes'], []));
  profile.excludeRoutesURL = text(r, ['excludeRoutesURL']);
  profile.maxReconnectTries = toNumber(pickField(r, ['maxReconnectTries'], 5), 5);
  profile.reconnectDelay = toNumber(pickField(r, ['reconnectDelay'], 5), 5);
  profile.logLevel = text(r, ['logLevel'], 'info');
  if (base) profile.baseConfig = base;
  profile.managementURL = text(r, ['managementURL']);
  profile.server = text(r, ['server', 'server_host', 'serverHost', 'ServerHost']);
  profile.port = toNumber(pickField(r, ['port', 'server_port', 'serverPort', 'ServerPort'], 443), 443);
  profile.username = text(r, ['username', 'Username']);
  profile.rememberPassword = toBoolean(pickField(r, ['rememberPassword', 'remember_password'], false), false);
  profile.credentialAvailable = toBoolean(pickField(r, ['credentialAvailable', 'credential_available'], false), false);
  profile.verifyCertificate = toBoolean(pickField(r,
    ['verifyCertificate', 'verify_certificate', 'verifyCert', 'verify_cert', 'VerifyCert'], true), true);
  profile.dnsServers = toStringList(pickField(r, ['dnsServers', 'dns_servers', 'dns', 'DNS'], []));
  profile.setDefaultRoute = toBoolean(pickField(r, ['setDefaultRoute', 'set_default_route', 'SetDefaultRoute'], true), true);
  profile.mtu = toNumber(pickField(r, ['mtu', 'MTU'], 1450), 1450);
  profile.routeMetric = toNumber(pickField(r, ['routeMetric', 'route_metric', 'RouteMetric'], 100), 100);
  profile.autoReconnect = toBoolean(pickField(r, ['autoReconnect', 'auto_reconnect'], true), true);
  profile.language = pickField(r, ['language', 'Language'], '') === 'en' ? 'en' : 'zh-CN';
  return profile;
}

export function normalizeStatus(value) {
  const s = String(value ?? '').trim().toLowerCase().replace(/[\s-]+/g, '_');
  if (STATUSES.includes(s)) return s;
  if (s === 'configuring' || s === 'configuringnetwork') return 'configuring_network';
  return 'disconnected';
}

export function normalizeState(value) {
  const r = toRecord(value);
  return {
    status: normalizeStatus(pickField(r, ['status', 'Status', 'state', 'State'], 'disconnected')),
    server: text(r, ['server', 'Server', 'server_host', 'serverHost']),
    assignedIP: text(r, ['assignedIP', 'assigned_ip', 'localIP', 'local_ip']),
    connectedAt: text(r, ['connectedAt', 'connected_at']),
    bytesIn: toNumber(pickField(r, ['bytesIn', 'bytes_in', 'receivedBytes', 'received_bytes'], 0), 0),
    bytesOut: toNumber(pickField(r, ['bytesOut', 'bytes_out', 'sentBytes', 'sent_bytes'], 0), 0),
    message: text(r, ['message', 'Message']),
    error: text(r, ['error', 'Error']),
    errorCode: text(r, ['errorCode', 'ErrorCode']),
    errorDetails: normalizeErrorDetails(pickField(r, ['errorDetails', 'ErrorDetails'], undefined)),
    cleanupRequired: toBoolean(pickField(r, ['cleanupRequired', 'CleanupRequired'], false), false),
    reconnect: normalizeReconnect(pickField(r, ['reconnect', 'Reconnect'], undefined)),
    restored: normalizeRestored(pickField(r, ['restored', 'Restored'], undefined)),
    unrestored: normalizeRestored(pickField(r, ['unrestored', 'Unrestored'], undefined)),
    nameCheck: normalizeNameCheck(pickField(r, ['nameCheck', 'NameCheck'], undefined)),
  };
}

const NAME_CHECK_VIAS = ['vpn', 'dns_proxy', 'system'];

// A name check as the controller sent it; empty without a name.
export function normalizeNameCheck(value) {
  const r = toRecord(value);
  const name = text(r, ['name', 'Name']);
  if (!name) return emptyNameCheck;
  const servers = pickField(r, ['nameServers', 'NameServers'], []);
  const via = text(r, ['via', 'Via']);
  return {
    name,
    nameServers: Array.isArray(servers) ? servers.filter((s) => typeof s === 'string' && s.trim()).map((s) => s.trim()) : [],
    via: NAME_CHECK_VIAS.includes(via) ? via : 'system',
  };
}

// The known codes of a restored list, each once, in a fixed order.
export function normalizeRestored(value) {
  if (!Array.isArray(value)) return [];
  return RESTORED_SETTINGS.filter((code) => value.includes(code));
}

// Where a reconnect stands (every field present; counts are whole numbers
// from 0).
export function normalizeReconnect(value) {
  const r = toRecord(value);
  const count = (keys) => {
    const n = toNumber(pickField(r, keys, 0), 0);
    return Number.isSafeInteger(n) && n > 0 ? n : 0;
  };
  return {
    attempt: count(['attempt', 'Attempt']),
    limit: count(['limit', 'Limit']),
    step: text(r, ['step', 'Step']),
    nextAttemptAt: text(r, ['nextAttemptAt', 'NextAttemptAt']),
    reason: text(r, ['reason', 'Reason']),
    reasonCode: text(r, ['reasonCode', 'ReasonCode']),
    lastError: text(r, ['lastError', 'LastError']),
    lastErrorCode: text(r, ['lastErrorCode', 'LastErrorCode']),
    lastErrorDetails: normalizeErrorDetails(pickField(r, ['lastErrorDetails', 'LastErrorDetails'], undefined)),
  };
}

export function normalizeErrorDetails(value) {
  const r = toRecord(value);
  return { en: text(r, ['en']), 'zh-CN': text(r, ['zh-CN', 'zh']) };
}

const LOG_LEVELS = ['debug', 'info', 'warn', 'error'];

export function normalizeLogEntry(value, now = () => new Date()) {
  if (typeof value === 'string') {
    return { timestamp: now().toISOString(), level: 'info', message: value };
  }
  const r = toRecord(value);
  let level = String(pickField(r, ['level', 'Level'], 'info')).toLowerCase();
  if (!LOG_LEVELS.includes(level)) level = 'info';
  const entry = {
    timestamp: text(r, ['timestamp', 'time', 'Timestamp'], '') || now().toISOString(),
    level,
    message: text(r, ['message', 'Message', 'text']),
  };
  if (typeof r.sequence === 'number' && Number.isSafeInteger(r.sequence) && r.sequence > 0) {
    entry.sequence = r.sequence;
  }
  // The line in each language of the window, when the controller has it so.
  const texts = toRecord(pickField(r, ['texts', 'Texts'], undefined));
  if (typeof texts.en === 'string' && typeof texts['zh-CN'] === 'string') {
    entry.texts = { en: texts.en, 'zh-CN': texts['zh-CN'] };
  }
  return entry;
}

export function normalizeRepairResult(value, dryRun) {
  if (typeof value === 'string') return { success: true, dryRun, message: value, actions: [] };
  const r = toRecord(value);
  const result = {
    success: toBoolean(pickField(r, ['success', 'Success'], true), true),
    dryRun: toBoolean(pickField(r, ['dryRun', 'dry_run'], dryRun), dryRun),
    message: text(r, ['message', 'Message']),
    actions: toStringList(pickField(r, ['actions', 'Actions'], [])),
  };
  // The message and the steps in each language of the window, when the
  // controller has them so.
  const texts = toRecord(pickField(r, ['texts', 'Texts'], undefined));
  const inLanguage = (t) => (isPlainObject(t) && typeof t.message === 'string' && Array.isArray(t.actions)
    && t.actions.every((a) => typeof a === 'string') ? { message: t.message, actions: [...t.actions] } : undefined);
  const en = inLanguage(texts.en);
  const zh = inLanguage(texts['zh-CN']);
  if (en && zh) result.texts = { en, 'zh-CN': zh };
  return result;
}

// What a log export wrote: the path and how many bytes of the oldest part of
// the log it left out (0 when it holds the whole log). A text is the path.
export function normalizeLogExport(value) {
  if (typeof value === 'string') return { path: value, omittedBytes: 0 };
  const r = toRecord(value);
  const omitted = toNumber(pickField(r, ['omittedBytes', 'omitted_bytes'], 0), 0);
  return { path: text(r, ['path', 'Path']), omittedBytes: omitted > 0 ? omitted : 0 };
}

export function normalizeWindowActivity(value) {
  if (!isPlainObject(value)) return undefined;
  if (typeof value.visible !== 'boolean') return undefined;
  if (!Number.isSafeInteger(value.revision) || value.revision < 0) return undefined;
  return {
    visible: value.visible,
    revision: value.revision,
    nativeStatus: value.nativeStatus === undefined || value.nativeStatus === null ? '' : String(value.nativeStatus),
  };
}

const GUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const IFACE_NAME = /^[A-Za-z][A-Za-z0-9_.-]{0,63}$/;
const VIRTUAL_PREFIXES = ['utun', 'tun', 'tap', 'lo', 'awdl', 'llw', 'ap', 'p2p'];

export function isGUID(name) {
  return GUID.test(name);
}

export function normalizePhysicalInterfaces(value) {
  if (!Array.isArray(value)) return [];
  const seen = new Set();
  const out = [];
  for (const item of value) {
    if (!isPlainObject(item)) continue;
    const name = typeof item.name === 'string' ? item.name : '';
    const accepted = GUID.test(name)
      || (IFACE_NAME.test(name) && !VIRTUAL_PREFIXES.some((p) => name.startsWith(p)));
    if (!accepted || seen.has(name)) continue;
    seen.add(name);
    out.push({
      name,
      serviceName: typeof item.serviceName === 'string' ? item.serviceName : name,
      ipAddress: typeof item.ipAddress === 'string' ? item.ipAddress : '',
      gateway: typeof item.gateway === 'string' ? item.gateway : '',
      available: item.available === true,
      automatic: item.automatic === true,
    });
  }
  return out;
}

const EXIT_STATES = ['off', 'authorizing', 'connecting', 'ready', 'in_use', 'reconnecting',
  'stopping', 'unavailable', 'auth_required'];
const nonNegative = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0;

export function normalizeExitSnapshot(value) {
  if (!isPlainObject(value)) return undefined;
  if (!EXIT_STATES.includes(value.state)) return undefined;
  if (!Number.isSafeInteger(value.sequence) || value.sequence < 0) return undefined;
  if (typeof value.runID !== 'string') return undefined;
  if (!nonNegative(value.sessions) || !nonNegative(value.bytesIn) || !nonNegative(value.bytesOut)) return undefined;
  const snap = {
    schemaVersion: 1,
    sdkVersion: typeof value.sdkVersion === 'string' ? value.sdkVersion : '',
    runID: value.runID,
    sequence: value.sequence,
    state: value.state,
    sessions: Math.min(value.sessions, 1),
    bytesIn: value.bytesIn,
    bytesOut: value.bytesOut,
  };
  if (typeof value.code === 'string') snap.code = value.code;
  return snap;
}

export function formatBytes(count) {
  if (typeof count !== 'number' || !Number.isFinite(count) || count <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let unit = 0;
  let value = count;
  while (unit < units.length - 1 && value >= 1024) {
    value /= 1024;
    unit += 1;
  }
  const decimals = unit === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(decimals)} ${units[unit]}`;
}

export function formatDuration(connectedAt, now) {
  if (!connectedAt) return '—';
  const start = Date.parse(connectedAt);
  const nowMs = now instanceof Date ? now.getTime() : Number(now);
  if (!Number.isFinite(start) || start > nowMs) return '—';
  const total = Math.floor((nowMs - start) / 1000);
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(Math.floor(total / 3600))}:${pad(Math.floor(total / 60) % 60)}:${pad(total % 60)}`;
}

const BUSY = ['connecting', 'authenticating', 'configuring_network', 'reconnecting', 'disconnecting', 'recovering'];
export const activeStatuses = ['connecting', 'authenticating', 'configuring_network', 'connected', 'reconnecting'];

export function isBusyStatus(status) {
  return BUSY.includes(status);
}

// Subscribes through the shell's page-side event functions; without them
// nothing is registered and the returned function does nothing.
export function subscribeEvent(runtime, name, callback) {
  if (!runtime || typeof runtime.EventsOn !== 'function') return () => {};
  const off = runtime.EventsOn(name, callback);
  if (typeof off === 'function') return off;
  return () => {
    if (typeof runtime.EventsOff === 'function') runtime.EventsOff(name);
  };
}

const EXIT_OPERATIONS = {
  loginNetworkExit: 'LoginNetworkExit',
  refreshNetworkExitIdentity: 'RefreshNetworkExitIdentity',
  logoutNetworkExit: 'LogoutNetworkExit',
  stopNetworkExit: 'StopNetworkExit',
  setNetworkExitResume: 'SetNetworkExitResumeOnLaunch',
};

export class NativeBackend {
  constructor(api, runtime) {
    this.isNative = true;
    this.api = api;
    this.runtime = runtime;
    for (const [method, bound] of Object.entries(EXIT_OPERATIONS)) {
      this[method] = (...args) => this.exitCall(bound, ...args);
    }
  }

  has(name) {
    return typeof this.api[name] === 'function';
  }

  exitCall(name, ...args) {
    if (!this.has(name)) return Promise.reject(new Error('unsupported_platform'));
    return Promise.resolve(this.api[name](...args));
  }

  async getRuntimeInfo() {
    const info = this.has('GetRuntimeInfo') ? await this.api.GetRuntimeInfo() : undefined;
    if (!info || Object.keys(toRecord(info)).length === 0) return { platform: 'windows', version: PAGE_VERSION };
    return toRecord(info);
  }

  async listProfiles() {
    const list = await this.api.ListProfiles();
    return Array.isArray(list) ? list.map(normalizeProfile) : [];
  }

  async listPhysicalInterfaces() {
    if (!this.has('ListPhysicalInterfaces')) return [];
    return normalizePhysicalInterfaces(await this.api.ListPhysicalInterfaces());
  }

  async getProfile(id) { return normalizeProfile(await this.api.GetProfile(id)); }
  async loadProfile() { return normalizeProfile(await this.api.LoadProfile()); }
  async saveProfile(profile) { return normalizeProfile(await this.api.SaveProfile(profile)); }
  deleteProfile(id) { return Promise.resolve(this.api.DeleteProfile(id)); }
  async importProfile() { return normalizeProfile(await this.api.ImportProfile('')); }
  exportProfile(id) { return Promise.resolve(this.api.ExportProfile(id, '')); }
  async exportLogs() { return normalizeLogExport(await this.api.ExportLogs('')); }

  async enrollProfile(request) {
    const result = toRecord(await this.api.EnrollProfile(request));
    return { ...result, profile: normalizeProfile(result.profile) };
  }

  gatewayRoutes(profile, report) {
    return Promise.resolve(report ? this.api.ReportGatewayRoutes(profile) : this.api.ListGatewayRoutes(profile));
  }

  async stopLocalLANGateway(id) { return normalizeProfile(await this.api.StopLocalLANGateway(id)); }

  async lanPairPublicKey() {
    if (!this.has('LANPairPublicKey')) throw new Error('LAN public key pairing requires an updated desktop client.');
    return String(await this.api.LANPairPublicKey());
  }

  quit() { return Promise.resolve(this.api.Quit()); }
  async getState() { return normalizeState(await this.api.GetState()); }

  async getRecentLogs() {
    if (!this.has('GetRecentLogs')) return [];
    const logs = await this.api.GetRecentLogs();
    if (!Array.isArray(logs)) return [];
    return logs.slice(-200).map((entry) => normalizeLogEntry(entry));
  }

  async getWindowActivityState() {
    const fallback = { visible: true, revision: 0, nativeStatus: 'unsupported' };
    if (!this.has('GetWindowActivityState')) return fallback;
    return normalizeWindowActivity(await this.api.GetWindowActivityState()) || fallback;
  }

  reportFrontendActivity(activity) {
    if (!this.has('ReportFrontendActivity')) return Promise.resolve();
    return Promise.resolve(this.api.ReportFrontendActivity(activity));
  }

  // The profile goes once: a profile may hold as many direct routes as the
  // route journal takes, and one call carries what one saved profile holds.
  connect(request) {
    return Promise.resolve(this.api.Connect({
      profile: request.profile, password: request.password, rememberPassword: request.rememberPassword,
    }));
  }

  disconnect() { return Promise.resolve(this.api.Disconnect()); }

  async repairNetwork(dryRun) {
    return normalizeRepairResult(await this.api.RepairNetwork(dryRun), dryRun);
  }

  onState(callback) { return subscribeEvent(this.runtime, 'vpn:state', (p) => callback(normalizeState(p))); }
  onLog(callback) { return subscribeEvent(this.runtime, 'vpn:log', (p) => callback(normalizeLogEntry(p))); }

  onWindowActivity(callback) {
    return subscribeEvent(this.runtime, 'gui:visibility', (p) => {
      const a = normalizeWindowActivity(p);
      if (a) callback(a);
    });
  }

  async getNetworkExitIdentity() {
    if (!this.has('GetNetworkExitIdentity')) return { ...defaultExitIdentity };
    const id = await this.api.GetNetworkExitIdentity();
    return id && Object.keys(toRecord(id)).length ? toRecord(id) : { ...defaultExitIdentity };
  }

  async getNetworkExitSnapshot() {
    const fallback = { ...emptyExitSnapshot, code: 'unsupported_platform' };
    if (!this.has('GetNetworkExitSnapshot')) return fallback;
    return normalizeExitSnapshot(await this.api.GetNetworkExitSnapshot()) || fallback;
  }

  startNetworkExit(resume) { return this.exitCall('StartNetworkExit', 'platform_pool', resume); }
  exportNetworkExitDiagnostics() { return this.exitCall('ExportNetworkExitDiagnostics', ''); }

  onNetworkExit(callback) {
    return subscribeEvent(this.runtime, 'network-exit:state', (p) => {
      const s = normalizeExitSnapshot(p);
      if (s) callback(s);
    });
  }
}
