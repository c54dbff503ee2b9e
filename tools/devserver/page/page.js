// The development server's live page: polls /admin/live, draws the agents' rows and the
// selected agent's charts as SVG, and sends commands through /admin/command. Everything agents
// send is shown as text (textContent), never parsed as markup.
'use strict';
(() => {
  const POLL_MS = 2000;
  const SVG = 'http://www.w3.org/2000/svg';
  const W = 300, H = 90;  // chart coordinates; the SVG stretches to its box

  const state = {
    selected: decodeURIComponent(location.hash.slice(1)),
    seq: 0,               // newest sample seen of the selected agent
    series: new Map(),    // name -> [[t_ms, value], ...] in time order
    windowMs: 15 * 60 * 1000,
    intervalShownFor: '', // the agent whose interval the input was filled with
    timer: 0,
    inFlight: false,
  };

  const $ = (sel, root = document) => root.querySelector(sel);

  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function svg(tag, attrs) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    return e;
  }

  const num = (v) => Number(v) || 0;

  function fmtBytes(n) {
    n = num(n);
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
    let i = 0;
    while (Math.abs(n) >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? String(Math.round(n)) : n.toFixed(n < 10 ? 2 : 1)) + ' ' + units[i];
  }
  const fmtRate = (n) => fmtBytes(n) + '/s';
  const fmtPct = (n) => num(n).toFixed(1) + '%';

  function fmtDuration(ms) {
    let s = Math.max(0, Math.round(num(ms) / 1000));
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
    s %= 60;
    if (h > 0) return `${h}h${m}m`;
    if (m > 0) return `${m}m${s}s`;
    return `${s}s`;
  }

  function fmtInterval(ms) {
    ms = num(ms);
    if (ms === 0) return '—';
    if (ms < 1000) return `${ms}ms`;
    if (ms % 1000 !== 0) return `${(ms / 1000).toFixed(1)}s`;
    return fmtDuration(ms).replace(/^(\d+h)0m$/, '$1').replace(/^(\d+m)0s$/, '$1');
  }

  const iso = (ms) => new Date(num(ms)).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');

  // --- the agents' rows ---

  function cell(tr, field, text, cls, title) {
    const td = el('td', { 'data-field': field }, text);
    if (cls) td.className = cls;
    if (title) td.title = title;
    tr.append(td);
  }

  function renderRows(data) {
    const tbody = $('#agents tbody');
    const rows = [];
    for (const a of data.agents) {
      const tr = el('tr', { 'data-agent': a.agent_id, tabindex: '0' });
      tr.setAttribute('aria-selected', String(a.agent_id === state.selected));
      tr.addEventListener('click', () => select(a.agent_id));
      tr.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') select(a.agent_id); });
      cell(tr, 'agent', a.agent_id, '', a.hostname ? `host ${a.hostname}` : '');
      cell(tr, 'vm', a.vm_id || '—');
      cell(tr, 'platform', a.os || a.arch ? `${a.os || '?'}/${a.arch || '?'}` : '—');
      cell(tr, 'version', a.version || '—');
      const s = a.stream;
      if (!s) {
        cell(tr, 'stream', a.revoked ? 'revoked' : 'none', 'ended');
      } else if (s.open) {
        cell(tr, 'stream', `open ${fmtDuration(data.now_ms - s.opened_ms)}${s.ack ? ', acked' : ''}`,
             'open', `stream ${s.id} since ${iso(s.opened_ms)}`);
      } else {
        cell(tr, 'stream', `ended ${fmtDuration(data.now_ms - s.ended_ms)} ago`, 'ended', s.end_status);
      }
      if (a.last_arrival_ms) {
        cell(tr, 'last', `${fmtDuration(data.now_ms - a.last_arrival_ms)} ago`, a.stale ? 'stale' : '',
             `built ${iso(a.batch_ms)}, arrived ${iso(a.last_arrival_ms)}`);
      } else {
        cell(tr, 'last', 'no batch yet');
      }
      cell(tr, 'interval', fmtInterval(a.interval_ms));
      const d = a.delivery || {};
      cell(tr, 'received', String(num(d.received)), 'num');
      cell(tr, 'unique', String(num(d.unique)), 'num');
      cell(tr, 'acked', String(num(d.acked)), 'num');
      cell(tr, 'dropped', String(num(d.dropped)), 'num', `${num(d.duplicates)} copies received in all`);
      cell(tr, 'wal', a.wal_bytes === undefined ? '—' : fmtBytes(a.wal_bytes), 'num');
      rows.push(tr);
    }
    tbody.replaceChildren(...rows);
    $('#no-agents').hidden = rows.length > 0;
    const d = data.delivery;
    $('#summary').textContent =
      `${data.agents.length} agent(s) · ${d.received} batches received, ${d.stored} stored, ` +
      `${d.duplicates} copies, ${d.acked_ids} acknowledged · acknowledgements ${data.ack ? 'on' : 'off'}` +
      ` · updated ${new Date(data.now_ms).toLocaleTimeString()}`;
  }

  // --- the selected agent's samples ---

  function merge(samples) {
    const t = samples.t;
    for (const [name, values] of Object.entries(samples.series)) {
      let pts = state.series.get(name);
      if (!pts) { pts = []; state.series.set(name, pts); }
      let unordered = false;
      for (let i = 0; i < t.length; i++) {
        const v = values[i];
        if (v === null || v === undefined) continue;
        if (pts.length && t[i] < pts[pts.length - 1][0]) unordered = true;
        pts.push([t[i], v]);
      }
      if (unordered) pts.sort((a, b) => a[0] - b[0]);  // replayed batches arrive late
    }
    const end = newest();
    for (const [name, pts] of state.series) {
      let drop = 0;
      while (drop < pts.length && pts[drop][0] < end - state.windowMs) drop++;
      if (drop) pts.splice(0, drop);
      if (!pts.length) state.series.delete(name);
    }
    state.seq = samples.seq;
  }

  function newest() {
    let end = 0;
    for (const pts of state.series.values()) if (pts.length) end = Math.max(end, pts[pts.length - 1][0]);
    return end;
  }

  function oldest() {
    let start = Infinity;
    for (const pts of state.series.values()) if (pts.length) start = Math.min(start, pts[0][0]);
    return start === Infinity ? 0 : start;
  }

  const last = (name) => { const p = state.series.get(name); return p && p.length ? p[p.length - 1][1] : undefined; };

  // A chart of up to two series over the window: [{name, label}], a fixed top (percentages) or
  // one from the data, and the formatter of its values.
  function chart(lines, opts) {
    const wrap = el('div', { class: 'chart-wrap' });
    // Until the window has filled, the charts span what there is (at least a minute).
    const end = newest(), span = Math.min(state.windowMs, Math.max(60000, end - oldest()));
    const start = end - span;
    let top = opts.max || 0;
    if (!opts.max) {
      for (const l of lines) for (const [, v] of state.series.get(l.name) || []) top = Math.max(top, v);
      top = top > 0 ? top * 1.1 : 1;
    }
    const box = svg('svg', { class: 'chart', viewBox: `0 0 ${W} ${H}`, preserveAspectRatio: 'none',
                             role: 'img', 'data-series': lines.map((l) => l.name).join(' ') });
    box.append(svg('rect', { class: 'frame', x: 0, y: 0, width: W, height: H, 'vector-effect': 'non-scaling-stroke' }));
    box.append(svg('line', { class: 'grid-line', x1: 0, x2: W, y1: H / 2, y2: H / 2, 'vector-effect': 'non-scaling-stroke' }));
    lines.forEach((l, i) => {
      const pts = state.series.get(l.name) || [];
      const text = pts.map(([t, v]) => {
        const x = ((t - start) / span) * W;
        const y = H - (Math.min(Math.max(v, 0), top) / top) * H;
        return `${x.toFixed(1)},${y.toFixed(1)}`;
      }).join(' ');
      box.append(svg('polyline', { class: `s${i}`, points: text, 'data-series': l.name,
                                   'data-points': String(pts.length), 'vector-effect': 'non-scaling-stroke' }));
    });
    const title = svg('title');
    title.textContent = `${lines.map((l) => l.label).join(', ')}, last ${fmtDuration(span)}`;
    box.append(title);
    wrap.append(box);
    const legend = el('div', { class: 'legend' });
    const keys = el('span');
    lines.forEach((l, i) => {
      const v = last(l.name);
      keys.append(el('span', { class: `k${i}` }, `${l.label} ${v === undefined ? '—' : opts.fmt(v)}  `));
    });
    legend.append(keys, el('span', {}, `${fmtDuration(span)} · top ${opts.fmt(top)}`));
    wrap.append(legend);
    return wrap;
  }

  function card(title, now, ...charts) {
    const c = el('div', { class: 'card' });
    c.append(el('h4', { title }, title));
    if (now) c.append(el('div', { class: 'now', title: now }, now));
    c.append(...charts);
    return c;
  }

  const base = (dev) => String(dev).split(/[\\/]/).pop();

  function renderDetail(detail, row) {
    const latest = detail.latest || {};
    $('#detail').hidden = false;
    $('#detail-title').textContent = `${detail.agent_id}${row && row.hostname ? ' on ' + row.hostname : ''}`;
    if (row && state.intervalShownFor !== detail.agent_id && row.interval_ms) {
      $('#interval-seconds').value = String(Math.max(1, Math.round(row.interval_ms / 1000)));
      state.intervalShownFor = detail.agent_id;
    }
    const sys = latest.system || {};

    $('#machine').replaceChildren(
      card('CPU', `load ${num(sys.load_avg_1m).toFixed(2)} · ${num(sys.process_count)} processes`,
           chart([{ name: 'cpu', label: 'CPU' }, { name: 'iowait', label: 'I/O wait' }], { max: 100, fmt: fmtPct })),
      card('Memory', `${fmtBytes(num(sys.mem_total_bytes) - num(sys.mem_available_bytes))} of ${fmtBytes(sys.mem_total_bytes)} in use`,
           chart([{ name: 'mem', label: 'used' }], { max: 100, fmt: fmtPct })));

    const disks = latest.disks || [];
    const throughput = new Map();
    for (const d of disks) if (!d.mount_point) throughput.set(d.device || '', d);
    const volumes = [];
    const paired = new Set();
    for (const d of disks.filter((x) => x.mount_point).sort((a, b) => a.mount_point.localeCompare(b.mount_point))) {
      const charts = [chart([{ name: `vol_use:${d.mount_point}`, label: 'used' }], { max: 100, fmt: fmtPct })];
      const io = throughput.has(d.device) ? d.device : throughput.has(base(d.device)) ? base(d.device) : null;
      if (io !== null && !paired.has(io)) {
        paired.add(io);
        charts.push(chart([{ name: `dev_read:${io}`, label: 'read' }, { name: `dev_write:${io}`, label: 'write' }], { fmt: fmtRate }));
      }
      volumes.push(card(d.mount_point,
        `${d.device || '?'} · ${fmtBytes(d.used_bytes)} of ${fmtBytes(d.total_bytes)} (${fmtPct(d.usage_pct)})`, ...charts));
    }
    const idle = [];
    for (const [dev] of [...throughput].sort((a, b) => a[0].localeCompare(b[0]))) {
      if (paired.has(dev)) continue;
      const busy = [`dev_read:${dev}`, `dev_write:${dev}`].some((n) => (state.series.get(n) || []).some(([, v]) => v > 0));
      if (!busy) { idle.push(dev); continue; }  // loop and RAM devices would crowd the rest out
      volumes.push(card(dev || '(unnamed device)', 'throughput (no mounted volume reported)',
        chart([{ name: `dev_read:${dev}`, label: 'read' }, { name: `dev_write:${dev}`, label: 'write' }], { fmt: fmtRate })));
    }
    $('#volumes .grid').replaceChildren(...(volumes.length ? volumes : [el('p', { class: 'muted' }, 'No volume reported.')]));
    $('#idle-devices').textContent = idle.length
      ? `Devices without a volume and without I/O in the window: ${idle.join(', ')}.` : '';

    const nets = (latest.networks || []).slice().sort((a, b) => a.interface_name.localeCompare(b.interface_name));
    $('#interfaces .grid').replaceChildren(...(nets.length ? nets.map((n) => card(n.interface_name,
      `${num(n.rx_packets_per_sec)} / ${num(n.tx_packets_per_sec)} packets/s in / out · errors ${num(n.rx_errors)} / ${num(n.tx_errors)}`,
      chart([{ name: `if_rx:${n.interface_name}`, label: 'in' }, { name: `if_tx:${n.interface_name}`, label: 'out' }], { fmt: fmtRate })))
      : [el('p', { class: 'muted' }, 'No interface reported.')]));

    const gpus = (latest.gpus || []).slice().sort((a, b) => num(a.gpu_index) - num(b.gpu_index));
    $('#gpus').hidden = gpus.length === 0;
    $('#gpus .grid').replaceChildren(...gpus.map((g) => {
      const i = num(g.gpu_index);
      return card(`GPU ${i} ${g.gpu_name || ''}`,
        `${num(g.temperature_celsius).toFixed(0)} °C · ${num(g.power_draw_watts)} of ${num(g.power_limit_watts)} W · ${fmtBytes(g.memory_used_bytes)} of ${fmtBytes(g.memory_total_bytes)}`,
        chart([{ name: `gpu_util:${i}`, label: 'busy' }, { name: `gpu_mem:${i}`, label: 'memory' }], { max: 100, fmt: fmtPct }),
        chart([{ name: `gpu_temp:${i}`, label: 'temperature' }], { fmt: (v) => `${num(v).toFixed(0)} °C` }));
    }));

    const procs = (latest.top_processes || []).slice().sort((a, b) => num(b.cpu_pct) - num(a.cpu_pct));
    $('#processes tbody').replaceChildren(...procs.map((p) => {
      const tr = el('tr');
      tr.append(el('td', { class: 'num' }, String(num(p.pid))), el('td', {}, p.name || ''),
                el('td', { class: 'num' }, fmtPct(p.cpu_pct)), el('td', { class: 'num' }, fmtPct(p.mem_pct)),
                el('td', { class: 'num' }, fmtBytes(p.mem_rss_bytes)));
      return tr;
    }));
  }

  // --- polling ---

  function render(data, asked) {
    state.windowMs = data.window_ms || state.windowMs;
    if (!state.selected && data.agents.length) {
      // Nothing chosen yet: the first agent that sent something.
      const first = data.agents.find((a) => a.last_arrival_ms) || data.agents[0];
      select(first.agent_id);
    }
    renderRows(data);
    if (asked !== state.selected) return;  // the choice changed while this answer was on its way
    const detail = data.detail;
    if (!detail) { $('#detail').hidden = true; return; }
    if (detail.samples.seq < state.seq) {  // the server started again: start over
      state.seq = 0;
      state.series = new Map();
      return;
    }
    merge(detail.samples);
    renderDetail(detail, data.agents.find((a) => a.agent_id === asked));
  }

  async function poll() {
    clearTimeout(state.timer);
    if (state.inFlight) return;
    state.inFlight = true;
    const asked = state.selected;
    try {
      const r = await fetch(`/admin/live?agent=${encodeURIComponent(asked)}&since=${state.seq}`, { cache: 'no-store' });
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      render(await r.json(), asked);
    } catch (e) {
      $('#summary').textContent = `cannot reach the server (${e.message}); trying again`;
    } finally {
      state.inFlight = false;
      // A choice made while this answer was on its way is fetched at once.
      state.timer = setTimeout(poll, state.selected !== asked ? 0 : POLL_MS);
    }
  }

  function select(agent) {
    if (agent === state.selected) return;
    state.selected = agent;
    state.seq = 0;
    state.series = new Map();
    history.replaceState(null, '', `#${encodeURIComponent(agent)}`);
    for (const tr of document.querySelectorAll('#agents tbody tr')) {
      tr.setAttribute('aria-selected', String(tr.dataset.agent === agent));
    }
    $('#command-result').textContent = '';
    setTimeout(poll, 0);
  }

  // --- commands ---

  async function command(type) {
    const agent = state.selected;
    if (!agent) return;
    const body = { type, agent_id: agent };
    if (type === 'SET_INTERVAL') {
      const s = Math.round(Number($('#interval-seconds').value));
      if (!(s >= 1 && s <= 86400)) {
        $('#command-result').textContent = 'The interval is 1 to 86400 seconds.';
        return;
      }
      body.params = { interval_ms: String(s * 1000) };
    }
    if (type === 'RESTART' && !window.confirm(`Restart ${agent}? Its process ends and is started again by its service.`)) return;
    try {
      const r = await fetch('/admin/command', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      const j = await r.json();
      $('#command-result').textContent = r.ok
        ? `${type} sent to ${agent} on ${j.sent} stream(s)${j.sent ? '' : ' (no open stream)'}`
        : `${type} refused: ${j.error}`;
    } catch (e) {
      $('#command-result').textContent = `${type} failed: ${e.message}`;
    }
    setTimeout(poll, 300);
  }

  for (const b of document.querySelectorAll('button[data-command]')) {
    b.addEventListener('click', () => command(b.dataset.command));
  }
  poll();
})();
