/*
 * Tests the manual adapter through its two methods, and the ISO date parser directly. The
 * preparation tests start from one sample invoice, change a field or two and compare titles,
 * fields and notices with literal text. The confirmation tests pass typed text through a small
 * helper and check either the returned fields or the messages of the ValidationError. Since
 * titles, labels and messages are compared word for word, a change of wording in the adapter needs
 * the same change here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vel_core/errors.h"
#include "vel_core/settings.h"
#include "vel_verifactu/adaptadores.h"

namespace vel::verifactu::adaptadores {
namespace {

// The amounts are fixed whatever the rate, so a line at 10.00 still carries a tax of 21.00. The
// adapter is expected to copy values, and a recalculated tax would show up as a difference.
LineaFactura linea(std::string descripcion, std::string tipo_iva) {
  return {std::move(descripcion), "1.00", "100.00", "0.00", std::move(tipo_iva), "100.00", "21.00"};
}

// Leaves lineas and desglose_iva empty; a test that needs them fills them in on its own copy.
DatosFactura factura() {
  DatosFactura d;
  d.emisor_nombre = "Talleres Norte S.L.";
  d.emisor_nif = "B12345678";
  d.destinatario_nombre = "Ana Pérez";
  d.destinatario_nif = "12345678Z";
  d.destinatario_direccion = "Calle Mayor 1, 28001 Madrid";
  d.tipo = "F1";
  d.fecha_expedicion = "2026-01-31";
  d.numero_propuesto = "A/2026/7";
  d.base_total = "300.00";
  d.cuota_total = "52.00";
  d.total = "352.00";
  return d;
}

std::vector<std::string> titulos(const PreparacionEmision& p) {
  std::vector<std::string> out;
  for (const auto& b : p.bloques) out.push_back(b.titulo);
  return out;
}

// With three lines and two VAT groups the blocks are 0 to 2 for the parties and invoice data, 3 to
// 5 for the lines, 6 and 7 for the groups, and 8 for the totals.
TEST(PrepararEmision, BloquesEnElOrdenDelFormularioConGruposDeIvaEnSuOrden) {
  DatosFactura d = factura();
  d.lineas = {linea("Aceite", "21.00"), linea("Filtro", "21.00"), linea("Libro", "10.00")};
  d.desglose_iva = {{"21.00", "200.00", "42.00"}, {"10.00", "100.00", "10.00"}};
  const PreparacionEmision p = AdaptadorAEATManual().preparar_emision(d);

  EXPECT_EQ(titulos(p), (std::vector<std::string>{"Emisor", "Destinatario", "Datos de la factura", "Línea 1", "Línea 2",
                                                  "Línea 3", "Desglose IVA 21.00%", "Desglose IVA 10.00%", "Totales"}));
  EXPECT_EQ(p.bloques[0].campos, (std::vector<CampoCopiable>{{"NIF emisor", "B12345678"},
                                                             {"Nombre / razón social", "Talleres Norte S.L."}}));
  EXPECT_EQ(p.bloques[1].campos, (std::vector<CampoCopiable>{{"NIF destinatario", "12345678Z"},
                                                             {"Nombre / razón social", "Ana Pérez"},
                                                             {"Dirección", "Calle Mayor 1, 28001 Madrid"}}));
  EXPECT_EQ(p.bloques[2].campos,
            (std::vector<CampoCopiable>{
                {"Tipo de factura", "F1"}, {"Fecha de expedición", "2026-01-31"}, {"Número propuesto", "A/2026/7"}}));
  // Block 5 is the third line. Its tax of 21.00 at a rate of 10.00 shows that the value is passed
  // on as given.
  EXPECT_EQ(p.bloques[5].campos, (std::vector<CampoCopiable>{{"Descripción", "Libro"},
                                                             {"Cantidad", "1.00"},
                                                             {"Precio unitario", "100.00"},
                                                             {"Descuento (%)", "0.00"},
                                                             {"Tipo IVA (%)", "10.00"},
                                                             {"Base imponible", "100.00"},
                                                             {"Cuota IVA", "21.00"}}));
  // Block 7 is the second group, so the groups keep the order of the input and are not sorted by
  // rate.
  EXPECT_EQ(p.bloques[7].campos, (std::vector<CampoCopiable>{
                                     {"Tipo IVA (%)", "10.00"}, {"Base imponible", "100.00"}, {"Cuota IVA", "10.00"}}));
  EXPECT_EQ(p.bloques[8].campos,
            (std::vector<CampoCopiable>{
                {"Base total", "300.00"}, {"Cuota IVA total", "52.00"}, {"Total factura", "352.00"}}));
}

TEST(PrepararEmision, FacturaSinLineasDaSoloLosCuatroBloquesFijos) {
  const PreparacionEmision p = AdaptadorAEATManual().preparar_emision(factura());
  EXPECT_EQ(titulos(p), (std::vector<std::string>{"Emisor", "Destinatario", "Datos de la factura", "Totales"}));
}

// The type is matched exactly: "f2" and " F2" get only the notice about the number, because the
// adapter neither trims nor changes case here. The expected lists also fix the order, with the
// number notice first.
TEST(PrepararEmision, AvisosSegunElTipo) {
  struct Caso {
    std::string tipo;
    std::vector<std::string> avisos;
  };
  const std::vector<Caso> casos = {
      {"F1", {std::string(AVISO_NUMERO)}},
      {"F2", {std::string(AVISO_NUMERO), std::string(AVISO_F2)}},
      {"f2", {std::string(AVISO_NUMERO)}},
      {" F2", {std::string(AVISO_NUMERO)}},
  };
  for (const auto& c : casos) {
    DatosFactura d = factura();
    d.tipo = c.tipo;
    EXPECT_EQ(AdaptadorAEATManual().preparar_emision(d).avisos, c.avisos) << c.tipo;
  }
}

TEST(PrepararEmision, DireccionDeLaSedeConElHostDeLosAjustes) {
  // Checked before the override below, so it expects the default host.
  EXPECT_EQ(AdaptadorAEATManual().preparar_emision(factura()).url_sede,
            "https://www2.agenciatributaria.gob.es/wlpl/TIKE-CONT/MenuAplicacionFacturacion");
  // The override is tied to the lifetime of this object, so it must stay a named variable; a
  // temporary would be gone before the next check.
  core::ScopedSettings ajustes(core::Settings(nlohmann::json{{"VEL_AEAT_SEDE_HOST", "sede.example.test"}}));
  EXPECT_EQ(URL_SEDE_AEAT(), "https://sede.example.test/wlpl/TIKE-CONT/MenuAplicacionFacturacion");
}

// Runs a confirmation against the sample invoice, whose own number and date differ from some of
// the typed ones without causing a refusal.
ConfirmacionExterna confirmar(std::string numero, std::string fecha, std::string referencia = "") {
  return AdaptadorAEATManual().confirmar_emision(factura(),
                                                 {std::move(numero), std::move(fecha), std::move(referencia)});
}

// The padding includes a tab as well as spaces, and the optional reference is trimmed like the
// other two fields.
TEST(ConfirmarEmision, DevuelveLosCamposRecortadosYLaFechaTalComoSeEscribio) {
  EXPECT_EQ(confirmar("  A/2026/9 ", " 2026-01-31\t", " CSV123 "),
            (ConfirmacionExterna{"A/2026/9", "2026-01-31", "CSV123"}));
  // Other ISO forms are accepted and kept as typed, not rewritten.
  for (const char* fecha : {"20260131", "2026-W05-3", "2026W053", "2026-W53-7", "2024-02-29"}) {
    EXPECT_EQ(confirmar("A/2026/9", fecha).fecha_expedicion, fecha);
  }
}

TEST(ConfirmarEmision, NumeroEnBlancoSeRechaza) {
  // The last case is a no-break space, so trimming has to know Unicode blanks and not just the
  // ASCII ones.
  for (const char* numero : {"", "   ", "\t\n", "\u00a0"}) {
    try {
      confirmar(numero, "2026-01-31");
      // Reached only when nothing was thrown; without it an accepted number would let the test
      // pass unnoticed. ADD_FAILURE does not stop the loop, so the remaining cases still run.
      ADD_FAILURE() << "aceptado: '" << numero << "'";
    } catch (const core::ValidationError& e) {
      EXPECT_EQ(e.messages("numero_completo"),
                core::ValidationError::Messages{"El número de factura no puede estar vacío. Introduzca el número tal "
                                                "como aparece en la sede AEAT."});
    }
  }
}

TEST(ConfirmarEmision, FechaNoIsoSeRechazaCitandolaRecortada) {
  // The cases cover wrong layouts, days that do not exist, a mix of extended and basic form
  // (2026-0131), weeks out of range, a lower-case w, full-width digits and a date with a time.
  // 2025-W53-1 fails because 2025 has 52 ISO weeks, whereas 2026 has 53.
  for (const char* fecha : {"31/01/2026", "2026-02-30", "2025-02-29", "2026-13-01", "2026-00-10", "0000-01-01",
                            "2026-1-31", "2026-0131", "2026-W54-1", "2025-W53-1", "2026-W05-8", "2026-W00-1",
                            "2026w053", "２０２６-01-31", "", "mañana", "2026-01-31T10:00"}) {
    try {
      // The blanks added here must not appear in the message, which quotes the trimmed text.
      confirmar("A/2026/9", std::string("  ") + fecha + " ");
      ADD_FAILURE() << "aceptada: '" << fecha << "'";
    } catch (const core::ValidationError& e) {
      EXPECT_EQ(e.messages("fecha_expedicion"),
                core::ValidationError::Messages{"La fecha de expedición '" + std::string(fecha) +
                                                "' no es válida. Use el formato ISO: aaaa-mm-dd (p. ej. 2024-01-31)."});
    }
  }
}

// Week 1 of 2026 starts on Monday 29 December 2025. 2026-W05-3 is 4 * 7 + 2 = 30 days later, 28
// January; 2026-W53-7 is 52 * 7 + 6 = 370 days later, 3 January 2027. The ISO year may therefore
// differ from the calendar year at either end.
TEST(ParseFechaIso, SemanasIsoDanElDiaDelCalendario) {
  struct Caso {
    const char* texto;
    int y, m, d;
  };
  for (const Caso& c : std::vector<Caso>{{"2026-W05-3", 2026, 1, 28},
                                         {"2026W053", 2026, 1, 28},
                                         {"2026-W01-1", 2025, 12, 29},
                                         {"2026-W53-7", 2027, 1, 3},
                                         {"2020-W53-5", 2021, 1, 1},
                                         {"20240229", 2024, 2, 29}}) {
    // Both sides are optionals and two empty ones compare equal, so each expected date in the
    // table must be a real one.
    EXPECT_EQ(parse_fecha_iso(c.texto), core::Date::from_ymd(c.y, c.m, c.d)) << c.texto;
  }
}

}  // namespace
}  // namespace vel::verifactu::adaptadores
