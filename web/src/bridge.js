// The page's only way to the native side. Each request is one JSON text posted to
// the native message handler; each reply is one JSON text, {"ok": value} or
// {"err": message}, so every failure rejects with a plain message string.

const NO_NATIVE_SIDE = 'QOB cannot reach its native side. Restart QOB and try again.';

async function request(message) {
  const handler = globalThis.webkit?.messageHandlers?.qob;
  if (!handler) throw NO_NATIVE_SIDE;
  let text;
  try {
    text = await handler.postMessage(JSON.stringify(message));
  } catch (error) {
    throw typeof error === 'string' ? error : String(error?.message ?? error);
  }
  const reply = JSON.parse(text);
  if (Object.hasOwn(reply, 'err')) throw reply.err;
  return reply.ok;
}

// Calls a native command by name with one object of camelCase arguments; resolves
// with its JSON reply or rejects with its message string.
export function invoke(command, args = {}) {
  return request({ kind: 'invoke', command, args });
}

// Window events reach the page through this one function, which the native side
// calls only for events that have a listener.
const listeners = new Map();
globalThis.__qobEvent = (event, payloadText) => {
  const payload = JSON.parse(payloadText);
  for (const [id, listener] of listeners) {
    if (listener.event === event) listener.handler({ event, id, payload });
  }
};

// Subscribes to a window event; resolves with the function that ends the
// subscription.
export async function listen(event, handler) {
  const id = await request({ kind: 'listen', event });
  listeners.set(id, { event, handler });
  return () => unlisten(id);
}

export async function unlisten(id) {
  listeners.delete(id);
  await request({ kind: 'unlisten', id });
}

// Opens a job-board page in the system's browser; the native side refuses any other
// URL and the refusal is the rejection.
export async function openUrl(url) {
  await request({ kind: 'openUrl', url });
}

// The scan-service credential. The page keeps it in memory only, for the commands
// that reach the service.
export function credential() {
  return request({ kind: 'credential' });
}
