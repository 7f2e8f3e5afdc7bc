// Vehicle card: tabs without reloading the page (the links still work
// without scripts, through ?tab=), copy buttons for plate and VIN, the
// confirmation of the deactivation and the one-click guard of "Crear OR".
(function () {
  "use strict";

  function mostrarPestana(raiz, clave) {
    var hay = false;
    raiz.querySelectorAll("[data-pestana]").forEach(function (a) {
      var activa = a.getAttribute("data-pestana") === clave;
      hay = hay || activa;
      a.classList.toggle("activa", activa);
      a.setAttribute("aria-selected", activa ? "true" : "false");
    });
    if (!hay) return false;
    raiz.querySelectorAll(".panel-pestana").forEach(function (panel) {
      panel.hidden = panel.id !== "panel-" + clave;
    });
    return true;
  }

  function copiar(texto, boton) {
    var hecho = function () {
      var antes = boton.textContent;
      boton.textContent = "Copiado";
      boton.classList.add("copiado");
      setTimeout(function () {
        boton.textContent = antes;
        boton.classList.remove("copiado");
      }, 1500);
    };
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(texto).then(hecho, function () {});
      return;
    }
    var area = document.createElement("textarea");
    area.value = texto;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    try {
      if (document.execCommand("copy")) hecho();
    } finally {
      document.body.removeChild(area);
    }
  }

  document.addEventListener("click", function (ev) {
    var pestana = ev.target.closest("[data-pestana]");
    if (pestana) {
      var raiz = pestana.closest("[data-pestanas]");
      if (raiz && mostrarPestana(raiz, pestana.getAttribute("data-pestana"))) {
        ev.preventDefault();
        var url = new URL(window.location.href);
        url.searchParams.set("tab", pestana.getAttribute("data-pestana"));
        url.searchParams.delete("msg");
        history.replaceState(null, "", url.pathname + url.search);
      }
      return;
    }
    var boton = ev.target.closest("[data-copiar]");
    if (boton) {
      ev.preventDefault();
      copiar(boton.getAttribute("data-copiar"), boton);
    }
  });

  document.addEventListener("submit", function (ev) {
    var form = ev.target;
    var pregunta = form.getAttribute("data-confirmar");
    if (pregunta && !window.confirm(pregunta)) {
      ev.preventDefault();
      return;
    }
    var unaVez = form.querySelector("[data-una-vez]");
    if (unaVez) {
      if (unaVez.disabled) {
        ev.preventDefault();
        return;
      }
      // Disabled after the browser has taken the click, so the form still posts.
      setTimeout(function () { unaVez.disabled = true; }, 0);
    }
  });
})();
