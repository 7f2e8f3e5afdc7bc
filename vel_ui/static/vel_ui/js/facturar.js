// The invoice screens: "Copiar bloque" and "Copiar todo" of the copy blocks
// for the tax agency's form (clipboard API, with a hidden text area as the
// fallback where the API is missing or refused), and the live search of the
// invoice list (from two characters; an emptied box brings the list back).
(function () {
  "use strict";

  function textoBloque(bloque) {
    var titulo = bloque.querySelector("[data-titulo]");
    var lineas = [titulo ? titulo.textContent.trim() : ""];
    Array.prototype.forEach.call(bloque.querySelectorAll("[data-campo]"), function (campo) {
      var etiqueta = campo.querySelector("[data-etiqueta]");
      var valor = campo.querySelector("[data-valor]");
      lineas.push((etiqueta ? etiqueta.textContent.trim() : "") + ": " + (valor ? valor.textContent.trim() : ""));
    });
    return lineas.join("\n");
  }

  function copiarConArea(texto) {
    var area = document.createElement("textarea");
    area.value = texto;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.top = "-1000px";
    document.body.appendChild(area);
    area.select();
    var ok = false;
    try {
      ok = document.execCommand("copy");
    } catch (e) {
      ok = false;
    }
    document.body.removeChild(area);
    return ok;
  }

  function avisar(mensaje) {
    var estado = document.querySelector("[data-copiado]");
    if (!estado) return;
    estado.textContent = mensaje;
    estado.hidden = false;
    window.clearTimeout(avisar.temporizador);
    avisar.temporizador = window.setTimeout(function () { estado.hidden = true; }, 2500);
  }

  function copiar(texto, boton) {
    function hecho(ok) {
      avisar(ok ? "Copiado al portapapeles." : "No se pudo copiar: seleccione el texto y cópielo a mano.");
      if (ok && boton) {
        boton.classList.add("copiado");
        window.setTimeout(function () { boton.classList.remove("copiado"); }, 1200);
      }
    }
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(texto).then(function () { hecho(true); }, function () { hecho(copiarConArea(texto)); });
    } else {
      hecho(copiarConArea(texto));
    }
  }

  function iniciarCopia() {
    document.addEventListener("click", function (ev) {
      var boton = ev.target.closest ? ev.target.closest("[data-copiar-bloque], [data-copiar-todo]") : null;
      if (!boton) return;
      ev.preventDefault();
      if (boton.hasAttribute("data-copiar-bloque")) {
        copiar(textoBloque(boton.closest("[data-bloque]")), boton);
      } else {
        var textos = Array.prototype.map.call(document.querySelectorAll("[data-bloque]"), textoBloque);
        copiar(textos.join("\n\n"), boton);
      }
    });
  }

  function iniciarBusqueda() {
    var form = document.querySelector("[data-buscar-facturas]");
    if (!form) return;
    var caja = form.querySelector("input[name=q]");
    var tabla = document.getElementById("facturas-tabla");
    if (!caja || !tabla) return;
    var original = tabla.innerHTML;
    var url = form.getAttribute("data-buscar-facturas");
    var temporizador = null;
    var pedida = 0;
    caja.addEventListener("input", function () {
      window.clearTimeout(temporizador);
      temporizador = window.setTimeout(function () {
        var q = caja.value.trim();
        if (q === "") {
          tabla.innerHTML = original;
          return;
        }
        if (q.length < 2) return;
        var esta = ++pedida;
        fetch(url + "?q=" + encodeURIComponent(q), { credentials: "same-origin", headers: { "HX-Request": "true" } })
          .then(function (r) { return r.ok ? r.text() : ""; })
          .then(function (html) {
            if (esta !== pedida || !html) return;
            var cont = document.createElement("div");
            cont.innerHTML = html;
            var nueva = cont.querySelector("#facturas-tabla");
            if (nueva) tabla.innerHTML = nueva.innerHTML;
          })
          .catch(function () {});
      }, 300);
    });
  }

  function iniciar() {
    iniciarCopia();
    iniciarBusqueda();
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", iniciar);
  } else {
    iniciar();
  }
})();
