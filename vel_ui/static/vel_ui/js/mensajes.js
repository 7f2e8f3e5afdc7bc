// The message thread of the customer card. The thread is loaded when the
// Mensajes tab is opened (reading it marks the customer's messages read)
// and its bubbles are asked for again every 8 seconds, only while that tab
// is the active one and the window is visible, so that messages nobody is
// looking at stay unread. The card opens on that tab with the hash
// "#mensajes" (the inbox's links). Ctrl+Enter sends the reply.
(function () {
  "use strict";

  var INTERVALO_MS = 8000;

  function iniciar() {
    var pestana = document.getElementById("pestana-mensajes");
    var seccion = document.getElementById("mensajes-seccion");
    if (!pestana || !seccion || !window.htmx) return;
    var urlSeccion = seccion.getAttribute("data-url-seccion");
    var pidiendo = false;

    function activa() {
      return pestana.checked && document.visibilityState === "visible";
    }

    function alFinal() {
      var hilo = document.getElementById("mensajes-hilo");
      if (hilo) hilo.scrollTop = hilo.scrollHeight;
    }

    // A refresh keeps the reader where they are, unless they were at the
    // newest message: then the new ones come into view.
    function pedir(url, destino) {
      if (pidiendo || !url) return;
      var hilo = document.getElementById("mensajes-hilo");
      var abajo = !hilo || hilo.scrollHeight - hilo.scrollTop - hilo.clientHeight < 40;
      var arriba = hilo ? hilo.scrollTop : 0;
      pidiendo = true;
      htmx.ajax("GET", url, { target: destino, swap: "outerHTML" }).then(function () {
        pidiendo = false;
        var nuevo = document.getElementById("mensajes-hilo");
        if (abajo) alFinal();
        else if (nuevo) nuevo.scrollTop = arriba;
      }, function () {
        pidiendo = false;
      });
    }

    // The section once (with the form), then only the bubbles.
    function refrescar() {
      if (!activa()) return;
      var actual = document.getElementById("mensajes-seccion");
      var urlHilo = actual && actual.getAttribute("data-url-hilo");
      if (urlHilo) {
        if (document.getElementById("mensajes-hilo")) pedir(urlHilo, "#mensajes-hilo");
      } else {
        pedir(urlSeccion, "#mensajes-seccion");
      }
    }

    pestana.addEventListener("change", refrescar);
    document.addEventListener("visibilitychange", refrescar);
    window.setInterval(refrescar, INTERVALO_MS);
    document.body.addEventListener("htmx:afterSwap", function (e) {
      if (e.target && e.target.id === "mensajes-seccion") alFinal();
    });
    document.addEventListener("keydown", function (e) {
      if (e.key !== "Enter" || !(e.ctrlKey || e.metaKey)) return;
      var caja = e.target;
      if (caja && caja.id === "mensaje-texto" && caja.form) {
        e.preventDefault();
        caja.form.requestSubmit();
      }
    });

    if (window.location.hash === "#mensajes") pestana.checked = true;
    refrescar();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", iniciar);
  else iniciar();
})();
