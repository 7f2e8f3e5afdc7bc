// Body inspection section of the repair order: a click on the drawing posts
// a new damage pin at that spot, as percentages (3 decimals, decimal point)
// of the drawing's own box, so the pin keeps its place at any size; a click
// on a pin goes to its description. The paint and background swatches
// recolour the drawing in the page only; the choice survives the section's
// re-renders but is never stored.
(function () {
  'use strict';
  // The section carries this script and htmx runs it again with each
  // re-render: the listeners are set once per page.
  if (window.velInspeccionLista) return;
  window.velInspeccionLista = true;

  var eleccion = { pintura: null, fondo: null, severidad: null };

  function seccionDe(el) {
    return el && el.closest ? el.closest('#seccion-inspeccion') : null;
  }

  function colocarPunto(ev, dibujo, seccion) {
    if (seccion.dataset.editable !== '1' || !window.htmx) return;
    var img = dibujo.querySelector('.inspeccion-svg');
    if (!img) return;
    var caja = img.getBoundingClientRect();
    if (!caja.width || !caja.height) return;
    var x = ((ev.clientX - caja.left) / caja.width) * 100;
    var y = ((ev.clientY - caja.top) / caja.height) * 100;
    if (!(x >= 0 && x <= 100 && y >= 0 && y <= 100)) return;
    var sev = seccion.querySelector('input[name="severidad_nueva"]:checked');
    window.htmx.ajax('POST', seccion.dataset.urlNuevo, {
      source: dibujo,
      target: '#seccion-inspeccion',
      swap: 'outerHTML',
      values: {
        vista: seccion.dataset.vista,
        estilo: seccion.dataset.estilo,
        severidad: sev ? sev.value : '',
        x: x.toFixed(3),
        y: y.toFixed(3),
        csrfmiddlewaretoken: seccion.dataset.csrf || ''
      }
    });
  }

  function marcar(grupo, boton) {
    grupo.querySelectorAll('.muestra').forEach(function (b) {
      b.classList.toggle('activa', b === boton);
    });
  }

  function aplicarPintura(seccion, idx) {
    var boton = seccion.querySelector('[data-pintura="' + idx + '"]');
    var img = seccion.querySelector('.inspeccion-svg');
    if (!boton || !img) return;
    img.style.filter = boton.dataset.filtro || '';
    marcar(boton.parentNode, boton);
  }

  function aplicarFondo(seccion, idx) {
    var boton = seccion.querySelector('[data-fondo="' + idx + '"]');
    var lienzo = seccion.querySelector('.inspeccion-lienzo');
    if (!boton || !lienzo) return;
    lienzo.style.background = boton.dataset.bg;
    lienzo.classList.toggle('claro', boton.dataset.claro === '1');
    lienzo.classList.toggle('oscuro', boton.dataset.claro !== '1');
    marcar(boton.parentNode, boton);
  }

  // A re-rendered section gets back what was chosen in this page.
  function restaurar(seccion) {
    if (eleccion.pintura !== null) aplicarPintura(seccion, eleccion.pintura);
    if (eleccion.fondo !== null) aplicarFondo(seccion, eleccion.fondo);
    if (eleccion.severidad) {
      var radio = seccion.querySelector('input[name="severidad_nueva"][value="' + eleccion.severidad + '"]');
      if (radio) radio.checked = true;
    }
  }

  document.addEventListener('click', function (ev) {
    var seccion = seccionDe(ev.target);
    if (!seccion) return;
    var pin = ev.target.closest('.inspeccion-dibujo .pin');
    if (pin) {
      var campo = seccion.querySelector('#punto-' + pin.dataset.punto + ' .punto-descripcion');
      if (campo) campo.focus();
      return;
    }
    var dibujo = ev.target.closest('.inspeccion-dibujo');
    if (dibujo) {
      colocarPunto(ev, dibujo, seccion);
      return;
    }
    var pintura = ev.target.closest('[data-pintura]');
    if (pintura) {
      eleccion.pintura = pintura.dataset.pintura;
      aplicarPintura(seccion, eleccion.pintura);
      return;
    }
    var fondo = ev.target.closest('[data-fondo]');
    if (fondo) {
      eleccion.fondo = fondo.dataset.fondo;
      aplicarFondo(seccion, eleccion.fondo);
    }
  });

  document.addEventListener('change', function (ev) {
    if (ev.target.name === 'severidad_nueva' && seccionDe(ev.target)) eleccion.severidad = ev.target.value;
  });

  // htmx itself focuses the description of a pin just created (autofocus).
  document.addEventListener('htmx:afterSettle', function (ev) {
    if (ev.target && ev.target.id === 'seccion-inspeccion') restaurar(ev.target);
  });
})();
