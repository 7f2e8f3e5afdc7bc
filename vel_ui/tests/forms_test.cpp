// The customer, vehicle and photo forms bound to posted data, on each
// engine: required fields and their messages, values stored normalised,
// ISO dates only, the plate free among the workshop's live vehicles, the
// workshop and owner never taken from the post, the widgets' attributes,
// and the photo rules (decodable image, 25 MB, re-encoded on validation).
#include "vel_ui/forms/nucleo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vel_core/context.h"
#include "vel_core/db/db.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/tests/forms_test_support.h"
#include "vel_ui/tests/imagen_test_support.h"

namespace formstest {
namespace {

using namespace vel;
using namespace vel::domain;
using vel::ui::ClienteForm;
using vel::ui::FotoOrdenForm;
using vel::ui::FotoPresupuestoForm;
using vel::ui::VehiculoForm;
namespace db = core::db;
namespace http = core::http;
using db::dbtest::TestEngine;

using ui::formtest::datos;
using ui::formtest::primer_error;

// One customer in each of the two workshops is enough here: the second serves for plates held
// elsewhere and for posted ids that must not be taken.
class FormsDb : public ui::formtest::FormsDbBase {
 protected:
  void SetUp() override {
    FormsDbBase::SetUp();
    // The customers are written through the engine the base prepared, so a skipped test has to
    // stop before reaching them.
    if (IsSkipped()) return;
    ana_ = cliente(uno_, "Ana");
    luis_ = cliente(dos_, "Luis");
  }

  Cliente ana_, luis_;
};

TEST_P(FormsDb, ClienteFormRequiresTheNameAndKeepsTheKindWhenLeftEmpty) {
  ClienteForm vacio;
  // Blanks alone do not count as a name. The empty kind must not add a second error, even in a
  // post that fails anyway.
  vacio.bind(datos({{"nombre", "   "}, {"tipo", ""}}));
  EXPECT_FALSE(vacio.is_valid());
  EXPECT_EQ(primer_error(vacio, "nombre"), "El nombre es obligatorio.");
  EXPECT_FALSE(vacio.errors().has("tipo"));

  // A new customer without a kind is a private person; an edit keeps the kind.
  ClienteForm nuevo;
  // The kind is missing from this post altogether, not blank, and the name has spaces around it
  // that must be gone after saving.
  nuevo.bind(datos({{"nombre", " Marta "}}));
  ASSERT_TRUE(nuevo.is_valid()) << nuevo.errors().what();
  Cliente c;
  nuevo.save_to(c);
  EXPECT_EQ(c.nombre.get(), "Marta");
  EXPECT_EQ(c.tipo.get(), "particular");

  Cliente empresa = ana_;
  empresa.tipo = "empresa";
  // Blank and "empresa" must lead to the same result. A blank that fell back to the default for
  // new customers would turn a company into a private person on its next edit.
  for (const std::string& tipo : {std::string(), std::string("empresa")}) {
    ClienteForm edicion(empresa);
    edicion.bind(datos({{"nombre", "Ana"}, {"tipo", tipo}}));
    ASSERT_TRUE(edicion.is_valid()) << edicion.errors().what();
    edicion.save_to(empresa);
    EXPECT_EQ(empresa.tipo.get(), "empresa") << "tipo posted: '" << tipo << "'";
  }
  ClienteForm mal;
  // Leniency covers only the blank: a kind outside the choices is an error and does not fall back
  // to the stored one.
  mal.bind(datos({{"nombre", "Ana"}, {"tipo", "autonomo"}}));
  EXPECT_FALSE(mal.is_valid());
  EXPECT_TRUE(mal.errors().has("tipo"));
}

TEST_P(FormsDb, ClienteFormReadsIsoDatesOnlyAndStoresWhatWasPosted) {
  struct Caso {
    std::string fecha;
    bool valida;
  };
  // Month and day need two digits, so "2026-3-5" fails. "2026-02-30" has the right shape but names
  // no real day. Blank is valid and means there is no date.
  const Caso casos[] = {{"2026-03-05", true},  {"", true},           {"05/03/2026", false}, {"2026-3-5", false},
                        {"2026-02-30", false}, {"5 de marzo", false}};
  for (const Caso& k : casos) {
    ClienteForm f(ana_);
    f.bind(datos({{"nombre", "Ana"},
                  {"consentimiento_en", k.fecha},
                  {"consentimiento_rgpd", "on"},
                  {"nif", " 12345678z "},
                  {"email", "ana@ejemplo.com"},
                  {"nif_facturacion", "B12345674"}}));
    EXPECT_EQ(f.is_valid(), k.valida) << k.fecha;
    if (!k.valida) {
      EXPECT_EQ(primer_error(f, "consentimiento_en"), "Introduzca una fecha válida.");
      continue;
    }
    Cliente c = ana_;
    f.save_to(c);
    c.save();
    // The row is read back from the database, so the checks below cover what the engine stored and
    // not just what the form put in memory.
    const Cliente leido = Cliente::todos().get({{"pk", ana_.id.get()}});
    // A blank date has to be stored as no value at all, never as some placeholder day.
    EXPECT_EQ(leido.consentimiento_en.get().has_value(), !k.fecha.empty());
    if (!k.fecha.empty()) {
      EXPECT_EQ(leido.consentimiento_en.get()->iso(), k.fecha);
    }
    EXPECT_TRUE(leido.consentimiento_rgpd.get());
    // Browsers leave an unticked box out of the post, so a missing key has to be read as false. A
    // consent that was withdrawn would otherwise stay in place.
    EXPECT_FALSE(leido.consiente_comercial.get());  // unticked
    // The staff form does not check tax identifiers: the text is kept as typed (trimmed).
    EXPECT_EQ(leido.nif.get(), "12345678z");
    // The post names no workshop, and saving must leave the customer's own in place.
    EXPECT_EQ(leido.taller.id(), uno_.id.get());
  }
}

TEST_P(FormsDb, ClienteFormWidgetsCarryTheirLabelsAndAttributes) {
  ClienteForm f;
  const nlohmann::json ctx = f.as_context();
  // This is a reference into ctx, so ctx has to stay alive and unchanged while it is used.
  const auto& campo = ctx["field"];
  // The count together with the first and last names pins the size of the form and where it starts
  // and ends; a field added or removed needs a change here.
  ASSERT_EQ(ctx["fields"].size(), 20u);
  EXPECT_EQ(ctx["fields"][0]["name"], "tipo");
  EXPECT_EQ(ctx["fields"][19]["name"], "direccion_facturacion");
  struct Caso {
    std::string campo, etiqueta;
    std::vector<std::string> trozos;
  };
  // Each fragment is looked for on its own, so attributes may be rendered in any order. An empty
  // list checks only the label. The postal code announces itself as "cp" in its data attribute,
  // which is not its field name, so a script relying on that hook has to use the short form.
  const Caso casos[] = {
      {"nombre", "Nombre", {"required"}},
      {"email", "Email", {"type=\"email\"", "placeholder="}},
      {"nif", "NIF", {"maxlength=\"9\"", "placeholder=\"12345678Z\""}},
      {"telefono", "Teléfono", {"inputmode=\"tel\"", "placeholder=\"600 000 000\""}},
      {"direccion", "Dirección", {"data-direccion-autocomplete=\"/api/direcciones/\"", "data-dir-campo=\"direccion\""}},
      {"codigo_postal",
       "Código postal",
       {"inputmode=\"numeric\"", "placeholder=\"28013\"", "maxlength=\"5\"", "data-dir-campo=\"cp\""}},
      {"municipio", "Municipio", {"data-dir-campo=\"municipio\""}},
      {"provincia", "Provincia", {"data-dir-campo=\"provincia\""}},
      {"consentimiento_rgpd", "Consiente el tratamiento de sus datos", {"type=\"checkbox\""}},
      {"consiente_recordatorios", "Consiente recordatorios (ITV/revisión)", {"type=\"checkbox\""}},
      {"consentimiento_en", "Fecha del consentimiento", {"type=\"date\""}},
      {"notas", "Notas", {"<textarea", "rows=\"2\""}},
      {"razon_social_facturacion", "Razón social (empresa)", {}},
      {"nif_facturacion", "CIF (empresa)", {"placeholder=\"B12345678\""}},
      {"direccion_facturacion", "Domicilio fiscal (empresa)", {}},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(campo[c.campo]["label"], c.etiqueta);
    const std::string html = campo[c.campo]["widget"];
    for (const auto& t : c.trozos) EXPECT_NE(html.find(t), std::string::npos) << c.campo << ": " << t << " in " << html;
  }
  // The kind must not be marked as required, because leaving it blank is allowed and has a
  // meaning; the browser would otherwise block the post.
  EXPECT_EQ(std::string(campo["tipo"]["widget"]).find("required"), std::string::npos);
  // Changed in memory only, which is enough because the form reads the object it is given. A date
  // input accepts only year-month-day as its value, so any local format would show up as an empty
  // box.
  ana_.consentimiento_en = core::Date::from_ymd(2025, 1, 9);
  ClienteForm con_fecha(ana_);
  EXPECT_NE(std::string(con_fecha.as_context()["field"]["consentimiento_en"]["widget"]).find("value=\"2025-01-09\""),
            std::string::npos);
}

TEST_P(FormsDb, VehiculoFormStoresThePlateAndVinNormalised) {
  Vehiculo v = vehiculo(ana_, "1111AAA");
  VehiculoForm f(v);
  // Case, spaces and the hyphen must not matter: " 12-34 bcd " becomes "1234BCD". The chassis
  // number is trimmed and put in capitals, and a blank body type ends up as "turismo" instead of
  // an empty text.
  f.bind(datos({{"matricula", " 12-34 bcd "}, {"vin_bastidor", " wvwzzz1kz8w000001 "}, {"carroceria", ""}}));
  ASSERT_TRUE(f.is_valid()) << f.errors().what();
  f.save_to(v);
  v.save();
  const Vehiculo leido = Vehiculo::todos().get({{"pk", v.id.get()}});
  EXPECT_EQ(leido.matricula.get(), "1234BCD");
  EXPECT_EQ(leido.vin_bastidor.get(), "WVWZZZ1KZ8W000001");
  EXPECT_EQ(leido.carroceria.get(), "turismo");

  struct Caso {
    std::string matricula, vin, campo, mensaje;
  };
  // " - " is reduced to nothing, so the check for a missing plate has to run after normalising.
  // The first chassis number has the right length of 17 but contains the letter O; the second has
  // only 6 characters. Both share one message.
  const Caso casos[] = {
      {"", "", "matricula", "La matrícula es obligatoria."},
      {" - ", "", "matricula", "La matrícula es obligatoria."},
      {"1234BCD", "WVWZZZ1KZ8W00O001", "vin_bastidor",
       "El VIN debe tener exactamente 17 caracteres alfanuméricos sin las letras I, O ni Q."},
      {"1234BCD", "WVWZZZ", "vin_bastidor",
       "El VIN debe tener exactamente 17 caracteres alfanuméricos sin las letras I, O ni Q."},
  };
  for (const Caso& c : casos) {
    // Built from the saved vehicle, whose plate is 1234BCD, so the rows that post that plate do
    // not clash with it and fail only on the chassis number.
    VehiculoForm mal(leido);
    mal.bind(datos({{"matricula", c.matricula}, {"vin_bastidor", c.vin}}));
    EXPECT_FALSE(mal.is_valid());
    EXPECT_EQ(primer_error(mal, c.campo), c.mensaje) << c.matricula << "/" << c.vin;
  }
}

TEST_P(FormsDb, VehiculoFormPlateMustBeFreeAmongTheWorkshopsLiveVehicles) {
  Vehiculo editado = vehiculo(ana_, "1111AAA");
  vehiculo(ana_, "2222BBB");
  Vehiculo borrado = vehiculo(ana_, "3333CCC");
  // Deleting frees the plate for reuse, while the row itself remains as a tombstone.
  borrado.soft_delete();
  vehiculo(luis_, "4444DDD");  // another workshop's

  struct Caso {
    std::string matricula;
    bool valida;
  };
  // The plate is normalised before the lookup, so "2222-bbb" meets the stored 2222BBB. The vehicle
  // being edited must be left out of the search, or saving it with its plate unchanged would
  // always fail.
  const Caso casos[] = {
      {"2222-bbb", false},  // a live vehicle of the same workshop, typed otherwise
      {"3333CCC", true},    // a tombstoned one
      {"4444DDD", true},    // another workshop's
      {"1111AAA", true},    // its own plate
  };
  for (const Caso& c : casos) {
    VehiculoForm f(editado);
    f.bind(datos({{"matricula", c.matricula}}));
    EXPECT_EQ(f.is_valid(), c.valida) << c.matricula;
    if (!c.valida) {
      EXPECT_EQ(primer_error(f, "matricula"), "Ya existe un vehículo con esa matrícula en el taller.");
    }
  }

  // A vehicle not yet given a workshop is checked against the current one.
  UsarTaller en_uno(uno_.id.get());
  VehiculoForm nuevo;
  nuevo.bind(datos({{"matricula", "2222BBB"}}));
  EXPECT_FALSE(nuevo.is_valid());
  EXPECT_EQ(primer_error(nuevo, "matricula"), "Ya existe un vehículo con esa matrícula en el taller.");
}

TEST_P(FormsDb, PostedWorkshopAndOwnerAreIgnored) {
  Vehiculo v = vehiculo(ana_, "1111AAA");
  VehiculoForm f(v);
  // Both ids belong to rows that exist, so they are not turned away for being unknown. The post
  // stays valid, the new plate is saved, and the other keys have no effect.
  f.bind(datos({{"matricula", "5555EEE"},
                {"taller", dos_.id.get().str()},
                {"cliente", luis_.id.get().str()},
                {"fuente_autocompletado", "api_matricula"}}));
  ASSERT_TRUE(f.is_valid()) << f.errors().what();
  f.save_to(v);
  v.save();
  const Vehiculo leido = Vehiculo::todos().get({{"pk", v.id.get()}});
  EXPECT_EQ(leido.taller.id(), uno_.id.get());
  EXPECT_EQ(leido.cliente.id(), ana_.id.get());
  // Where the data came from is not for the post to say either: "api_matricula" is dropped and the
  // vehicle remains marked as entered by hand.
  EXPECT_EQ(leido.fuente_autocompletado.get(), "manual");
  // This is the reason the keys are ignored: the form has no such fields, so nothing reads them.
  for (const char* campo : {"taller", "cliente", "numero", "fuente_autocompletado"})
    EXPECT_FALSE(f.has_field(campo)) << campo;
}

TEST_P(FormsDb, VehiculoFormNumbersDatesAndChoices) {
  Vehiculo v = vehiculo(ana_, "1111AAA");
  VehiculoForm f(v);
  // Good and bad values are mixed in one post to show that errors stay with their own field. Three
  // fields fail, on a slashed date, an unknown label and a negative power, while the five correct
  // ones stay free of errors.
  f.bind(datos({{"matricula", "1111AAA"},
                {"anio_matriculacion", "2019"},
                {"km_actual", "120500"},
                {"fecha_km_actual", "2026-02-01"},
                {"fecha_proxima_itv", "01/02/2027"},
                {"combustible", "diesel"},
                {"distintivo_ambiental", "XX"},
                {"carroceria", "suv"},
                {"potencia_cv", "-5"}}));
  EXPECT_FALSE(f.is_valid());
  EXPECT_EQ(primer_error(f, "fecha_proxima_itv"), "Introduzca una fecha válida.");
  EXPECT_TRUE(f.errors().has("distintivo_ambiental"));
  EXPECT_TRUE(f.errors().has("potencia_cv"));
  for (const char* ok : {"anio_matriculacion", "km_actual", "fecha_km_actual", "combustible", "carroceria"})
    EXPECT_FALSE(f.errors().has(ok)) << ok;

  VehiculoForm bien(v);
  // A blank fuel is accepted and stored as empty text, so it can be cleared; compare the body
  // type, where a blank gives "turismo".
  bien.bind(datos({{"matricula", "1111AAA"},
                   {"anio_matriculacion", "2019"},
                   {"fecha_proxima_itv", "2027-02-01"},
                   {"combustible", ""},
                   {"carroceria", "suv"}}));
  ASSERT_TRUE(bien.is_valid()) << bien.errors().what();
  bien.save_to(v);
  EXPECT_EQ(v.anio_matriculacion.get(), 2019);
  EXPECT_EQ(v.fecha_proxima_itv.get()->iso(), "2027-02-01");
  EXPECT_EQ(v.combustible.get(), "");
  EXPECT_EQ(v.carroceria.get(), "suv");

  // A new form is built from the vehicle just filled in, so the inspection date in its widget
  // shows the trip back from the object to the screen.
  const nlohmann::json campo = VehiculoForm(v).as_context()["field"];
  const std::string anio = campo["anio_matriculacion"]["widget"];
  // The limits on the year are also given to the browser, as a help while typing; they do not
  // replace the check made on validation.
  EXPECT_NE(anio.find("min=\"1900\""), std::string::npos) << anio;
  EXPECT_NE(anio.find("max=\"2100\""), std::string::npos) << anio;
  EXPECT_NE(anio.find("inputmode=\"numeric\""), std::string::npos) << anio;
  const std::string mat = campo["matricula"]["widget"];
  EXPECT_NE(mat.find("class=\"input-mayus\""), std::string::npos) << mat;
  EXPECT_NE(mat.find("autocapitalize=\"characters\""), std::string::npos) << mat;
  EXPECT_NE(std::string(campo["vin_bastidor"]["widget"]).find("maxlength=\"17\""), std::string::npos);
  EXPECT_NE(std::string(campo["fecha_proxima_itv"]["widget"]).find("value=\"2027-02-01\""), std::string::npos);
  EXPECT_NE(std::string(campo["notas"]["widget"]).find("rows=\"3\""), std::string::npos);
  EXPECT_EQ(campo["vin_bastidor"]["label"], "VIN / Bastidor");
  EXPECT_EQ(campo["km_proxima_revision"]["label"], "Km para la próxima revisión");
}

TEST_P(FormsDb, OddInputIsAFieldErrorNeverAnException) {
  Vehiculo v = vehiculo(ana_, "1111AAA");
  // The length 8 is given because a string built from the literal alone would end at the zero
  // byte. The literal is split so that the digits after \0 are not read as part of the same octal
  // escape. The other rows cover text that is not UTF-8, a year too large for a 64-bit integer,
  // numbers that are not plain integers, and a month 13.
  const std::pair<std::string, std::string> casos[] = {
      {"matricula", std::string("12\0"
                                "34ABC",
                                8)},
      {"matricula", "1234ABC1234ABC1234ABC"},  // longer than the column
      {"vin_bastidor", "\xFF\xFE\xFD"},
      {"vin_bastidor", "WVWZZZ1KZ8W000001WVW"},
      {"anio_matriculacion", "99999999999999999999999"},
      {"km_actual", "12.5"},
      {"km_actual", "1e9"},
      {"fecha_km_actual", "2026-13-01"},
      {"combustible", "'; DROP TABLE vel_domain_vehiculo; --"},
  };
  for (const auto& [campo, valor] : casos) {
    VehiculoForm f(v);
    // Starts from a post that would pass and replaces or adds one value, so the error can only
    // come from the field under test.
    http::MultiDict d = datos({{"matricula", "1111AAA"}});
    d.set(campo, valor);
    // Starts as true so that a throw, which would leave it unassigned, also fails the check below.
    bool valido = true;
    EXPECT_NO_THROW({
      f.bind(std::move(d));
      valido = f.is_valid();
    }) << campo;
    EXPECT_FALSE(valido) << campo << " = " << valor;
    EXPECT_TRUE(f.errors().has(campo)) << campo << ": " << f.errors().what();
  }
  // Validation alone must write nothing: the one vehicle is the one created at the start.
  EXPECT_EQ(Vehiculo::todos().count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, FormsDb, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         db::dbtest::param_name);

// ---------------------------------------------------------------- photo forms

http::Files archivo(std::string bytes, std::string nombre = "foto.jpg") {
  // The upload is declared as image/jpeg whatever its bytes are, so the tests with unreadable
  // content show that the declared type and file name do not decide the outcome.
  http::Files files;
  files.add("imagen", http::UploadedFile{std::move(nombre), "image/jpeg", std::move(bytes)});
  return files;
}

// These tests run once and not per engine: they validate photos without saving them, so
// registering the record types is enough and no database is prepared.
class FotoForms : public ::testing::Test {
 protected:
  void SetUp() override { register_records(); }
};

std::string jpeg_pequeno() { return ui::imagen_test::jpeg(ui::imagen_test::plano(640, 480, {200, 30, 30})); }

// Runs the check on a repair-order photo form and on an estimate photo form.
template <class Check>
void en_ambas(Check check) {
  {
    // Each form gets its own scope and is used for a single check. An ASSERT inside the check
    // leaves only that call, so the second form is still tried when the first one fails. The name
    // passed along tells them apart in the messages.
    FotoOrdenForm f;
    check(f, "FotoOrdenForm");
  }
  {
    FotoPresupuestoForm f;
    check(f, "FotoPresupuestoForm");
  }
}

TEST_F(FotoForms, AValidPhotoIsReencodedDuringValidation) {
  // At 4000 by 3000 the photo is well over the size kept. Both sides shrink by the same factor,
  // 0.4, which gives 1600 by 1200 and keeps the proportions.
  const std::string origen = ui::imagen_test::jpeg(ui::imagen_test::plano(4000, 3000, {200, 30, 30}));
  en_ambas([&](ui::FotoFormMixin& f, const char* cual) {
    f.bind(datos({{"descripcion", "Golpe en la aleta"}}),
           archivo(origen, std::string(120, 'a') + ".jpeg"));  // a long name: the screen names the file
    ASSERT_TRUE(f.is_valid()) << cual << ": " << f.errors().what();
    // The reduced photo is ready as soon as is_valid has succeeded and is reached through a
    // pointer that is null otherwise, so the screens must validate first.
    const auto* foto = f.imagen_optimizada();
    ASSERT_NE(foto, nullptr) << cual;
    EXPECT_EQ(foto->content_type, "image/jpeg");
    EXPECT_EQ(foto->ancho, 1600);
    EXPECT_EQ(foto->alto, 1200);
    EXPECT_EQ(f.cleaned("descripcion").as<std::string>(), "Golpe en la aleta");
  });
}

TEST_F(FotoForms, RequiresAnImageButNotADescription) {
  en_ambas([&](ui::FotoFormMixin& f, const char* cual) {
    // No files are passed at all, as when the user sends the form without choosing a photo. The
    // only error is on the image, and there is no reduced photo to fetch.
    f.bind(datos({{"descripcion", ""}}));
    EXPECT_FALSE(f.is_valid()) << cual;
    EXPECT_EQ(primer_error(f, "imagen"), "Este campo es obligatorio.") << cual;
    EXPECT_FALSE(f.errors().has("descripcion")) << cual;
    EXPECT_EQ(f.imagen_optimizada(), nullptr);
  });
}

TEST_F(FotoForms, WhatDoesNotDecodeIsAFormError) {
  const std::string buena = jpeg_pequeno();
  // One text, one real photo cut in half, one vector drawing, and one with a binary start followed
  // by filler. The half photo matters most: it begins correctly, so only decoding it to the end
  // shows that it is broken.
  const std::string casos[] = {"%PDF-1.4 no es una foto", buena.substr(0, buena.size() / 2),
                               R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"/>)",
                               std::string("\xFF\xD8\xFF\xE0") + std::string(64, 'x')};
  for (const std::string& c : casos) {
    en_ambas([&](ui::FotoFormMixin& f, const char* cual) {
      f.bind(datos({}), archivo(c));
      EXPECT_FALSE(f.is_valid()) << cual;
      // All the cases share one message, so the user is never shown the decoder's own error.
      EXPECT_EQ(primer_error(f, "imagen"), "No se pudo procesar la imagen. Prueba con otro archivo.") << cual;
      EXPECT_EQ(f.imagen_optimizada(), nullptr);
    });
  }
}

TEST_F(FotoForms, TwentyFiveMegabytesPassAndOneByteMoreIsRefused) {
  // 25 × 1024 × 1024 is 26214400. The limit is fixed here because the sizes below are written out
  // as numbers and would no longer test the edge if it changed.
  ASSERT_EQ(ui::TAMANO_MAXIMO_FOTO_BYTES, 26214400u);
  // A small JPEG padded after its end marker: decoders stop at the marker.
  std::string al_limite = jpeg_pequeno();
  // Padding keeps the picture small and quick to decode while the upload weighs exactly the limit.
  // The rule looks at the bytes received, not at the dimensions of the picture.
  al_limite.resize(26214400, '\0');
  en_ambas([&](ui::FotoFormMixin& f, const char* cual) {
    f.bind(datos({}), archivo(al_limite));
    EXPECT_TRUE(f.is_valid()) << cual << ": " << f.errors().what();
  });
  // 26214401 bytes. The picture inside still decodes, so the refusal comes from the weight alone,
  // and the message has to name the size instead of a photo that cannot be processed.
  std::string excesiva = al_limite + '\0';
  en_ambas([&](ui::FotoFormMixin& f, const char* cual) {
    f.bind(datos({}), archivo(excesiva));
    EXPECT_FALSE(f.is_valid()) << cual;
    EXPECT_EQ(primer_error(f, "imagen"),
              "La imagen pesa demasiado (máximo 25 MB). Prueba a hacer la foto con menos calidad o recórtala antes de "
              "subirla.")
        << cual;
  });
}

TEST_F(FotoForms, WidgetsAndLabels) {
  en_ambas([&](ui::FotoFormMixin& f, const char* cual) {
    const nlohmann::json campo = f.as_context()["field"];
    EXPECT_EQ(campo["imagen"]["label"], "Imagen") << cual;
    EXPECT_EQ(campo["descripcion"]["label"], "Descripción") << cual;
    const std::string imagen = campo["imagen"]["widget"];
    EXPECT_NE(imagen.find("type=\"file\""), std::string::npos) << imagen;
    EXPECT_NE(imagen.find("accept=\"image/*\""), std::string::npos) << imagen;
    const std::string desc = campo["descripcion"]["widget"];
    EXPECT_NE(desc.find("placeholder=\"Descripción (opcional)\""), std::string::npos) << desc;
    EXPECT_NE(desc.find("maxlength=\"200\""), std::string::npos) << desc;
    // The description must not be marked as required, or the browser would hold back a photo sent
    // without one, which the form accepts.
    EXPECT_EQ(desc.find("required"), std::string::npos) << desc;
  });
}

}  // namespace
}  // namespace formstest
