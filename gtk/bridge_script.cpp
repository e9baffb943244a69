/*
 * Keeps two JavaScript sources as templates and turns them into the pair of scripts that join a
 * page to the host. The page script numbers a small call and dispatches it as an event; the relay
 * puts the document's origin in front, posts it to the message handler and sends the reply back
 * under the same number, which finds the waiting promise. Larger calls skip the relay and go out
 * through fetch. On the host side, split_relayed takes the origin off again. Both templates must
 * be filled with the same event names before they run, or the two halves never hear each other.
 */
#include "gtk/bridge_script.hpp"

#include <string_view>

namespace halvi::gtk {

namespace {
// Runs at document start in the main frame of the app's own documents. The
// message handler lives in the relay's world: every call, invoke key
// included, goes there as a "halvi-ipc-call" event on this window and every
// answer comes back as a "halvi-ipc-reply" event, so any script of the
// page's main world that listens to them reads the key and every answer.
constexpr const char* BRIDGE = R"JS((function () {
  if (window.__HALVI_IPC__) return;
  var KEY = "@KEY@";
  var CALL = "@CALL@";
  var REPLY = "@REPLY@";
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen_ = EventTarget.prototype.addEventListener;
  var apply = Reflect.apply;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var Custom = CustomEvent;
  var fetch_ = window.fetch;
  var text = Response.prototype.text;
  var indexOf = String.prototype.indexOf;
  var replace = String.prototype.replace;
  var isWellFormed = String.prototype.isWellFormed;
  var toWellFormed = String.prototype.toWellFormed;
  var LARGE = @LARGE@;
  var PIECE = @PIECE@;
  var replies = new Map();
  var nextCall = 1;
  // This document's id and the place of its next call: the host runs a
  // page's calls in the order they were made, whichever way each travels.
  var PAGE = (function () {
    var b = crypto.getRandomValues(new Uint8Array(16)), s = "";
    for (var i = 0; i < b.length; i++) s += (b[i] + 256).toString(16).slice(1);
    return s;
  })();
  var nextSeq = 1;
  apply(listen_, window, [REPLY, function (e) {
    var d = e.detail;
    if (typeof d !== "string") return;
    var nl = d.indexOf("\n");
    var id = Number(d.slice(0, nl));
    var settle = replies.get(id);
    if (!settle) return;
    replies.delete(id);
    settle(d.slice(nl + 1));
  }]);
  function post(message) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      replies.set(id, function (reply) {
        if (reply.charAt(0) === "!") reject(reply.slice(1));
        else resolve(reply.slice(1));
      });
      apply(dispatch, window, [new Custom(CALL, { detail: id + "\n" + message })]);
    });
  }
  function fetchText(url, init) {
    return apply(fetch_, window, [url, init])
      .then(function (res) { return apply(text, res, []); })
      .then(null, function (e) { throw String(e); });
  }
  // Resolves in a task of its own, without a timer's clamping.
  var nextTask = (function () {
    var channel = new MessageChannel(), waiting = [];
    channel.port1.onmessage = function () { var resume = waiting.shift(); if (resume) resume(); };
    return function () {
      return new Promise(function (resolve) {
        waiting.push(resolve);
        channel.port2.postMessage(0);
      });
    };
  })();
  function posted(path, body) {
    return fetchText("@IPC_URL@" + path, { method: "POST", body: body, cache: "no-store" });
  }
  // A very large call goes as pieces: the host's main thread copies each
  // body, and a long one holds it. The first brings the call's token; the
  // rest go at once, each with its place, and the host joins them in order.
  // A piece never ends inside a surrogate pair, as each is encoded by itself.
  // The message is `head` and then `text`, never joined: joining a long
  // text would copy it whole in one task.
  async function sendPieces(head, text) {
    var h = head.length, length = h + text.length, pieces = [];
    for (var at = 0; at < length; ) {
      var end = Math.min(at + PIECE, length);
      var unit = end - 1 < h ? head.charCodeAt(end - 1) : text.charCodeAt(end - 1 - h);
      if (end < length && unit >= 0xd800 && unit <= 0xdbff) end--;
      if (end <= h) pieces.push(head.slice(at, end));
      else if (at >= h) pieces.push(text.slice(at - h, end - h));
      else pieces.push(head.slice(at) + text.slice(0, end - h));
      at = end;
    }
    var answer = await posted("part/", pieces[0]);
    var started = parse(answer);
    if (typeof started.part !== "string") return answer;
    var token = started.part, lastPlace = pieces.length - 1, middle = [];
    // Each piece is encoded as it is posted: one a task, so the page's
    // thread is never held for more than one.
    for (var k = 1; k < lastPlace; k++) {
      await nextTask();
      middle.push(posted("part/" + token + "/" + k, pieces[k]));
    }
    await nextTask();
    var last = posted("last/" + token + "/" + lastPlace, pieces[lastPlace]);
    // A refused piece drops the call, and the last then answers that too.
    var answers = await Promise.all(middle);
    for (var i = 0; i < answers.length; i++)
      if (answers[i] !== "") {
        last.then(null, function () {});
        return answers[i];
      }
    return last;
  }
  // A large call goes as a request body, which the host reads off its main
  // thread; the answer is the same reply text. A large answer to a small call
  // waits in the host to be fetched the same way.
  function send(head, text) {
    if (head.length + text.length > PIECE) return sendPieces(head, text);
    var message = text ? head + text : head;
    if (message.length > LARGE) return posted("", message);
    return post(message).then(function (reply) {
      if (reply.slice(0, 9) !== '{"held":"') return reply;
      return fetchText("@IPC_URL@reply/" + parse(reply).held, { cache: "no-store" });
    });
  }
  // A lone surrogate (text cut inside a pair) is no text the host can read,
  // so it goes as U+FFFD. JSON.stringify writes a lone one as an escape,
  // older engines write it raw; an escaped backslash is matched first so its
  // "u" is never read as an escape, and a whole pair is kept.
  var ESCAPED = /\\\\|\\ud[89ab][0-9a-f]{2}\\ud[c-f][0-9a-f]{2}|\\ud[89a-f][0-9a-f]{2}/gi;
  var RAW = /[\ud800-\udbff][\udc00-\udfff]|[\ud800-\udfff]/g;
  function keep(unit) { return unit.length === 2 || unit.length === 12 ? unit : "\\ufffd"; }
  function keepRaw(unit) { return unit.length === 2 ? unit : "\ufffd"; }
  function wellFormedText(text) {
    if (!isWellFormed) return apply(replace, text, [RAW, keepRaw]);
    return apply(isWellFormed, text, []) ? text : apply(toWellFormed, text, []);
  }
  function wellFormed(json) {
    json = wellFormedText(json);
    if (apply(indexOf, json, ["\\u"]) < 0) return json;
    return apply(replace, json, [ESCAPED, keep]);
  }
  var channels = new Map();
  var nextChannel = 1;
  var listeners = new Map();
  var nextListener = 1;

  // `jsonText` ({key, text}), when given, is an argument that is already
  // JSON text: it goes after the object as it is, not escaped into it, and
  // the host checks that it is JSON and hands it to the command as a string.
  function invoke(cmd, args, jsonText) {
    var head, text;
    try {
      // The envelope, a newline, the arguments: the host reads the envelope
      // alone and leaves a large argument object to the thread that runs it.
      var json = stringify(args === undefined ? {} : args);
      json = typeof json === "string" ? wellFormed(json) : "{}";
      var envelope = { cmd: wellFormedText(String(cmd)), key: KEY, page: PAGE, seq: nextSeq };
      text = "";
      if (jsonText !== undefined) {
        if (typeof jsonText.key !== "string" || typeof jsonText.text !== "string") throw "the JSON text is no text";
        envelope.text = wellFormedText(jsonText.key);
        text = wellFormedText(jsonText.text);
        json += "\n";
      }
      head = stringify(envelope) + "\n" + json;
    } catch (e) {
      return Promise.reject("invalid args for command " + cmd + ": " + e);
    }
    // Taken only by a call that goes out: the host waits for every place.
    nextSeq++;
    return send(head, text).then(function (reply) {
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

// Runs in an isolated world of the same documents, the only world that has
// the message handler: page scripts and frames of other origins cannot
// reach it. Each message is stamped with the origin of the document whose
// relay sends it.
constexpr const char* RELAY = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvi;
  if (!handler) return;
  var ORIGIN = window.location.origin;
  window.addEventListener("@CALL@", function (e) {
    var d = e.detail;
    if (typeof d !== "string") return;
    var nl = d.indexOf("\n");
    var id = d.slice(0, nl);
    function answer(text) {
      window.dispatchEvent(new CustomEvent("@REPLY@", { detail: id + "\n" + text }));
    }
    handler.postMessage(ORIGIN + "\n" + d.slice(nl + 1)).then(
      function (reply) { answer("=" + reply); },
      function (err) { answer("!" + String(err)); });
  });
})();)JS";

// Replaces each occurrence of `name` in place, from left to right, and leaves `s` alone when there
// is none. `name` must not be empty: an empty one is found at any position, so the loop would go
// on inserting. The value goes in as it is, without escaping, so one that lands between quotes in
// a script must hold no quote, backslash or line break.
void fill(std::string& s, std::string_view name, const std::string& value) {
  // The search resumes behind the inserted text, so a value that contains the name is not expanded
  // again and the loop ends. In "var PIECE = @PIECE@;" the name is found at 12, its 7 characters
  // give way to the 6 of "524288", and the next search starts at 18, on the semicolon. A start at
  // or past the end of the string just finds nothing.
  for (auto at = s.find(name); at != std::string::npos; at = s.find(name, at + value.size()))
    s.replace(at, name.size(), value);
}

}  // namespace

// Both results are views into the buffer behind `message`, with nothing copied, so they may be
// used only while that buffer lives and stays unchanged. On false neither output is written, and
// the caller's variables keep what they held.
bool split_relayed(std::string_view message, std::string_view& origin, std::string_view& call) {
  auto nl = message.find('\n');
  // Only a message with no newline at all fails. One that starts with a newline passes with an
  // empty origin, so true does not mean that an origin was named.
  if (nl == std::string_view::npos) return false;
  origin = message.substr(0, nl);
  // `nl + 1` is at most the length of the message, so substr cannot throw: "a\n" has its newline
  // at 1, and substr(2) of its two characters is an empty call.
  call = message.substr(nl + 1);
  return true;
}

// The key is filled in first and the later passes scan the text again, so a key that contained
// another placeholder, such as "@CALL@", would have it replaced too. The key must therefore be
// free of these names as well as of characters that would end its JavaScript string.
BridgeScripts bridge_scripts(const std::string& invoke_key) {
  // The templates are copied into strings here, so filling changes only this result and a later
  // call with another key starts from untouched placeholders.
  BridgeScripts out{BRIDGE, RELAY};
  // Both scripts take the same passes, which keeps the names they share equal. The relay uses only
  // the two event names; the other passes find nothing in it, so the key never gets into its text.
  for (auto* s : {&out.page, &out.relay}) {
    fill(*s, "@KEY@", invoke_key);
    // Dispatched by the page script and listened for by the relay. If the two differed, nothing
    // would answer the event and the promise of a small call would stay pending in `replies`.
    fill(*s, "@CALL@", "halvi-ipc-call");
    // The way back: the detail is the call's number, a newline, then "=" before a reply or "!"
    // before an error. The page script resolves or rejects by that one character and strips it.
    fill(*s, "@REPLY@", "halvi-ipc-reply");
    fill(*s, "@IPC_URL@", IPC_URL);
    // Stands without quotes in the script and so becomes a number, 65536. The comparison is
    // strict: a message of 65536 units still goes as an event, one of 65537 as a request body.
    fill(*s, "@LARGE@", std::to_string(IPC_LARGE_CALL));
    // Also a bare number, 524288, and tested before the limit above, so it must be the larger one
    // for single request bodies to be used at all. The strict comparison matters to sendPieces,
    // which posts the first and the last piece separately: 524289 units make at least two pieces,
    // while a single piece would be posted twice, once as each.
    fill(*s, "@PIECE@", std::to_string(IPC_PIECE));
  }
  return out;
}

}  // namespace halvi::gtk
