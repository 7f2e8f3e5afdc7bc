// Line rows of repair orders and estimates. A row carries its inputs
// without a form of its own: Enter in one of them presses the row's save
// button (which sends the row's inputs) and Escape cancels an edit. When the
// section names an article search (data-articulos-url), typing a
// description on the add row lists matching articles; choosing one fills
// description, price, VAT rate and type. Without that address the
// suggestions do nothing. Everything is delegated from the document, so it
// keeps working after htmx replaces the section.
(function () {
  "use strict";

  var MINIMO = 2;
  var ESPERA_MS = 250;
  var temporizador = null;
  var consulta = 0;
  var enfocarAlta = false;

  function seccionDe(el) { return el.closest ? el.closest("[data-lineas]") : null; }
  function fila(el) { return el.closest ? el.closest("tr") : null; }
  function listaDe(input) {
    var celda = input.closest(".celda-sugerencias");
    return celda ? celda.querySelector(".sugerencias") : null;
  }

  function cerrar(lista) {
    if (!lista) return;
    lista.hidden = true;
    lista.innerHTML = "";
  }

  function decimal(texto) { return String(texto == null ? "" : texto).replace(".", ","); }

  function elegir(input, articulo) {
    var tr = fila(input);
    if (!tr) return;
    input.value = articulo.descripcion || "";
    var precio = tr.querySelector("[name=precio_unitario]");
    if (precio && articulo.precio != null) precio.value = decimal(articulo.precio);
    var iva = tr.querySelector("[name=tipo_iva]");
    if (iva && articulo.tipo_iva != null) iva.value = decimal(articulo.tipo_iva);
    var tipo = tr.querySelector("select[name=tipo]");
    if (tipo && articulo.tipo) {
      for (var i = 0; i < tipo.options.length; i++) {
        if (tipo.options[i].value === articulo.tipo) { tipo.selectedIndex = i; break; }
      }
    }
    cerrar(listaDe(input));
    var cantidad = tr.querySelector("[name=cantidad]");
    if (cantidad) cantidad.focus();
  }

  function pintar(input, articulos) {
    var lista = listaDe(input);
    if (!lista) return;
    lista.innerHTML = "";
    if (!articulos.length) { lista.hidden = true; return; }
    articulos.forEach(function (a, i) {
      var li = document.createElement("li");
      li.setAttribute("role", "option");
      li.id = "sugerencia-" + i;
      var ref = document.createElement("span");
      ref.className = "sugerencia-ref";
      ref.textContent = a.referencia || "";
      var desc = document.createElement("span");
      desc.className = "sugerencia-desc";
      desc.textContent = a.descripcion || "";
      var precio = document.createElement("span");
      precio.className = "sugerencia-precio";
      precio.textContent = a.precio != null ? decimal(a.precio) + " €" : "";
      li.appendChild(ref);
      li.appendChild(desc);
      li.appendChild(precio);
      li.addEventListener("mousedown", function (e) {
        e.preventDefault();  // keep the focus in the input
        elegir(input, a);
      });
      lista.appendChild(li);
    });
    lista._articulos = articulos;
    lista._activo = -1;
    lista.hidden = false;
  }

  function buscar(input) {
    var seccion = seccionDe(input);
    var url = seccion ? seccion.getAttribute("data-articulos-url") : "";
    if (!url) return;
    var q = input.value.trim();
    if (q.length < MINIMO) { cerrar(listaDe(input)); return; }
    var esta = ++consulta;
    var sep = url.indexOf("?") < 0 ? "?" : "&";
    fetch(url + sep + "q=" + encodeURIComponent(q), { credentials: "same-origin", headers: { "Accept": "application/json" } })
      .then(function (r) { return r.ok ? r.json() : { articulos: [] }; })
      .then(function (datos) {
        if (esta !== consulta) return;  // a newer query is on its way
        pintar(input, Array.isArray(datos.articulos) ? datos.articulos : []);
      })
      .catch(function () { cerrar(listaDe(input)); });
  }

  function marcar(lista, indice) {
    var items = lista.querySelectorAll("li");
    if (!items.length) return;
    lista._activo = (indice + items.length) % items.length;
    for (var i = 0; i < items.length; i++) items[i].classList.toggle("activa", i === lista._activo);
  }

  document.addEventListener("input", function (e) {
    var input = e.target;
    if (!input.matches || !input.matches("[data-lineas] [data-sugerencias]")) return;
    clearTimeout(temporizador);
    temporizador = setTimeout(function () { buscar(input); }, ESPERA_MS);
  });

  document.addEventListener("keydown", function (e) {
    var el = e.target;
    if (!el.matches || !el.matches("[data-lineas] tr input, [data-lineas] tr select")) return;
    var lista = el.matches("[data-sugerencias]") ? listaDe(el) : null;
    var abierta = lista && !lista.hidden;
    if (abierta && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      marcar(lista, lista._activo + (e.key === "ArrowDown" ? 1 : -1));
      return;
    }
    if (e.key === "Enter") {
      e.preventDefault();
      if (abierta && lista._activo >= 0 && lista._articulos) {
        elegir(el, lista._articulos[lista._activo]);
        return;
      }
      var guardar = fila(el) && fila(el).querySelector("[data-guardar]");
      if (guardar) guardar.click();
    } else if (e.key === "Escape") {
      if (abierta) { cerrar(lista); return; }
      var cancelar = fila(el) && fila(el).querySelector("[data-cancelar]");
      if (cancelar) cancelar.click();
    }
  });

  document.addEventListener("focusout", function (e) {
    var el = e.target;
    if (el.matches && el.matches("[data-lineas] [data-sugerencias]")) {
      setTimeout(function () { cerrar(listaDe(el)); }, 150);
    }
  });

  document.addEventListener("click", function (e) {
    var boton = e.target.closest ? e.target.closest("[data-lineas] [data-alta]") : null;
    if (boton) enfocarAlta = true;
  }, true);

  // After the section is replaced: the row being edited gets the focus, or
  // the add row again after adding, so lines can be typed one after another.
  document.addEventListener("htmx:afterSettle", function (e) {
    var seccion = e.target;
    if (!seccion || !seccion.matches || !seccion.matches("[data-lineas]")) return;
    var editando = seccion.querySelector(".linea-edicion input[name=descripcion]");
    if (editando) { editando.focus(); editando.select(); enfocarAlta = false; return; }
    if (enfocarAlta) {
      enfocarAlta = false;
      var alta = seccion.querySelector("[data-sugerencias]");
      if (alta) alta.focus();
    }
  });
})();
