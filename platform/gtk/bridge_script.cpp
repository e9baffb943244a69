/*
 * Gives each page its side of the IPC bridge as JavaScript text, with the invoke key filled in. In
 * the page, invoke() posts one JSON text holding the command, its arguments and the key, then
 * settles its promise from the "ok" or "err" of the reply. Two tables take what the host pushes:
 * channel values wait until every lower index has arrived, and events go to the listeners of that
 * name unless both sides name different targets. The closure guards against running twice and does
 * nothing where the message handler is absent.
 */
#include "platform/gtk/bridge_script.hpp"

namespace halvi::gtk {

namespace {
// Runs at document start in the main frame only. The invoke key lives in
// this closure: page scripts cannot read it, frames of other origins never
// get it, and the handler's postMessage is captured before any page script.
constexpr const char* BRIDGE = R"JS((function () {
  if (window.__HALVI_IPC__) return;
  var KEY = "@KEY@";
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvi;
  if (!handler) return;
  var post = handler.postMessage;
  var apply = Reflect.apply;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var channels = new Map();
  var nextChannel = 1;
  var listeners = new Map();
  var nextListener = 1;

  function invoke(cmd, args) {
    var message;
    try {
      message = stringify({ cmd: String(cmd), args: args === undefined ? {} : args, key: KEY });
    } catch (e) {
      return Promise.reject("invalid args for command " + cmd + ": " + e);
    }
    return apply(post, handler, [message]).then(function (reply) {
      var r = parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, "err")) throw r.err;
      return r.ok;
    });
  }

  function registerChannel(fn) {
    var id = nextChannel++;
    channels.set(id, { fn: fn, next: 0, pending: new Map() });
    return id;
  }
  function unregisterChannel(id) { channels.delete(id); }

  // Values carry their index so they are delivered in order.
  function deliver(id, index, value) {
    var ch = channels.get(id);
    if (!ch) return;
    ch.pending.set(index, value);
    while (ch.pending.has(ch.next)) {
      var v = ch.pending.get(ch.next);
      ch.pending.delete(ch.next);
      ch.next++;
      try { ch.fn(v); } catch (e) { console.error(e); }
    }
  }

  function listen(event, fn, target) {
    var id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, { fn: fn, target: target });
    return function () {
      var set = listeners.get(event);
      if (set) set.delete(id);
    };
  }

  function dispatchEvent(event, payload, target) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (l) {
      if (l.target && target && l.target !== target) return;
      try { l.fn(payload); } catch (e) { console.error(e); }
    });
  }

  Object.defineProperty(window, "__HALVI_IPC__", {
    value: Object.freeze({
      invoke: invoke,
      registerChannel: registerChannel,
      unregisterChannel: unregisterChannel,
      listen: listen,
      __deliver: deliver,
      __event: dispatchEvent
    }),
    writable: false,
    configurable: false
  });
})();)JS";
}  // namespace

std::string bridge_script(const std::string& invoke_key) {
  std::string s = BRIDGE;
  // The marker stands once in the script, inside the string literal assigned to KEY, and 5 is its
  // length: the key "k3y" gives var KEY = "k3y". Renaming the marker in the script alone would
  // make find() return npos, and replace() would then throw std::out_of_range.
  auto at = s.find("@KEY@");
  s.replace(at, 5, invoke_key);
  return s;
}

}  // namespace halvi::gtk
