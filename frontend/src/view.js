// ClientView: the page controller. Builds the window, keeps the page's copy
// of the profile, state and logs, and drives everything through the backend.
import {
  PAGE_VERSION, activeStatuses, copyProfile, defaultProfile, defaultState, formatBytes, formatDuration,
} from './backend.js';
import {
  documentLanguage, effectiveLanguage, settleLanguagePreference, storeLanguagePreference,
  storedLanguagePreference, translatorFor,
} from './i18n.js';
import {
  CN_ROUTES_URL, fillAdvancedSettings, readAdvancedSettings, translateAdvancedSettings,
  updateGatewayPanels, validateAdvancedSettings,
} from './advanced.js';
import { fieldsRefusedBy, firstFailingRule, isServiceModeMigration } from './validation.js';
import { parseWholeNumber } from './rules.js';
import { SECTIONS, icon, renderSkeleton } from './markup.js';
import { NetworkExitView } from './network_exit.js';
import {
  acceptLog, canStopLocalLANGateway, controlsState, credentialHint, deviceIdentityLine, filterLogs,
  footerNoticeKey, gatewayMode, gatewayReportText, interfaceHint, interfaceOptions,
  logEntryText, logExportNotice, mergeLogs, profileFromForm, profileReadiness, refusedNumberFields, repairAllowed,
  repairResultText, runtimeBadgeKey, savedPasswordApplies, typedFieldInvalid,
  validateProfile,
} from './viewmodel.js';
import { detailsLabel, refusalText, statusView } from './status_words.js';

// How long the page waits for the controller's first answers before it
// shows itself dimmed without them.
const LOADING_PAGE_DELAY_MS = 200;
const SECTION_TITLES = Object.fromEntries(SECTIONS.map(([id, key]) => [id, key]));

// Writes a text only when it differs from the one shown. The card and its
// controls are drawn again every second with mostly the same texts, and a
// text replaced under a pressed mouse button takes the click with it: the
// browser fires none when the node pressed is gone at the release.
function setText(el, text) {
  const value = String(text);
  if (el.textContent !== value) el.textContent = value;
}

export class ClientView {
  constructor(root, backend, env = {}) {
    this.root = root;
    this.backend = backend;
    this.doc = env.document || root.ownerDocument;
    this.win = env.window || this.doc.defaultView || globalThis;
    this.storage = env.storage ?? (() => { try { return this.win.localStorage; } catch { return undefined; } })();
    this.profile = copyProfile(defaultProfile);
    this.savedProfile = undefined;
    this.state = { ...defaultState };
    // The user moved on from the error shown (switched profile, tried again):
    // it stays out of sight until the controller reports something else.
    this.errorDismissed = false;
    // The status the user's own Connect or Disconnect started from, until
    // the state moves on from it (see revealCardAfter).
    this.cardRevealFrom = undefined;
    // The control that had the keyboard focus when a lock disabled it
    // (see keepFocus).
    this.focusBeforeLock = undefined;
    this.logs = [];
    this.profiles = [];
    this.storedPreference = storedLanguagePreference(this.storage);
    this.languagePreference = this.storedPreference || 'system';
    this.language = effectiveLanguage(this.languagePreference, this.win.navigator?.languages);
    this.t = translatorFor(this.language);
    this.activeTab = 'logs';
    this.activityOpen = false;
    this.logFilter = 'all';
    this.logRenderFrame = 0;
    this.logsDirty = true;
    this.passwordVisible = false;
    this.operationPending = false;
    this.repairPending = false;
    this.repairResult = null;  // the last repair's result, shown in the window's language
    this.statePollToken = 0;
    this.nextStatePollToken = 0;
    this.stateEventVersion = 0;
    this.uiActive = true;
    this.nativeVisible = true;
    this.nativeVisibilityRevision = -1;
    this.activityVersion = 0;
    this.refreshTimer = 0;
    this.ready = false;
    this.readyMarked = false;
    this.built = false;  // the page's markup is in place
    this.initialProfilePaintPending = false;
    this.latestLogSequence = 0;
    this.clearedLogSequence = 0;
    this.logClearVersion = 0;
    this.toastTimer = 0;
    this.toastText = null;  // the shown notice's text in the window's language, when it has one
    this.settingsSection = '';
    this.exitPage = undefined;
    // Set while the parts the first frame does not show (the advanced
    // settings, the network-exit page, the activity panel's tabs) are still
    // to be filled: see fillHidden.
    this.hiddenPending = false;
    this.showingExit = false;
    this.platform = '';
    this.directRouteLimit = Infinity;
    this.stateReadCount = 0;
    this.logRenderCount = 0;
    this.physicalInterfaces = [];
    this.interfacesLoading = false;
    this.interfacesReady = false;
    this.interfacesFailed = false;
    this.pickerShown = false;
    this.noticeKey = footerNoticeKey('', backend.isNative);
  }

  element(id) {
    const el = this.doc.getElementById(id);
    if (!el) throw new Error(`Missing UI element #${id}`);
    return el;
  }

  // Every handler the user's input reaches finds the hidden parts filled.
  listen(target, event, fn) {
    target.addEventListener(event, (e) => {
      this.fillHidden();
      return fn(e);
    });
  }
  on(id, event, fn) { this.listen(this.element(id), event, fn); }
  all(selector) { return [...this.root.querySelectorAll(selector)]; }

  start() {
    // The first answers are asked for before the page is built, and the page
    // is built once they are in: the controller answers while the page's
    // script still runs, and the window's first paint shows the state and
    // the profile instead of a dimmed page that is laid out and painted
    // again at once. Should the answers be slow, the dimmed page comes
    // after LOADING_PAGE_DELAY_MS, as it would without them.
    const first = {
      runtime: this.backend.getRuntimeInfo(),
      activity: this.backend.getWindowActivityState(),
      profile: this.backend.loadProfile(),
      state: this.backend.getState(),
      profiles: this.backend.listProfiles(),
    };
    // A state event that arrives after the question was asked is newer than
    // its answer.
    const stateVersion = this.stateEventVersion;
    this.root.classList.add('app-shell', 'is-loading');

    this.uiActive = !this.doc.hidden;
    this.root.classList.toggle('ui-paused', !this.uiActive);
    this.doc.addEventListener('visibilitychange', () => this.reevaluateActivity());
    this.backend.onWindowActivity((a) => this.acceptWindowActivity(a));
    first.activity.then((a) => this.acceptWindowActivity(a)).catch(() => {});
    this.backend.onState((s) => {
      this.stateEventVersion += 1;
      this.acceptState(s);
      if (this.uiActive && this.built) this.updateState();
    });
    this.backend.onLog((e) => this.intakeLog(e));

    const answered = Promise.allSettled([first.runtime, first.profile, first.state, first.profiles]).then(() => true);
    const late = new Promise((resolve) => { this.win.setTimeout(() => resolve(false), LOADING_PAGE_DELAY_MS); });
    return Promise.race([answered, late]).then((inTime) => this.build(first, stateVersion, inTime));
  }

  build(first, stateVersion, answered) {
    this.root.innerHTML = renderSkeleton(PAGE_VERSION);
    this.built = true;
    this.hiddenPending = true;
    this.bindEvents();
    // Without the answers the page shows the defaults until they come.
    if (!answered) {
      this.populateProfile();
      this.applyTranslations();
    }

    const runtime = first.runtime.then((info) => {
      this.platform = String(info.platform || '');
      if (Number.isSafeInteger(info.directRouteLimit)) this.directRouteLimit = info.directRouteLimit;
      this.exitPage?.setPlatform(this.platform);
      if (!this.hiddenPending) updateGatewayPanels(this.root, this.savedProfile || this.profile, this.platform);
      const exitHidden = this.platform === 'darwin';
      this.element('network-exit-nav').hidden = exitHidden;
      // A hidden network-exit page refreshes itself when it is shown.
      if (!exitHidden) this.networkExitPage().refresh();
      this.element('version-badge').textContent = String(info.version || PAGE_VERSION);
      this.noticeKey = footerNoticeKey(this.platform, this.backend.isNative);
      this.pickerShown = ['darwin', 'windows'].includes(this.platform) || !this.backend.isNative;
      this.element('physical-interface-row').hidden = !this.pickerShown;
      if (this.pickerShown) this.refreshPhysicalInterfaces();
    }).catch(() => {});

    // The answers are painted in one pass: the window is ready when they
    // are, and every pass over the page before then is work the user waits for.
    return Promise.all([first.profile, first.state, first.profiles, runtime])
      .then(([profile, state, profiles]) => {
        this.profiles = profiles;
        const settled = settleLanguagePreference(this.storedPreference, profile);
        if (settled.store) storeLanguagePreference(this.storage, settled.preference);
        this.languagePreference = settled.preference;
        this.setLanguage(effectiveLanguage(this.languagePreference, this.win.navigator?.languages));
        if (this.stateEventVersion === stateVersion) this.acceptState(state);
        this.profile = profile;
        this.savedProfile = profile;
        this.applyTranslations();
        this.initialProfilePaintPending = true;
        if (this.uiActive) {
          this.initialProfilePaintPending = false;
          this.populateProfile();
          this.updateState();
        }
      })
      .catch((err) => {
        if (answered) this.populateProfile();
        this.applyTranslations();
        this.showError(err);
      })
      .finally(() => {
        this.ready = true;
        if (this.uiActive) {
          this.showReady();
          this.startStatePolling();
          this.loadRecentLogs();
        }
        this.afterNextFrame(() => this.fillHidden());
      });
  }

  // Runs fn once the next frame is drawn: a task queued from the frame's
  // own callback runs after the frame is painted.
  afterNextFrame(fn) {
    const later = () => this.win.setTimeout(fn, 0);
    if (this.win.requestAnimationFrame && !this.doc.hidden) this.win.requestAnimationFrame(later);
    else later();
  }

  // What the first frame does not show is filled after it, so that the
  // window shows its state sooner. Whatever shows or reads it first (any
  // handler of the user's input, reading the form) fills it at once, so it
  // is never seen or saved unfilled.
  fillHidden() {
    if (!this.hiddenPending) return;
    this.hiddenPending = false;
    this.networkExitPage();
    this.translateHidden();
    fillAdvancedSettings(this.root, this.profile, this.platform);
  }

  networkExitPage() {
    if (!this.exitPage) {
      this.exitPage = new NetworkExitView(this.element('network-exit-panel'), this.backend, { document: this.doc });
      this.exitPage.setPlatform(this.platform);
      this.exitPage.setLanguage(this.language);
    }
    return this.exitPage;
  }

  // The page drops its loading look: it shows its first state. Marked once,
  // for whoever times the window's start.
  showReady() {
    this.root.classList.remove('is-loading');
    if (this.readyMarked) return;
    this.readyMarked = true;
    this.win.performance?.mark?.('tessaro-ready');
  }

  bindEvents() {
    for (const b of this.all('[data-lang]')) this.listen(b, 'click', () => this.chooseLanguage(b.dataset.lang));
    this.on('exit-client', 'click', () => this.runAction(() => this.backend.quit()));
    this.on('new-profile', 'click', () => this.newProfile());
    this.on('profile-selector', 'change', (e) => this.selectProfile(e.target.value));
    this.on('delete-profile', 'click', () => this.deleteProfile());
    this.on('import-profile', 'click', () => this.runAction(async () => {
      this.profile = await this.backend.importProfile();
      this.savedProfile = this.profile;
      this.dismissError();
      await this.refreshProfiles();
      this.populateProfile();
    }));
    this.on('export-profile', 'click', async () => {
      if (!(await this.saveProfile())) return;
      this.runAction(async () => this.showToast(await this.backend.exportProfile(this.profile.id), 'info'));
    });
    this.on('register-device-toggle', 'click', () => {
      this.showSettings('');
      const panel = this.element('enrollment-panel');
      panel.hidden = !panel.hidden;
      if (!panel.hidden) {
        panel.scrollIntoView?.();
        this.element('enroll-control').focus();
      }
    });
    this.on('enroll-device', 'click', () => this.enrollDevice());
    this.on('show-connection', 'click', () => this.showSettings(''));
    this.on('back-connection', 'click', () => this.showSettings(''));
    this.on('network-exit-nav', 'click', () => this.showNetworkExit(true));
    for (const b of this.all('[data-section]')) this.listen(b, 'click', () => this.showSettings(b.dataset.section));
    this.on('connection-form', 'submit', (e) => { e.preventDefault(); this.toggleConnection(); });
    this.on('save-profile', 'click', () => this.saveProfile());
    this.on('advanced-settings-form', 'submit', (e) => { e.preventDefault(); this.saveProfile(); });
    this.on('toggle-password', 'click', () => this.togglePassword());
    this.on('connection-form', 'input', (e) => this.markAsTyped(e.target));
    this.on('advanced-settings-form', 'input', (e) => this.markAsTyped(e.target));
    this.on('password', 'input', () => this.updateCredentialHint());
    // The idle card says what is still missing before Connect can work, and
    // an edited server, port or user name has no saved password.
    this.on('connection-form', 'input', () => this.updateStatusCard());
    this.on('connection-form', 'input', () => this.updateCredentialHint());
    this.on('remember-password', 'change', () => this.updateStatusCard());
    this.on('remember-password', 'change', () => this.updateCredentialHint());
    this.on('verify-certificate', 'change', () => this.updateSecurityNote());
    this.on('profile-name', 'input', () => this.updateProfileSummary());
    this.on('physical-interface', 'change', () => {
      this.element('physical-interface').classList.remove('is-invalid');
      this.updatePhysicalInterfaceHint();
    });
    this.on('refresh-interfaces', 'click', () => this.refreshPhysicalInterfaces());
    for (const id of ['gateway-enabled', 'gateway-restrict-services', 'gateway-pairing-required']) {
      this.on(id, 'change', () => updateGatewayPanels(this.root, this.savedProfile || this.profile, this.platform));
    }
    this.on('use-cn-routes', 'click', () => {
      const url = this.element('exclude-routes-url');
      url.value = CN_ROUTES_URL;
      url.dataset.start = url.value;
      const def = this.element('default-route');
      def.checked = true;
      def.dataset.start = 'true';
      this.showToast(() => this.t('cnRoutesReady'), 'info');
    });
    this.on('clear-direct-routes', 'click', () => {
      for (const id of ['exclude-routes-url', 'exclude-routes']) {
        this.element(id).value = '';
        this.element(id).dataset.start = '';
      }
      this.showToast(() => this.t('directRoutesCleared'), 'info');
    });
    this.on('report-gateway-routes', 'click', () => this.gatewayRoutes(true));
    this.on('list-gateway-routes', 'click', () => this.gatewayRoutes(false));
    this.on('show-lan-pair-public-key', 'click', () => this.runAction(async () => {
      const key = await this.backend.lanPairPublicKey();
      const field = this.element('lan-pair-public-key');
      field.value = key;
      if (key) { field.focus(); field.select(); }
    }));
    this.on('stop-local-lan-gateway', 'click', () => this.stopLocalLANGateway());
    this.on('activity-toggle', 'click', () => this.setActivityOpen(!this.activityOpen));
    this.on('close-activity', 'click', () => this.setActivityOpen(false));
    this.on('activity-backdrop', 'click', () => this.setActivityOpen(false));
    this.on('activity-panel', 'cancel', (e) => { e.preventDefault(); this.setActivityOpen(false); });
    // A confirmation over the drawer has the keys to itself: its Escape
    // closes it alone, and Tab stays in it.
    this.listen(this.doc, 'keydown', (e) => { if (this.activityOpen && !this.element('confirm-dialog').open) this.drawerKey(e); });
    for (const b of this.all('[data-tab]')) this.listen(b, 'click', () => this.selectTab(b.dataset.tab));
    for (const b of this.all('[data-filter]')) {
      this.listen(b, 'click', () => { this.logFilter = b.dataset.filter; this.scheduleLogRender(); });
    }
    this.on('clear-logs', 'click', () => {
      this.clearedLogSequence = this.latestLogSequence;
      this.logClearVersion += 1;
      this.logs = [];
      this.scheduleLogRender();
    });
    this.on('export-logs', 'click', () => this.runAction(async () => {
      const written = await this.backend.exportLogs();
      this.showToast(() => logExportNotice(written, this.t), 'info');
    }));
    this.on('preview-repair', 'click', () => this.repairNetwork(true));
    this.on('run-repair', 'click', () => this.repairNetwork(false));
  }

  // ---- language -----------------------------------------------------
  setLanguage(language) {
    this.language = language;
    this.t = translatorFor(language);
    this.logTimeLanguage = undefined;
  }

  chooseLanguage(value) {
    this.languagePreference = value;
    this.setLanguage(effectiveLanguage(value, this.win.navigator?.languages));
    storeLanguagePreference(this.storage, value);
    this.profile.language = this.language;
    this.applyTranslations();
  }

  applyTranslations() {
    const t = this.t;
    if (!this.hiddenPending) this.translateHidden();
    this.element('network-exit-nav-label').textContent = t('networkExit');
    this.element('section-lan-pairing-settings').hidden = !(this.backend.isNative && ['darwin', 'windows'].includes(this.platform));
    const exitShown = this.showingExit;
    this.showSettings(this.settingsSection);
    if (exitShown) this.showNetworkExit(true);
    this.doc.documentElement.lang = documentLanguage(this.language);
    for (const el of this.all('[data-i18n]')) el.textContent = t(el.dataset.i18n);
    for (const el of this.all('[data-i18n-placeholder]')) el.placeholder = t(el.dataset.i18nPlaceholder);
    for (const el of this.all('[data-i18n-title]')) {
      el.title = t(el.dataset.i18nTitle);
      el.setAttribute('aria-label', t(el.dataset.i18nTitle));
    }
    for (const el of this.all('[data-i18n-label]')) el.setAttribute('aria-label', t(el.dataset.i18nLabel));
    for (const b of this.all('[data-lang]')) b.setAttribute('aria-pressed', String(b.dataset.lang === this.languagePreference));
    this.element('runtime-mode').textContent = t(runtimeBadgeKey(this.platform, this.backend.isNative));
    this.element('close-notice').textContent = t(this.noticeKey);
    this.updateSecurityNote();
    this.renderRepairResult();
    this.element('toggle-password').textContent = t(this.passwordVisible ? 'hide' : 'show');
    this.updateCredentialHint();
    this.renderProfileSelector();
    this.renderPhysicalInterfaces();
    this.element('saved-mark').textContent = t('saved');
    const toast = this.element('toast');
    if (this.toastText && !toast.hidden) toast.textContent = this.toastText();
    this.scheduleLogRender();
    this.updateState();
  }

  translateHidden() {
    this.exitPage?.setLanguage(this.language);
    translateAdvancedSettings(this.root, this.language, this.platform);
    this.selectTab(this.activeTab, false);
  }

  // ---- activity -----------------------------------------------------
  acceptWindowActivity(record) {
    if (!record || record.revision <= this.nativeVisibilityRevision) return;
    this.nativeVisibilityRevision = record.revision;
    this.nativeVisible = record.visible;
    this.reevaluateActivity();
  }

  reevaluateActivity() {
    const active = this.nativeVisible && !this.doc.hidden;
    if (active === this.uiActive) return;
    this.uiActive = active;
    this.root.classList.toggle('ui-paused', !active);
    this.activityVersion += 1;
    this.stopStatePolling();
    this.statePollToken = 0;
    if (this.logRenderFrame) {
      this.win.cancelAnimationFrame?.(this.logRenderFrame);
      this.logRenderFrame = 0;
    }
    if (typeof this.backend.reportFrontendActivity === 'function') {
      this.backend.reportFrontendActivity({ active, stateReads: this.stateReadCount, logRenders: this.logRenderCount })
        .catch(() => {});
    }
    if (active && this.ready) {
      if (this.initialProfilePaintPending) {
        this.initialProfilePaintPending = false;
        this.populateProfile();
      }
      this.showReady();
      this.updateState();
      this.scheduleLogRender();
      this.startStatePolling();
      this.refreshState();
      if (this.showingExit) this.exitPage.refresh();
      this.loadRecentLogs();
    }
  }

  startStatePolling() {
    if (this.refreshTimer || !this.uiActive) return;
    this.refreshTimer = this.win.setInterval(() => {
      if (!this.uiActive) return;
      this.updateFigures(this.updateStatusCard());
      this.refreshState();
      if (this.showingExit) this.exitPage.refresh();
    }, 1000);
  }

  stopStatePolling() {
    if (this.refreshTimer) this.win.clearInterval(this.refreshTimer);
    this.refreshTimer = 0;
  }

  refreshState() {
    if (!this.uiActive || this.statePollToken) return;
    this.nextStatePollToken += 1;
    const token = this.nextStatePollToken;
    this.statePollToken = token;
    const activity = this.activityVersion;
    const events = this.stateEventVersion;
    this.stateReadCount += 1;
    this.backend.getState().then((state) => {
      if (this.uiActive && activity === this.activityVersion && token === this.statePollToken
        && events === this.stateEventVersion) {
        this.acceptState(state);
        this.updateState();
      }
    }).catch(() => {}).finally(() => {
      if (this.statePollToken === token) this.statePollToken = 0;
    });
  }

  // ---- state display -------------------------------------------------
  acceptState(state) {
    const was = this.state.status;
    this.state = state;
    if (state.status !== 'error') this.errorDismissed = false;
    // The controller holds a typed password until a server has answered it
    // and forgets one a server refused: what the form offers follows at the
    // attempt's end.
    if (this.built && state.status !== was && ['configuring_network', 'connected', 'error'].includes(state.status)) {
      this.refreshCredentialAvailability();
    }
  }

  async refreshCredentialAvailability() {
    const id = this.profile?.id;
    if (!id || !this.backend.isNative) return;
    let stored;
    try {
      stored = await this.backend.getProfile(id);
    } catch {
      return;
    }
    if (this.profile?.id !== id || stored.credentialAvailable === this.profile.credentialAvailable) return;
    this.profile = { ...this.profile, credentialAvailable: stored.credentialAvailable };
    if (this.savedProfile?.id === id) this.savedProfile = { ...this.savedProfile, credentialAvailable: stored.credentialAvailable };
    this.updateCredentialHint();
    if (this.uiActive) this.updateState();
  }

  dismissError() {
    if (this.state.status === 'error') this.errorDismissed = true;
    this.updateState();
  }

  updateState() {
    if (!this.uiActive) return;
    const s = this.state;
    const view = this.updateStatusCard();
    this.updateFigures(view);
    setText(this.element('footer-status'), view.title);
    this.updateControls();
    this.updatePhysicalInterfaceHint();
    if (this.cardRevealFrom !== undefined && s.status !== this.cardRevealFrom) {
      this.cardRevealFrom = undefined;
      this.element('status-card').scrollIntoView?.({ block: 'nearest' });
    }
  }

  // Runs the user's own Connect or Disconnect (`call`). The card says what
  // came of it, so the first state after it that differs from the one it
  // started from brings the card into view: Return in the password field,
  // far down the form, would leave it out of sight. A refused call changed
  // nothing and brings nothing; a state the controller sends on its own
  // (a reconnect, a wake) leaves the view where the user put it.
  async revealCardAfter(call) {
    this.cardRevealFrom = this.state.status;
    try {
      return await call();
    } catch (err) {
      this.cardRevealFrom = undefined;
      throw err;
    }
  }

  // The status card: title, headline, progress, hint and folded details.
  updateStatusCard() {
    const view = statusView(this.state, {
      language: this.language,
      t: this.t,
      now: Date.now(),
      readiness: this.formReadiness(),
      dismissed: this.errorDismissed,
    });
    if (!this.uiActive) return view;
    this.element('status-card').dataset.status = view.status;
    setText(this.element('status-title'), view.title);
    setText(this.element('status-message'), view.headline);
    for (const [id, text] of [['status-progress', view.progress], ['status-hint', view.hint]]) {
      const el = this.element(id);
      setText(el, text);
      el.hidden = !text;
    }
    this.element('status-details').hidden = !view.details;
    setText(this.element('status-details-label'), detailsLabel(this.language));
    setText(this.element('status-details-text'), view.details);
    return view;
  }

  // The address, time and counters: the session's own while it runs, the
  // last session's (so labelled, without address and time) after it ended
  // in an error or while it is held for its clean-up, none when idle.
  updateFigures(view) {
    const s = this.state;
    const live = view.figures === 'live';
    const shown = view.figures !== 'none';
    setText(this.element('assigned-ip'), (live && s.assignedIP) || '—');
    setText(this.element('connection-duration'), live ? formatDuration(s.connectedAt, Date.now()) : '—');
    setText(this.element('bytes-in'), formatBytes(shown ? s.bytesIn : 0));
    setText(this.element('bytes-out'), formatBytes(shown ? s.bytesOut : 0));
    const caption = this.element('stats-caption');
    setText(caption, view.figuresLabel);
    caption.hidden = !view.figuresLabel;
    this.element('stats').classList.toggle('is-last', view.figures === 'last' || view.figures === 'held');
  }

  // Whether the password the controller holds applies to the form as typed.
  savedPasswordApplies() {
    return savedPasswordApplies(this.profile, {
      server: this.element('server').value,
      port: this.element('port').value,
      username: this.element('username').value,
    }, this.element('remember-password').checked);
  }

  formReadiness() {
    return profileReadiness({
      server: this.element('server').value,
      username: this.element('username').value,
      password: this.element('password').value,
      credentialAvailable: this.savedPasswordApplies(),
    });
  }

  updateControls() {
    const t = this.t;
    const focused = this.doc.activeElement;
    const c = controlsState(this.state, this.operationPending);
    const action = this.element('connection-action');
    action.classList.toggle('is-disconnect', c.actionDisconnect);
    action.disabled = c.actionDisabled;
    setText(this.element('connection-action-label'), t(c.actionLabel.key));

    const mode = gatewayMode(this.profile);
    const sharingShown = this.backend.isNative && ['darwin', 'windows'].includes(this.platform)
      && this.state.status === 'connected' && ['nat_services', 'paired_services'].includes(mode);
    this.element('lan-sharing-control').hidden = !sharingShown;
    const gwEnabled = this.profile.baseConfig?.gateway?.enabled === true;
    setText(this.element('lan-sharing-status'), gwEnabled
      ? t(mode === 'paired_services' ? 'localLANGatewayPaired' : 'localLANGatewaySharing') : t('localLANGatewayStopped'));
    const stop = this.element('stop-local-lan-gateway');
    stop.hidden = !gwEnabled;
    stop.disabled = !this.canStopLocalLANGateway() || this.operationPending;

    const locked = c.locked;
    for (const id of ['save-profile', 'save-advanced-profile', 'report-gateway-routes', 'list-gateway-routes', 'show-lan-pair-public-key', 'use-cn-routes', 'clear-direct-routes', 'toggle-password', 'profile-name']) {
      this.element(id).disabled = locked;
    }
    this.element('connection-form').classList.toggle('form-locked', locked);
    const sectionButtons = new Set(this.all('[data-section]'));
    for (const el of this.all('#connection-form input, #connection-form select, #connection-form textarea, #advanced-settings-form input, #advanced-settings-form select, #advanced-settings-form textarea')) {
      if (!sectionButtons.has(el)) el.disabled = locked;
    }
    for (const el of this.all('.sidebar button, .sidebar select, #enrollment-panel input, #enrollment-panel button')) {
      if (el.id !== 'network-exit-nav' && el.id !== 'show-connection') el.disabled = locked;
    }
    const pickerLocked = locked || this.interfacesLoading;
    this.element('physical-interface').disabled = pickerLocked;
    this.element('refresh-interfaces').disabled = pickerLocked;
    this.keepFocus(focused);
    this.updateRepairControls();
  }

  // A control disabled under the keyboard focus (Return in the password
  // field connects, and the form locks) would drop the focus to the page's
  // body. It goes to the status card instead, which says what came of it
  // and from which Tab reaches Connect/Disconnect; a second Return there
  // cancels nothing. Once the control is usable again and the focus is
  // still on the card, it goes back (a refused attempt: the password field
  // again). Neither move scrolls: the view stays where the user put it.
  keepFocus(focused) {
    const card = this.element('status-card');
    if (focused && focused !== card && focused.disabled) {
      this.focusBeforeLock = focused;
      card.focus({ preventScroll: true });
      return;
    }
    const before = this.focusBeforeLock;
    if (!before) return;
    if (this.doc.activeElement !== card || !before.isConnected) {
      this.focusBeforeLock = undefined;
    } else if (!before.disabled) {
      this.focusBeforeLock = undefined;
      before.focus({ preventScroll: true });
    }
  }

  updateRepairControls() {
    const allowed = repairAllowed(this.state);
    for (const [id, key] of [['preview-repair', 'previewRepair'], ['run-repair', 'repairNow']]) {
      const b = this.element(id);
      b.disabled = this.repairPending || !allowed;
      setText(b, this.t(this.repairPending ? 'working' : key));
    }
  }

  // ---- operations and notices ---------------------------------------
  async runAction(action) {
    if (this.operationPending) return;
    this.operationPending = true;
    this.updateControls();
    try {
      await action();
    } catch (err) {
      this.showError(err);
    } finally {
      this.operationPending = false;
      this.updateControls();
    }
  }

  showError(error) {
    const why = error?.message ?? String(error);
    this.showToast(() => `${this.t('operationFailed')}: ${refusalText(why, this.language)}`, 'error');
  }

  // `text` is the notice, or a function giving it in the window's language
  // at the time, so that a notice still shown follows a change of language.
  showToast(text, tone = 'info') {
    const toast = this.element('toast');
    if (this.toastTimer) this.win.clearTimeout(this.toastTimer);
    this.toastText = typeof text === 'function' ? text : null;
    toast.textContent = this.toastText ? this.toastText() : text;
    toast.className = `toast ${tone}`;
    toast.hidden = false;
    this.win.requestAnimationFrame?.(() => toast.classList.add('visible'));
    this.toastTimer = this.win.setTimeout(() => {
      toast.classList.remove('visible');
      this.toastTimer = this.win.setTimeout(() => { toast.hidden = true; this.toastTimer = 0; }, 180);
    }, 4200);
  }

  showSavedState() {
    const mark = this.element('saved-mark');
    mark.hidden = false;
    this.win.setTimeout(() => { mark.hidden = true; }, 1800);
  }

  // ---- logs ---------------------------------------------------------
  intakeLog(entry) {
    const r = acceptLog(this.logs, entry, this);
    this.logs = r.logs;
    this.latestLogSequence = r.latestLogSequence;
    this.scheduleLogRender();
  }

  loadRecentLogs() {
    const clears = this.logClearVersion;
    const activity = this.activityVersion;
    this.backend.getRecentLogs().then((entries) => {
      if (!this.uiActive || activity !== this.activityVersion || clears !== this.logClearVersion) return;
      for (const e of entries) if (e.sequence) this.latestLogSequence = Math.max(this.latestLogSequence, e.sequence);
      this.logs = mergeLogs(this.logs, entries, this.clearedLogSequence);
      this.scheduleLogRender();
    }).catch(() => {});
  }

  scheduleLogRender() {
    this.logsDirty = true;
    if (!this.built) return;
    const cancel = () => {
      if (this.logRenderFrame) this.win.cancelAnimationFrame?.(this.logRenderFrame);
      this.logRenderFrame = 0;
    };
    if (!this.uiActive) { cancel(); return; }
    const badge = this.element('activity-count');
    setText(badge, this.logs.length);
    badge.hidden = this.logs.length === 0;
    if (!(this.activityOpen && this.activeTab === 'logs')) { cancel(); return; }
    if (this.logRenderFrame) return;
    const raf = this.win.requestAnimationFrame ? (f) => this.win.requestAnimationFrame(f) : (f) => this.win.setTimeout(f, 16);
    this.logRenderFrame = raf(() => {
      this.logRenderFrame = 0;
      if (this.uiActive && this.logsDirty && this.activityOpen && this.activeTab === 'logs') this.renderLogs();
    });
  }

  renderLogs() {
    this.logsDirty = false;
    this.logRenderCount += 1;
    for (const b of this.all('[data-filter]')) b.setAttribute('aria-pressed', String(b.dataset.filter === this.logFilter));
    const list = this.element('log-list');
    list.replaceChildren();
    const shown = filterLogs(this.logs, this.logFilter);
    if (!shown.length) {
      const li = this.doc.createElement('li');
      li.className = 'log-empty';
      li.innerHTML = icon('terminal');
      const strong = this.doc.createElement('strong');
      strong.textContent = this.t('noLogs');
      const p = this.doc.createElement('p');
      p.textContent = this.t('emptyLogsHint');
      li.append(strong, p);
      list.append(li);
      return;
    }
    for (const e of shown) {
      const li = this.doc.createElement('li');
      li.className = `log-level-${e.level}`;
      li.textContent = logEntryText(e, this.language);
      list.append(li);
    }
  }

  setActivityOpen(open) {
    this.activityOpen = open;
    const panel = this.element('activity-panel');
    this.element('activity-backdrop').hidden = !open;
    for (const id of ['main-column']) this.element(id).inert = open;
    this.root.querySelector('.sidebar').inert = open;
    if (open) {
      if (!panel.open) panel.show?.();
      panel.setAttribute('open', '');
      this.element('close-activity').focus();
      this.scheduleLogRender();
    } else {
      panel.close?.();
      panel.removeAttribute('open');
      this.element('activity-toggle').focus();
    }
  }

  drawerKey(e) {
    if (e.key === 'Escape') { e.preventDefault(); this.setActivityOpen(false); return; }
    if (e.target.getAttribute?.('role') === 'tab') {
      const map = { ArrowLeft: this.activeTab === 'logs' ? 'diagnostics' : 'logs', ArrowRight: this.activeTab === 'logs' ? 'diagnostics' : 'logs', Home: 'logs', End: 'diagnostics' };
      if (map[e.key]) { e.preventDefault(); this.selectTab(map[e.key]); this.element(`${map[e.key]}-tab`).focus(); return; }
    }
    if (e.key === 'Tab') {
      const buttons = [...this.element('activity-panel').querySelectorAll('button')].filter((b) => !b.disabled && b.offsetParent !== null);
      if (!buttons.length) return;
      const i = buttons.indexOf(this.doc.activeElement);
      const next = e.shiftKey ? (i <= 0 ? buttons.length - 1 : i - 1) : (i + 1) % buttons.length;
      e.preventDefault();
      buttons[next].focus();
    }
  }

  selectTab(tab, render = true) {
    this.activeTab = tab;
    for (const b of this.all('[data-tab]')) b.setAttribute('aria-selected', String(b.dataset.tab === tab));
    this.element('logs-view').hidden = tab !== 'logs';
    this.element('diagnostics-view').hidden = tab !== 'diagnostics';
    if (render) this.scheduleLogRender();
  }

  // ---- repair -------------------------------------------------------
  async repairNetwork(dryRun) {
    if (this.repairPending) return;
    if (this.state.status !== 'disconnected' && this.state.status !== 'error') {
      this.showToast(() => this.t('repairConnected'), 'error');
      return;
    }
    if (!dryRun && !(await this.askToConfirm('diagnosticsTitle', 'repairConfirm', 'repairNow'))) return;
    this.repairPending = true;
    this.updateRepairControls();
    try {
      this.repairResult = await this.backend.repairNetwork(dryRun);
      this.renderRepairResult();
    } catch (err) {
      this.showError(err);
    } finally {
      this.repairPending = false;
      this.updateRepairControls();
    }
  }

  renderRepairResult() {
    const r = this.repairResult;
    if (!r) return;
    const { message, actions } = repairResultText(r, this.language);
    const box = this.element('repair-result');
    box.className = `repair-result ${r.success ? 'success' : 'failure'}`;
    box.replaceChildren();
    const h = this.doc.createElement('strong');
    h.textContent = this.t(r.success ? 'repairSuccess' : 'repairFailed');
    const p = this.doc.createElement('p');
    p.textContent = message;
    box.append(h, p);
    if (actions.length) {
      const ul = this.doc.createElement('ul');
      for (const a of actions) {
        const li = this.doc.createElement('li');
        li.textContent = a;
        ul.append(li);
      }
      box.append(ul);
    }
    box.hidden = false;
  }

  // ---- navigation ---------------------------------------------------
  showSettings(section) {
    this.showingExit = false;
    this.element('network-exit-panel').hidden = true;
    this.element('main-column').classList.remove('showing-exit');
    this.element('network-exit-nav').setAttribute('aria-pressed', 'false');
    this.settingsSection = section || '';
    this.element('show-connection').hidden = !this.settingsSection;
    this.element('connection-settings-card').hidden = Boolean(this.settingsSection);
    this.element('advanced-settings-card').hidden = !this.settingsSection;
    this.element('advanced-title').textContent = this.t(SECTION_TITLES[this.settingsSection] || 'advancedFeatures');
    for (const b of this.all('[data-section]')) b.classList.toggle('is-current', b.dataset.section === this.settingsSection);
    for (const [id] of SECTIONS) {
      const panel = this.element(id);
      panel.hidden = id !== this.settingsSection;
      panel.open = id === this.settingsSection;
    }
  }

  showNetworkExit(show) {
    this.showingExit = show;
    this.element('network-exit-panel').hidden = !show;
    this.element('main-column').classList.toggle('showing-exit', show);
    this.element('network-exit-nav').setAttribute('aria-pressed', String(show));
    this.element('show-connection').hidden = !(show || this.settingsSection);
    if (show) this.networkExitPage().refresh();
  }

  // ---- profiles -----------------------------------------------------
  async refreshProfiles() {
    this.profiles = await this.backend.listProfiles();
    if (this.uiActive) this.renderProfileSelector();
  }

  shownProfiles() {
    const list = this.profiles.map((p) => (p.id === this.profile.id ? this.profile : p));
    if (!list.some((p) => p.id === this.profile.id)) list.push(this.profile);
    return list;
  }

  renderProfileSelector() {
    const list = this.element('profile-list');
    const select = this.element('profile-selector');
    list.replaceChildren();
    select.replaceChildren();
    const shown = this.shownProfiles();
    for (const p of shown) {
      const b = this.doc.createElement('button');
      b.type = 'button';
      b.className = `profile-entry${p.id === this.profile.id ? ' is-current' : ''}`;
      b.innerHTML = icon('network');
      const name = this.doc.createElement('span');
      name.textContent = p.name;
      const server = this.doc.createElement('small');
      server.textContent = p.server || this.t('noServer');
      b.append(name, server);
      b.title = `${p.name}\n${p.server || this.t('noServer')}`;
      b.addEventListener('click', () => this.selectProfile(p.id));
      list.append(b);
      const o = this.doc.createElement('option');
      o.value = p.id;
      o.textContent = p.name;
      o.selected = p.id === this.profile.id;
      select.append(o);
    }
    this.element('profile-count').textContent = String(shown.length);
    this.updateControls();
  }

  selectProfile(id) {
    if (id === this.profile.id) { this.showSettings(''); return; }
    this.runAction(async () => {
      this.showSettings('');
      this.profile = await this.backend.getProfile(id);
      this.savedProfile = this.profile;
      this.dismissError();
      this.populateProfile();
    });
  }

  newProfile() {
    this.showSettings('');
    this.profile = { ...copyProfile(defaultProfile), id: `profile-${Date.now()}`, name: this.t('newProfileName'), language: this.language };
    this.savedProfile = undefined;
    this.dismissError();
    this.populateProfile();
    const name = this.element('profile-name');
    name.focus();
    name.select();
  }

  deleteProfile() {
    this.runAction(async () => {
      if (!(await this.askToConfirm('deleteProfile', 'deleteConfirm', 'deleteProfileAccept'))) return;
      if (this.profiles.some((p) => p.id === this.profile.id)) await this.backend.deleteProfile(this.profile.id);
      this.profile = await this.backend.loadProfile();
      this.savedProfile = this.profile;
      this.dismissError();
      await this.refreshProfiles();
      this.populateProfile();
    });
  }

  populateProfile() {
    const p = this.profile;
    // The marks were about the values the fields held.
    for (const el of this.all('.is-invalid')) el.classList.remove('is-invalid');
    if (!this.hiddenPending) fillAdvancedSettings(this.root, p, this.platform);
    this.element('gateway-report-result').hidden = true;
    const set = (id, v) => { this.element(id).value = v ?? ''; };
    const check = (id, v) => { this.element(id).checked = Boolean(v); };
    set('profile-name', p.name);
    set('server', p.server);
    set('port', p.port);
    set('username', p.username);
    set('password', '');
    check('remember-password', p.rememberPassword);
    check('verify-certificate', p.verifyCertificate);
    set('ca-cert', p.caCertFile);
    set('reconnect-tries', p.maxReconnectTries);
    set('reconnect-delay', p.reconnectDelay);
    set('log-level', p.logLevel);
    check('manage-ipv6', p.manageIPv6 !== false);
    set('dns-servers', (p.dnsServers || []).join(', '));
    set('mtu', p.mtu);
    set('route-metric', p.routeMetric);
    check('auto-reconnect', p.autoReconnect);
    this.element('device-identity').textContent = deviceIdentityLine(p);
    this.renderProfileSelector();
    this.renderPhysicalInterfaces();
    this.updateCredentialHint();
    this.updateSecurityNote();
    this.updateProfileSummary();
    this.updateStatusCard();
  }

  readProfile() {
    this.fillHidden();
    const v = (id) => this.element(id).value;
    const c = (id) => this.element(id).checked;
    const formProfile = profileFromForm(this.profile, {
      name: v('profile-name'), server: v('server'), port: v('port'), physicalInterface: v('physical-interface'),
      username: v('username'), rememberPassword: c('remember-password'), verifyCertificate: c('verify-certificate'),
      caCertFile: v('ca-cert'), maxReconnectTries: v('reconnect-tries'), reconnectDelay: v('reconnect-delay'),
      logLevel: v('log-level'), manageIPv6: c('manage-ipv6'), dnsServers: v('dns-servers'), mtu: v('mtu'),
      routeMetric: v('route-metric'), autoReconnect: c('auto-reconnect'),
    }, this.language);
    return readAdvancedSettings(this.root, formProfile, this.platform);
  }

  validateProfile(profile, connect) {
    // A mark stays where the value is still refused and goes where it now
    // passes; every refused number is marked, the first failure focused.
    for (const el of this.all('.is-invalid')) {
      if (typedFieldInvalid(el.id, el.value) !== true) el.classList.remove('is-invalid');
    }
    for (const id of refusedNumberFields(profile)) this.element(id).classList.add('is-invalid');
    const failure = validateProfile(profile, {
      connect,
      password: this.element('password').value,
      interfaces: this.interfacesReady ? this.physicalInterfaces : undefined,
    });
    if (failure) this.invalid(failure.id, failure.key);
    return !failure;
  }

  // A field's mark follows its value as the user types: it comes at once
  // for a number out of range and goes once the value would pass, not at
  // the next Save.
  markAsTyped(el) {
    const invalid = typedFieldInvalid(el.id, el.value);
    if (invalid !== undefined) el.classList.toggle('is-invalid', invalid);
  }

  // Marks the advanced settings' fields a rule refused and shows the first
  // in its section, as the connection form's refused field is shown.
  markRefused(ids) {
    if (!ids.length) return;
    for (const id of ids) this.element(id).classList.add('is-invalid');
    const first = this.element(ids[0]);
    const section = first.closest?.('.adv-panel')?.id;
    if (section) this.showSettings(section);
    first.focus();
  }

  invalid(id, key) {
    this.showSettings('');
    const el = this.element(id);
    const details = el.closest?.('details');
    if (details) details.open = true;
    el.classList.add('is-invalid');
    el.focus();
    this.showToast(() => this.t(key), 'error');
  }

  confirmAdvancedSettings(profile) {
    const failure = firstFailingRule(profile, this.language, this.platform, this.directRouteLimit);
    if (failure) {
      this.markRefused(fieldsRefusedBy(failure, profile));
      this.showToast(() => validateAdvancedSettings(profile, this.language, this.platform, this.directRouteLimit), 'error');
      return false;
    }
    if (isServiceModeMigration(this.savedProfile, profile)) {
      return this.askToConfirm('gatewayServicesMigrationTitle', 'gatewayServicesMigrationConfirm', 'gatewayServicesMigrationAccept');
    }
    return true;
  }

  async saveProfile() {
    if (this.operationPending) return false;
    const profile = this.readProfile();
    if (!this.validateProfile(profile, false)) return false;
    if (!(await this.confirmAdvancedSettings(profile))) return false;
    let saved = false;
    await this.runAction(async () => {
      const password = this.element('password').value;
      this.profile = await this.backend.saveProfile(profile);
      this.savedProfile = this.profile;
      await this.refreshProfiles();
      this.populateProfile();
      this.element('password').value = password;
      this.updateCredentialHint();
      this.showSavedState();
      saved = true;
    });
    return saved;
  }

  async toggleConnection() {
    if (this.operationPending) return;
    if (activeStatuses.includes(this.state.status) || this.state.cleanupRequired) {
      await this.runAction(() => this.revealCardAfter(() => this.backend.disconnect()));
      return;
    }
    // A new attempt: the last one's error is no longer what the card is about.
    this.dismissError();
    const profile = this.readProfile();
    if (!this.validateProfile(profile, true)) return;
    if (!(await this.confirmAdvancedSettings(profile))) return;
    await this.runAction(async () => {
      const password = this.element('password').value;
      const hadCredential = profile.credentialAvailable;
      const saved = await this.backend.saveProfile(profile);
      this.savedProfile = saved;
      await this.revealCardAfter(() => this.backend.connect({ profile: saved, password, rememberPassword: saved.rememberPassword }));
      try {
        this.profile = await this.backend.getProfile(saved.id);
      } catch {
        this.profile = { ...saved, credentialAvailable: saved.rememberPassword && (password !== '' || hadCredential) };
      }
      this.savedProfile = this.profile;
      await this.refreshProfiles();
      this.populateProfile();
    });
  }

  // ---- interfaces ---------------------------------------------------
  async refreshPhysicalInterfaces() {
    if (this.interfacesLoading) return;
    this.interfacesLoading = true;
    this.interfacesFailed = false;
    this.updatePhysicalInterfaceHint();
    this.updateControls();
    try {
      this.physicalInterfaces = await this.backend.listPhysicalInterfaces();
      this.interfacesReady = true;
    } catch {
      this.interfacesFailed = true;
    } finally {
      this.interfacesLoading = false;
      this.renderPhysicalInterfaces();
      this.updateControls();
    }
  }

  renderPhysicalInterfaces() {
    const select = this.element('physical-interface');
    const chosen = select.options.length ? select.value : this.profile.physicalInterface;
    const value = this.profile.physicalInterface !== undefined && select.dataset.profile !== this.profile.id
      ? this.profile.physicalInterface : chosen;
    select.dataset.profile = this.profile.id;
    select.replaceChildren();
    const auto = this.doc.createElement('option');
    auto.value = '';
    auto.textContent = this.t('automaticInterface');
    select.append(auto);
    for (const o of interfaceOptions(this.physicalInterfaces, value, this.language)) {
      const opt = this.doc.createElement('option');
      opt.value = o.value;
      opt.textContent = o.label;
      opt.disabled = o.disabled;
      select.append(opt);
    }
    select.value = value || '';
    this.updatePhysicalInterfaceHint();
  }

  updatePhysicalInterfaceHint() {
    const c = controlsState(this.state, false);
    setText(this.element('physical-interface-hint'), interfaceHint({
      loading: this.interfacesLoading, failed: this.interfacesFailed, interfaces: this.physicalInterfaces,
      chosen: this.element('physical-interface').value, locked: c.active || this.state.status === 'disconnecting',
      language: this.language,
    }, this.t));
  }

  updateProfileSummary() {
    this.element('current-profile-name').textContent = this.element('profile-name').value.trim() || this.profile.name;
  }

  updateCredentialHint() {
    const hint = credentialHint({
      remember: this.element('remember-password').checked,
      passwordTyped: this.element('password').value !== '',
      credentialAvailable: this.savedPasswordApplies(),
      platform: this.platform,
      isNative: this.backend.isNative,
    });
    const el = this.element('credential-hint');
    el.hidden = !hint;
    el.classList.toggle('pending', Boolean(hint?.pending));
    el.textContent = hint ? this.t(hint.key) : '';
  }

  updateSecurityNote() {
    const on = this.element('verify-certificate').checked;
    const el = this.element('security-note');
    el.textContent = this.t(on ? 'certificateEnabled' : 'certificateDisabled');
    el.classList.toggle('warning', !on);
  }

  togglePassword() {
    this.passwordVisible = !this.passwordVisible;
    this.element('password').type = this.passwordVisible ? 'text' : 'password';
    this.element('toggle-password').textContent = this.t(this.passwordVisible ? 'hide' : 'show');
  }

  // ---- enrolment, gateway and LAN sharing --------------------------
  async enrollDevice() {
    if (this.operationPending) return;
    this.operationPending = true;
    this.updateControls();
    try {
      const result = await this.backend.enrollProfile({
        controlURL: this.element('enroll-control').value.trim(),
        account: this.element('enroll-account').value.trim(),
        name: this.element('enroll-name').value.trim(),
        token: this.element('enroll-token').value,
        host: this.element('server').value.trim(),
        port: parseWholeNumber(this.element('port').value),
        caCert: this.element('ca-cert').value.trim(),
        routeSync: this.element('enroll-route-sync').checked,
      });
      this.profile = result.profile;
      this.savedProfile = this.profile;
      await this.refreshProfiles();
      this.populateProfile();
      this.showToast(`Device ${result.deviceID ?? ''} · ${result.fixedIP ?? ''} · ${result.role ?? ''}`, 'info');
    } catch (err) {
      this.showError(err);
    } finally {
      this.element('enroll-token').value = '';
      this.operationPending = false;
      this.updateControls();
    }
  }

  async gatewayRoutes(report) {
    if (this.operationPending || !repairAllowed(this.state)) return;
    if (!(await this.saveProfile())) return;
    await this.runAction(async () => {
      const box = this.element('gateway-report-result');
      box.hidden = true;
      const result = await this.backend.gatewayRoutes(this.profile, report);
      box.textContent = gatewayReportText(result, report, this.t);
      box.hidden = false;
    });
  }

  canStopLocalLANGateway() {
    return canStopLocalLANGateway({ isNative: this.backend.isNative, platform: this.platform, state: this.state, profile: this.profile });
  }

  confirmLocalLANGatewayStop() {
    return this.showDialog(this.element('lan-stop-dialog'), 'stop');
  }

  // Shows a modal dialog of the page; resolves whether it was closed with
  // the button of value `confirmValue`. Its Cancel button has the focus, so
  // Return confirms only once the user has moved to the confirming button;
  // Escape cancels.
  showDialog(dialog, confirmValue) {
    return new Promise((resolve, reject) => {
      if (typeof dialog.showModal !== 'function') { reject(new Error('dialog unavailable')); return; }
      dialog.returnValue = '';
      dialog.addEventListener('close', () => resolve(dialog.returnValue === confirmValue), { once: true });
      dialog.showModal();
    });
  }

  // Asks the user in the page's own dialog, titled and worded in the
  // window's language (the engine's confirm box would carry the page's
  // address as its title). Resolves true only for the confirming button; a
  // dialog that cannot be shown is reported and confirms nothing.
  async askToConfirm(titleKey, messageKey, confirmKey) {
    const dialog = this.element('confirm-dialog');
    this.element('confirm-dialog-title').textContent = this.t(titleKey);
    this.element('confirm-dialog-message').textContent = this.t(messageKey);
    this.element('confirm-dialog-confirm').textContent = this.t(confirmKey);
    this.element('confirm-dialog-cancel').textContent = this.t('confirmCancel');
    try {
      return await this.showDialog(dialog, 'confirm');
    } catch (err) {
      this.showError(err);
      return false;
    }
  }

  async stopLocalLANGateway() {
    if (this.operationPending || !this.canStopLocalLANGateway()) return;
    this.operationPending = true;
    this.updateControls();
    try {
      if (!(await this.confirmLocalLANGatewayStop()) || !this.canStopLocalLANGateway()) return;
      const password = this.element('password').value;
      const updated = await this.backend.stopLocalLANGateway(this.profile.id);
      this.profiles = this.profiles.map((p) => (p.id === updated.id ? updated : p));
      this.profile = updated;
      this.savedProfile = updated;
      this.populateProfile();
      this.element('password').value = password;
      this.updateCredentialHint();
      this.showSavedState();
      this.showToast(() => this.t('localLANGatewayStopped'), 'info');
    } catch (err) {
      this.showError(err);
    } finally {
      this.operationPending = false;
      this.updateControls();
    }
  }
}
