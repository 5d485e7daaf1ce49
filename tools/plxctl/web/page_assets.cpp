#include "page_assets.h"

namespace plxctl {
namespace {

// Written as they are served; the page has no build step of its own.
constexpr char kHtml[] = R"asset(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>plxctl station</title>
<style nonce="@NONCE@">@STYLE@</style>
</head>
<body data-sequence="0">
<header>
  <h1>Station</h1>
  <span id="connection" data-state="connecting">connecting</span>
  <span id="counts"></span>
</header>
<main>
  <section id="actions">
    <div class="bar">
      <label><input type="checkbox" id="select-all"> every phone</label>
      <span id="selected-count">0 selected</span>
    </div>
    <form id="run-form" class="bar">
      <strong>Run</strong>
      <label>type <input id="run-type" type="number" min="1" value="21" required></label>
      <label>command <input id="run-command" value="Version" required></label>
      <label>data <input id="run-data" placeholder="hex" pattern="([0-9a-fA-F]{2})*"></label>
      <label>time-out <input id="run-timeout" type="number" min="1" max="3600000" placeholder="ms"></label>
      <button id="run-button" type="submit" disabled>Run on selected</button>
    </form>
    <form id="switch-form" class="bar">
      <strong>Switch</strong>
      <label>mode <input id="switch-mode" type="number" min="0" value="2" required></label>
      <button id="switch-button" type="submit" disabled>Switch selected</button>
    </form>
    <div id="action-state" data-busy="false"></div>
  </section>
  <div id="station-error" class="error"></div>
  <section id="station"></section>
  <section id="elsewhere"><h2>Not on a USB port</h2><div id="other-phones"></div><div id="unserved"></div></section>
  <section id="log"><h2>Events</h2><ol id="events"></ol></section>
</main>
<script nonce="@NONCE@">@SCRIPT@</script>
</body>
</html>
)asset";

constexpr char kStyle[] =
    R"asset(:root { --line: #c9ced6; --dim: #6b7380; --ok: #1d7a3a; --bad: #b3261e; --busy: #8a5a00; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: #1c2026; background: #f5f6f8; }
header { display: flex; gap: 1em; align-items: baseline; padding: .6em 1em; background: #232a33; color: #fff; }
header h1 { font-size: 1.2em; margin: 0; }
#connection[data-state="live"] { color: #7fd69a; }
#connection[data-state="lost"], #connection[data-state="refused"] { color: #ff8a80; }
main { padding: .6em 1em; display: grid; gap: .8em; }
h2 { font-size: 1em; margin: .2em 0; }
.bar { display: flex; flex-wrap: wrap; gap: .8em; align-items: center; margin: .3em 0; }
input { font: inherit; width: 8em; }
input[type="checkbox"] { width: auto; }
.error:empty { display: none; }
.error { color: var(--bad); }
.controller { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: .5em .8em; }
.controller > h2 { font-family: monospace; font-weight: normal; color: var(--dim); word-break: break-all; }
.hub > .hub-name { font-weight: 600; }
.ports { list-style: none; margin: 0; padding-left: 1.2em; border-left: 2px solid var(--line); }
.port { padding: 2px 0; }
.port-tid { display: inline-block; min-width: 6.5em; font-family: monospace; color: var(--dim); }
.empty { color: var(--line); }
.phone { display: inline-flex; flex-wrap: wrap; gap: .3em .9em; align-items: baseline; padding: 2px 8px;
  border-radius: 4px; border-left: 4px solid var(--ok); background: #eef7f0; }
.phone[data-state="arriving"] { border-color: #3b6fd6; background: #eef2fb; }
.phone[data-state="running"], .phone[data-state="switching"] { border-color: var(--busy); background: #fbf4e6; }
.phone[data-state="failed"] { border-color: var(--bad); background: #fbeceb; }
.phone[data-state="gone"] { border-color: var(--line); background: #f0f1f3; color: var(--dim); }
.phone .id { font-weight: 600; }
.phone .serial, .phone .types { font-family: monospace; }
.phone .state { font-size: .85em; text-transform: uppercase; letter-spacing: .04em; }
.result { font-family: monospace; white-space: pre-wrap; word-break: break-all; }
.result[data-result="ok"] { color: var(--ok); }
.result[data-result="failed"] { color: var(--bad); }
.unserved { color: var(--bad); }
#log ol { list-style: none; margin: 0; padding: 0; max-height: 16em; overflow-y: auto; font-family: monospace;
  font-size: .9em; background: #fff; border: 1px solid var(--line); border-radius: 6px; }
#log li { padding: 1px 6px; border-bottom: 1px solid #eef0f3; }
#log li[data-event="removal"] { color: var(--busy); }
#log li[data-event="activity"] { color: var(--dim); }
)asset";

constexpr char kScript[] = R"asset('use strict';
// The station as the service sees it: the tree and the list, re-read after
// each record of the history stream; the phones' states from the records.
const tokenKey = 'plxctl-token';
const given = new URLSearchParams(location.search).get('token');
if (given) sessionStorage.setItem(tokenKey, given);
const token = sessionStorage.getItem(tokenKey) || '';
const maxEvents = 500;

let tree = { controllers: [] };
let listed = { devices: [], unserved: [] };
let lastSequence = 0;
const activity = new Map();   // device ID -> the last activity record
const lastEvent = new Map();  // device ID -> 'arrival' or 'removal'
const seen = new Map();       // device ID -> the last device record told
const selected = new Set();
const results = new Map();    // device ID -> the record of its last action
let refreshing = false;
let again = false;

function $(id) { return document.getElementById(id); }

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function headers(extra) {
  return Object.assign({ Authorization: 'Bearer ' + token }, extra || {});
}

async function get(path) {
  const reply = await fetch(path, { headers: headers(), cache: 'no-store' });
  const body = await reply.json().catch(() => null);
  if (!reply.ok) throw new Error(failure(body) || path + ': ' + reply.status);
  return body;
}

async function post(path, body) {
  const reply = await fetch(path, {
    method: 'POST', headers: headers({ 'Content-Type': 'application/json' }),
    body: JSON.stringify(body), cache: 'no-store'
  });
  const answer = await reply.json().catch(() => null);
  if (!reply.ok) throw new Error(failure(answer) || path + ': ' + reply.status);
  return answer;
}

function failure(record) {
  return record && record.error ? record.error.message || record.error.what : '';
}

function setConnection(state) {
  const node = $('connection');
  node.dataset.state = state;
  node.textContent = state;
}

// What a phone is doing: its last activity while it lasts, else whether
// it is present.
function stateOf(id, present) {
  const last = activity.get(id);
  if (last && (last.state === 'running' || last.state === 'switching')) return last.state;
  if (!present) return lastEvent.get(id) === 'arrival' ? 'arriving' : 'gone';
  if (last && last.state === 'failed') return 'failed';
  return 'ready';
}

function stateText(id, state) {
  const last = activity.get(id);
  if (!last) return state;
  if (state === 'running' || state === 'switching') return state + ' ' + (last.command || '');
  if (state === 'failed') return 'failed ' + (last.command || '') + (last.code !== undefined ? ' (' + last.code + ')' : '');
  return state;
}

function resultNode(id) {
  const record = results.get(id);
  const node = element('div', 'result');
  if (!record) return node;
  if (record.error) {
    node.dataset.result = 'failed';
    node.textContent = record.error.message || record.error.what || 'failed';
  } else if (record.back) {
    node.dataset.result = 'ok';
    node.textContent = 'back as device ' + record.back.id + ' ' + (record.back.pid || '');
  } else {
    node.dataset.result = 'ok';
    node.textContent = record.length + ' bytes ' + (record.text || record.reply || '');
  }
  return node;
}

function phoneNode(device, present) {
  const id = device.id;
  const state = stateOf(id, present);
  const node = element('div', 'phone');
  node.id = 'phone-' + id;
  node.dataset.deviceId = id;
  node.dataset.state = state;
  node.dataset.tid = device.tid || '';
  const box = element('input', 'select');
  box.type = 'checkbox';
  box.dataset.deviceId = id;
  box.checked = selected.has(id);
  box.disabled = !present;
  box.addEventListener('change', () => {
    if (box.checked) selected.add(id); else selected.delete(id);
    drawSelection();
  });
  node.append(box, element('span', 'id', 'device ' + id), element('span', 'product', device.product || '-'),
    element('span', 'serial', device.serial || '-'),
    element('span', 'types', 'types ' + ((device.types || []).join(',') || '-')),
    element('span', 'state', stateText(id, state)), resultNode(id));
  return node;
}

function unservedNode(entry) {
  const node = element('div', 'unserved', 'no session: ' + entry.reason +
    (entry.vid ? '  ' + entry.vid + ' ' + entry.pid : ''));
  node.dataset.tid = entry.tid || '';
  node.dataset.reason = entry.reasonCode;
  return node;
}

// A phone told by the records but no longer (or not yet) in the tree, by
// the port it was on.
function ghostOn(tid, present) {
  let ghost = null;
  for (const [id, device] of seen) {
    if (device.tid === tid && !present.has(id)) ghost = device;
  }
  return ghost;
}

function hubNode(hub, name, present) {
  const node = element('div', 'hub');
  node.dataset.tid = hub.tid;
  node.append(element('div', 'hub-name', name + ' ' + hub.tid + ' (' + hub.portCount + ' ports)'));
  const ports = element('ol', 'ports');
  for (const port of hub.ports) {
    const item = element('li', 'port');
    item.dataset.tid = port.tid;
    item.dataset.port = port.port;
    // A hub's own line names its port.
    if (!port.hub) item.append(element('span', 'port-tid', port.tid));
    const ghost = port.device ? null : ghostOn(port.tid, present);
    if (port.device) item.append(phoneNode(port.device, true));
    else if (port.unserved) item.append(unservedNode(port.unserved));
    else if (ghost) item.append(phoneNode(ghost, false));
    else if (!port.hub) item.append(element('span', 'empty', '·'));
    if (port.hub) item.append(hubNode(port.hub, 'hub', present));
    ports.append(item);
  }
  node.append(ports);
  return node;
}

function onTree(controllers) {
  const tids = new Set();
  const walk = (hub) => hub.ports.forEach((port) => {
    if (port.device) tids.add(port.device.tid);
    if (port.hub) walk(port.hub);
  });
  controllers.forEach((controller) => walk(controller.rootHub));
  return tids;
}

function draw() {
  const present = new Set(listed.devices.map((device) => device.id));
  for (const id of [...selected]) if (!present.has(id)) selected.delete(id);
  const station = $('station');
  const controllers = tree.controllers || [];
  const nodes = controllers.map((controller) => {
    const node = element('div', 'controller');
    node.dataset.controller = controller.controller;
    node.append(element('h2', '', controller.controller), hubNode(controller.rootHub, 'root hub', present));
    return node;
  });
  station.replaceChildren(...nodes);
  const placed = onTree(controllers);
  const others = listed.devices.filter((device) => !placed.has(device.tid)).map((device) => phoneNode(device, true));
  const away = [...seen.values()].filter((device) => !present.has(device.id) && !device.tid).map((device) => phoneNode(device, false));
  $('other-phones').replaceChildren(...others, ...away);
  const loose = (listed.unserved || []).filter((entry) => !entry.tid).map(unservedNode);
  $('unserved').replaceChildren(...loose);
  $('elsewhere').hidden = others.length + away.length + loose.length === 0;
  $('counts').textContent = listed.devices.length + ' phones, ' + (listed.unserved || []).length + ' without a session';
  drawSelection();
}

function drawSelection() {
  const present = listed.devices.length;
  $('selected-count').textContent = selected.size + ' selected';
  $('select-all').checked = present > 0 && selected.size === present;
  const busy = $('action-state').dataset.busy === 'true';
  $('run-button').disabled = busy || selected.size === 0;
  $('switch-button').disabled = busy || selected.size === 0;
}

async function refresh() {
  if (refreshing) { again = true; return; }
  refreshing = true;
  try {
    do {
      again = false;
      const [newTree, newList] = await Promise.all([get('/api/tree'), get('/api/phones')]);
      tree = newTree;
      listed = newList;
      $('station-error').textContent = '';
      draw();
    } while (again);
  } catch (error) {
    $('station-error').textContent = String(error.message || error);
  } finally {
    refreshing = false;
  }
}

function logLine(record) {
  const item = element('li');
  item.dataset.sequence = record.sequence;
  item.dataset.event = record.event;
  const id = record.event === 'activity' ? record.deviceId : record.id;
  item.dataset.deviceId = id;
  let text = (record.time || '') + '  ' + record.event + '  device ' + id;
  if (record.event === 'activity') {
    text += '  ' + record.state + '  ' + (record.command || '') + (record.code !== undefined ? '  code ' + record.code : '');
  } else {
    text += '  type ' + (record.types || []).join(',') + '  port ' + (record.tid || '-') + '  ' + (record.product || '');
  }
  item.textContent = text;
  const list = $('events');
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.append(item);
  while (list.childElementCount > maxEvents) list.firstElementChild.remove();
  if (atEnd) list.scrollTop = list.scrollHeight;
}

function apply(record) {
  if (!record || typeof record.sequence !== 'number' || record.sequence <= lastSequence) return;
  lastSequence = record.sequence;
  document.body.dataset.sequence = lastSequence;
  if (record.event === 'activity') {
    activity.set(record.deviceId, record);
  } else if (record.event === 'arrival' || record.event === 'removal') {
    lastEvent.set(record.id, record.event);
    const known = seen.get(record.id) || {};
    seen.set(record.id, Object.assign({}, known, record, { tid: record.tid || known.tid }));
  }
  logLine(record);
}

async function backlog() {
  for (;;) {
    const reply = await get('/api/events?since=' + lastSequence);
    reply.events.forEach(apply);
    if (reply.events.length === 0 || lastSequence >= reply.last) return;
  }
}

function onBlock(block) {
  let data = '';
  for (const line of block.split('\n')) {
    if (line.startsWith('data:')) data += line.slice(5).trimStart();
  }
  if (!data) return;
  try { apply(JSON.parse(data)); } catch (error) { return; }
  drawSoon();
  refresh();
}

// The records of one read are drawn once.
let drawPending = false;
function drawSoon() {
  if (drawPending) return;
  drawPending = true;
  setTimeout(() => { drawPending = false; draw(); }, 0);
}

// A stream read by fetch, not EventSource, which cannot send the token in
// a header; it resumes after the last record applied.
async function stream() {
  for (;;) {
    try {
      const reply = await fetch('/api/stream', {
        headers: headers({ 'Last-Event-ID': String(lastSequence) }), cache: 'no-store'
      });
      if (reply.status === 401) { setConnection('refused'); return; }
      if (!reply.ok || !reply.body) throw new Error('stream ' + reply.status);
      setConnection('live');
      const reader = reply.body.getReader();
      const decoder = new TextDecoder();
      let buffered = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffered += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffered.indexOf('\n\n')) >= 0) {
          onBlock(buffered.slice(0, end));
          buffered = buffered.slice(end + 2);
        }
      }
    } catch (error) {
      // Comes back below.
    }
    setConnection('lost');
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await backlog().catch(() => {});
    refresh();
  }
}

async function act(path, body) {
  const state = $('action-state');
  const phones = [...selected].sort((a, b) => a - b);
  if (phones.length === 0) return;
  state.dataset.busy = 'true';
  state.textContent = path.slice(5) + ' on ' + phones.length + ' phones...';
  drawSelection();
  try {
    const records = await post(path, Object.assign({ phones }, body));
    records.forEach((record) => results.set(record.id, record));
    const failed = records.filter((record) => record.error).length;
    state.textContent = path.slice(5) + ': ' + (records.length - failed) + ' ok, ' + failed + ' failed';
  } catch (error) {
    state.textContent = String(error.message || error);
  } finally {
    state.dataset.busy = 'false';
    draw();
  }
}

function number(id) { return Number($(id).value); }

$('run-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const body = { type: number('run-type'), command: $('run-command').value.trim(), data: $('run-data').value.trim() };
  if ($('run-timeout').value) body.timeout = number('run-timeout');
  act('/api/run', body);
});
$('switch-form').addEventListener('submit', (event) => {
  event.preventDefault();
  act('/api/switch', { mode: number('switch-mode') });
});
$('select-all').addEventListener('change', (event) => {
  selected.clear();
  if (event.target.checked) listed.devices.forEach((device) => selected.add(device.id));
  draw();
});

(async () => {
  try { await backlog(); } catch (error) { $('station-error').textContent = String(error.message || error); }
  await refresh();
  stream();
})();
)asset";

void ReplaceAll(std::string& text, const std::string& mark, const std::string& with) {
  for (size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + with.size())) {
    text.replace(at, mark.size(), with);
  }
}

}  // namespace

std::string PageAssets::Html(const std::string& nonce) {
  std::string page = kHtml;
  // The style and script first: neither holds the marks.
  ReplaceAll(page, "@STYLE@", kStyle);
  ReplaceAll(page, "@SCRIPT@", kScript);
  ReplaceAll(page, "@NONCE@", nonce);
  return page;
}

}  // namespace plxctl
