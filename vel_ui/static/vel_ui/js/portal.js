// The portal's live parts, without htmx: the home page's two live cards
// (asked for every 15 s), the free slots of the chosen date on the
// appointment form, and the message thread (asked for every 8 s). Every
// refresh waits while the tab is hidden.
(function () {
  "use strict";

  function visible() {
    return document.visibilityState === "visible";
  }

  function pedir(url) {
    return fetch(url, { credentials: "same-origin", headers: { "X-Requested-With": "fetch" } }).then(function (r) {
      if (!r.ok || r.redirected) throw new Error("respuesta " + r.status);
      return r.text();
    });
  }

  function contador() {
    var inicio = document.getElementById("portal-inicio");
    var url = inicio && inicio.getAttribute("data-url-contador");
    if (!url) return;
    window.setInterval(function () {
      if (!visible()) return;
      pedir(url).then(function (html) {
        var caja = document.createElement("div");
        caja.innerHTML = html;
        ["portal-tarjeta-mensajes", "portal-tarjeta-citas"].forEach(function (id) {
          var nueva = caja.querySelector("#" + id);
          var vieja = document.getElementById(id);
          if (nueva && vieja) vieja.replaceWith(nueva);
        });
      }).catch(function () {});
    }, 15000);
  }

  function franjas() {
    var form = document.getElementById("portal-cita-form");
    if (!form) return;
    var fecha = form.querySelector("#id_fecha");
    var hora = form.querySelector("#id_hora");
    var cualquiera = form.querySelector("#id_cualquier_hora");
    var url = form.getAttribute("data-url-franjas");
    function activar() {
      hora.disabled = cualquiera.checked;
    }
    cualquiera.addEventListener("change", activar);
    activar();
    fecha.addEventListener("change", function () {
      var elegida = hora.value;
      pedir(url + "?fecha=" + encodeURIComponent(fecha.value)).then(function (html) {
        hora.innerHTML = '<option value="">Sin preferencia</option>' + html;
        hora.value = elegida;
        if (hora.value !== elegida) hora.value = "";
      }).catch(function () {});
    });
  }

  function hilo() {
    var seccion = document.getElementById("portal-mensajes");
    var url = seccion && seccion.getAttribute("data-url-hilo");
    if (!url) return;
    function alFinal() {
      var h = document.getElementById("portal-hilo");
      if (h) h.scrollTop = h.scrollHeight;
    }
    alFinal();
    window.setInterval(function () {
      if (!visible()) return;
      pedir(url).then(function (html) {
        var actual = document.getElementById("portal-hilo");
        if (!actual) return;
        var abajo = actual.scrollHeight - actual.scrollTop - actual.clientHeight < 40;
        var caja = document.createElement("div");
        caja.innerHTML = html;
        var nuevo = caja.querySelector("#portal-hilo");
        if (!nuevo) return;
        actual.replaceWith(nuevo);
        if (abajo) alFinal();
      }).catch(function () {});
    }, 8000);
  }

  // On a phone the section chips scroll sideways: the current one in view.
  function menu() {
    var nav = document.querySelector(".portal-nav");
    var activo = nav && nav.querySelector("a.activo");
    if (activo) nav.scrollLeft = activo.offsetLeft - (nav.clientWidth - activo.clientWidth) / 2;
  }

  function iniciar() {
    menu();
    contador();
    franjas();
    hilo();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", iniciar);
  else iniciar();
})();
