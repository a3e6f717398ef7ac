/*
 * Runs a GTK window with a WebKit view as the program's user interface and answers the calls its
 * page makes. run() settles the single-instance question, builds the view, loads the embedded
 * document and stays in the GTK loop until requestQuit() ends it, then tears down in a fixed
 * order. A page call arrives in onScriptMessage(), runs on the calls pool through startCall() and
 * returns through mainQueue to finishCall(). Other threads reach the window and the view through
 * mainQueue, and calls dropped at shutdown are parked as orphans until run() releases them.
 */
#include "shell/web_shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "runtime/format.h"
#include "runtime/json.h"
#include "shell/bridge_message.h"
#include "shell/bridge_script.h"
#include "shell/page_document.h"
#include "shell/ui_thread_queue.h"
#include "shell/shell_instance_lock.h"
#include "shell/web_shell_impl.h"

namespace tessaro {

namespace {

// One page call waiting for its reply. Created and released on the main
// thread; the GObjects it holds are only touched there.
struct PendingReply {
  // This and the context are references of the struct's own, taken in handleScriptMessage() and
  // given back in releaseReply().
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::string method;
};

void releaseReply(PendingReply* p) {
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
}

bool isPageURI(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  // The slash belongs to the prefix: without it, an address whose host merely begins with the
  // page's host would match too.
  std::string prefix = std::string(kPageOrigin) + "/";
  return u.substr(0, prefix.size()) == prefix;
}

std::string encodeForScript(const Json& value) {
  // ASCII-only JSON is also a valid JavaScript expression in any context.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

WebShell::Impl::Impl(WebShell* owner, WebShellOptions options)
    : self(owner), o(std::move(options)), bridgeKey(newBridgeKey()) {
  // Loops over o because options has been moved from. The index points into o.methods, so that
  // list must not change from here on.
  for (const auto& m : o.methods) methodIndex[m.name] = &m;
}

// Called from worker threads as well as the main thread; the mutex covers both the late opening of
// the file and the writing, so lines do not mix. If the file cannot be opened the record is
// dropped, and the next one tries again.
void WebShell::Impl::trace(const Json& record) {
  if (o.tracePath.empty()) return;
  std::lock_guard lock(traceMu);
  if (!traceFile) traceFile = std::fopen(o.tracePath.c_str(), "a");
  if (!traceFile) return;
  // Wall-clock milliseconds, the page's Date.now() scale, so that a run's
  // records line up with the page's own times.
  Json stamped = record;
  // g_get_real_time() counts microseconds: 1700000000123456 becomes 1700000000123.
  stamped["ms"] = g_get_real_time() / 1000;
  std::string line = stamped.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fprintf(traceFile, "%s\n", line.c_str());
  // Flushed per record, so that the lines written so far are in the file even if the process dies.
  std::fflush(traceFile);
}

// The cancel path of a page call. It may run on a worker thread, where the GObjects must not be
// released, so the pointer is only parked; run() releases it on the main thread once the pools
// have stopped.
void WebShell::Impl::orphan(void* pending) {
  std::lock_guard lock(orphanMu);
  orphans.push_back(pending);
}

// ---- serving the page -------------------------------------------------------

static Result<nlohmann::json> invokeMethod(const GUIBoundMethod& method, const nlohmann::json& args);

// The page's document with the answers of `answersWithPage`, each called
// now; a method that fails is left out, and the page asks it as usual.
static std::string documentWithAnswers(WebShell::Impl* d, std::string_view document) {
  Json answers = Json::object();
  for (const std::string& name : d->o.answersWithPage) {
    auto it = d->methodIndex.find(name);
    if (it == d->methodIndex.end()) continue;
    // Runs right here on the main thread, not on the calls pool, so a slow method listed in
    // answersWithPage delays the loading of the page.
    auto result = invokeMethod(*it->second, Json::array());
    if (!result) continue;
    // Stored as JSON text, dumped just as finishCall() dumps it, so an answer has the same form
    // whichever way it reaches the page.
    answers[name] = result->dump(-1, ' ', false, Json::error_handler_t::replace);
    d->trace({{"t", "call"}, {"method", name}, {"ok", true}, {"with", "page"}});
  }
  return documentWithAnswers(document, answers);
}

void WebShell::Impl::loadPage() {
  if (!pageFile) {
    // No document in the program: the scheme's "not found" is the page.
    webkit_web_view_load_uri(view, std::string(kPageEntry).c_str());
    return;
  }
  // The policy goes in first and the answers second; pagePolicy was computed from the file as
  // embedded, without the answers.
  std::string document = documentWithPolicy(pageFile->data, pagePolicy);
  if (!o.answersWithPage.empty()) document = documentWithAnswers(this, document);
  // g_bytes_new() copies, so the local string may go while WebKit is still loading.
  GBytes* bytes = g_bytes_new(document.data(), document.size());
  webkit_web_view_load_bytes(view, bytes, "text/html", "UTF-8", std::string(kPageEntry).c_str());
  g_bytes_unref(bytes);
}

static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* d = static_cast<WebShell::Impl*>(data);
  // Stays null for a foreign address as well as for an unknown path, so both end in the same "not
  // found" error.
  const EmbeddedFile* file = nullptr;
  if (isPageURI(webkit_uri_scheme_request_get_uri(request))) {
    file = findEmbeddedFile(d->o.assets, webkit_uri_scheme_request_get_path(request));
  }
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                                webkit_uri_scheme_request_get_uri(request));
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads the embedded bytes in place and frees nothing, so they must stay valid until
  // WebKit has finished with them.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->data.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  std::string type(contentTypeFor(file->path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The document fetched again (a reload) runs under the policy it was
  // loaded with.
  const std::string csp = d->pagePolicy + "; " + std::string(kPageFramePolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  // With nosniff, WebKit refuses a script or style sheet whose declared type does not fit, so
  // contentTypeFor() must give the right type for such files.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// TRUE says that the decision has been made here; FALSE, for the remaining decision types such as
// responses, leaves it to WebKit's default.
static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
  auto* d = static_cast<WebShell::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A missing address counts as foreign and is refused, which is why the trace below allows for
  // null.
  if (isPageURI(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    d->trace({{"t", "navigation-refused"}, {"uri", uri ? uri : ""}});
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Returning null tells WebKit that no view is provided for the new window, so none opens.
static GtkWidget* onCreateWebView(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* d = static_cast<WebShell::Impl*>(data);
  d->trace({{"t", "web-process-terminated"}, {"reason", static_cast<int>(reason)}});
  // The view survives its web process, so loading the document again brings the page back. During
  // shutdown running is false, and nothing is reloaded.
  if (d->running) d->loadPage();
}

static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  static constexpr const char* kEvents[] = {"started", "redirected", "committed", "finished"};
  // The event is used as an index into the four names above; a value past FINISHED (3) would read
  // beyond them.
  if (event > WEBKIT_LOAD_FINISHED) return;
  static_cast<WebShell::Impl*>(data)->trace({{"t", "load"}, {"event", kEvents[event]}});
}

// The first frames the view puts on the screen, for whoever times the
// window's start to its first painted state; the frames of animations later
// would only fill the trace.
constexpr int kTracedDraws = 60;

static gboolean onViewDrawn(GtkWidget*, cairo_t*, gpointer data) {
  auto* d = static_cast<WebShell::Impl*>(data);
  if (d->tracedDraws < kTracedDraws) {
    ++d->tracedDraws;
    d->trace({{"t", "draw"}});
  }
  // FALSE lets the draw signal go on to other handlers.
  return FALSE;
}

static void onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* d = static_cast<WebShell::Impl*>(data);
  d->trace({{"t", "load-failed"}, {"uri", uri ? uri : ""}, {"error", error ? error->message : ""}});
}

// ---- the bound object ---------------------------------------------------------

static Result<nlohmann::json> invokeMethod(const GUIBoundMethod& method, const nlohmann::json& args) {
  // Bound methods may throw. Turning that into an error here means that startCall() and
  // documentWithAnswers() deal with a Result alone, and no exception leaves a worker task or a GTK
  // callback this way.
  try {
    return method.call(args);
  } catch (const std::exception& e) {
    // Arguments the method could not decode; the page learns why.
    return Fail(Error::New(e.what()));
  } catch (...) {
    return Fail(Error::New("the call failed"));
  }
}

// The last step of a page call, on the main thread. It replies and frees the pending call, so it
// must run once per call and never after orphan() has taken the same pointer.
void WebShell::Impl::finishCall(void* p, const Result<nlohmann::json>& result) {
  auto* pending = static_cast<PendingReply*>(p);
  if (result) {
    // The page receives the result as a string of JSON. dump() escapes control characters, NUL
    // included, so c_str() does not cut the text short.
    std::string text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    trace({{"t", "call"}, {"method", pending->method}, {"ok", true}});
  } else {
    webkit_script_message_reply_return_error_message(pending->reply, result.error().message().c_str());
    trace({{"t", "call"}, {"method", pending->method}, {"ok", false}, {"error", result.error().message()}});
  }
  // Comes last, since both branches above still read the method's name from it for the trace.
  releaseReply(pending);
}

void WebShell::Impl::startCall(const GUIBoundMethod* method, nlohmann::json args, void* p) {
  auto* pending = static_cast<PendingReply*>(p);
  // Shared by both posts below: if either queue drops its task, the call is parked instead of
  // leaked. The task either runs or is cancelled, so the pointer ends up in one place.
  auto cancel = [this, pending] { orphan(pending); };
  calls->post(ShellTask{
      [this, method, args = std::move(args), pending, cancel] {
        auto result = invokeMethod(*method, args);
        // Back to the main thread, where the reply may be touched. If the queue has closed while
        // the method ran, post() calls cancel here on the worker thread.
        mainQueue.post(ShellTask{[this, pending, result] { finishCall(pending, result); }, cancel});
      },
      cancel});
}

static gboolean handleScriptMessage(WebShell::Impl* d, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Answers the page with the reason, records it, and yields the TRUE with which the handler
  // claims the signal.
  auto refuse = [&](const std::string& why) {
    d->trace({{"t", "refused"}, {"why", why}});
    webkit_script_message_reply_return_error_message(reply, why.c_str());
    return TRUE;
  };
  // The address is checked before the message is looked at, so a document other than the page gets
  // no method run.
  if (!d->view || !isPageURI(webkit_web_view_get_uri(d->view))) return refuse(kBridgeNotThePage);
  if (!jsc_value_is_string(value)) return refuse(kBridgeMalformed);
  char* raw = jsc_value_to_string(value);
  auto message = readBridgeMessage(raw ? raw : "", d->bridgeKey);
  g_free(raw);
  if (!message) return refuse(message.error().message());

  if (message->kind == BridgeMessage::Kind::Call) {
    auto it = d->methodIndex.find(message->method);
    if (it == d->methodIndex.end()) return refuse("unknown method: " + message->method);
    // WebKit lends the reply and the context for the duration of the signal only, while the call
    // ends later; hence the extra references.
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), message->method};
    d->startCall(it->second, std::move(message->args), pending);
    return TRUE;
  }

  if (message->kind == BridgeMessage::Kind::DomReady) {
    d->trace({{"t", "dom-ready"}});
    // Runs on the main thread before the page gets its reply; if it throws, onScriptMessage()
    // sends the error reply instead.
    if (d->o.onDomReady) d->o.onDomReady(*d->self);
    // The flag survives a reload, so a page that reports ready a second time does not run the test
    // script again.
    if (!d->o.testScript.empty() && !d->testScriptRun) {
      d->testScriptRun = true;
      webkit_web_view_evaluate_javascript(d->view, d->o.testScript.c_str(), -1, nullptr, "tessaro-test-script",
                                          nullptr, nullptr, nullptr);
    }
  } else {
    Json record = {{"t", "page"}};
    if (!message->record.is_null()) record["record"] = message->record;
    d->trace(record);
  }
  // These kinds have no result, but the page's side still waits for a reply; null settles it.
  JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, nothing);
  g_object_unref(nothing);
  return TRUE;
}

static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  // An exception must not unwind into the toolkit's signal emission (that
  // ends the program); each message gets exactly one reply, and every
  // path above replies only as its last step.
  try {
    return handleScriptMessage(static_cast<WebShell::Impl*>(data), value, reply);
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, kBridgeMalformed);
    return TRUE;
  }
}

// ---- window and quit -----------------------------------------------------------

void WebShell::Impl::requestQuit() {
  if (quitting) return;
  // True from onBeforeClose means "stay open". quitting is left unset then, so a later request
  // asks again.
  if (o.onBeforeClose && o.onBeforeClose(*self)) {
    trace({{"t", "close-refused"}});
    return;
  }
  // Set as well as calling gtk_main_quit(), because that call has no effect on a loop that has not
  // started; run() checks the flag before entering it.
  quitting = true;
  trace({{"t", "quit"}});
  gtk_main_quit();
}

static gboolean onMapChanged(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* d = static_cast<WebShell::Impl*>(data);
  // Connected to both map-event and unmap-event; only the first means that the window is back on
  // the screen.
  if (event->type == GDK_MAP) d->restoreFromHidden();
  d->refreshWindowObservers();
  return FALSE;
}

static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* d = static_cast<WebShell::Impl*>(data);
  // This event also reports changes such as maximizing or focus, so the old value is kept and
  // minimizeToHidden() runs on the change to iconified, not on each event while it stays so.
  const bool was = d->iconified;
  d->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (d->iconified && !was) d->minimizeToHidden();
  d->refreshWindowObservers();
  return FALSE;
}

static gboolean onVisibilityNotify(GtkWidget*, GdkEventVisibility* event, gpointer data) {
  auto* d = static_cast<WebShell::Impl*>(data);
  d->obscured = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
  d->refreshWindowObservers();
  return FALSE;
}

static void onActiveChanged(GObject*, GParamSpec*, gpointer data) {
  static_cast<WebShell::Impl*>(data)->refreshWindowObservers();
}

static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebShell::Impl*>(data)->requestQuit();
  return TRUE;  // the window goes when the shell ends, not before
}

// ---- run -------------------------------------------------------------------------

WebShell::WebShell(WebShellOptions options) : impl_(std::make_unique<Impl>(this, std::move(options))) {}

// Defined here, where Impl is a complete type, as the deleter of the unique_ptr requires.
WebShell::~WebShell() = default;

Result<ShellOutcome> WebShell::run() {
  Impl& d = *impl_;
  // Settled before GTK starts, so a second launch can hand over its arguments and leave without
  // opening a display.
  if (!d.o.singleInstanceID.empty()) {
    d.instance = std::make_unique<ShellInstanceLock>(d.o.singleInstanceID, d.o.singleInstanceDirectory);
    auto held = d.instance->acquire();
    if (!held) return Fail(held.error());
    if (!*held) {
      char cwd[4096];
      // If the directory cannot be read, an empty string is sent instead.
      Json message = {{"args", d.o.arguments}, {"workingDirectory", ::getcwd(cwd, sizeof(cwd)) ? cwd : ""}};
      if (auto err = d.instance->handOver(message)) {
        std::fprintf(stderr, "another instance is running, and it did not take the hand-over: %s\n",
                     err.message().c_str());
      } else {
        std::printf("%s is already running: its window was asked to show itself\n", d.o.title.c_str());
        std::fflush(stdout);
      }
      // Returned whether or not the hand-over succeeded: the lock is held elsewhere, so this
      // process opens no window in either case.
      return ShellOutcome::HandedOver;
    }
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    return Fail(Error::New("cannot open a display (is DISPLAY set? without a screen run under xvfb-run)"));
  }

  d.pageFile = findEmbeddedFile(d.o.assets, "/");
  // Must be set before the first load, since loadPage() and onSchemeRequest() both read it.
  d.pagePolicy = d.pageFile ? pageContentSecurityPolicy(d.pageFile->data) : std::string(kPageContentSecurityPolicy);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kPageScheme);
  // The callbacks get a plain pointer to the Impl, which outlives the view: the WebShell owns it,
  // and run() destroys the window before returning.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), onSchemeRequest, &d, nullptr);
  // Secure, so the page is a secure context; not "local", which would keep
  // its module script from loading.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, nullptr);
  // The signal's detail must be the name registered just above, otherwise the messages never reach
  // the handler.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
                   G_CALLBACK(onScriptMessage), &d);
  std::vector<std::string> names;
  for (const auto& m : d.o.methods) names.push_back(m.name);
  const bool diagnostics = !d.o.tracePath.empty() || !d.o.testScript.empty();
  std::string bridge = bridgeScript(d.o.boundObjectName, names, d.bridgeKey, diagnostics);
  // Injected at document start, so the bound object exists before the page's own scripts run, and
  // into the top frame only, so embedded frames do not get the bridge or its key.
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page is a form: drawn in software it needs no GPU, shows on any X
  // server (a virtual one has no GL to composite with), and keeps the web
  // process smaller.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, !d.o.tracePath.empty());

  // The context and the content manager can be set at construction only, hence g_object_new() with
  // properties.
  d.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        content, "settings", settings, nullptr));
  // The view holds its own references to the settings and the content manager, so ours can go.
  g_object_unref(settings);
  g_object_unref(content);
  // Scales bytes to GDK's range of 0 to 1, for instance 51 to 0.2; dividing by 255.0 rather than
  // 255 avoids integer division.
  GdkRGBA background{d.o.background[0] / 255.0, d.o.background[1] / 255.0, d.o.background[2] / 255.0,
                     d.o.background[3] / 255.0};
  webkit_web_view_set_background_color(d.view, &background);
  g_signal_connect(d.view, "decide-policy", G_CALLBACK(onDecidePolicy), &d);
  g_signal_connect(d.view, "create", G_CALLBACK(onCreateWebView), &d);
  g_signal_connect(d.view, "context-menu", G_CALLBACK(onContextMenu), &d);
  g_signal_connect(d.view, "permission-request", G_CALLBACK(onPermissionRequest), &d);
  g_signal_connect(d.view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &d);
  g_signal_connect(d.view, "load-failed", G_CALLBACK(onLoadFailed), &d);
  if (!d.o.tracePath.empty()) {
    g_signal_connect(d.view, "load-changed", G_CALLBACK(onLoadChanged), &d);
    // Connected after the default handler, so a record is written once the view has drawn, not
    // before.
    g_signal_connect_after(d.view, "draw", G_CALLBACK(onViewDrawn), &d);
  }

  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(d.window), d.o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(d.window), d.o.width, d.o.height);
  // One limit is enough to set the hint; the other then stays 0, which restricts nothing.
  if (d.o.minWidth > 0 || d.o.minHeight > 0) {
    GdkGeometry hints{};
    hints.min_width = d.o.minWidth;
    hints.min_height = d.o.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(d.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(d.window), GTK_WIDGET(d.view));
  g_signal_connect(d.window, "delete-event", G_CALLBACK(onDeleteEvent), &d);
  g_signal_connect(d.window, "map-event", G_CALLBACK(onMapChanged), &d);
  g_signal_connect(d.window, "unmap-event", G_CALLBACK(onMapChanged), &d);
  g_signal_connect(d.window, "window-state-event", G_CALLBACK(onWindowState), &d);
  // GDK delivers visibility events only to windows that ask for them; without this mask, obscured
  // would never change.
  gtk_widget_add_events(d.window, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(d.window, "visibility-notify-event", G_CALLBACK(onVisibilityNotify), &d);
  g_signal_connect(d.window, "notify::is-active", G_CALLBACK(onActiveChanged), &d);

  // Opened before the pools and the listener exist, because their threads may post at once and a
  // closed queue would cancel that work.
  d.mainQueue.open();
  // Zero or a negative setting still gives one worker, without which no page call would be
  // answered.
  d.calls = std::make_unique<WorkerPool>(d.o.callWorkers > 0 ? d.o.callWorkers : 1);
  d.background = std::make_unique<WorkerPool>(2);
  // Has to precede listen(), whose thread reads the second listener from its start. A failure here
  // costs the desktop user's access but does not keep the window from opening.
  if (d.instance && !d.o.sessionRuntimeDirectory.empty()) {
    if (auto err = d.instance->listenForSessionUser(d.o.sessionRuntimeDirectory)) {
      std::fprintf(stderr, "the desktop user's launcher cannot reach this window: %s\n", err.message().c_str());
    }
  }
  if (d.instance) {
    // Runs on the lock's own thread, so it only unpacks the message and leaves the rest to the
    // main thread.
    auto err = d.instance->listen([&d](Json message) {
      SecondInstanceData data;
      // Fields of the wrong type are skipped, and contains() is false for JSON that is not an
      // object, so an odd message yields empty data instead of an exception.
      if (message.contains("workingDirectory") && message["workingDirectory"].is_string()) {
        data.workingDirectory = message["workingDirectory"].get<std::string>();
      }
      if (message.contains("args") && message["args"].is_array()) {
        for (const auto& a : message["args"]) {
          if (a.is_string()) data.args.push_back(a.get<std::string>());
        }
      }
      d.mainQueue.post(ShellTask{[&d, data] {
                                   d.trace({{"t", "second-instance"}});
                                   if (d.o.onSecondInstance) d.o.onSecondInstance(data);
                                 },
                                 {}});
    });
    if (err) std::fprintf(stderr, "second launches cannot reach this one: %s\n", err.message().c_str());
  }
  // Set before onStartup runs, so that a setWindowVisible() call from it on the main thread takes
  // effect.
  d.running = true;

  d.trace({{"t", "startup"}});
  if (d.o.onStartup) d.o.onStartup(*this);
  d.trace({{"t", "load-page"}});
  d.loadPage();
  gtk_widget_show_all(d.window);
  // The window comes to the front with the focus, also on a display
  // without a window manager.
  gtk_window_present(GTK_WINDOW(d.window));
  // If quitting was already requested, gtk_main() would miss it and run on, so it is skipped.
  if (!d.quitting) gtk_main();

  d.running = false;
  // Closed before the pools stop: a worker waiting in setWindowVisible() gets false through its
  // cancel and can finish, and replies that come later go to the orphans.
  d.mainQueue.close();
  d.closeOpenDialogs();
  if (d.o.onShutdown) d.o.onShutdown(*this);
  d.calls->stop();
  d.background->stop();
  // Released after onShutdown and the workers, so a new instance cannot take the lock while they
  // are still at work.
  if (d.instance) d.instance->stop();
  // Destroys the view too, as the window's child, so both pointers are cleared.
  gtk_widget_destroy(d.window);
  d.window = nullptr;
  d.view = nullptr;
  {
    std::lock_guard lock(d.orphanMu);
    // These calls get no answer of their own; the references are simply dropped, here on the main
    // thread and after the pools that could still add to the list.
    for (void* p : d.orphans) releaseReply(static_cast<PendingReply*>(p));
    d.orphans.clear();
  }
  // Our reference to the context lasts until the view is gone; the loop below then handles the
  // events left over from tearing the window down.
  g_object_unref(context);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  if (d.traceFile) std::fclose(d.traceFile);
  // Cleared so that a later trace() opens the file again instead of writing to a closed one.
  d.traceFile = nullptr;
  return ShellOutcome::Quit;
}

void WebShell::emitEvent(const std::string& name, const Json& payload) {
  // Name "ready" with payload {"n":1} gives window.__tessaro &&
  // window.__tessaro.dispatch("ready",{"n":1}); and the first half makes it do nothing where the
  // bridge is absent.
  std::string js = "window.__tessaro && window.__tessaro.dispatch(" + encodeForScript(Json(name)) + "," +
                   encodeForScript(payload) + ");";
  Impl* d = impl_.get();
  d->mainQueue.post(ShellTask{[d, js, name] {
                                if (!d->view) return;
                                d->trace({{"t", "emit"}, {"name", name}});
                                webkit_web_view_evaluate_javascript(d->view, js.c_str(), -1, nullptr, nullptr, nullptr,
                                                                    nullptr, nullptr);
                              },
                              {}});
}

// Returns at once; the request is handled later on the main thread, where onBeforeClose may still
// turn it down.
void WebShell::quit() {
  Impl* d = impl_.get();
  d->mainQueue.post(ShellTask{[d] { d->requestQuit(); }, {}});
}


void WebShell::runInBackground(std::function<void()> task) {
  // The pool is created in run(), so a task given before that is dropped without notice.
  if (impl_->background) impl_->background->post(ShellTask{std::move(task), {}});
}

bool WebShell::setWindowVisible(bool visible, const std::function<void(const std::string&)>& report) {
  Impl* d = impl_.get();
  auto apply = [d, visible, report] {
    if (!d->window) return false;
    if (visible) {
      gtk_window_deiconify(GTK_WINDOW(d->window));
      gtk_widget_show(d->window);
      gtk_window_present(GTK_WINDOW(d->window));
    } else {
      gtk_widget_hide(d->window);
    }
    d->trace({{"t", visible ? "show" : "hide"}});
    if (report) report(visible ? "visible-unsupported" : "hidden-unsupported");
    return true;
  };
  // On the main thread the change is made directly: waiting for the queue there would block the
  // very loop that has to run the task.
  if (d->mainQueue.onMainThread()) return d->running && apply();
  // A promise cannot be copied, so the run and cancel functions share it through a pointer. Only
  // one of them is called, which matters because setting the value twice throws.
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  d->mainQueue.post(ShellTask{[done, apply] { done->set_value(apply()); }, [done] { done->set_value(false); }});
  // Blocks the calling thread until the main thread has acted, or until the queue is closed and
  // the cancel supplies false.
  return result.get();
}

}  // namespace tessaro
