// Runs once per loaded call page, before the application's own scripts: relays the page's widget messages
// to the call window, adds the minimise button, moves and resizes the frameless window, offers a toast and
// the fullscreen class. Only window.dreltCall, window.dreltToast and window.dreltFit leak.
(function () {
  'use strict';
  var root = document.documentElement;

  function send(s) {
    try {
      window.ipc.postMessage(s);
    } catch (e) {}
  }

  window.dreltCall = {};

  window.dreltToast = function (t) {
    var el = document.getElementById('drelt-toast');
    if (!el) {
      if (!document.body) return;
      el = document.createElement('div');
      el.id = 'drelt-toast';
      document.body.appendChild(el);
    }
    el.textContent = t;
    el.style.opacity = '1';
    clearTimeout(el.dreltHide);
    el.dreltHide = setTimeout(function () {
      el.style.opacity = '0';
    }, 3500);
  };

  // The page's own requests, and its answers to requests other than the call window's own ("drelt-").
  // Messages from other windows (frames inside the page) are never relayed.
  window.addEventListener('message', function (e) {
    var d = e.data;
    if (e.source !== window || typeof d !== 'object' || d === null) return;
    var relay;
    if (d.response) {
      var id = d.requestId === undefined || d.requestId === null ? '' : String(d.requestId);
      relay = d.api === 'toWidget' && id.indexOf('drelt-') !== 0;
    } else {
      relay = d.api === 'fromWidget';
    }
    if (!relay) return;
    var text;
    try {
      text = JSON.stringify(d);
    } catch (err) {
      return;
    }
    send('P ' + text);
  });

  window.dreltFit = function (on) {
    root.classList.toggle('drelt-full', !!on);
  };

  function addMinimise() {
    if (document.getElementById('drelt-min')) return;
    var b = document.createElement('button');
    b.type = 'button';
    b.id = 'drelt-min';
    b.title = 'Свернуть';
    b.innerHTML =
      '<svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"' +
      ' stroke-linecap="round" stroke-linejoin="round"><path d="M6 9l6 6l6 -6"/></svg>';
    b.addEventListener('click', function (e) {
      e.stopPropagation();
      send('M');
    });
    document.body.appendChild(b);
  }
  if (document.body) addMinimise();
  else document.addEventListener('DOMContentLoaded', addMinimise);

  var E = 8, C = 16, THRESHOLD = 4;
  var INTERACTIVE =
    'button,a,input,select,textarea,label,video[controls],[contenteditable],[draggable=true],[role=button],' +
    '[role=slider],[role=link],[role=tab],[role=option],[role=switch],[role=checkbox],[role=radio],' +
    '[role^=menuitem]';
  var CURSORS = { n: 'move', nw: 'nwse-resize', se: 'nwse-resize', ne: 'nesw-resize', sw: 'nesw-resize',
                  w: 'ew-resize', e: 'ew-resize', s: 'ns-resize' };
  var pending = null;

  function full() {
    return root.classList.contains('drelt-full');
  }

  function edgeAt(x, y) {
    var w = window.innerWidth, h = window.innerHeight;
    var left = x < E, right = x >= w - E, top = y < E, bottom = y >= h - E;
    var v = '', hz = '';
    if (top || ((left || right) && y < C)) v = 'n';
    else if (bottom || ((left || right) && y >= h - C)) v = 's';
    if (left || ((top || bottom) && x < C)) hz = 'w';
    else if (right || ((top || bottom) && x >= w - C)) hz = 'e';
    return v + hz;
  }

  function interactive(target) {
    return !!(target && target.closest && target.closest(INTERACTIVE));
  }

  document.addEventListener('pointerdown', function (e) {
    pending = null;
    if (e.button !== 0 || full()) return;
    var edge = edgeAt(e.clientX, e.clientY);
    if (edge) {
      e.preventDefault();
      e.stopPropagation();
      send(edge === 'n' ? 'G' : 'Z ' + edge);
      return;
    }
    if (!interactive(e.target)) pending = { x: e.clientX, y: e.clientY };
  }, true);

  document.addEventListener('pointermove', function (e) {
    if (pending && (e.buttons & 1)) {
      if (Math.abs(e.clientX - pending.x) + Math.abs(e.clientY - pending.y) >= THRESHOLD) {
        pending = null;
        send('G');
      }
      return;
    }
    pending = null;
    var edge = e.buttons || full() ? '' : edgeAt(e.clientX, e.clientY);
    if (edge) {
      root.setAttribute('data-edge', edge);
      root.style.setProperty('--edge', CURSORS[edge]);
    } else if (root.hasAttribute('data-edge')) {
      root.removeAttribute('data-edge');
    }
  }, true);

  document.addEventListener('pointerup', function () {
    pending = null;
  }, true);
})();
