// Import and export page: the arrows that reorder the export columns. The
// order travels in the hidden field orden_columnas; without this script the
// columns keep the order the page was drawn in.
(function () {
  "use strict";
  var lista = document.getElementById("ie-columnas");
  var orden = document.getElementById("id_orden_columnas");
  if (!lista || !orden) return;

  function actualizar() {
    var items = lista.querySelectorAll("li[data-campo]");
    var claves = [];
    for (var i = 0; i < items.length; i++) {
      claves.push(items[i].getAttribute("data-campo"));
      items[i].querySelector('[data-mover="arriba"]').disabled = i === 0;
      items[i].querySelector('[data-mover="abajo"]').disabled = i === items.length - 1;
    }
    orden.value = claves.join(",");
  }

  lista.addEventListener("click", function (ev) {
    var boton = ev.target.closest && ev.target.closest("button[data-mover]");
    if (!boton) return;
    var item = boton.closest("li");
    if (boton.getAttribute("data-mover") === "arriba" && item.previousElementSibling) {
      lista.insertBefore(item, item.previousElementSibling);
    } else if (boton.getAttribute("data-mover") === "abajo" && item.nextElementSibling) {
      lista.insertBefore(item.nextElementSibling, item);
    }
    actualizar();
    boton.focus();
  });
  actualizar();
})();
