#include "vel_desktop/ventana.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

namespace vel::desktop::ventana {

namespace {

gboolean cerrar(gpointer ventana) {
  gtk_window_close(GTK_WINDOW(ventana));
  return G_SOURCE_REMOVE;
}

void al_destruir(GtkWidget*, gpointer) { gtk_main_quit(); }

}  // namespace

void abrir(const std::string& url, const sigset_t& senales) {
  if (!gtk_init_check(nullptr, nullptr)) throw SinPantalla(MENSAJE_SIN_PANTALLA);

  GtkWidget* ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(ventana), TITULO);
  gtk_window_set_default_size(GTK_WINDOW(ventana), ANCHO, ALTO);
  GtkWidget* vista = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(ventana), vista);
  g_signal_connect(ventana, "destroy", G_CALLBACK(al_destruir), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(vista), url.c_str());
  gtk_widget_show_all(ventana);

  // Ctrl+C, SIGTERM or SIGHUP close the window as the user would; the thread
  // waits on the signals blocked everywhere and hands over to the main loop.
  std::thread([senales, ventana]() mutable {
    int senal = 0;
    if (sigwait(&senales, &senal) == 0) g_idle_add(cerrar, ventana);
  }).detach();

  gtk_main();
}

}  // namespace vel::desktop::ventana
