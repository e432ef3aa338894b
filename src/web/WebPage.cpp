/*
 * Holds the browser client as texts built into the program: find maps a request path to its text,
 * and home picks the start page's variant for a language. In the browser, Sing opens the
 * microphone, feeds it to the worklet for meter and datagrams, and connect posts an SDP offer to
 * /offer and applies the reply as the answer. On the data channel, text messages bring the
 * singer's state or a refusal, and four-byte ones name a datagram's position for the round trip.
 * After a loss, retry closes the old connection before connect runs again.
 */
#include "web/WebPage.h"

#include <array>
#include <string>

namespace {

// The texts in English; the script shows them in the page's language
// (data-t: the element's text is a key of its table).
constexpr std::string_view html = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tunvoy: sing</title>
<link rel="stylesheet" href="/page.css">
</head>
<body>
<main>
<h1>Tunvoy</h1>
<section id="who" hidden>
<p id="singer" aria-live="polite"></p>
<p id="singer-name"></p>
<button id="mute" type="button" aria-pressed="false" data-t>Mute me</button>
<label for="echo" id="echo-label"><span data-t>Echo</span> <span id="echo-value"></span></label>
<input id="echo" type="range" min="0" max="100" step="1" value="20">
</section>
<label for="nick" data-t>Your name</label>
<input id="nick" maxlength="40" autocomplete="nickname" placeholder="Singer">
<button id="sing" type="button" data-t>Sing</button>
<div id="meter"><div id="level"></div></div>
<p id="state" data-t>Not connected</p>
<p id="rtt"></p>
<p id="problem" role="alert"></p>
</main>
<script src="/page.js"></script>
</body>
</html>
)page";

// The script and this sheet share names: the script sets the width of #level from 0 to 100 %,
// gives the Sing button the class stop while singing, and gives the mute button the class on while
// muted. The rule for #who[hidden] is needed because display: flex on #who would otherwise beat
// the browser's own rule for the hidden attribute, and the card would show before the receiver has
// assigned a singer. overflow-wrap: anywhere lets a long name or message without spaces break
// instead of widening the page.
constexpr std::string_view css =
    R"page(*, *::before, *::after { box-sizing: border-box; }
html, body { margin: 0; height: 100%; background: #15171c; color: #eef0f4;
  font: 18px/1.4 system-ui, sans-serif; }
main { max-width: 28em; margin: 0 auto; padding: 1.2em 1em; display: flex; flex-direction: column;
  gap: 0.8em; }
h1 { margin: 0 0 0.3em; font-size: 1.6em; letter-spacing: 0.04em; }
label { color: #a9aebb; }
input { font: inherit; min-height: 44px; padding: 0.5em 0.6em; border-radius: 0.5em;
  border: 1px solid #3a3f4b; background: #20232b; color: inherit; width: 100%; }
button { font: inherit; font-size: 2em; min-height: 44px; padding: 0.6em 0; border: 0;
  border-radius: 0.6em; background: #2f9e5b; color: white; }
button.stop { background: #c0392b; }
#who { display: flex; flex-direction: column; gap: 0.6em; padding: 0.9em; border-radius: 0.8em;
  background: #20232b; }
#who[hidden] { display: none; }
#singer { margin: 0; font-size: 1.6em; font-weight: 700; line-height: 1.2; }
#singer-name { margin: 0; font-size: 1.1em; overflow-wrap: anywhere; }
#mute { font-size: 1.1em; padding: 0.5em 0; background: #3a3f4b; }
#mute.on { background: #c0392b; }
#echo { min-height: 44px; padding: 0; margin: 0; border: 0; background: none; accent-color: #2f9e5b; }
#meter { height: 1em; border-radius: 0.5em; background: #20232b; overflow: hidden; }
#level { height: 100%; width: 0; background: linear-gradient(90deg, #2f9e5b, #e0b53a 70%, #c0392b); }
#state, #rtt { margin: 0; color: #a9aebb; }
#problem { margin: 0; color: #ff8a7a; font-weight: 600; }
#state, #problem { overflow-wrap: anywhere; }
)page";

// The page's script. A random phone id kept in the browser's storage, so the
// receiver finds this phone's saved settings again; the microphone first
// (so the browser shows its host addresses to the connection), then a
// peer connection with host candidates only and an unordered data channel
// without retransmissions that carries the app's stream datagrams. The
// channel also carries, as text, which singer the receiver made of this
// phone (its number, its card's colour, its name, its mute and echo) and
// the guest's "Mute me" and "Echo" back. The texts in the browser's
// language: German where the server chose it from Accept-Language (the
// page's lang), or, when the browser sent none, where its own list prefers
// German to English; English otherwise.
constexpr std::string_view js = R"page('use strict';
const $ = (id) => document.getElementById(id);
const ui = { nick: $('nick'), sing: $('sing'), level: $('level'), state: $('state'),
  rtt: $('rtt'), problem: $('problem'), who: $('who'), singer: $('singer'),
  singerName: $('singer-name'), mute: $('mute'), echo: $('echo'), echoValue: $('echo-value') };

// German, by the English text (the same words as the control window's where
// they meet: Hall for the reverb, Handy for a phone, Sänger).
const german = {
  'Tunvoy: sing': 'Tunvoy: singen',
  'Your name': 'Dein Name',
  'Singer': 'Sänger',
  'Sing': 'Singen',
  'Stop': 'Stopp',
  'Not connected': 'Nicht verbunden',
  'Asking for the microphone\u2026': 'Frage nach dem Mikrofon\u2026',
  'Connecting\u2026': 'Verbinde\u2026',
  'Reconnecting\u2026': 'Verbinde neu\u2026',
  'Singing': 'Du singst',
  'Waiting for a free singer': 'Warte auf einen freien Sängerplatz',
  'You are singer {n}': 'Du bist Sänger {n}',
  'Phone {n}': 'Handy {n}',
  'Mute me': 'Stummschalten',
  'Unmute me': 'Stummschaltung aufheben',
  'Echo': 'Hall',
  'Round trip {ms} ms': 'Umlauf {ms} ms',
  'This page must be opened over https:// to use the microphone.':
    'Diese Seite muss über https:// geöffnet werden, damit sie das Mikrofon nutzen kann.',
  'This browser cannot give the page the microphone. Try a recent Chrome, Firefox or Safari.':
    'Dieser Browser kann der Seite das Mikrofon nicht geben. Versuche ein aktuelles Chrome, Firefox oder Safari.',
  'This browser cannot stream audio (no WebRTC). Try a recent Chrome, Firefox or Safari.':
    'Dieser Browser kann keinen Ton senden (kein WebRTC). Versuche ein aktuelles Chrome, Firefox oder Safari.',
  'This browser cannot process audio here (no AudioWorklet). Try a recent Chrome, Firefox or Safari.':
    'Dieser Browser kann hier keinen Ton verarbeiten (kein AudioWorklet). Versuche ein aktuelles Chrome, Firefox oder Safari.',
  'The microphone was refused. Allow it for this page in the browser\u2019s site settings, then press Sing again.':
    'Das Mikrofon wurde verweigert. Erlaube es dieser Seite in den Website-Einstellungen des Browsers und tippe dann wieder auf Singen.',
  'This browser cannot record at 48 kHz.': 'Dieser Browser kann nicht mit 48 kHz aufnehmen.',
  'The microphone cannot be opened.': 'Das Mikrofon lässt sich nicht öffnen.',
  'The connection to the receiver closed.': 'Die Verbindung zum Empfänger wurde geschlossen.',
  'The connection to the receiver was lost.': 'Die Verbindung zum Empfänger ist abgerissen.',
  'The receiver cannot be reached.': 'Der Empfänger ist nicht erreichbar.',
  'All six singers are taken. You sing as soon as one of them stops.':
    'Alle sechs Sängerplätze sind belegt. Du singst, sobald einer davon frei wird.',
  'The receiver has as many browser phones as it takes. Try again when one leaves.':
    'Der Empfänger hat so viele Browser-Handys, wie er nehmen kann. Versuche es wieder, wenn eines geht.',
  'This address makes too many offers; the receiver takes a few a second. Try again.':
    'Diese Adresse macht zu viele Angebote; der Empfänger nimmt nur wenige pro Sekunde. Versuche es noch einmal.',
  'This phone is singing from another address now; the receiver keeps that connection. Try again when it stops.':
    'Dieses Handy singt gerade von einer anderen Adresse; der Empfänger behält diese Verbindung. Versuche es wieder, wenn sie endet.',
  'The receiver closed this connection; the page tries again.':
    'Der Empfänger hat diese Verbindung geschlossen; die Seite versucht es wieder.',
  'The receiver could not use this browser\'s offer.':
    'Der Empfänger konnte das Angebot dieses Browsers nicht verwenden.',
  'The receiver could not answer this browser\'s offer.':
    'Der Empfänger konnte das Angebot dieses Browsers nicht beantworten.',
};
// Sentences with a figure in them.
const germanPatterns = [
  [/^The microphone cannot be opened \((\w+)\)\.$/, 'Das Mikrofon lässt sich nicht öffnen ($1).'],
  [/^The receiver refused the connection \((\d+)\)\.$/, 'Der Empfänger hat die Verbindung abgelehnt ($1).'],
];
function chooseLanguage() {
  const root = document.documentElement;
  if (!root.hasAttribute('data-auto-language')) return root.lang === 'de' ? 'de' : 'en';
  const list = navigator.languages && navigator.languages.length ? navigator.languages
    : [navigator.language || 'en'];
  for (const tag of list) {
    const primary = String(tag).toLowerCase().split('-')[0];
    if (primary === 'de' || primary === 'en') return primary;
  }
  return 'en';
}
const language = chooseLanguage();
document.documentElement.lang = language;
// `text` in the page's language ({name} replaced by values[name]); a text
// without a translation (a sentence of the receiver's it does not know)
// stays as it is.
function t(text, values) {
  let out = text;
  if (language === 'de') {
    if (Object.prototype.hasOwnProperty.call(german, text)) out = german[text];
    else for (const [pattern, replacement] of germanPatterns)
      if (pattern.test(text)) { out = text.replace(pattern, replacement); break; }
  }
  return values ? out.replace(/\{(\w+)\}/g, (m, k) => (k in values ? String(values[k]) : m)) : out;
}
document.title = t(document.title);
ui.nick.placeholder = t(ui.nick.placeholder);
document.querySelectorAll('[data-t]').forEach((el) => { el.textContent = t(el.textContent); });
function roundTrip(ms) { ui.rtt.textContent = t('Round trip {ms} ms', { ms: ms.toFixed(0) }); }
const maxBufferedBytes = 4000; // about 20 ms of audio with its headers
// The Opus track by default; ?transport=datachannel sends the app's
// datagrams on the data channel instead.
const transport = new URLSearchParams(location.search).get('transport') === 'datachannel'
  ? 'datachannel' : 'opus';

function phoneId() {
  let id = localStorage.getItem('tunvoy.phoneId');
  if (!/^[0-9a-f]{1,16}$/.test(id || '') || /^0+$/.test(id)) {
    const b = crypto.getRandomValues(new Uint8Array(8));
    id = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('').replace(/^0+/, '') || '1';
    localStorage.setItem('tunvoy.phoneId', id);
  }
  return id;
}
const id = phoneId();
ui.nick.value = localStorage.getItem('tunvoy.nick') || '';
ui.nick.addEventListener('input', () => localStorage.setItem('tunvoy.nick', ui.nick.value));

let singing = false, stream = null, audio = null, worklet = null, pc = null, channel = null;
let wakeLock = null, retryTimer = null, sent = new Map(), lastRtt = null, refusedTimer = null;
// Test-only, with ?probe=1: when each click of the microphone's signal was
// captured, by the browser's own capture timestamps (microseconds), and the
// track's capture-to-delivery latency, kept in the page for a benchmark to
// read; sent nowhere.
const probe = new URLSearchParams(location.search).get('probe') === '1'
  ? { timeOrigin: performance.timeOrigin, clicks: [], arrivals: [], stats: [] } : null;
if (probe) window.tunvoyProbe = probe;

function say(state, problem) {
  ui.state.textContent = t(state);
  ui.problem.textContent = t(problem || '');
}

function missing() {
  if (!window.isSecureContext) return 'This page must be opened over https:// to use the microphone.';
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia)
    return 'This browser cannot give the page the microphone. Try a recent Chrome, Firefox or Safari.';
  if (!window.RTCPeerConnection) return 'This browser cannot stream audio (no WebRTC). Try a recent Chrome, Firefox or Safari.';
  if (!window.AudioWorkletNode) return 'This browser cannot process audio here (no AudioWorklet). Try a recent Chrome, Firefox or Safari.';
  return null;
}

async function keepAwake() {
  try { if ('wakeLock' in navigator && !wakeLock) wakeLock = await navigator.wakeLock.request('screen');
    wakeLock.addEventListener('release', () => { wakeLock = null; }); } catch (e) { wakeLock = null; }
}
document.addEventListener('visibilitychange', () => {
  if (singing && document.visibilityState === 'visible') keepAwake();
});

async function openMicrophone() {
  // No processing (each stage buffers), and the shortest capture buffer and
  // the Opus rate where the microphone offers them: ideals, never refusals.
  stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: false,
    noiseSuppression: false, autoGainControl: false, channelCount: 1, latency: 0,
    sampleRate: 48000 }, video: false });
  audio = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
  if (audio.sampleRate !== 48000) throw new Error('rate');
  await audio.audioWorklet.addModule('/capture.js');
  worklet = new AudioWorkletNode(audio, 'tunvoy-capture', { numberOfInputs: 1, numberOfOutputs: 0,
    processorOptions: { id } });
  audio.createMediaStreamSource(stream).connect(worklet);
  worklet.port.onmessage = (e) => {
    const { datagram, peak, position } = e.data;
    ui.level.style.width = Math.min(100, Math.round(Math.sqrt(peak) * 100)) + '%';
    if (transport !== 'datachannel' || !channel || channel.readyState !== 'open') return;
    // Dropped rather than queued: late audio is worth nothing.
    if (channel.bufferedAmount > maxBufferedBytes) return;
    channel.send(datagram);
    sent.set(position >>> 0, performance.now());
    if (sent.size > 200) sent.delete(sent.keys().next().value);
  };
  await audio.resume();
}

// The Opus track's round trip, from the connection's own statistics.
setInterval(async () => {
  if (transport !== 'opus' || !pc || !singing) return;
  try {
    const stats = await pc.getStats();
    stats.forEach((s) => {
      if (s.type === 'candidate-pair' && s.nominated && s.currentRoundTripTime !== undefined)
        roundTrip(s.currentRoundTripTime * 1000);
    });
  } catch (e) { /* the connection went meanwhile */ }
}, 1000);

// The receiver turns this phone away while every singer is taken, and says
// so about once a second; a reply, or three seconds without that, means it
// sings.
function onRefusal(text) {
  say('Waiting for a free singer', text);
  clearTimeout(refusedTimer);
  refusedTimer = setTimeout(() => {
    refusedTimer = null;
    if (singing && channel && channel.readyState === 'open') say('Singing', '');
  }, 3000);
}

function onReply(data) {
  if (!(data instanceof ArrayBuffer) || data.byteLength !== 4) return;
  if (refusedTimer) {
    clearTimeout(refusedTimer);
    refusedTimer = null;
    say('Singing', '');
  }
  const position = new DataView(data).getUint32(0, false);
  const at = sent.get(position);
  if (at === undefined) return;
  lastRtt = performance.now() - at;
  roundTrip(lastRtt);
}

// Which singer the receiver made of this phone, as it says on the channel
// whenever that changes: {"singer": N, "colour", "name", "muted", "echo"},
// or {"singer": 0} when it has none (any more).
let singer = null, echoTouched = -Infinity;
const wishes = {}; // per kind: the text, until the receiver's word shows it
function onSinger(text) {
  let state = null;
  try { state = JSON.parse(text); } catch (e) { return; }
  showSinger(state && Number.isInteger(state.singer) && state.singer > 0 ? state : null);
}

function showSinger(state) {
  singer = state;
  ui.who.hidden = !state;
  if (!state) return;
  ui.singer.textContent = t('You are singer {n}', { n: state.singer });
  ui.singer.style.color = /^#[0-9a-f]{6}$/.test(state.colour) ? state.colour : '';
  ui.singerName.textContent = typeof state.name === 'string' && state.name
    ? state.name : t('Phone {n}', { n: state.singer });
  const muted = state.muted === true;
  ui.mute.textContent = t(muted ? 'Unmute me' : 'Mute me');
  ui.mute.setAttribute('aria-pressed', String(muted));
  ui.mute.classList.toggle('on', muted);
  // The slider stays where the guest's finger is while it moves.
  if (performance.now() - echoTouched > 1500 && Number.isFinite(state.echo))
    ui.echo.value = String(state.echo);
  showEcho();
  for (const kind of Object.keys(wishes))
    if (wishes[kind].done(state)) { clearTimeout(wishes[kind].timer); delete wishes[kind]; }
}

function showEcho() { ui.echoValue.textContent = ui.echo.value + ' %'; }

// A wish goes on the channel (which may lose a message: it goes again after
// half a second, three times at most, until the receiver's word shows it).
function wish(kind, text, done) {
  if (wishes[kind]) clearTimeout(wishes[kind].timer);
  const w = { text, done, tries: 0, timer: null };
  wishes[kind] = w;
  const send = () => {
    if (wishes[kind] !== w) return;
    if (channel && channel.readyState === 'open') channel.send(text);
    if (++w.tries < 3) w.timer = setTimeout(send, 500);
    else delete wishes[kind];
  };
  send();
}

ui.mute.addEventListener('click', () => {
  if (!singer) return;
  const on = !(singer.muted === true);
  wish('mute', on ? 'mute 1' : 'mute 0', (s) => s.muted === on);
});
// While the slider moves, a value every 150 ms at most; its last one always.
let echoTimer = null;
function sendEcho() {
  echoTimer = null;
  const value = Number(ui.echo.value);
  if (!singer) return;
  wish('echo', 'echo ' + value, (s) => s.echo === value);
}
ui.echo.addEventListener('input', () => {
  echoTouched = performance.now();
  showEcho();
  if (!echoTimer) echoTimer = setTimeout(sendEcho, 150);
});
ui.echo.addEventListener('change', () => {
  echoTouched = performance.now();
  clearTimeout(echoTimer);
  sendEcho();
});

function gathered(connection) {
  return new Promise((resolve) => {
    if (connection.iceGatheringState === 'complete') return resolve();
    const done = () => { if (connection.iceGatheringState === 'complete') resolve(); };
    connection.addEventListener('icegatheringstatechange', done);
    setTimeout(resolve, 1500);
  });
}

function closeConnection() {
  clearTimeout(refusedTimer);
  refusedTimer = null;
  showSinger(null);
  if (channel) { channel.onclose = null; channel.close(); }
  if (pc) { pc.onconnectionstatechange = null; pc.close(); }
  channel = null; pc = null;
}

function retry(why) {
  closeConnection();
  if (!singing) return;
  say('Reconnecting\u2026', why);
  clearTimeout(retryTimer);
  retryTimer = setTimeout(connect, 1500);
}

async function connect() {
  if (!singing) return;
  say('Connecting\u2026');
  const connection = new RTCPeerConnection({ iceServers: [] });
  pc = connection;
  const dc = connection.createDataChannel('audio', { ordered: false, maxRetransmits: 0 });
  dc.binaryType = 'arraybuffer';
  channel = dc;
  dc.onmessage = (e) => (typeof e.data !== 'string' ? onReply(e.data)
    : e.data.charAt(0) === '{' ? onSinger(e.data) : onRefusal(e.data));
  dc.onopen = () => { if (pc === connection) say('Singing', ''); };
  if (transport === 'opus') {
    // The browser's own capture path: Opus only, sent and never received.
    const track = stream.getAudioTracks()[0];
    const t = connection.addTransceiver(track, { direction: 'sendonly', streams: [stream] });
    const caps = window.RTCRtpSender && RTCRtpSender.getCapabilities &&
      RTCRtpSender.getCapabilities('audio');
    if (caps && t.setCodecPreferences) {
      const opus = caps.codecs.filter((k) => /opus/i.test(k.mimeType));
      if (opus.length) t.setCodecPreferences(opus);
    }
  }
  dc.onclose = () => { if (pc === connection) retry('The connection to the receiver closed.'); };
  // A blip of a few seconds heals by itself; longer, and the page connects
  // anew (the receiver may have restarted).
  let lost = null;
  connection.onconnectionstatechange = () => {
    if (pc !== connection) return;
    const state = connection.connectionState;
    clearTimeout(lost);
    if (state === 'failed' || state === 'closed')
      retry('The connection to the receiver was lost.');
    else if (state === 'disconnected')
      lost = setTimeout(() => { if (pc === connection) retry('The connection to the receiver was lost.'); }, 3000);
  };
  try {
    await connection.setLocalDescription(await connection.createOffer());
    await gathered(connection);
    if (pc !== connection) return;
    const query = new URLSearchParams({ id });
    if (ui.nick.value) query.set('nick', ui.nick.value);
    const reply = await fetch('/offer?' + query, { method: 'POST', cache: 'no-store',
      headers: { 'Content-Type': 'application/sdp' }, body: connection.localDescription.sdp });
    const text = await reply.text();
    if (pc !== connection) return;
    if (!reply.ok) {
      // The receiver says why in a sentence. A full house, and this phone's
      // id still live from another address (the old connection of a phone
      // whose address changed goes quiet within seconds), are worth a retry.
      if (reply.status === 503 || reply.status === 409) return retry(text);
      singing = false;
      closeConnection();
      return stopped(text || ('The receiver refused the connection (' + reply.status + ').'));
    }
    await connection.setRemoteDescription({ type: 'answer', sdp: text });
  } catch (e) {
    if (pc === connection) retry('The receiver cannot be reached.');
  }
}

function stopped(problem) {
  ui.sing.textContent = t('Sing');
  ui.sing.classList.remove('stop');
  ui.level.style.width = '0';
  ui.rtt.textContent = '';
  say('Not connected', problem);
  if (wakeLock) { wakeLock.release(); wakeLock = null; }
  if (stream) stream.getTracks().forEach((t) => t.stop());
  if (audio) audio.close();
  stream = audio = worklet = null;
}

async function start() {
  const lacking = missing();
  if (lacking) return say('Not connected', lacking);
  singing = true;
  ui.sing.textContent = t('Stop');
  ui.sing.classList.add('stop');
  say('Asking for the microphone\u2026');
  try {
    await openMicrophone();
  } catch (e) {
    singing = false;
    const refused = e && (e.name === 'NotAllowedError' || e.name === 'SecurityError');
    return stopped(refused
      ? 'The microphone was refused. Allow it for this page in the browser\u2019s site settings, then press Sing again.'
      : e && e.message === 'rate'
        ? 'This browser cannot record at 48 kHz.'
        : 'The microphone cannot be opened' + (e && e.name ? ' (' + e.name + ').' : '.'));
  }
  keepAwake();
  if (probe) watchClicks(stream.getAudioTracks()[0]);
  connect();
}

// The probe's observer on the microphone's own track: for every click (a
// sample above 0.1 after 50 ms below) its chunk's capture timestamp, its
// place in the chunk, the chunk's length and rate; the time (of
// performance.now(), in microseconds) at which each chunk came to the main
// thread, and the track's statistics.
async function watchClicks(track) {
  if (!window.MediaStreamTrackProcessor) return;
  const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
  const s = track.getSettings();
  probe.track = { trackLatency: s.latency, trackRate: s.sampleRate,
    latencySupported: !!navigator.mediaDevices.getSupportedConstraints().latency };
  let quiet = Infinity;
  const keep = (list, item) => { list.push(item); if (list.length > 4000) list.shift(); };
  const timer = setInterval(() => {
    const t = track.stats;
    if (t) keep(probe.stats, { latency: t.latency, averageLatency: t.averageLatency,
      minimumLatency: t.minimumLatency, maximumLatency: t.maximumLatency,
      deliveredFrames: t.deliveredFrames, totalFrames: t.totalFrames });
    if (t && t.resetLatency) t.resetLatency();
  }, 1000);
  for (;;) {
    let chunk;
    try { chunk = await reader.read(); } catch (e) { break; }
    if (chunk.done) break;
    const data = chunk.value, n = data.numberOfFrames, rate = data.sampleRate;
    const x = new Float32Array(n);
    data.copyTo(x, { planeIndex: 0, format: 'f32-planar' });
    keep(probe.arrivals, [data.timestamp, Math.round(performance.now() * 1000)]);
    for (let i = 0; i < n; i++) {
      if (Math.abs(x[i]) > 0.1) {
        if (quiet > rate * 0.05) keep(probe.clicks, [data.timestamp, i, n, rate]);
        quiet = 0;
      } else quiet++;
    }
    data.close();
  }
  clearInterval(timer);
}

function stop() {
  singing = false;
  clearTimeout(retryTimer);
  closeConnection();
  stopped('');
}

ui.sing.addEventListener('click', () => (singing ? stop() : start()));
const lacking = missing();
if (lacking) say('Not connected', lacking);
)page";

// The audio worklet: every render quantum of the microphone becomes one
// stream datagram (16-byte header: position, 48000, phone id, big-endian;
// then the samples as little-endian floats), posted to the page with its
// peak for the meter.
constexpr std::string_view capture = R"page('use strict';
class TunvoyCapture extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const hex = options.processorOptions.id.padStart(16, '0');
    this.high = parseInt(hex.slice(0, 8), 16) >>> 0;
    this.low = parseInt(hex.slice(8), 16) >>> 0;
    this.position = 0;
  }
  process(inputs) {
    const input = inputs[0] && inputs[0][0];
    if (!input) return true;
    const n = input.length;
    const datagram = new ArrayBuffer(16 + 4 * n);
    const view = new DataView(datagram);
    view.setUint32(0, this.position >>> 0, false);
    view.setUint32(4, 48000, false);
    view.setUint32(8, this.high, false);
    view.setUint32(12, this.low, false);
    let peak = 0;
    for (let i = 0; i < n; i++) {
      view.setFloat32(16 + 4 * i, input[i], true);
      const a = Math.abs(input[i]);
      if (a > peak) peak = a;
    }
    const position = this.position;
    this.position = (this.position + n) >>> 0;
    this.port.postMessage({ datagram, peak, position }, [datagram]);
    return true;
  }
}
registerProcessor('tunvoy-capture', TunvoyCapture);
)page";

// The paths must match what the other texts ask for: the HTML names /page.css and /page.js, and
// the script loads /capture.js through addModule, which accepts a file only with a JavaScript
// type. A fifth row needs the 4 raised too, or it does not compile. The script and the worklet
// also share figures: a render quantum of 128 samples makes a datagram of 16 + 4 * 128 = 528 bytes
// and lasts 2.7 ms, so the script's limit of 4000 buffered bytes is about seven datagrams, near 20
// ms.
const std::array<WebPage, 4> pages{{
    {"/", "text/html; charset=utf-8", html},
    {"/page.css", "text/css; charset=utf-8", css},
    {"/page.js", "text/javascript; charset=utf-8", js},
    {"/capture.js", "text/javascript; charset=utf-8", capture},
}};

} // namespace

// The path must match a row exactly, upper and lower case included. A query has to be cut off
// beforehand: the script reads ?transport= and ?probe= from the page's address, so "/?probe=1" is
// a sensible request, yet only "/" is found here. For "/" the row holds the plain English page;
// the variants by language come from home.
const WebPage* WebPage::find(std::string_view path) {
    // Bound by reference, because the address of the element is returned: a copy in the loop would
    // be gone by the time the caller used the pointer. The rows live as long as the program, so
    // the caller neither frees the result nor has to copy it.
    for (const WebPage& page : pages)
        if (page.path == path)
            return &page;
    // Null for every path without a row, such as an empty one, "/index.html" or the script's own
    // "/offer", which is a request to the receiver and not a text. The caller has to test for it
    // before use.
    return nullptr;
}

// Returns one of three forms of the start page, which differ only in the opening html tag. The
// visible texts stay English in all of them, since the script uses them as keys into its German
// table when it loads; a text reworded in the markup therefore needs the same rewording in that
// table, or it stays English on a German page. The views point into static storage and remain
// valid after the call. Both altered copies are built once, during the first call whatever its
// language, and C++ guards that step when several threads arrive together.
std::string_view WebPage::home(std::string_view language) {
    // The server's choice is the page's lang; without one the script
    // chooses.
    static const std::string german = [] {
        // A copy of its own, because html is a view of a literal and cannot be edited in place.
        std::string page(html);
        // 16 is the length of the tag searched for, <html lang="en">, and the German tag is just
        // as long, so the page keeps its size. The tag must stand in the markup exactly as written
        // here: if it were given another attribute or other quotes, find would return npos and
        // replace would throw std::out_of_range at the first call.
        page.replace(page.find("<html lang=\"en\">"), 16, "<html lang=\"de\">");
        return page;
    }();
    // The variant for a browser that stated no language. The mark it adds is what the script's
    // chooseLanguage tests first: with it, the browser's own language list decides; without it,
    // the lang attribute does.
    static const std::string unchosen = [] {
        std::string page(html);
        // Replaces the same 16 characters with 35, so this page is 19 bytes longer than the plain
        // one; a content length has to come from the returned view and not from html. The
        // attribute name must equal the one in the script's hasAttribute test. lang stays "en"
        // here because the markup is English until the script has chosen, after which the script
        // sets lang itself.
        page.replace(page.find("<html lang=\"en\">"), 16, "<html lang=\"en\" data-auto-language>");
        return page;
    }();
    // Compares the whole string, so only a bare lower-case "de" gives the German page; "de-AT" or
    // "DE" would run through to the English one at the end. The script then finds lang "de"
    // without the mark and translates without consulting the browser's list.
    if (language == "de")
        return german;
    // An empty language means that no choice was made, which is not the same as English. The
    // script then takes the first entry of the browser's list that is German or English: fr-FR,
    // de-CH, en gives German, while fr, en, de gives English. A list with neither gives English.
    if (language.empty())
        return unchosen;
    // English, and also the answer for a language the page has no texts in. Since the mark is
    // absent, the script keeps to English even when the browser's own list puts German first. This
    // returns the view of the literal itself, with no copy made.
    return html;
}
