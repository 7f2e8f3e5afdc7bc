// Address suggestions for the forms: an input with
// data-direccion-autocomplete="<url>" asks that address for suggestions
// (?q=, JSON {"resultados": [{direccion, cp, municipio, provincia}]}) while
// the user types, and the one chosen fills the fields of the same form that
// carry data-dir-campo="direccion" | "cp" | "municipio" | "provincia".
(function () {
  "use strict";

  var ESPERA_MS = 300;
  var MINIMO = 3;

  function preparar(input) {
    var url = input.getAttribute("data-direccion-autocomplete");
    var form = input.form || document;
    var lista = document.createElement("ul");
    lista.className = "sugerencias";
    lista.setAttribute("role", "listbox");
    lista.hidden = true;
    input.setAttribute("autocomplete", "off");
    input.setAttribute("aria-autocomplete", "list");
    input.parentNode.classList.add("con-sugerencias");
    input.parentNode.appendChild(lista);

    var temporizador = null;
    var pedida = 0;
    var resultados = [];
    var marcada = -1;

    function cerrar() {
      lista.hidden = true;
      lista.innerHTML = "";
      resultados = [];
      marcada = -1;
    }

    function rellenar(r) {
      var valores = { direccion: r.direccion, cp: r.cp, municipio: r.municipio, provincia: r.provincia };
      Object.keys(valores).forEach(function (campo) {
        var destino = form.querySelector('[data-dir-campo="' + campo + '"]');
        if (destino && valores[campo]) destino.value = valores[campo];
      });
      cerrar();
    }

    function marcar(i) {
      marcada = i;
      Array.prototype.forEach.call(lista.children, function (li, k) {
        li.setAttribute("aria-selected", k === i ? "true" : "false");
      });
    }

    function mostrar(items) {
      lista.innerHTML = "";
      resultados = items;
      marcada = -1;
      items.forEach(function (r, i) {
        var li = document.createElement("li");
        li.setAttribute("role", "option");
        li.textContent = [r.direccion, [r.cp, r.municipio].filter(Boolean).join(" "), r.provincia]
          .filter(Boolean)
          .join(", ");
        li.addEventListener("mousedown", function (e) {
          e.preventDefault();
          rellenar(resultados[i]);
        });
        lista.appendChild(li);
      });
      lista.hidden = items.length === 0;
    }

    function pedir() {
      var texto = input.value.trim();
      if (texto.length < MINIMO) {
        cerrar();
        return;
      }
      var esta = ++pedida;
      fetch(url + "?q=" + encodeURIComponent(texto), { headers: { Accept: "application/json" } })
        .then(function (r) { return r.ok ? r.json() : { resultados: [] }; })
        .then(function (datos) {
          if (esta === pedida) mostrar((datos && datos.resultados) || []);
        })
        .catch(function () { if (esta === pedida) cerrar(); });
    }

    input.addEventListener("input", function () {
      clearTimeout(temporizador);
      temporizador = setTimeout(pedir, ESPERA_MS);
    });
    input.addEventListener("keydown", function (e) {
      if (lista.hidden) return;
      if (e.key === "ArrowDown") {
        e.preventDefault();
        marcar(Math.min(marcada + 1, resultados.length - 1));
      } else if (e.key === "ArrowUp") {
        e.preventDefault();
        marcar(Math.max(marcada - 1, 0));
      } else if (e.key === "Enter" && marcada >= 0) {
        e.preventDefault();
        rellenar(resultados[marcada]);
      } else if (e.key === "Escape") {
        cerrar();
      }
    });
    input.addEventListener("blur", function () { setTimeout(cerrar, 150); });
  }

  function iniciar() {
    document.querySelectorAll("[data-direccion-autocomplete]").forEach(preparar);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", iniciar);
  else iniciar();
})();
