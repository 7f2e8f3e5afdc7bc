// The branding screen through the whole pipeline: gallery uploads through
// the image optimiser into the media folder, assignments read by the page
// shell, the delete rules, the workshop boundary, the role guard and CSRF.
#include "vel_domain/models/branding.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "imagen_test_support.h"
#include "ui_test_support.h"
#include "vel_core/http/test_client.h"
#include "vel_core/storage/storage.h"
#include "vel_ui/views/branding.h"
#include "vel_ui/context_processors.h"

namespace uitest {
namespace {

namespace fs = std::filesystem;
namespace it = ui::imagen_test;
using domain::AsignacionBranding;
using domain::ImagenBranding;

// "{carpeta}branding_" + 12 lower-case hexadecimal digits + ".png".
bool nombre_de_galeria(const std::string& nombre, const std::string& carpeta) {
  const std::string prefijo = carpeta + "branding_";
  // The 16 is 12 digits plus the 4 characters of ".png". With the folder "branding/2026/" the
  // prefix has 23 characters, so a valid name has 39. Checking the length first also keeps the
  // substr calls below within range.
  if (nombre.size() != prefijo.size() + 16 || nombre.rfind(prefijo, 0) != 0) return false;
  if (nombre.substr(nombre.size() - 4) != ".png") return false;
  return nombre.substr(prefijo.size(), 12).find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Each test has its own media folder, so stored files can be opened and counted without
// interference. The requests run as an administrator of Uno unless a test builds another client.
class Branding : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // After a skip media_ stays empty, and TearDown relies on that to know there is no folder to
    // remove.
    if (IsSkipped()) return;
    // The process id separates test processes running at once, and the address of the fixture
    // separates fixtures within one process.
    media_ = fs::temp_directory_path() / ("vel-branding-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(media_);
    // The settings are patched before the context processors are registered, because these are
    // handed core::settings(). They supply the shell's values, such as logo_web_url, that the
    // tests read from the page context.
    ajustes(true);
    ui::registrar_context_processors(*engine_, core::settings());
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    admin_ = usuario(perfil(uno_, domain::Rol::admin, "600000001", "x"));
  }
  void TearDown() override {
    if (!media_.empty()) fs::remove_all(media_);
    UiWeb::TearDown();
  }

  // SetUp requires login. The last test calls this again with false, so that an anonymous visit
  // gets as far as the screen instead of being sent to the login page.
  void ajustes(bool login) {
    install_patch({{"VEL_REQUIERE_LOGIN", login}, {"MEDIA_ROOT", media_.string()}, {"MEDIA_URL", "/media/"}});
  }

  core::middleware::WebTestClient cliente() {
    auto c = client(aplicacion());
    c.force_login(admin_);
    return c;
  }

  static http::Response subir(core::middleware::WebTestClient& c, const std::string& nombre,
                              std::optional<std::string> bytes, bool htmx = true) {
    // No bytes means the form has no file part at all, while an empty string sends a part with
    // nothing in it; the screen must answer both alike. The part is declared as a PNG called
    // logo.png whatever it contains, so the outcome depends on the bytes.
    std::vector<http::FileField> ficheros;
    if (bytes) ficheros.push_back({"imagen", "logo.png", "image/png", *bytes});
    const http::MultipartBody m = http::encode_multipart({{"nombre", nombre}}, ficheros);
    return c.request("POST", "/config/branding/imagen/subir/", m.body, m.content_type, {.csrf = true, .htmx = htmx});
  }

  // An empty imagen_pk is not an error: it removes whatever is assigned to the destination.
  static http::Response asignar(core::middleware::WebTestClient& c, const std::string& destino,
                                const std::string& imagen_pk) {
    return c.post("/config/branding/" + destino + "/asignar/", {{"imagen_pk", imagen_pk}},
                  {.csrf = true, .htmx = true});
  }

  // A gallery row of `t` without going through the screen.
  static ImagenBranding imagen_de(const domain::Taller& t, const std::string& nombre, const std::string& fichero) {
    // Only the row is stored. No file is written under the given path, which is enough for tests
    // that compare URLs and never open the image.
    domain::UsarTaller scope(t.id.get());
    ImagenBranding im;
    im.taller = t.id.get();
    im.nombre = nombre;
    im.imagen = fichero;
    im.save();
    return im;
  }

  std::vector<ImagenBranding> galeria_viva() const {
    domain::UsarTaller scope(uno_.id.get());
    return ImagenBranding::objects().all();
  }
  std::vector<AsignacionBranding> asignaciones(std::string_view destino) const {
    return AsignacionBranding::todos().filter({{"taller", uno_.id.get()}, {"destino", std::string(destino)}}).all();
  }
  // The walk is recursive because uploads go into a subfolder per year; the folders themselves are
  // not counted.
  std::size_t ficheros_en_media() const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(media_))
      if (e.is_regular_file()) ++n;
    return n;
  }

  fs::path media_;
  domain::Taller uno_, dos_;
  core::auth::User admin_;
};

TEST_P(Branding, UploadStoresTheOptimisedPngAndTheGalleryShowsIt) {
  auto c = cliente();
  struct Caso {
    int w, h, esperado_w, esperado_h;
  };
  // The longer side is limited to 512: 2000x1000 is scaled by 0.256 to 512x256. The 64x64 image is
  // already smaller and must not be enlarged.
  for (const Caso& caso : {Caso{2000, 1000, 512, 256}, Caso{64, 64, 64, 64}}) {
    SCOPED_TRACE(caso.w);
    const std::string nombre = "Logo " + std::to_string(caso.w);
    // The input is a JPEG and the name has spaces around it, so one upload checks both the
    // conversion to PNG and the trimming of the name.
    const http::Response r = subir(c, "  " + nombre + "  ", it::jpeg(it::plano(caso.w, caso.h, {10, 90, 200})));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_branding_galeria.html");
    EXPECT_EQ(contexto(r)["exito_galeria"], "Imagen añadida a la galería.");

    const std::vector<ImagenBranding> galeria = galeria_viva();
    ASSERT_FALSE(galeria.empty());
    const ImagenBranding& nueva = galeria.front();  // newest first
    EXPECT_EQ(nueva.nombre.get(), nombre);
    const std::string anio = std::to_string(core::today_local().year());
    EXPECT_TRUE(nombre_de_galeria(nueva.imagen.get(), "branding/" + anio + "/")) << nueva.imagen.get();
    // The image is read back through the storage by its stored name, which shows that the row
    // points to a file that exists and can be decoded.
    const it::Img png = it::leer(core::storage::default_storage()->open(nueva.imagen.get()));
    EXPECT_EQ(png.width(), caso.esperado_w);
    EXPECT_EQ(png.height(), caso.esperado_h);
    // Four bands, although a JPEG has no alpha channel: the optimiser adds one.
    EXPECT_EQ(png.bands(), 4);
    EXPECT_EQ(contexto(r)["imagenes"][0]["url"], "/media/" + nueva.imagen.get());
  }
  const http::Response pagina = c.get("/config/branding/");
  ASSERT_EQ(pagina.status, 200) << pagina.body;
  EXPECT_EQ(plantilla(pagina), "vel_ui/taller/config_branding.html");
  EXPECT_EQ(contexto(pagina)["imagenes"].size(), 2u);
  EXPECT_NE(pagina.body.find("Logo 2000"), std::string::npos);
  // With the newest first, back() is the 2000-pixel upload of the first round, so the page shows
  // the older image too.
  EXPECT_NE(pagina.body.find("src=\"/media/" + galeria_viva().back().imagen.get() + "\""), std::string::npos);
  EXPECT_EQ(contexto(pagina)["filas_destino"].size(), 6u);
  EXPECT_EQ(contexto(pagina)["filas_destino"][5]["descripcion"],
            "Fondo tenue en cada página de los PDF — usa un PNG con transparencia");
}

TEST_P(Branding, BadUploadsAreFormErrorsAndStoreNothing) {
  auto c = cliente();
  const std::string png = it::png(it::plano(20, 20, {1, 2, 3, 255}));
  struct Caso {
    std::string nombre;
    std::optional<std::string> bytes;
    std::string error;
  };
  // Each case has one fault, so its message can come from one rule only. The half PNG still begins
  // with a valid signature and is caught only if the image data is read. The name of 81 characters
  // is one over the limit.
  const std::vector<Caso> casos = {
      {"   ", png, "El nombre es obligatorio."},
      {"Logo", std::nullopt, "Selecciona una imagen."},
      {"Logo", std::string(), "Selecciona una imagen."},
      {"Logo", std::string("%PDF-1.4 no soy una imagen"), "Archivo no válido o no es una imagen."},
      {"Logo", png.substr(0, png.size() / 2), "Archivo no válido o no es una imagen."},
      {std::string(81, 'a'), png, "El nombre no puede tener más de 80 caracteres."},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.error + " / " + caso.nombre);
    const http::Response r = subir(c, caso.nombre, caso.bytes);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(contexto(r)["error_galeria"], caso.error);
    EXPECT_EQ(contexto(r)["exito_galeria"], nullptr);
  }
  EXPECT_TRUE(galeria_viva().empty());
  // A refused upload must leave no file behind either, since no row would point to it and nothing
  // in the gallery could delete it.
  EXPECT_EQ(ficheros_en_media(), 0u);
  // A plain visit of the upload address only shows the gallery; a full-page
  // answer carries both sections.
  const http::Response r = subir(c, "Logo", std::nullopt, false);
  EXPECT_EQ(plantilla(r), "vel_ui/taller/config_branding.html");
  EXPECT_NE(r.body.find("Selecciona una imagen."), std::string::npos);
  EXPECT_EQ(c.get("/config/branding/imagen/subir/", {.htmx = true}).status, 200);
}

TEST_P(Branding, AssignmentsReachThePageShellAtOnce) {
  auto c = cliente();
  // Rojo is stored after Azul, and the check on the first option further down depends on that
  // order.
  const ImagenBranding a = imagen_de(uno_, "Azul", "branding/2026/azul.png");
  const ImagenBranding b = imagen_de(uno_, "Rojo", "branding/2026/rojo.png");
  // The shell has cached "no image" for every destination.
  EXPECT_EQ(contexto(c.get("/config/branding/"))["logo_web_url"], nullptr);

  http::Response r = asignar(c, "logo_web", a.id.get().str());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_branding_asignaciones.html");
  EXPECT_EQ(contexto(r)["exito_asignaciones"], "Asignación actualizada.");
  EXPECT_EQ(contexto(r)["filas_destino"][0]["asignacion"]["imagen_nombre"], "Azul");
  // The earlier visit had cached an empty value, so this fails if an assignment does not drop what
  // the shell holds.
  EXPECT_EQ(contexto(c.get("/config/branding/"))["logo_web_url"], "/media/branding/2026/azul.png");

  // Replacing leaves one live row, the new one; the old one is a tombstone.
  ASSERT_EQ(asignar(c, "logo_web", " " + b.id.get().str() + " ").status, 200);
  // The id was sent with a space on each side and was still accepted. Both rows are read here, the
  // tombstone included, and the loop makes sure that the live one is Rojo.
  const std::vector<AsignacionBranding> filas = asignaciones("logo_web");
  ASSERT_EQ(filas.size(), 2u);
  int vivas = 0;
  for (const auto& f : filas) {
    if (!f.esta_borrado()) {
      ++vivas;
      EXPECT_EQ(f.imagen.get(), b.id.get());
    }
  }
  EXPECT_EQ(vivas, 1);
  const json pagina = contexto(c.get("/config/branding/"));
  EXPECT_EQ(pagina["logo_web_url"], "/media/branding/2026/rojo.png");
  EXPECT_EQ(pagina["filas_destino"][0]["opciones"][0]["seleccionada"], true);  // Rojo, newest first

  // One image may serve several destinations.
  ASSERT_EQ(contexto(asignar(c, "favicon", b.id.get().str()))["exito_asignaciones"], "Asignación actualizada.");
  EXPECT_EQ(contexto(c.get("/config/branding/"))["favicon_url"], "/media/branding/2026/rojo.png");

  r = asignar(c, "logo_web", "");
  EXPECT_EQ(contexto(r)["exito_asignaciones"], "Asignación quitada.");
  EXPECT_EQ(contexto(r)["filas_destino"][0]["asignacion"], nullptr);
  // Removal has to clear the cached URL as well, or the shell would go on showing Rojo.
  EXPECT_EQ(contexto(c.get("/config/branding/"))["logo_web_url"], nullptr);
}

TEST_P(Branding, AssignmentRefusalsChangeNothing) {
  auto c = cliente();
  const ImagenBranding a = imagen_de(uno_, "Azul", "branding/2026/azul.png");
  struct Caso {
    std::string destino, imagen_pk, error, exito;
  };
  // The first case has a valid image, so only the destination is at fault. A UUID in text form has
  // 36 characters, and cutting it to 35 gives a near miss. Blank text counts as empty: removing an
  // assignment that does not exist succeeds and stores nothing.
  const std::vector<Caso> casos = {
      {"factura", a.id.get().str(), "Destino no válido.", ""},
      {"pdf_or", "no-es-un-id", "Imagen no válida.", ""},
      {"pdf_or", a.id.get().str().substr(0, 35), "Imagen no válida.", ""},
      {"marca_agua", "   ", "", "Asignación quitada."},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.destino + " " + caso.imagen_pk);
    const http::Response r = asignar(c, caso.destino, caso.imagen_pk);
    ASSERT_EQ(r.status, 200) << r.body;
    const json ctx = contexto(r);
    // An empty string in the table stands for a null in the context, so each case also checks that
    // the other message is absent.
    EXPECT_EQ(ctx["error_asignaciones"], caso.error.empty() ? json(nullptr) : json(caso.error));
    EXPECT_EQ(ctx["exito_asignaciones"], caso.exito.empty() ? json(nullptr) : json(caso.exito));
  }
  EXPECT_EQ(AsignacionBranding::todos().count(), 0);
  EXPECT_EQ(c.get("/config/branding/pdf_or/asignar/").status, 405);
}

TEST_P(Branding, AnAssignedImageCannotBeDeleted) {
  auto c = cliente();
  const ImagenBranding a = imagen_de(uno_, "Azul", "branding/2026/azul.png");
  ASSERT_EQ(contexto(asignar(c, "favicon", a.id.get().str()))["exito_asignaciones"], "Asignación actualizada.");
  const std::string borrar = "/config/branding/imagen/" + a.id.get().str() + "/borrar/";

  http::Response r = c.post(borrar, {}, {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["error_galeria"],
            "No se puede borrar: la imagen tiene asignaciones activas. Quita primero sus asignaciones.");
  // The refusal leaves the image live in the gallery.
  EXPECT_EQ(galeria_viva().size(), 1u);

  // Once its only assignment is removed, the same delete request goes through.
  asignar(c, "favicon", "");
  r = c.post(borrar, {}, {.csrf = true, .htmx = true});
  EXPECT_EQ(contexto(r)["exito_galeria"], "Imagen eliminada.");
  EXPECT_TRUE(galeria_viva().empty());
  EXPECT_TRUE(ImagenBranding::todos().get({{"pk", a.id.get()}}).esta_borrado());
  // Gone from the gallery: a second delete finds nothing; other methods 405.
  EXPECT_EQ(c.post(borrar, {}, {.csrf = true, .htmx = true}).status, 404);
  EXPECT_EQ(c.get(borrar).status, 405);
}

TEST_P(Branding, AnotherWorkshopsImageIsNotFound) {
  auto c = cliente();
  const ImagenBranding ajena = imagen_de(dos_, "Ajena", "branding/2026/ajena.png");
  // A well-formed id of another workshop is a 404, whereas a malformed one is a form error with
  // status 200.
  EXPECT_EQ(asignar(c, "logo_web", ajena.id.get().str()).status, 404);
  EXPECT_EQ(c.post("/config/branding/imagen/" + ajena.id.get().str() + "/borrar/", {}, {.csrf = true}).status, 404);
  EXPECT_EQ(AsignacionBranding::todos().count(), 0);
  // The image of Dos is still live, so the refused delete did not touch it.
  EXPECT_FALSE(ImagenBranding::todos().get({{"pk", ajena.id.get()}}).esta_borrado());
  EXPECT_TRUE(contexto(c.get("/config/branding/"))["imagenes"].empty());
}

TEST_P(Branding, OnlyAnAdministratorWithAValidToken) {
  const ImagenBranding a = imagen_de(uno_, "Azul", "branding/2026/azul.png");
  auto mecanico = client(aplicacion());
  // The mechanic belongs to the same workshop as the image, and the two posts below carry a valid
  // token, so the role is the only reason for the 403.
  mecanico.force_login(usuario(perfil(uno_, domain::Rol::mecanico, "600000002", "x")));
  EXPECT_EQ(mecanico.get("/config/branding/").status, 403);
  EXPECT_EQ(asignar(mecanico, "logo_web", a.id.get().str()).status, 403);
  EXPECT_EQ(subir(mecanico, "Logo", it::png(it::plano(8, 8, {0, 0, 0}))).status, 403);

  auto anonimo = client(aplicacion());
  const http::Response r = anonimo.get("/config/branding/");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.get("Location").value_or(""), "/entrar/?next=/config/branding/");

  auto c = cliente();
  ASSERT_EQ(c.get("/config/branding/").status, 200);  // the page leaves the CSRF cookie
  ASSERT_TRUE(c.csrf_cookie());
  // Here the user is an administrator and only the token is missing, since the options that would
  // send it are left out.
  EXPECT_EQ(c.post("/config/branding/logo_web/asignar/", {{"imagen_pk", a.id.get().str()}}).status, 403);
  // This form has no image. With a token it would get a 200 and a form error, so the 403 shows
  // that the token is checked before the form is read.
  const http::MultipartBody m = http::encode_multipart({{"nombre", "Logo"}}, {});
  EXPECT_EQ(c.request("POST", "/config/branding/imagen/subir/", m.body, m.content_type).status, 403);
  EXPECT_EQ(AsignacionBranding::todos().count(), 0);
  // The one image left is the row stored directly at the start; neither refused upload added
  // another.
  EXPECT_EQ(galeria_viva().size(), 1u);
}

TEST_P(Branding, WithoutAWorkshopTheScreenGoesHome) {
  ajustes(false);
  // Elements of a braced list are const, so the loop takes each workshop by copy to be able to
  // delete it. The deletion reaches the database, while uno_ and dos_ keep their old state.
  for (domain::Taller t : {uno_, dos_}) t.soft_delete();
  auto c = client(aplicacion());
  const http::Response r = c.get("/config/branding/");
  // The visitor is anonymous and login is not required, so this redirect comes from the lack of a
  // workshop; its target is "/" and not the login page.
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.get("Location").value_or(""), "/");
}

VEL_WEB_INSTANTIATE(Branding);

}  // namespace
}  // namespace uitest
