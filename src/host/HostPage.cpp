/*
 * Holds the host page as two pieces of text that HostService serves as they are. The document is a
 * frame of empty elements, and the script finds them by their ids and fills them, so an id changed
 * in one has to be changed in the other. The script opens /host/events and draws each state that
 * arrives; a control the host moves is posted to /host/change. Its field words have to match the
 * table in HostChange.cpp, and the names it reads from the state have to match
 * HostService::state().
 */
#include "host/HostPage.h"

// The page holds no secret: the key is the link's fragment, which the
// script reads and sends in the X-Host-Key header of each request (never in
// a URL or a cookie). The state comes as an event stream read through
// fetch (EventSource cannot send a header); a change is one small form
// POST. A control the host is moving is not overwritten by the state
// until a moment after the last move.

const std::string_view HostPage::document = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Tunvoy host</title>
<style>
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%}
body{margin:0;padding:12px;font:16px/1.35 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;
background:#f4f4f6;color:#1c1c1e;overflow-x:hidden}
h1{font-size:22px;margin:4px 0 12px}
.card{background:#fff;border-radius:12px;padding:12px;margin:0 0 12px;
box-shadow:0 1px 2px rgba(0,0,0,.12);min-width:0}
.head{display:flex;gap:8px;align-items:center}
.name{flex:1 1 auto;min-width:0;min-height:44px;font-size:17px;padding:6px 8px;
border:1px solid #c7c7cc;border-radius:8px}
.meter{height:10px;background:#e5e5ea;border-radius:5px;overflow:hidden;margin:10px 0 4px}
.meter i{display:block;height:100%;width:0;background:#34c759;transition:width 60ms linear}
.line{font-size:13px;color:#6e6e73;margin:2px 0 8px;overflow-wrap:anywhere}
.line.bad{color:#ff9500}
.row{display:block;margin:6px 0}
.row .top{display:flex;justify-content:space-between;gap:8px;font-size:15px}
.row .top span:first-child{min-width:0;overflow-wrap:anywhere}
.row .top span:last-child{font-variant-numeric:tabular-nums;color:#6e6e73;white-space:nowrap}
input[type=range]{width:100%;height:44px;margin:0;touch-action:pan-y}
label.switch{display:flex;align-items:center;gap:10px;min-height:44px;font-size:15px;
overflow-wrap:anywhere}
label.switch input{width:26px;height:26px;flex:0 0 auto;margin:0}
.buttons{display:flex;gap:8px;flex-wrap:wrap;margin-top:6px}
button{min-height:44px;min-width:44px;padding:8px 14px;font-size:16px;border-radius:10px;
border:1px solid #c7c7cc;background:#fff;color:#1c1c1e;flex:1 1 auto}
button.on{background:#ff3b30;border-color:#ff3b30;color:#fff}
button.fold{flex:0 0 44px;padding:0;font-size:20px}
.note{font-size:13px;color:#6e6e73;margin:6px 0 0;overflow-wrap:anywhere}
#problem{color:#ff3b30;overflow-wrap:anywhere}
#problem:empty{display:none}
</style>
</head>
<body>
<h1>Singers</h1>
<p id="problem"></p>
<div id="singers"></div>
<p id="waiting" class="note" hidden>Waiting for a phone… open Tunvoy on it</p>
<div class="card">
<label class="switch"><input type="checkbox" id="overlay"> <span>Show singer waveforms at the top right of the screen</span></label>
<label class="switch"><input type="checkbox" id="joinCode"> <span>Show the join code on the TV</span></label>
<div class="buttons"><button id="record" type="button">Record</button></div>
<p id="recordStatus" class="note"></p>
</div>
<script src="/host.js"></script>
</body>
</html>
)HTML";

// A row of controls with more than two entries becomes a slider, a shorter one a checkbox; the
// last entry scales the shown number, so level 0.5 reads "50 %". Cards are keyed by slot and phone
// and laid out again only when that list changes, so a new phone in a slot gets a fresh card.
// send() keeps one request in flight for each control and remembers only the newest value, so a
// quick drag ends on its last position. hold() shields a control for 1.5 s, or a state sent before
// the change would make it jump back.
const std::string_view HostPage::script = R"JS('use strict';
(function () {
  var key = decodeURIComponent((location.hash || '').replace(/^#/, ''));
  var problem = document.getElementById('problem');
  var list = document.getElementById('singers');
  var waiting = document.getElementById('waiting');
  var overlay = document.getElementById('overlay');
  var joinCode = document.getElementById('joinCode');
  var record = document.getElementById('record');
  var recordStatus = document.getElementById('recordStatus');
  var cards = {};
  var order = '';
  var recording = null;
  var held = {}; // control id -> time until which the state leaves it alone

  var controls = [
    ['volume', 'Voice volume', -12, 36, 1, 'dB', 1],
    ['level', 'Auto-level (sing from farther away)', 0, 1, 0.01, '%', 100],
    ['gateOn', 'Noise filter: mute breaths, room noise & phone taps'],
    ['gate', 'Noise filter threshold (mutes everything below)', -80, -20, 1, 'dB', 1],
    ['reverb', 'Reverb', 0, 100, 1, '%', 1],
    ['lowCut', 'Cut thumps, taps & breath pops (low cut 110 Hz)'],
    ['stopHowl', 'Stop feedback howl']
  ];

  function say(text) { problem.textContent = text; }

  function hold(id) { held[id] = Date.now() + 1500; }
  function isHeld(id) { return (held[id] || 0) > Date.now(); }

  function post(fields) {
    var body = new URLSearchParams(fields).toString();
    return fetch('/host/change', {
      method: 'POST', cache: 'no-store', body: body,
      headers: {'X-Host-Key': key, 'Content-Type': 'application/x-www-form-urlencoded'}
    }).then(function (r) {
      if (r.status === 403) say('This host link is no longer valid. Ask for the new one at the control window.');
      else if (r.status === 429) say('Too many wrong keys from this phone; try again in a minute.');
    }, function () { say('The receiver does not answer.'); });
  }

  // At most one change in flight per control, the last value always sent.
  var pending = {};
  function send(id, fields) {
    var p = pending[id] || (pending[id] = {busy: false, next: null});
    p.next = fields;
    if (p.busy) return;
    (function pump() {
      if (!p.next) { p.busy = false; return; }
      var f = p.next; p.next = null; p.busy = true;
      post(f).then(function () { setTimeout(pump, 60); });
    })();
  }

  function shown(c, v) {
    return Math.round(v * c[6]) + ' ' + c[5];
  }

  function makeCard(s) {
    var card = document.createElement('div');
    card.className = 'card';
    card.id = 'singer' + s.slot;
    var who = function () { return {slot: String(card.slot), phone: card.phone}; };
    var head = document.createElement('div');
    head.className = 'head';
    var name = document.createElement('input');
    name.className = 'name'; name.type = 'text'; name.maxLength = 64;
    name.placeholder = 'Nickname'; name.setAttribute('aria-label', 'Nickname');
    name.addEventListener('input', function () {
      hold(card.id + 'name');
      var f = who(); f.what = 'name'; f.text = name.value;
      send(card.id + 'name', f);
    });
    name.addEventListener('focus', function () { hold(card.id + 'name'); });
    head.appendChild(name);
    // The singer's settings fold away, as in the control window.
    var fold = document.createElement('button');
    fold.type = 'button'; fold.className = 'fold'; fold.textContent = '\u25B4';
    fold.setAttribute('aria-label', 'Settings');
    fold.setAttribute('aria-expanded', 'true');
    head.appendChild(fold);
    card.appendChild(head);
    var meter = document.createElement('div');
    meter.className = 'meter';
    var bar = document.createElement('i');
    meter.appendChild(bar);
    card.appendChild(meter);
    var line = document.createElement('div');
    line.className = 'line';
    card.appendChild(line);
    var inputs = {};
    var settings = document.createElement('div');
    settings.className = 'settings';
    fold.addEventListener('click', function () {
      var open = settings.hidden;
      settings.hidden = !open;
      fold.textContent = open ? '\u25B4' : '\u25BE';
      fold.setAttribute('aria-expanded', String(open));
    });
    controls.forEach(function (c) {
      var id = card.id + c[0];
      var input = document.createElement('input');
      input.className = c[0];
      if (c.length > 2) {
        var row = document.createElement('label');
        row.className = 'row';
        var top = document.createElement('div');
        top.className = 'top';
        var title = document.createElement('span');
        title.textContent = c[1];
        var value = document.createElement('span');
        top.appendChild(title); top.appendChild(value);
        input.type = 'range'; input.min = c[2]; input.max = c[3]; input.step = c[4];
        input.addEventListener('input', function () {
          hold(id);
          value.textContent = shown(c, Number(input.value));
          var f = who(); f.what = c[0]; f.value = input.value;
          send(id, f);
        });
        input.valueLabel = value;
        row.appendChild(top); row.appendChild(input);
        settings.appendChild(row);
      } else {
        var sw = document.createElement('label');
        sw.className = 'switch';
        input.type = 'checkbox';
        var text = document.createElement('span');
        text.textContent = c[1];
        input.addEventListener('change', function () {
          hold(id);
          var f = who(); f.what = c[0]; f.value = input.checked ? '1' : '0';
          send(id, f);
        });
        sw.appendChild(input); sw.appendChild(text);
        settings.appendChild(sw);
      }
      inputs[c[0]] = input;
    });
    card.appendChild(settings);
    var buttons = document.createElement('div');
    buttons.className = 'buttons';
    var mute = document.createElement('button');
    mute.type = 'button'; mute.className = 'mute'; mute.textContent = 'Mute';
    mute.addEventListener('click', function () {
      hold(card.id + 'mute');
      card.muted = !card.muted;
      mute.classList.toggle('on', card.muted);
      var f = who(); f.what = 'mute'; f.value = card.muted ? '1' : '0';
      send(card.id + 'mute', f);
    });
    var free = document.createElement('button');
    free.type = 'button'; free.className = 'free'; free.textContent = 'Free this singer';
    free.addEventListener('click', function () {
      var f = who(); f.what = 'free';
      send(card.id + 'free', f);
    });
    buttons.appendChild(mute); buttons.appendChild(free);
    card.appendChild(buttons);
    var note = document.createElement('p');
    note.className = 'note freedNote';
    card.appendChild(note);
    card.parts = {name: name, bar: bar, line: line, inputs: inputs, mute: mute, note: note};
    return card;
  }

  function update(card, s) {
    var p = card.parts;
    card.slot = s.slot; card.phone = s.phone; card.dataset.phone = s.phone;
    if (!isHeld(card.id + 'name') && document.activeElement !== p.name && p.name.value !== s.name)
      p.name.value = s.name;
    // As the control window's meter: -80 dB empty, 0 dB full.
    var width = Math.max(0, Math.min(100, (s.db + 80) / 80 * 100));
    p.bar.style.width = width.toFixed(1) + '%';
    p.bar.style.background = s.db > -3 ? '#ff3b30' : s.db > -12 ? '#ffcc00' : '#34c759';
    if (p.line.textContent !== s.buffer) p.line.textContent = s.buffer;
    p.line.classList.toggle('bad', !/dropouts 0\//.test(s.buffer));
    controls.forEach(function (c) {
      var input = p.inputs[c[0]];
      if (isHeld(card.id + c[0])) return;
      if (c.length > 2) {
        if (Number(input.value) !== s[c[0]]) input.value = s[c[0]];
        input.valueLabel.textContent = shown(c, s[c[0]]);
        if (c[0] === 'gate') input.disabled = !s.gateOn;
      } else if (input.checked !== s[c[0]]) {
        input.checked = s[c[0]];
      }
    });
    if (!isHeld(card.id + 'mute')) {
      card.muted = s.muted;
      p.mute.classList.toggle('on', s.muted);
    }
    p.note.textContent = s.freed ? 'Freed and muted: the next phone that comes takes this singer.' : '';
  }

  function show(state) {
    var ids = state.singers.map(function (s) { return s.slot + ':' + s.phone; }).join(',');
    if (ids !== order) {
      var next = {};
      list.textContent = '';
      state.singers.forEach(function (s) {
        var k = s.slot + ':' + s.phone;
        var card = cards[k] || makeCard(s);
        next[k] = card;
        list.appendChild(card);
      });
      cards = next;
      order = ids;
    }
    state.singers.forEach(function (s) { update(cards[s.slot + ':' + s.phone], s); });
    waiting.hidden = state.singers.length > 0;
    if (!isHeld('overlay') && overlay.checked !== state.overlay) overlay.checked = state.overlay;
    if (!isHeld('joinCode') && joinCode.checked !== state.joinCode) joinCode.checked = state.joinCode;
    recording = state.recording;
    record.hidden = !recording;
    if (recording) {
      var label = recording.state === 'recording' ? 'Stop recording'
        : recording.state === 'finishing' ? 'Saving…' : 'Record';
      if (record.textContent !== label) record.textContent = label;
      record.disabled = recording.state === 'finishing';
      record.classList.toggle('on', recording.state === 'recording');
      var status = recording.state === 'recording' ? '\u25CF ' + recording.elapsed + '  ' + recording.file
        : recording.state === 'finishing' ? recording.file : recording.last;
      if (recordStatus.textContent !== status) recordStatus.textContent = status;
    }
  }

  overlay.addEventListener('change', function () {
    hold('overlay');
    send('overlay', {what: 'overlay', value: overlay.checked ? '1' : '0'});
  });
  joinCode.addEventListener('change', function () {
    hold('joinCode');
    send('joinCode', {what: 'joinCode', value: joinCode.checked ? '1' : '0'});
  });
  record.addEventListener('click', function () {
    if (!recording) return;
    send('record', {what: 'record', value: recording.state === 'recording' ? '0' : '1'});
  });

  function listen() {
    fetch('/host/events', {cache: 'no-store', headers: {'X-Host-Key': key}}).then(function (r) {
      if (r.status === 403) {
        say('This host link is no longer valid. Ask for the new one at the control window.');
        return;
      }
      if (r.status === 429) {
        say('Too many wrong keys from this phone; try again in a minute.');
        setTimeout(listen, 60000);
        return;
      }
      if (r.status === 503) {
        say('Four host pages are open already; close one and try again.');
        setTimeout(listen, 5000);
        return;
      }
      if (!r.ok || !r.body) { say('The receiver does not answer.'); setTimeout(listen, 2000); return; }
      say('');
      var reader = r.body.getReader();
      var decoder = new TextDecoder();
      var text = '';
      (function read() {
        reader.read().then(function (part) {
          if (part.done) { setTimeout(listen, 1000); return; }
          text += decoder.decode(part.value, {stream: true});
          var cut;
          while ((cut = text.indexOf('\n\n')) >= 0) {
            var event = text.slice(0, cut);
            text = text.slice(cut + 2);
            if (event.indexOf('data: ') === 0) {
              try { show(JSON.parse(event.slice(6))); } catch (e) { /* a broken event: the next one */ }
            }
          }
          read();
        }, function () { say('The receiver does not answer.'); setTimeout(listen, 2000); });
      })();
    }, function () { say('The receiver does not answer.'); setTimeout(listen, 2000); });
  }

  if (!key) say('This link has no host key. Open the link from the control window\u2019s \u201cControl from your phone\u201d.');
  else listen();
})();
)JS";
