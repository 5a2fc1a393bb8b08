// The board's page: one WebSocket to vboard (JSON text frames), the console
// in xterm.js, the pins, the accelerometer's controls, the virtual clock and
// the waveform of the UART, SPI and chip-select lines. Everything shown comes
// from the board's own messages; the page keeps no time of its own.
'use strict';

(function () {
    var $ = function (id) { return document.getElementById(id); };
    var token = new URLSearchParams(location.search).get('token') || '';
    var socket = null;
    var backoffMs = 250;
    var GOING_AWAY = 1001;    // the WebSocket close code of a page let go
    var pins = [];            // in hello's order: each pin's level and direction cells
    var accelFilled = false;  // the inputs take the first state's values, then the user's

    // The console. The UART's bytes arrive as code points 0-255; they are
    // decoded as UTF-8 across messages, and a line feed starts a new line at
    // its left, as a terminal on a serial line does.
    var term = new Terminal({ cols: 80, rows: 22, fontSize: 13, rendererType: 'dom', scrollback: 1000,
                              convertEol: true });
    term.open($('terminal'));
    var decoder = new TextDecoder('utf-8');

    function bytesOf(text) {
        var bytes = new Uint8Array(text.length);
        for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xFF;
        return bytes;
    }

    // A key typed in the terminal is UTF-8 on the receive line, each byte one
    // code point. Long pastes go in pieces: the board closes a connection on a
    // message over 4 KiB, and a byte can take six characters in JSON.
    var KEY_PIECE = 512;
    term.on('data', function (data) {
        var bytes = unescape(encodeURIComponent(data));
        for (var at = 0; at < bytes.length; at += KEY_PIECE) {
            send({ type: 'key', data: bytes.slice(at, at + KEY_PIECE) });
        }
    });

    function send(message) {
        if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
    }

    // Virtual time as seconds, its digits grouped by three: 0.012 345 678 s.
    function formatTime(ns) {
        var s = Math.floor(ns / 1e9);
        var frac = String(ns - s * 1e9);
        while (frac.length < 9) frac = '0' + frac;
        return s + '.' + frac.slice(0, 3) + ' ' + frac.slice(3, 6) + ' ' + frac.slice(6) + ' s';
    }

    function formatCycles(n) {
        return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    }

    function hex16(v) {
        return '0x' + ((v & 0xFFFF) + 0x10000).toString(16).slice(1).toUpperCase();
    }

    // A sample typed as decimal (-32768 to 32767) or hex (0x0000 to 0xFFFF,
    // the raw register bits); null when it is neither.
    function parseSample(text) {
        text = text.trim();
        var v;
        if (/^0x[0-9a-f]{1,4}$/i.test(text)) {
            v = parseInt(text.slice(2), 16);
            return v >= 0x8000 ? v - 0x10000 : v;
        }
        if (/^[-+]?\d+$/.test(text)) {
            v = parseInt(text, 10);
            return v >= -32768 && v <= 32767 ? v : null;
        }
        return null;
    }

    // The pins as the board names them, PORT.PIN: one row per port, its
    // pins in order, each with its role, level and direction.
    function onHello(m) {
        // The board sends each new connection what the UART has sent so far
        // (its last 64 KiB): the terminal starts again from that.
        term.reset();
        decoder = new TextDecoder('utf-8');
        $('image').textContent = m.image || '';
        $('clock-hz').textContent = 'at ' + m.clock_hz / 1e6 + ' MHz';
        document.title = 'vboard ' + (m.image || '');
        var body = $('pins').tBodies[0];
        body.textContent = '';
        var rows = {};
        pins = m.pins.map(function (pin) {
            var port = pin.name.split('.')[0];
            if (!rows[port]) {
                rows[port] = body.insertRow();
                var head = document.createElement('th');
                head.textContent = port;
                rows[port].appendChild(head);
            }
            var cell = rows[port].insertCell();
            cell.dataset.pin = pin.name;
            var parts = {};
            ['name', 'role', 'level', 'direction'].forEach(function (part) {
                parts[part] = document.createElement('div');
                parts[part].className = part;
                cell.appendChild(parts[part]);
            });
            parts.name.textContent = pin.name;
            parts.role.textContent = pin.role;
            if (pin.role) cell.classList.add('named');
            return { level: parts.level, dir: parts.direction };
        });
    }

    function onState(m) {
        var time = $('time');
        time.textContent = formatTime(m.time_ns);
        time.dataset.ns = m.time_ns;
        $('cycles').textContent = formatCycles(m.cycles);
        $('status').textContent = (m.running ? 'running' : 'paused') + ' at ' + m.speed;
        $('run').disabled = m.running;
        $('pause').disabled = !m.running;
        $('step').disabled = m.running;
        $('speed').value = m.speed;
        m.pins.forEach(function (p, i) {
            var pin = pins[i];
            if (!pin) return;
            pin.level.textContent = p.level;
            pin.level.className = 'level level-' + p.level;
            pin.dir.textContent = p.output ? 'output' : 'input';
            pin.dir.className = 'direction ' + (p.output ? 'output' : 'input');
        });
        var a = m.accel;
        $('accel-now').textContent = ['x', 'y', 'z'].map(function (axis) {
            return axis.toUpperCase() + ' ' + hex16(a[axis]) + ' (' + a[axis] + ')';
        }).join(', ');
        if (!accelFilled) {
            accelFilled = true;
            ['x', 'y', 'z'].forEach(function (axis) { $('accel-' + axis).value = hex16(a[axis]); });
        }
    }

    // The note of the last control the board carried out, and how many it
    // has carried out for this page (two alike are told apart by it).
    var doneCount = 0;
    function onDone(m) {
        var done = $('done');
        done.textContent = m.what + ' took effect at ' + formatTime(m.at_ns);
        done.dataset.what = m.what;
        done.dataset.atNs = m.at_ns;
        done.dataset.count = ++doneCount;
        if (m.what === 'accel') {
            $('accel-note').textContent = 'answering from ' + formatTime(m.at_ns) + ' on';
        }
    }

    // The waveform: one row per signal, each a step line through its edges
    // (the first is the level at from_ns), under an axis of virtual time.
    var WAVE_LABEL = 125, WAVE_AXIS = 28, WAVE_PAD = 8;

    // The unit the axis is labelled in: the largest in which a tick step is
    // at least a hundredth of one, so that labels of absolute time stay short.
    function timeUnit(step) {
        if (step >= 1e7) return { div: 1e9, name: 's' };
        if (step >= 1e4) return { div: 1e6, name: 'ms' };
        if (step >= 10) return { div: 1e3, name: 'µs' };
        return { div: 1, name: 'ns' };
    }

    // A tick step of 1, 2 or 5 times a power of ten, about eight ticks wide.
    function tickStep(span) {
        var raw = span / 8;
        var power = Math.pow(10, Math.floor(Math.log10(raw)));
        var steps = [1, 2, 5, 10];
        for (var i = 0; i < steps.length; i++) {
            if (steps[i] * power >= raw) return steps[i] * power;
        }
        return 10 * power;
    }

    function onWave(m) {
        var canvas = $('wave');
        var ctx = canvas.getContext('2d');
        ctx.clearRect(0, 0, canvas.width, canvas.height);
        if (!(m.to_ns > m.from_ns)) return;
        var width = canvas.width - WAVE_LABEL - WAVE_PAD;
        var rowHeight = (canvas.height - WAVE_AXIS - WAVE_PAD) / Math.max(1, m.signals.length);
        var span = m.to_ns - m.from_ns;
        var x = function (t) { return WAVE_LABEL + (t - m.from_ns) / span * width; };

        ctx.font = '12px sans-serif';
        ctx.textBaseline = 'middle';
        m.signals.forEach(function (signal, row) {
            var top = WAVE_PAD + row * rowHeight;
            var high = top + rowHeight * 0.2, low = top + rowHeight * 0.8;
            ctx.fillStyle = '#222';
            ctx.fillText(signal.name, 4, top + rowHeight / 2);
            ctx.strokeStyle = '#eee';
            ctx.beginPath();
            ctx.moveTo(WAVE_LABEL, top + rowHeight);
            ctx.lineTo(WAVE_LABEL + width, top + rowHeight);
            ctx.stroke();
            var edges = signal.edges;
            if (!edges.length) return;
            ctx.strokeStyle = '#1560bd';
            ctx.beginPath();
            var y = edges[0][1] ? high : low;
            ctx.moveTo(x(Math.max(edges[0][0], m.from_ns)), y);
            for (var i = 1; i < edges.length; i++) {
                var ex = x(edges[i][0]);
                ctx.lineTo(ex, y);
                y = edges[i][1] ? high : low;
                ctx.lineTo(ex, y);
            }
            ctx.lineTo(x(m.to_ns), y);
            ctx.stroke();
        });

        var step = tickStep(span);
        var unit = timeUnit(step);
        var decimals = Math.max(0, -Math.floor(Math.log10(step / unit.div) + 1e-9));
        var axisY = canvas.height - WAVE_AXIS;
        ctx.strokeStyle = '#888';
        ctx.fillStyle = '#444';
        ctx.textBaseline = 'top';
        ctx.textAlign = 'center';
        ctx.beginPath();
        ctx.moveTo(WAVE_LABEL, axisY);
        ctx.lineTo(WAVE_LABEL + width, axisY);
        for (var t = Math.ceil(m.from_ns / step) * step; t <= m.to_ns; t += step) {
            ctx.moveTo(x(t), axisY);
            ctx.lineTo(x(t), axisY + 5);
            var label = (t / unit.div).toFixed(decimals) + ' ' + unit.name;
            // Centred under its tick, kept inside the canvas at either end.
            var half = ctx.measureText(label).width / 2;
            ctx.fillText(label, Math.min(Math.max(x(t), half + 2), canvas.width - half - 2), axisY + 7);
        }
        ctx.stroke();
        ctx.textAlign = 'start';
        $('wave-window').textContent = '(virtual time ' + formatTime(m.from_ns) + ' to ' + formatTime(m.to_ns) + ')';
        canvas.dataset.signals = m.signals.map(function (s) { return s.name + ':' + s.edges.length; }).join(',');
    }

    var handlers = {
        hello: onHello,
        state: onState,
        uart: function (m) { term.write(decoder.decode(bytesOf(m.data), { stream: true })); },
        wave: onWave,
        done: onDone,
    };

    function connect() {
        var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
        socket = new WebSocket(scheme + location.host + '/ws?token=' + encodeURIComponent(token));
        $('link').textContent = 'connecting';
        socket.onopen = function () {
            backoffMs = 250;
            $('link').textContent = 'connected';
        };
        socket.onmessage = function (event) {
            var m;
            try {
                m = JSON.parse(event.data);
            } catch (e) {
                return;
            }
            var handler = handlers[m.type];
            if (handler) handler(m);
        };
        // The board lets a page go with "going away" when another page takes
        // it over (one page at a time): this one then waits to be asked
        // back, else the two would take it from each other in turns. Any
        // other drop is retried with a back-off from a quarter of a second
        // up to four.
        socket.onclose = function (event) {
            socket = null;
            if (event.code === GOING_AWAY) {
                $('link').textContent = 'another page has the board';
                $('reconnect').hidden = false;
                return;
            }
            $('link').textContent = 'reconnecting in ' + backoffMs / 1000 + ' s';
            setTimeout(connect, backoffMs);
            backoffMs = Math.min(backoffMs * 2, 4000);
        };
    }

    $('reconnect').onclick = function () {
        $('reconnect').hidden = true;
        connect();
    };
    $('run').onclick = function () { send({ type: 'run' }); };
    $('pause').onclick = function () { send({ type: 'pause' }); };
    $('step').onclick = function () { send({ type: 'step' }); };
    $('reset').onclick = function () { send({ type: 'reset' }); };
    $('speed').onchange = function () { send({ type: 'speed', value: $('speed').value }); };
    $('accel').onsubmit = function (event) {
        event.preventDefault();
        var sample = {};
        var bad = [];
        ['x', 'y', 'z'].forEach(function (axis) {
            var input = $('accel-' + axis);
            var v = parseSample(input.value);
            input.classList.toggle('invalid', v === null);
            if (v === null) bad.push(axis.toUpperCase());
            sample[axis] = v;
        });
        var note = $('accel-note');
        note.classList.toggle('error', bad.length > 0);
        if (bad.length) {
            note.textContent = bad.join(', ') + ': not a 16-bit sample';
            return;
        }
        note.textContent = 'sent';
        send({ type: 'accel', x: sample.x, y: sample.y, z: sample.z });
    };

    connect();
})();
