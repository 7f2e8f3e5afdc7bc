// Purchase-order page: the state buttons that ask before they act (the
// receipt books stock and cannot be undone).
(function () {
  "use strict";
  document.addEventListener("click", function (ev) {
    var boton = ev.target.closest && ev.target.closest("button[data-confirmar]");
    if (!boton) return;
    if (!window.confirm(boton.getAttribute("data-confirmar"))) ev.preventDefault();
  });
})();
