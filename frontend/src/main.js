// Page entry: picks the backend once and starts the main view.
import { NativeBackend } from './backend.js';
import { PreviewBackend } from './preview.js';
import { ClientView } from './view.js';

export function selectBackend(win = globalThis) {
  const api = win.go && win.go.main && win.go.main.GUIApp;
  if (api) return new NativeBackend(api, win.runtime);
  let storage;
  try {
    storage = win.localStorage;
  } catch {
    storage = undefined;
  }
  return new PreviewBackend({ storage });
}

export function bootstrap(doc = globalThis.document) {
  const root = doc.getElementById('app');
  if (!root) throw new Error('Application root was not found');
  const view = new ClientView(root, selectBackend());
  view.start();
  return view;
}

if (typeof document !== 'undefined') bootstrap(document);
