// The Settings tables answer a record that is no longer there with their
// own section and status 404: show it in place like any other answer.
(function () {
  document.addEventListener("htmx:beforeSwap", function (e) {
    var destino = e.detail.target;
    if (e.detail.xhr.status !== 404 || !destino) return;
    if (destino.id === "usuarios-tabla" || destino.id === "dispositivos-tabla") {
      e.detail.shouldSwap = true;
      e.detail.isError = false;
    }
  });
})();
