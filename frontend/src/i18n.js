// Page texts in Simplified Chinese and English, and the choice of language.

export const LANGUAGE_STORAGE_KEY = 'tessaro:client-language';

const zh = {
  previewSavedPassword: '演示凭据已就绪（仅预览）',
  nativeMode: 'Windows 本机',
  nativeModeMac: 'macOS 本机',
  previewMode: '浏览器预览',
  language: '语言',
  systemLanguage: '跟随系统',
  networkExit: '网络出口',
  connection: '连接',
  disconnected: '未连接',
  connecting: '正在连接',
  authenticating: '正在验证身份',
  configuring_network: '正在配置网络',
  connected: '已安全连接',
  reconnecting: '正在重新连接',
  disconnecting: '正在断开',
  recovering: '正在恢复网络',
  error: '连接异常',
  disconnectedHint: '填写连接信息后建立加密隧道',
  connectingHint: '正在建立安全通道…',
  authenticatingHint: '正在验证账号凭据…',
  configuringNetworkHint: '正在配置隧道、路由和 DNS…',
  connectedHint: 'SSTP 加密隧道已建立，当前路由策略已生效',
  reconnectingHint: '网络已变化，正在重新建立隧道…',
  disconnectingHint: '正在恢复路由和 DNS 设置…',
  recoveringHint: '正在恢复上次运行遗留的网络设置…',
  connectionErrorHint: '连接遇到问题，请查看错误信息',
  server: '服务器',
  serverPlaceholder: 'vpn.example.com',
  port: '端口',
  username: '用户名',
  usernamePlaceholder: 'user@example.com',
  password: '密码',
  passwordPlaceholder: '输入密码',
  savedPassword: '已保存在 Windows 凭据管理器',
  savedPasswordMac: '凭据仅在本次运行中可用；退出后需重新输入密码',
  passwordStoredOnConnect: '密码将在连接时保存到 Windows 凭据管理器',
  passwordStoredOnConnectMac: '密码仅在本次运行中记住，退出后不保留',
  show: '显示',
  hide: '隐藏',
  rememberPassword: '记住密码',
  verifyCertificate: '验证服务器证书',
  certificateEnabled: '服务器证书验证已启用',
  certificateDisabled: '警告：服务器证书验证已关闭',
  recommended: '推荐',
  advanced: '高级设置',
  dnsServers: 'DNS 服务器',
  dnsPlaceholder: '留空时使用服务器下发的 DNS',
  mtu: 'MTU',
  routeMetric: '路由跃点',
  autoReconnect: '断线自动重连',
  save: '保存',
  saved: '已保存',
  disconnect: '断开连接',
  serverRequired: '请输入服务器地址',
  usernameRequired: '请输入用户名',
  passwordRequired: '请输入密码',
  invalidPort: '端口必须在 1–65535 之间',
  invalidMTU: 'MTU 必须在 576–65535 之间',
  invalidRouteMetric: '路由跃点必须是 0–65535 之间的整数',
  session: '会话',
  assignedIP: '分配地址',
  duration: '连接时长',
  downloaded: '已接收',
  uploaded: '已发送',
  logs: '日志',
  diagnostics: '网络诊断',
  all: '全部',
  info: '信息',
  warnings: '警告',
  errors: '错误',
  clear: '清空',
  noLogs: '暂无日志事件',
  diagnosticsTitle: '网络检查与修复',
  diagnosticsHint: '检查并恢复上次运行遗留的路由和 DNS 设置。',
  previewRepair: '仅检查',
  repairNow: '立即修复',
  repairConfirm: '这将修改本机路由和 DNS 设置。确定继续吗？',
  repairConnected: '请先断开 VPN，再执行网络修复。',
  repairSuccess: '检查完成',
  repairFailed: '检查失败',
  working: '处理中…',
  closeNotice: '关闭窗口后在托盘继续运行；退出会停止出口并断开 VPN',
  closeNoticeMac: '关闭窗口或退出应用会断开 VPN',
  operationFailed: '操作失败',
  profilesTitle: '连接配置',
  newProfile: '新建配置',
  newProfileName: '新连接',
  profileName: '配置名称',
  deleteProfile: '删除配置',
  deleteConfirm: '删除此连接配置及保存的密码？',
  importProfile: '导入配置',
  exportProfile: '导出配置',
  exportLogs: '导出日志',
  exit: '退出客户端',
  workspaceTitle: '安全连接',
  workspaceHint: '选择配置并建立 SSTP 加密隧道',
  editProfile: '编辑配置',
  serverAddress: '服务器地址',
  networkInterface: '物理网卡',
  automaticInterface: '自动选择（推荐）',
  refreshInterfaces: '刷新网卡列表',
  networkInterfaceHint: '按系统网络设置自动选择物理出口。',
  automaticInterfaceDetected: '自动检测',
  networkInterfaceUnavailable: '所选网卡不可用，请连接该网卡、选择其他网卡或改为自动选择。',
  interfacesLoading: '正在读取网络接口…',
  interfacesFailed: '无法读取网络接口，请刷新重试。',
  interfaceGateway: '网关',
  interfaceLocked: '断开隧道后可更改接口。',
  noServer: '尚未设置服务器',
  connectNow: '连接 VPN',
  activityToggle: '活动',
  closePanel: '关闭面板',
  emptyLogsHint: '连接过程与网络事件将在这里显示',
  caCertPath: 'CA 证书文件',
  reconnectAttempts: '重连次数',
  reconnectDelay: '重连间隔（秒）',
  logLevel: '日志级别',
  blockIPv6: '连接期间阻止 IPv6',
  registerDevice: '注册设备',
  advancedFeatures: '高级功能',
  deviceSettings: '设备身份',
  routeSettings: '授权路由',
  routeSplitSettings: '路由分流',
  cnRoutesReady: '已填入 CN 直连白名单。保存后，下次连接时生效。',
  directRoutesCleared: '已清空直连规则，下次连接时生效。',
  dnsSettings: 'DNS 代理',
  gatewaySettings: '局域网网关',
  lanPairingSettings: 'LAN 公钥配对',
  gatewayServicesMigrationConfirm: '确定改为按服务授权？保存后，此配置将一直按服务授权。下次连接起，只能访问此设备上保存的服务。列表留空会阻止所有经网关的服务访问。',
  stopLocalLANGateway: '停止局域网共享',
  cancelLocalLANGatewayStop: '取消',
  stopLocalLANGatewayConfirm: '立即停止此设备的局域网共享？经此网关访问的服务将停止，VPN 连接保持。服务列表会保留，但共享不会随重连自动恢复；再次共享需断开后手动启用。',
  localLANGatewaySharing: '局域网共享已开启，可随时在本机停止。',
  localLANGatewayPaired: '此网关要求访问端公钥配对。访问服务仍需通过路由审批和本机授权。',
  localLANGatewayStopped: '局域网共享已关闭，VPN 连接保持。再次共享需断开后手动启用。',
  backToConnection: '返回连接设置',
  advancedSaveHint: '保存后，下次连接时生效。',
  gatewayReportSubmitted: '网段已提交。访问需满足服务端审批、网关健康状态和本机授权。',
  gatewayReportStatus: '当前网关路由审批状态',
  gatewayNoReports: '此设备暂无网关路由上报。',
  routePending: '待审批',
  routeApproved: '已批准',
  routeRevoked: '已撤销',
  enrollmentHint: '使用管理员提供的一次性令牌注册此设备。',
  controlURL: '控制地址',
  accountID: '账号',
  deviceName: '设备名称',
  oneTimeToken: '一次性令牌',
  syncRoutes: '启用授权路由同步',
  registerSave: '注册并保存',
  registrationRequired: '授权路由和网关上报需要先注册设备。',
  registrationHint: '注册会使用上方的服务器和端口，并生成设备专用的 VPN 账号。',
  savedLocally: '配置保存在本机',
  previewNotice: '预览模式 · 连接为模拟演示',
};

const en = {
  previewSavedPassword: 'Demo credentials ready (preview only)',
  nativeMode: 'Windows native',
  nativeModeMac: 'macOS native',
  previewMode: 'Browser preview',
  language: 'Language',
  systemLanguage: 'System',
  networkExit: 'Network exit',
  connection: 'Connection',
  disconnected: 'Disconnected',
  connecting: 'Connecting',
  authenticating: 'Authenticating',
  configuring_network: 'Configuring network',
  connected: 'Securely connected',
  reconnecting: 'Reconnecting',
  disconnecting: 'Disconnecting',
  recovering: 'Restoring network',
  error: 'Connection error',
  disconnectedHint: 'Enter your details to create an encrypted tunnel',
  connectingHint: 'Opening a secure channel…',
  authenticatingHint: 'Authenticating account credentials…',
  configuringNetworkHint: 'Configuring the tunnel, routes, and DNS…',
  connectedHint: 'The SSTP tunnel is active with the selected routing policy',
  reconnectingHint: 'The network changed; rebuilding the tunnel…',
  disconnectingHint: 'Restoring routes and DNS settings…',
  recoveringHint: 'Restoring the network settings an earlier run left behind…',
  connectionErrorHint: 'The connection encountered a problem; review the error details',
  server: 'Server',
  serverPlaceholder: 'vpn.example.com',
  port: 'Port',
  username: 'Username',
  usernamePlaceholder: 'user@example.com',
  password: 'Password',
  passwordPlaceholder: 'Enter password',
  savedPassword: 'Stored in Windows Credential Manager',
  savedPasswordMac: 'Credentials are available for this run only; enter the password again after quitting',
  passwordStoredOnConnect: 'The password will be stored in Windows Credential Manager when connecting',
  passwordStoredOnConnectMac: 'The password is remembered for this run only and discarded when quitting',
  show: 'Show',
  hide: 'Hide',
  rememberPassword: 'Remember password',
  verifyCertificate: 'Verify server certificate',
  certificateEnabled: 'Server certificate verification is enabled',
  certificateDisabled: 'Warning: server certificate verification is disabled',
  recommended: 'Recommended',
  advanced: 'Advanced settings',
  dnsServers: 'DNS servers',
  dnsPlaceholder: 'Leave empty to use DNS from the server',
  mtu: 'MTU',
  routeMetric: 'Route metric',
  autoReconnect: 'Reconnect automatically',
  save: 'Save',
  saved: 'Saved',
  disconnect: 'Disconnect',
  serverRequired: 'Enter a server address',
  usernameRequired: 'Enter a username',
  passwordRequired: 'Enter a password',
  invalidPort: 'Port must be between 1 and 65535',
  invalidMTU: 'MTU must be between 576 and 65535',
  invalidRouteMetric: 'Route metric must be an integer between 0 and 65535',
  session: 'Session',
  assignedIP: 'Assigned IP',
  duration: 'Duration',
  downloaded: 'Received',
  uploaded: 'Sent',
  logs: 'Logs',
  diagnostics: 'Diagnostics',
  all: 'All',
  info: 'Info',
  warnings: 'Warnings',
  errors: 'Errors',
  clear: 'Clear',
  noLogs: 'No log events yet',
  diagnosticsTitle: 'Network check and repair',
  diagnosticsHint: 'Check and restore routes and DNS settings left behind by an earlier run.',
  previewRepair: 'Check only',
  repairNow: 'Repair now',
  repairConfirm: 'This will modify local routes and DNS settings. Continue?',
  repairConnected: 'Disconnect the VPN before repairing network settings.',
  repairSuccess: 'Check completed',
  repairFailed: 'Check failed',
  working: 'Working…',
  closeNotice: 'Closing the window keeps connections in the tray; Quit stops sharing and disconnects VPN',
  closeNoticeMac: 'Closing the window or quitting the app disconnects the VPN',
  operationFailed: 'Operation failed',
  profilesTitle: 'Profiles',
  newProfile: 'New profile',
  newProfileName: 'New connection',
  profileName: 'Profile name',
  deleteProfile: 'Delete profile',
  deleteConfirm: 'Delete this connection profile and its saved password?',
  importProfile: 'Import profile',
  exportProfile: 'Export profile',
  exportLogs: 'Export logs',
  exit: 'Exit client',
  workspaceTitle: 'Secure connection',
  workspaceHint: 'Choose a profile and open an SSTP tunnel',
  editProfile: 'Edit profile',
  serverAddress: 'Server address',
  networkInterface: 'Physical interface',
  automaticInterface: 'Automatic (recommended)',
  refreshInterfaces: 'Refresh interfaces',
  networkInterfaceHint: 'Choose the physical connection using system network settings.',
  automaticInterfaceDetected: 'Detected',
  networkInterfaceUnavailable: 'The selected interface is unavailable. Connect it, choose another interface, or select Automatic.',
  interfacesLoading: 'Reading network interfaces…',
  interfacesFailed: 'Unable to read network interfaces. Refresh to try again.',
  interfaceGateway: 'Gateway',
  interfaceLocked: 'Disconnect the tunnel to change the interface.',
  noServer: 'No server configured',
  connectNow: 'Connect VPN',
  activityToggle: 'Activity',
  closePanel: 'Close panel',
  emptyLogsHint: 'Connection and network events will appear here',
  caCertPath: 'CA certificate file',
  reconnectAttempts: 'Reconnect attempts',
  reconnectDelay: 'Reconnect delay (seconds)',
  logLevel: 'Log level',
  blockIPv6: 'Block IPv6 while connected',
  registerDevice: 'Register device',
  advancedFeatures: 'Advanced features',
  deviceSettings: 'Device identity',
  routeSettings: 'Authorized routes',
  routeSplitSettings: 'IP routing',
  cnRoutesReady: 'CN direct routes selected. Save to apply on the next connection.',
  directRoutesCleared: 'Direct rules cleared. Save or connect to apply.',
  dnsSettings: 'DNS proxy',
  gatewaySettings: 'LAN gateway',
  lanPairingSettings: 'LAN public key pairing',
  gatewayServicesMigrationConfirm: 'Permanently switch this profile to service-based access? The next connection will allow only the services saved on this device. An empty list blocks all access through the gateway.',
  stopLocalLANGateway: 'Stop LAN sharing',
  cancelLocalLANGatewayStop: 'Cancel',
  stopLocalLANGatewayConfirm: 'Stop LAN sharing on this device now? Access through this gateway will stop while the VPN stays connected. The service list will be kept, but sharing will not resume on reconnect. Disconnect and enable sharing again when needed.',
  localLANGatewaySharing: 'LAN sharing is enabled. You can stop it on this device at any time.',
  localLANGatewayPaired: 'This gateway requires visitor public key pairing. Service access also requires route approval and local authorization.',
  localLANGatewayStopped: 'LAN sharing is off. The VPN remains connected. Disconnect and enable sharing again when needed.',
  backToConnection: 'Back to connection settings',
  advancedSaveHint: 'Changes apply from the next connection after saving.',
  gatewayReportSubmitted: 'Routes submitted. Access requires server approval, a healthy gateway, and local authorization.',
  gatewayReportStatus: 'Current gateway route approval status',
  gatewayNoReports: 'No gateway route reports for this device.',
  routePending: 'Pending approval',
  routeApproved: 'Approved',
  routeRevoked: 'Revoked',
  enrollmentHint: 'Register this device with the one-time token from your administrator.',
  controlURL: 'Control URL',
  accountID: 'Account',
  deviceName: 'Device name',
  oneTimeToken: 'One-time token',
  syncRoutes: 'Enable authorized route sync',
  registerSave: 'Register and save',
  registrationRequired: 'Authorized routes and gateway reporting require a registered device.',
  registrationHint: 'Registration uses the server and port above and creates a device-specific VPN account.',
  savedLocally: 'Profiles are stored on this computer',
  previewNotice: 'Preview mode · Connection is simulated',
};

export const uiStrings = { 'zh-CN': zh, en };

export const statusHints = {
  disconnected: 'disconnectedHint',
  connecting: 'connectingHint',
  authenticating: 'authenticatingHint',
  configuring_network: 'configuringNetworkHint',
  connected: 'connectedHint',
  reconnecting: 'reconnectingHint',
  disconnecting: 'disconnectingHint',
  recovering: 'recoveringHint',
  error: 'connectionErrorHint',
};

// Looks a key up in the language's table, falling back to English and then
// to an empty text, so a missing translation never shows a raw key.
export function translatorFor(language, tables = uiStrings) {
  const table = tables[language] || tables.en || {};
  const fallback = tables.en || {};
  return (key) => {
    if (Object.prototype.hasOwnProperty.call(table, key)) return table[key];
    if (Object.prototype.hasOwnProperty.call(fallback, key)) return fallback[key];
    return '';
  };
}

export function resolveLanguage(tag) {
  if (typeof tag !== 'string') return undefined;
  let t = tag.trim().toLowerCase().replace(/_/g, '-');
  const cut = t.search(/[.@]/);
  if (cut >= 0) t = t.slice(0, cut);
  if (/^en(-[a-z0-9]+)*$/.test(t)) return 'en';
  if (/^zh(-cn|-sg|-hans(-[a-z0-9]+)*)?$/.test(t)) return 'zh-CN';
  return undefined;
}

export function detectSystemLanguage(languages) {
  for (const tag of languages || []) {
    const lang = resolveLanguage(tag);
    if (lang) return lang;
  }
  return 'en';
}

export function storedLanguagePreference(storage) {
  try {
    const value = storage.getItem(LANGUAGE_STORAGE_KEY);
    if (value === 'system') return 'system';
    return resolveLanguage(value ?? '');
  } catch {
    return undefined;
  }
}

export function storeLanguagePreference(storage, value) {
  try {
    storage.setItem(LANGUAGE_STORAGE_KEY, value);
  } catch {
    // Storage may be disabled; the preference then lasts for this page only.
  }
}

export function effectiveLanguage(preference, languages) {
  if (preference === 'zh-CN' || preference === 'en') return preference;
  return detectSystemLanguage(languages);
}

// After the first profile loads: without a stored preference, a configured
// profile's language wins, else the system language is followed.
export function settleLanguagePreference(stored, profile) {
  if (stored) return { preference: stored, store: false };
  const preference = profile && profile.server ? profile.language : 'system';
  return { preference, store: true };
}

export function documentLanguage(language) {
  return language === 'en' ? 'en' : 'zh-Hans';
}
