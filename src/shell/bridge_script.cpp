#include "shell/bridge_script.h"

#include "runtime/json.h"

namespace tessaro {

namespace {

constexpr const char* kBridgeTemplate = R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessaro;
  if (!handler) return;
  const OBJECT = __OBJECT__;
  const METHODS = __METHODS__;
  const TRACE = __TRACE__;
  const KEY = __KEY__;
  const ANSWERS_ID = __ANSWERS_ID__;
  // Taken now, before any page script can replace them: the key never
  // passes through anything the page could have swapped in.
  const send = handler.postMessage;
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const post = (message) => apply(send, handler, [KEY + stringify(message)]);
  const toError = (reason) => {
    if (reason instanceof Error) return reason;
    return new Error(typeof reason === 'string' ? reason : String(reason));
  };
  const decode = (reply) => {
    if (reply === undefined || reply === null || reply === '') return undefined;
    const value = JSON.parse(reply);
    return value === null ? undefined : value;
  };
  // Answers the shell served with the document (element ANSWERS_ID: method
  // name to reply text), each used once, for a first call without arguments.
  let served;
  const servedAnswer = (method, args) => {
    if (args.length !== 0) return undefined;
    if (served === undefined) {
      served = new Map();
      const el = document.getElementById(ANSWERS_ID);
      if (el && el.tagName === 'SCRIPT' && el.type === 'application/json') {
        try {
          for (const [name, reply] of Object.entries(JSON.parse(el.textContent))) served.set(name, reply);
        } catch (err) { console.error(err); }
        el.remove();
      }
    }
    const reply = served.get(method);
    served.delete(method);
    return reply;
  };
  const call = (method, args) => {
    const reply = servedAnswer(method, args);
    if (typeof reply === 'string') return Promise.resolve(reply).then(decode);
    return post({ kind: 'call', method, args }).then(decode, (reason) => { throw toError(reason); });
  };

  const api = {};
  for (const name of METHODS) api[name] = (...args) => call(name, args);
  Object.freeze(api);

  const listeners = new Map();
  const runtime = Object.freeze({
    EventsOn(name, callback) {
      if (typeof callback !== 'function') return () => {};
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, new Set());
      const entry = (payload) => callback(payload);
      listeners.get(key).add(entry);
      return () => { const set = listeners.get(key); if (set) set.delete(entry); };
    },
    EventsOff(name) { listeners.delete(String(name)); },
  });

  const dispatch = (name, payload) => {
    const set = listeners.get(name);
    let delivered = 0;
    if (set) {
      for (const cb of [...set]) {
        try { cb(payload); delivered += 1; } catch (err) { console.error(err); }
      }
    }
    if (TRACE) post({ kind: 'trace', record: { event: name, listeners: delivered } });
  };
  const bridge = { dispatch };
  if (TRACE) {
    bridge.trace = (record) => post({ kind: 'trace', record });
    bridge.postRaw = (value) => apply(send, handler, [typeof value === 'string' ? KEY + value : value]);
  }

  Object.defineProperty(window, 'go', { value: Object.freeze({ main: Object.freeze({ [OBJECT]: api }) }) });
  Object.defineProperty(window, 'runtime', { value: runtime });
  Object.defineProperty(window, '__tessaro', { value: Object.freeze(bridge) });
  const ready = () => post({ kind: 'dom-ready' });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true });
  else ready();
})();
)JS";

void replaceOnce(std::string& s, const std::string& what, const std::string& with) {
  auto at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

std::string documentWithAnswers(std::string_view document, const Json& answers) {
  // The encoder writes "<", ">" and "&" escaped, so no text in the answers
  // can end the element early.
  const std::string block = std::string("<script type=\"application/json\" id=\"") + kAnswersWithPageID + "\">" +
                            encodeJsonCompact(answers) + "</script>\n";
  std::string out(document);
  const auto head = out.find("</head>");
  out.insert(head == std::string::npos ? 0 : head, block);
  return out;
}

std::string bridgeScript(const std::string& objectName, const std::vector<std::string>& methods,
                         const std::string& key, bool diagnostics) {
  std::string script = kBridgeTemplate;
  // Names go in as JSON strings, which are also JavaScript string literals.
  const auto encode = [](const Json& v) { return v.dump(-1, ' ', true, Json::error_handler_t::replace); };
  // From the last placeholder to the first: what one puts in is never
  // searched for the next.
  replaceOnce(script, "__KEY__", encode(Json(key)));
  replaceOnce(script, "__ANSWERS_ID__", encode(Json(kAnswersWithPageID)));
  replaceOnce(script, "__TRACE__", diagnostics ? "true" : "false");
  replaceOnce(script, "__METHODS__", encode(Json(methods)));
  replaceOnce(script, "__OBJECT__", encode(Json(objectName)));
  return script;
}

}  // namespace tessaro
