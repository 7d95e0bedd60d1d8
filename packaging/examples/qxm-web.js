// The course selection's web page: nginx puts this script into wetty's page
// (nginx-qxm.conf), where it runs before wetty's own. It fits the program's
// screens, 82 columns by 30 rows, to the window by the font's size (a phone
// held either way), and lets the first screen begin at the terminal's top row,
// as in a terminal over SSH.
(() => {
  'use strict';
  const columns = 82, rows = 30, smallest = 4;
  let term;
  // wetty names its terminal window.wetty_term as soon as it has made it,
  // before it first sizes it and before the session's first output.
  Object.defineProperty(window, 'wetty_term', {
    configurable: true,
    get: () => term,
    set: (made) => {
      term = made;
      adapt(made);
    },
  });

  function adapt(t) {
    const resize = t.resizeTerm;
    t.resizeTerm = function (...args) {
      // At most wetty's own size, or the one set in its options.
      fitFont(t, (t.loadOptions().xterm || {}).fontSize || t.options.fontSize);
      return resize.apply(this, args);
    };
    // wetty starts a line of its own when the session begins; on a terminal
    // still empty the screens start at its top instead.
    const writeln = t.writeln;
    t.writeln = function (data, done) {
      const b = this.buffer.active;
      if (data === '' && b.baseY === 0 && b.cursorY === 0 && b.cursorX === 0) {
        if (done) done();
        return;
      }
      return writeln.call(this, data, done);
    };
  }

  // The largest font, up to `largest`, in which the window holds the screens.
  function fitFont(t, largest) {
    let size = largest;
    for (let tries = 0; tries < 50; tries++) {
      t.options.fontSize = size;
      const fits = t.fitAddon.proposeDimensions();
      if (!fits || (fits.cols >= columns && fits.rows >= rows) || size <= smallest) return;
      const shrink = Math.min(fits.cols / columns, fits.rows / rows);
      size = Math.max(smallest, Math.min(size - 0.25, Math.floor(size * shrink * 4) / 4));
    }
  }
})();
