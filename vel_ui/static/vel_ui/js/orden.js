// Tabs of the repair-order page. The active tab lives in the address's
// hash ("#tareas"), so a reload or a copied link opens the same tab; an
// unknown hash opens the first one.
(function () {
  "use strict";

  function iniciar() {
    var lista = document.querySelector("[data-pestanas]");
    if (!lista) return;
    var botones = Array.prototype.slice.call(lista.querySelectorAll("[data-pestana]"));
    if (!botones.length) return;
    var nombres = botones.map(function (b) { return b.getAttribute("data-pestana"); });

    function mostrar(nombre, enfocar) {
      if (nombres.indexOf(nombre) < 0) nombre = nombres[0];
      botones.forEach(function (b) {
        var activa = b.getAttribute("data-pestana") === nombre;
        b.setAttribute("aria-selected", activa ? "true" : "false");
        b.tabIndex = activa ? 0 : -1;
        b.classList.toggle("activa", activa);
        var panel = document.getElementById(b.getAttribute("aria-controls"));
        if (panel) panel.hidden = !activa;
        if (activa && enfocar) b.focus();
      });
    }

    function elegir(nombre, enfocar) {
      if (window.history && history.replaceState) {
        history.replaceState(history.state, "", "#" + encodeURIComponent(nombre));
      } else {
        window.location.hash = nombre;
      }
      mostrar(nombre, enfocar);
    }

    function desdeHash() {
      var hash = window.location.hash.replace(/^#/, "");
      try { hash = decodeURIComponent(hash); } catch (e) { hash = ""; }
      mostrar(hash, false);
    }

    botones.forEach(function (b, i) {
      b.addEventListener("click", function () { elegir(b.getAttribute("data-pestana"), false); });
      b.addEventListener("keydown", function (e) {
        var destino = null;
        if (e.key === "ArrowRight") destino = (i + 1) % botones.length;
        else if (e.key === "ArrowLeft") destino = (i - 1 + botones.length) % botones.length;
        else if (e.key === "Home") destino = 0;
        else if (e.key === "End") destino = botones.length - 1;
        if (destino === null) return;
        e.preventDefault();
        elegir(nombres[destino], true);
      });
    });
    window.addEventListener("hashchange", desdeHash);
    desdeHash();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", iniciar);
  else iniciar();
})();
