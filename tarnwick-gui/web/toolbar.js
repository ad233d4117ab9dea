// The toolbar's overflow: the controls beyond the core row (class "toolbar-extra": the replay bar,
// Rec, the view toggles, the alerts bell) stay in the row while it has room and fold into the menu
// behind `toolbar-more` when the window is too narrow, so that no control is ever cut off the right
// edge and the status text keeps its room. Controls keep their ids and listeners when they move;
// only their place in the document changes.

// The alerts bell is one of the controls; it must exist first.
import './alerts.js';

export const OrloToolbar = (() => {
  const $ = (id) => document.getElementById(id);
  const toolbar = $('toolbar');
  const more = $('toolbar-more');
  const menu = $('toolbar-menu');
  const lastItem = $('settings-btn');

  // In row order; a folded control is listed in the menu in this order too.
  const extras = Array.from(toolbar.querySelectorAll('.toolbar-extra'));
  // Which control folds first when room runs out: the view toggles, the depth view's choice (its
  // key switches too), then Rec, then the bell (it carries the unseen-alerts count), and last the
  // replay bar (its clock is read while replaying).
  const FOLD_PRIORITY = [
    'cum-checkbox',
    'vap-checkbox',
    'heatmap-checkbox',
    'view-select',
    'record-btn',
    'alerts-btn',
    'replay-bar',
  ];
  const foldOrder = FOLD_PRIORITY.map((id) => extras.find((node) => node.id === id || node.contains($(id)))).filter(
    Boolean,
  );
  for (const node of extras) if (!foldOrder.includes(node)) foldOrder.push(node);

  // Each control's place in the row, kept by a marker that never moves.
  const homes = new Map(extras.map((node) => [node, node.parentNode.insertBefore(document.createComment(''), node)]));

  function isOpen() {
    return !menu.classList.contains('hidden');
  }

  function open() {
    if (menu.childElementCount === 0) return;
    // Under the button, right edges aligned.
    const bar = toolbar.getBoundingClientRect();
    menu.style.right = Math.max(0, bar.right - more.getBoundingClientRect().right) + 'px';
    menu.classList.remove('hidden');
    more.setAttribute('aria-expanded', 'true');
  }

  function close() {
    menu.classList.add('hidden');
    more.setAttribute('aria-expanded', 'false');
  }

  // The row's content runs past its right padding: the last control would be clipped.
  function overflows() {
    const bar = toolbar.getBoundingClientRect();
    const padRight = parseFloat(getComputedStyle(toolbar).paddingRight) || 0;
    return lastItem.getBoundingClientRect().right > bar.right - padRight + 0.5;
  }

  function unfold(node) {
    const home = homes.get(node);
    if (node.previousSibling !== home) home.after(node);
  }

  function fold(node) {
    // Folded controls sit in the menu in row order.
    const after = extras.slice(extras.indexOf(node) + 1).find((n) => n.parentNode === menu);
    menu.insertBefore(node, after || null);
  }

  /// Puts every control back into the row, then folds them one by one until the row fits; when
  /// even the core row does not fit, it wraps onto a second line.
  function layout() {
    const focused = document.activeElement;
    toolbar.classList.remove('wrapped');
    for (const node of extras) unfold(node);
    more.classList.add('hidden');
    for (const node of foldOrder) {
      if (!overflows()) break;
      fold(node);
      more.classList.remove('hidden');
    }
    if (overflows()) toolbar.classList.add('wrapped');
    if (menu.childElementCount === 0) close();
    // Moving a node drops its focus; a control that had it keeps it in its new place.
    if (focused && focused !== document.activeElement && toolbar.contains(focused)) focused.focus();
  }

  let pending = false;
  function scheduleLayout() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      layout();
    });
  }

  function wire() {
    more.addEventListener('click', () => (isOpen() ? close() : open()));
    // The alerts dialog takes over from the menu.
    $('alerts-btn').addEventListener('click', () => close());

    // Escape closes the open menu and does nothing else (the page's own Escape opens the
    // settings dialog, which must not happen underneath).
    window.addEventListener(
      'keydown',
      (e) => {
        if (e.key !== 'Escape' || !isOpen()) return;
        e.preventDefault();
        e.stopImmediatePropagation();
        const inside = menu.contains(document.activeElement);
        close();
        if (inside) more.focus();
      },
      true,
    );
    // A click or the focus anywhere else closes it.
    document.addEventListener(
      'pointerdown',
      (e) => {
        if (isOpen() && !menu.contains(e.target) && !more.contains(e.target)) close();
      },
      true,
    );
    document.addEventListener('focusin', (e) => {
      if (isOpen() && !menu.contains(e.target) && e.target !== more) close();
    });
    // Enter works on the toolbar's check boxes as Space does.
    toolbar.addEventListener('keydown', (e) => {
      const t = e.target;
      if (e.key === 'Enter' && t.tagName === 'INPUT' && t.type === 'checkbox') {
        e.preventDefault();
        t.click();
      }
    });

    window.addEventListener('resize', scheduleLayout);
    // Widths that change without a resize: the replay bar comes and goes, the depth value may
    // grow a digit, and the fonts may still be loading.
    const observer = new MutationObserver(scheduleLayout);
    observer.observe($('replay-bar'), { attributes: true, attributeFilter: ['class'] });
    observer.observe($('depth-value'), { childList: true, characterData: true, subtree: true });
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(scheduleLayout);
  }

  wire();
  layout();

  return { layout, open, close, isOpen };
})();
