// The web view's page: the overview of a container, one store's keys, one
// string storage folder, and the changes the server noticed. Everything comes
// from the server's JSON interface; nothing is loaded from elsewhere. The key of
// an encrypted store stays in this page's memory and goes to the server only in
// the body of a POST request.
'use strict';

const PAGE_SIZE = 50;
const state = {
  latestChange: null,     // the server's change sequence last seen
  storeKeys: new Map(),   // store id -> the key typed for it (this page only)
  offset: 0,
  search: '',
  route: null,
  lastOk: 0,
};

// el('td', {class: 'num'}, 'text', childNode, ...): children are text or nodes, never markup.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Characters that would hide or reorder text on screen, shown as escapes in
// their own style: control characters, the direction controls (a right-to-left
// override turns "rlo-\u202egnp.exe" into what reads as "rlo-exe.png"), and
// the escapes \udcXX the server uses for bytes that are not UTF-8 (shown \xXX).
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff\udc80-\udcff]/;
function visible(text, limit) {
  const value = String(text);
  const fragment = document.createDocumentFragment();
  let plain = '';
  let shown = 0;
  for (const ch of value) {
    if (limit !== undefined && shown >= limit) {
      plain += '…';
      break;
    }
    shown += 1;
    if (!HIDDEN.test(ch)) {
      plain += ch;
      continue;
    }
    if (plain) fragment.append(document.createTextNode(plain));
    plain = '';
    const code = ch.codePointAt(0);
    const escape = code >= 0xdc80 && code <= 0xdcff
      ? '\\x' + (code & 0xff).toString(16).padStart(2, '0')
      : code < 0x100 ? '\\x' + code.toString(16).padStart(2, '0') : '\\u' + code.toString(16).padStart(4, '0');
    fragment.append(el('span', {class: 'esc', title: 'U+' + code.toString(16).toUpperCase().padStart(4, '0')}, escape));
  }
  if (plain) fragment.append(document.createTextNode(plain));
  return fragment;
}
// A key in a table: shortened past 120 characters, whole in its title.
const SHOWN_KEY = 120;
function keyText(name) {
  const span = el('span', {class: 'key-name'}, visible(name, SHOWN_KEY));
  if ([...name].length > SHOWN_KEY) span.title = name.replace(new RegExp(HIDDEN.source, 'g'), (c) => '\\u' + c.codePointAt(0).toString(16).padStart(4, '0'));
  return span;
}

function bytes(n) {
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(n < 10240 ? 1 : 0) + ' KiB';
  return (n / 1024 / 1024).toFixed(1) + ' MiB';
}

function badge(text, kind) { return el('span', {class: 'badge ' + (kind || text)}, text); }
function absent(text) { return el('span', {class: 'absent'}, text || '—'); }

async function getJson(url) {
  const response = await fetch(url, {cache: 'no-store'});
  const body = await response.json().catch(() => ({error: response.status + ' ' + response.statusText}));
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

async function postJson(url, payload) {
  const response = await fetch(url, {
    method: 'POST', cache: 'no-store',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(payload),
  });
  const body = await response.json().catch(() => ({error: response.status + ' ' + response.statusText}));
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

function show(...nodes) {
  const view = document.getElementById('view');
  view.replaceChildren(...nodes.filter((node) => node !== null && node !== undefined));
}

function parseRoute() {
  const parts = location.hash.replace(/^#\/?/, '').split('/');
  if (parts[0] === 'store' && parts[1]) return {view: 'store', id: parts[1]};
  if (parts[0] === 'strings' && parts[1]) return {view: 'strings', id: parts[1]};
  return {view: 'overview'};
}

// The data file as one bar: live records, dead records, free space.
function dataBar(store) {
  const bar = store.bar;
  if (!bar) return absent();
  const total = store.dataFileSize || 1;
  const segments = bar.split
    ? [['s-live', bar.live, 'live'], ['s-dead', bar.dead, 'dead'], ['s-free', bar.free, 'free']]
    : [['s-records', bar.records, 'records'], ['s-free', bar.free, 'free']];
  const node = el('div', {class: 'bar', title: segments.map(([, n, name]) => name + ' ' + bytes(n)).join(', ')});
  for (const [cls, n] of segments) {
    const seg = el('span', {class: cls});
    seg.style.width = (100 * n / total).toFixed(2) + '%';
    node.append(seg);
  }
  const legend = el('div', {class: 'legend'},
      segments.map(([, n, name]) => name + ' ' + bytes(n)).join(' · '));
  return el('div', {}, node, legend);
}

function deadShare(store) {
  if (store.deadShare === undefined || store.deadShare === null) return absent();
  return Math.round(store.deadShare * 100) + '%';
}

async function renderOverview(changedIds) {
  const data = await getJson('/api/overview');
  document.getElementById('home').textContent = data.home;
  const nodes = [];
  for (const problem of data.problems) nodes.push(el('p', {class: 'error'}, problem));
  if (data.roots.length === 0) nodes.push(el('p', {class: 'note'}, 'No key-value stores under the given roots.'));
  for (const root of data.roots) {
    nodes.push(el('h2', {}, 'Key-value stores in ' + root.label, el('span', {class: 'path'}, root.path)));
    const rows = root.stores.map((s) => el('tr', {'data-store': s.identifier, class: changedIds.has(s.id) ? 'changed' : null},
        el('td', {}, el('a', {href: '#/store/' + s.id}, visible(s.identifier))),
        el('td', {class: 'num'}, s.keyCount, s.expiredKeys ? el('div', {class: 'legend'}, s.expiredKeys + ' expired') : null),
        el('td', {class: 'num'}, bytes(s.dataFileSize)),
        el('td', {}, s.encryption),
        el('td', {}, badge(s.health), s.problem ? el('div', {class: 'legend'}, s.problem) : null),
        el('td', {}, s.load),
        el('td', {class: 'num'}, deadShare(s)),
        el('td', {}, dataBar(s))));
    nodes.push(el('table', {class: 'stores'},
        el('thead', {}, el('tr', {}, ['Store', 'Keys', 'Data file', 'Encryption', 'Health', 'Load', 'Dead', 'Data file use']
            .map((h) => el('th', {}, h)))),
        el('tbody', {}, rows)));
  }
  nodes.push(el('h2', {}, 'String storage'));
  if (data.stringStorages.length === 0) {
    nodes.push(el('p', {class: 'note'}, 'No string storage folder in this container.'));
  } else {
    nodes.push(el('table', {class: 'strings'},
        el('thead', {}, el('tr', {}, ['Folder', 'Layout', 'Keys', 'In own files', 'Value files', 'Size', 'Manifest']
            .map((h) => el('th', {}, h)))),
        el('tbody', {}, data.stringStorages.map((s) => el('tr', {'data-strings': s.id, class: changedIds.has(s.id) ? 'changed' : null},
            el('td', {}, el('a', {href: '#/strings/' + s.id}, s.directory)),
            el('td', {}, s.layout),
            el('td', {class: 'num'}, s.keyCount, s.expiredKeys ? el('div', {class: 'legend'}, s.expiredKeys + ' expired') : null),
            el('td', {class: 'num'}, s.longValues),
            el('td', {class: 'num'}, s.valueFiles + (s.missingValueFiles ? ' (' + s.missingValueFiles + ' missing)' : '')),
            el('td', {class: 'num'}, bytes(s.totalBytes)),
            el('td', {}, !s.manifestExists ? absent('none')
                : s.manifestDamaged ? badge('damaged') : badge('ok'),
                s.manifestError ? el('div', {class: 'legend'}, s.manifestError) : null))))));
  }
  show(...nodes);
}

// One getter's reading: "—" when the getter reads nothing, "(empty)" for an empty text.
function readingCell(value) {
  if (value === null || value === undefined) return el('td', {}, absent());
  if (value === '') return el('td', {}, absent('(empty)'));
  return el('td', {class: 'mono'}, visible(value));
}

function pager(total, render) {
  const from = total === 0 ? 0 : state.offset + 1;
  const to = Math.min(total, state.offset + PAGE_SIZE);
  return el('span', {class: 'pager'},
      el('button', {disabled: state.offset === 0, onclick: () => { state.offset = Math.max(0, state.offset - PAGE_SIZE); render(); }}, '‹ Previous'),
      ' ', from + '–' + to + ' of ' + total + ' ',
      el('button', {disabled: to >= total, onclick: () => { state.offset += PAGE_SIZE; render(); }}, 'Next ›'));
}

function searchBox(render) {
  const box = el('input', {type: 'search', placeholder: 'Search keys', value: state.search});
  box.addEventListener('input', () => {
    state.search = box.value;
    state.offset = 0;
    clearTimeout(box.timer);
    box.timer = setTimeout(render, 200);
  });
  return box;
}

// A value a part at a time (the server sends at most 32 KiB of it per request).
async function showWholeValue(id, name, cell, offset, pre) {
  const payload = {name, offset: offset || 0};
  if (state.storeKeys.has(id)) payload.encryptionKey = state.storeKeys.get(id);
  const data = await postJson('/api/store/' + encodeURIComponent(id) + '/value', payload);
  const e = data.entry;
  const target = pre || el('pre', {class: 'value'});
  if (!pre) cell.replaceChildren(target);
  target.append(visible(e.text !== null ? e.text : e.bytes));
  for (const old of cell.querySelectorAll('button.more')) old.remove();
  if (e.truncated) {
    cell.append(el('button', {class: 'more', onclick: () => showWholeValue(id, name, cell, e.partEnd, target).catch(showError)},
        'next part (' + bytes(e.partEnd) + ' of ' + bytes(e.bytesLength) + ' shown)'));
  }
}

async function renderStore(id, changedNames) {
  const payload = {offset: state.offset, limit: PAGE_SIZE, search: state.search};
  if (state.storeKeys.has(id)) payload.encryptionKey = state.storeKeys.get(id);
  let data;
  try {
    data = await postJson('/api/store/' + encodeURIComponent(id) + '/keys', payload);
  } catch (error) {
    if (state.storeKeys.has(id)) {
      state.storeKeys.delete(id);
      return renderUnlock(id, error.message);
    }
    throw error;
  }
  const head = [
    el('p', {}, el('a', {href: '#/'}, '‹ All stores')),
    el('h2', {}, 'Store ' + data.identifier, el('span', {class: 'path'}, data.rootLabel)),
    el('div', {class: 'facts'},
        el('span', {}, 'Health ', badge(data.health)),
        el('span', {}, 'Load: ', el('b', {}, data.load)),
        el('span', {}, 'Encryption: ', el('b', {}, data.encryption)),
        data.locked ? null : el('span', {}, 'Keys: ', el('b', {}, data.keyCount)),
        data.expiredKeys ? el('span', {}, 'Expired: ', badge(data.expiredKeys + ' expired', 'expired'),
            ' (the store hides them; shown here marked)') : null,
        data.problem ? el('span', {class: 'error'}, data.problem) : null),
  ];
  if (data.locked) return renderUnlock(id, null, head, data);
  const render = () => renderStore(id, new Set()).catch(showError);
  const rows = data.entries.map((e) => {
    const full = readingCell(e.text);
    if (e.truncated) {
      full.append(' ', el('button', {onclick: () => showWholeValue(id, e.name, full).catch(showError)}, 'whole value'));
    }
    return el('tr', {'data-key': e.name, class: changedNames.has(e.name) ? 'changed' : null},
        el('td', {class: 'mono'}, keyText(e.name), e.expired ? [' ', badge('expired')] : null,
            e.expiresAt ? el('div', {class: 'legend'}, 'expires ' + new Date(e.expiresAt * 1000).toISOString()) : null),
        el('td', {}, e.boolean === null ? absent() : String(e.boolean)),
        readingCell(e.number),
        full,
        readingCell(e.bytes === null ? null : e.bytes + (e.truncated ? '…' : '')),
        el('td', {class: 'num'}, e.size));
  });
  show(...head,
      el('div', {class: 'toolbar'}, searchBox(render), pager(data.matching, render)),
      el('table', {class: 'keys'},
          el('thead', {}, el('tr', {}, ['Key', 'getBoolean', 'getNumber', 'getString', 'getBuffer (hex)', 'Bytes']
              .map((h) => el('th', {}, h)))),
          el('tbody', {}, rows)),
      data.matching === 0 ? el('p', {class: 'note'}, state.search ? 'No key matches.' : 'The store holds no keys.') : null);
}

function renderUnlock(id, message, head, data) {
  const input = el('input', {type: 'password', autocomplete: 'off', placeholder: 'the store key', id: 'store-key'});
  const form = el('form', {class: 'unlock', onsubmit: (event) => {
    event.preventDefault();
    if (!input.value) return;
    state.storeKeys.set(id, input.value);
    input.value = '';
    state.offset = 0;
    renderStore(id, new Set()).catch(showError);
  }},
  el('p', {}, 'This store is encrypted: its key is needed to read it. ' +
      'The key is sent to the local server in a request body and kept only by this page.'),
  message ? el('p', {class: 'error', id: 'unlock-error'}, message) : null,
  el('label', {}, 'Key ', input), ' ', el('button', {type: 'submit'}, 'Open'));
  show(...(head || [el('p', {}, el('a', {href: '#/'}, '‹ All stores'))]), form);
}

async function renderStrings(id, changedNames) {
  const params = new URLSearchParams({offset: state.offset, limit: PAGE_SIZE, search: state.search});
  const data = await getJson('/api/strings/' + encodeURIComponent(id) + '?' + params);
  const render = () => renderStrings(id, new Set()).catch(showError);
  show(el('p', {}, el('a', {href: '#/'}, '‹ All stores')),
      el('h2', {}, 'String storage', el('span', {class: 'path'}, data.directory)),
      el('div', {class: 'facts'}, el('span', {}, 'Layout: ', el('b', {}, data.layout)),
          el('span', {}, 'Keys: ', el('b', {}, data.keyCount))),
      data.error ? el('p', {class: 'error'}, data.error) : null,
      el('div', {class: 'toolbar'}, searchBox(render), pager(data.matching, render)),
      el('table', {class: 'string-entries'},
          el('thead', {}, el('tr', {}, ['Key', 'Lives in', 'Value', 'Bytes'].map((h) => el('th', {}, h)))),
          el('tbody', {}, data.entries.map((e) => el('tr', {'data-key': e.name, class: changedNames.has(e.name) ? 'changed' : null},
              el('td', {class: 'mono'}, keyText(e.name)),
              el('td', {}, e.location === 'manifest' ? 'manifest' : 'its own file'),
              el('td', {}, e.notServed ? el('span', {class: 'error'}, e.notServed)
                  : el('pre', {class: 'value'}, visible(e.value), e.truncated ? '\n… (cut at 64 KiB)' : ''),
                  e.json ? el('div', {class: 'legend'}, 'JSON') : null),
              el('td', {class: 'num'}, e.length))))));
}

function showError(error) {
  show(el('p', {}, el('a', {href: '#/'}, '‹ All stores')), el('p', {class: 'error'}, error.message || String(error)));
}

async function render(changed) {
  const route = parseRoute();
  const names = changed || new Set();
  if (route.view === 'store') return renderStore(route.id, names);
  if (route.view === 'strings') return renderStrings(route.id, names);
  return renderOverview(names);
}

function noteChanges(events) {
  const list = document.getElementById('change-list');
  document.getElementById('changes').hidden = false;
  for (const event of events) {
    const time = new Date(event.at);
    list.prepend(el('li', {'data-target': event.target},
        el('time', {datetime: event.at}, time.toLocaleTimeString()), visible(event.text)));
  }
  while (list.children.length > 50) list.lastChild.remove();
}

// Asks for changes once a second; redraws the current view when something changed.
async function poll() {
  const live = document.getElementById('live');
  try {
    const after = state.latestChange === null ? 0 : state.latestChange;
    const data = await getJson('/api/changes?after=' + after);
    if (state.latestChange === null) {
      state.latestChange = data.latestChange;   // earlier changes happened before this page opened
    } else if (data.events.length > 0) {
      state.latestChange = data.latestChange;
      noteChanges(data.events);
      const route = parseRoute();
      const ids = new Set(data.events.map((e) => e.target));
      if (route.view === 'overview') await render(ids);
      else if (ids.has(route.id)) await render(new Set());
    }
    state.lastOk = Date.now();
    live.classList.remove('stale');
    live.textContent = 'live · checked ' + new Date().toLocaleTimeString();
  } catch (error) {
    live.classList.add('stale');
    live.textContent = 'not connected: ' + error.message;
  }
  setTimeout(poll, 1000);
}

window.addEventListener('hashchange', () => {
  state.offset = 0;
  state.search = '';
  render().catch(showError);
});

render().catch(showError).finally(poll);
