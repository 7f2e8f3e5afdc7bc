// Charts of the reports page and the dashboard, drawn with Chart.js from the
// data the page carries in <script type="application/json" id="datos-graficas">.
//
// Every <canvas data-grafica="KEY" data-forma="FORM"> draws datos[KEY]:
// - doughnut, barras-horizontales: {etiquetas, numeros, colores};
// - barras: {etiquetas, base, iva, total} (invoicing by month; a series that
//   is absent is left out, so the dashboard may send `total` alone).
// A canvas without data, or whose series are all zero, is left empty.
(function () {
  "use strict";

  var EUROS = new Intl.NumberFormat("es-ES", { style: "currency", currency: "EUR" });
  var SERIES_MES = [
    { clave: "base", etiqueta: "Base imponible", color: "#0b5cab" },
    { clave: "iva", etiqueta: "IVA", color: "#c98a16" },
    { clave: "total", etiqueta: "Total", color: "#137333" }
  ];

  function leerDatos() {
    var nodo = document.getElementById("datos-graficas");
    if (!nodo) return null;
    try {
      return JSON.parse(nodo.textContent);
    } catch (e) {
      return null;
    }
  }

  function hayValores(listas) {
    return listas.some(function (l) {
      return Array.isArray(l) && l.some(function (v) { return Number(v) !== 0; });
    });
  }

  function marcarVacia(canvas) {
    canvas.closest(".grafica-lienzo")?.classList.add("grafica-vacia");
  }

  function graficaEstados(canvas, d, forma) {
    if (!d || !hayValores([d.numeros])) return marcarVacia(canvas);
    var horizontal = forma === "barras-horizontales";
    return new Chart(canvas, {
      type: horizontal ? "bar" : "doughnut",
      data: {
        labels: d.etiquetas,
        datasets: [{ data: d.numeros, backgroundColor: d.colores, borderWidth: horizontal ? 0 : 2, borderColor: "#fff" }]
      },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        indexAxis: horizontal ? "y" : "x",
        plugins: { legend: { display: !horizontal, position: "right", labels: { boxWidth: 12 } } },
        scales: horizontal ? { x: { beginAtZero: true, ticks: { precision: 0 } } } : {}
      }
    });
  }

  function graficaMeses(canvas, d) {
    if (!d) return marcarVacia(canvas);
    var series = SERIES_MES.filter(function (s) { return Array.isArray(d[s.clave]); });
    if (!hayValores(series.map(function (s) { return d[s.clave]; }))) return marcarVacia(canvas);
    return new Chart(canvas, {
      type: "bar",
      data: {
        labels: d.etiquetas,
        datasets: series.map(function (s) {
          return { label: s.etiqueta, data: d[s.clave], backgroundColor: s.color, borderRadius: 3 };
        })
      },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        plugins: {
          legend: { position: "bottom", labels: { boxWidth: 12 } },
          tooltip: { callbacks: { label: function (c) { return c.dataset.label + ": " + EUROS.format(c.parsed.y); } } }
        },
        scales: { y: { beginAtZero: true, ticks: { callback: function (v) { return EUROS.format(v); } } } }
      }
    });
  }

  function dibujar() {
    if (typeof Chart === "undefined") return;
    var datos = leerDatos();
    if (!datos) return;
    document.querySelectorAll("canvas[data-grafica]").forEach(function (canvas) {
      var d = datos[canvas.dataset.grafica];
      var forma = canvas.dataset.forma || "doughnut";
      if (forma === "barras") graficaMeses(canvas, d);
      else graficaEstados(canvas, d, forma);
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", dibujar);
  else dibujar();
})();
