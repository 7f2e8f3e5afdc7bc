#include "vel_desktop/ventana.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <thread>

namespace vel::desktop::ventana {

namespace {

gboolean cerrar(gpointer ventana) {
  gtk_window_close(GTK_WINDOW(ventana));
  return G_SOURCE_REMOVE;
}

void al_destruir(GtkWidget*, gpointer) { gtk_main_quit(); }

// The program's own pages are those of the address the window opened.
bool es_local(const char* uri, const std::string& base) { return uri && std::string_view(uri).starts_with(base); }

void mostrar(WebKitWebView* vista, gpointer ventana) {
  (void)vista;
  gtk_widget_show_all(GTK_WIDGET(ventana));
}

void cerrar_secundaria(WebKitWebView*, gpointer ventana) { gtk_widget_destroy(GTK_WIDGET(ventana)); }

// A link that asks for a new window (documents, the terms): the program's
// pages open in a window of their own, closed to come back; outside addresses
// (WhatsApp, public registers) go to the system's browser.
GtkWidget* al_crear(WebKitWebView* vista, WebKitNavigationAction* accion, gpointer base) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(accion));
  if (!es_local(uri, *static_cast<const std::string*>(base))) {
    if (uri) gtk_show_uri_on_window(nullptr, uri, GDK_CURRENT_TIME, nullptr);
    return nullptr;
  }
  GtkWidget* nueva = webkit_web_view_new_with_related_view(vista);
  GtkWidget* ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(ventana), TITULO);
  gtk_window_set_default_size(GTK_WINDOW(ventana), ANCHO, ALTO);
  gtk_container_add(GTK_CONTAINER(ventana), nueva);
  g_signal_connect(nueva, "ready-to-show", G_CALLBACK(mostrar), ventana);
  g_signal_connect(nueva, "close", G_CALLBACK(cerrar_secundaria), ventana);
  g_signal_connect(nueva, "create", G_CALLBACK(al_crear), base);
  return nueva;
}

}  // namespace

void abrir(const std::string& url, const sigset_t& senales) {
  if (!gtk_init_check(nullptr, nullptr)) throw SinPantalla(MENSAJE_SIN_PANTALLA);

  GtkWidget* ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(ventana), TITULO);
  gtk_window_set_default_size(GTK_WINDOW(ventana), ANCHO, ALTO);
  GtkWidget* vista = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(ventana), vista);
  // Closing this window, and only this one, ends the program.
  g_signal_connect(ventana, "destroy", G_CALLBACK(al_destruir), nullptr);
  static std::string base;
  base = url;
  g_signal_connect(vista, "create", G_CALLBACK(al_crear), &base);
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
