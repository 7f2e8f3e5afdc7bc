// Agenda pages: the day modal (a day of the calendar loads its detail with
// htmx into the dialog, which then opens), the filters that apply on change,
// the hour fields of a block that only matter for part of a day, and the
// searchable customer selector of the new-appointment form. Without script
// every link and form still works as a plain page.
(function () {
  "use strict";

  function modalDelDia() {
    var dialogo = document.getElementById("modal-dia");
    if (!dialogo || typeof dialogo.showModal !== "function") return;
    document.body.addEventListener("htmx:afterSwap", function (e) {
      if (e.detail && e.detail.target && e.detail.target.id === "modal-dia-cuerpo" && !dialogo.open) {
        dialogo.showModal();
      }
    });
    dialogo.addEventListener("click", function (e) {
      // A click on the backdrop lands on the dialog itself.
      if (e.target === dialogo || e.target.closest("[data-cerrar-modal]")) dialogo.close();
    });
  }

  function filtrosAlCambiar() {
    document.querySelectorAll("select[data-autoenvio]").forEach(function (s) {
      s.addEventListener("change", function () {
        if (s.form) s.form.submit();
      });
    });
  }

  function tramoDeHoras() {
    var casilla = document.querySelector("input[data-dia-completo]");
    if (!casilla) return;
    var horas = document.querySelectorAll("input[data-tramo]");
    function aplicar() {
      horas.forEach(function (h) {
        h.disabled = casilla.checked;
        h.required = !casilla.checked;
      });
    }
    casilla.addEventListener("change", aplicar);
    aplicar();
  }

  // Text without case or accents, for the selector's search.
  function plano(texto) {
    return (texto || "").normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
  }

  function selectorBuscable(select) {
    var buscador = document.createElement("input");
    buscador.type = "search";
    buscador.className = "combobox-buscar";
    buscador.placeholder = "Buscar…";
    buscador.setAttribute("aria-label", "Buscar en la lista");
    select.parentNode.insertBefore(buscador, select);
    var opciones = Array.prototype.slice.call(select.options);
    buscador.addEventListener("input", function () {
      var q = plano(buscador.value.trim());
      var vistas = [];
      opciones.forEach(function (o) {
        var ve = !q || (o.value && plano(o.text).indexOf(q) >= 0);
        o.hidden = !ve;
        if (ve && o.value) vistas.push(o);
      });
      // While searching the list stays open; one match is chosen at once.
      select.size = q ? Math.min(8, Math.max(2, vistas.length + 1)) : 0;
      if (vistas.length === 1) select.value = vistas[0].value;
    });
    select.addEventListener("change", function () {
      if (buscador.value) {
        buscador.value = "";
        opciones.forEach(function (o) { o.hidden = false; });
        select.size = 0;
      }
    });
  }

  function iniciar() {
    modalDelDia();
    filtrosAlCambiar();
    tramoDeHoras();
    document.querySelectorAll("select[data-combobox]").forEach(selectorBuscable);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", iniciar);
  else iniciar();
})();
