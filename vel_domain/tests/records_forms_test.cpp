// Text forms and small properties of the domain records that need no
// database: fiscal identity of a customer, fuel codes, inventory and fuel
// lists, hold ranges, line totals of purchase orders, and the text forms.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vel_core/decimal.h"
#include "vel_core/errors.h"
#include "vel_domain/models.h"

namespace recordsforms {
namespace {

using namespace vel;
using namespace vel::domain;
using core::Decimal;
using core::TimeOfDay;

// Builds each record in memory, sets only the fields a rule reads, and compares the resulting text
// or flag with a literal. Most tests run a table of cases through one loop, while others change a
// single record step by step, so there the order of the assignments matters. The customer built
// here feeds the fiscal tests, with surnames left empty unless given. The last test calls a
// profile's own validation, which also works without stored rows.
Cliente cliente(std::string nombre, std::string apellidos = "") {
  Cliente c;
  c.nombre = std::move(nombre);
  c.apellidos = std::move(apellidos);
  return c;
}

// Postal code and town form one piece joined by a blank, and the pieces are then joined by ", ".
// An empty part takes its separator with it: with only "42001" and province "Soria" the result is
// "42001, Soria".
TEST(ClienteFiscal, DireccionFiscalJoinsTheNonEmptyParts) {
  struct Case {
    std::string direccion, cp, municipio, provincia, expected;
  };
  const Case cases[] = {
      {"C/ Mayor 1", "28001", "Madrid", "Madrid", "C/ Mayor 1, 28001 Madrid, Madrid"},
      {"", "", "Soria", "", "Soria"},
      {"", "42001", "", "Soria", "42001, Soria"},
      {"Avda. Sol 3", "", "", "", "Avda. Sol 3"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    Cliente x = cliente("Ana");
    x.direccion = c.direccion;
    x.codigo_postal = c.cp;
    x.municipio = c.municipio;
    x.provincia = c.provincia;
    EXPECT_EQ(x.direccion_fiscal(), c.expected) << c.expected;
  }
}

// One customer passes through three states. Without surnames the text is "Ana" with no trailing
// blank, and once a company name is set it replaces the personal name in both forms.
TEST(ClienteFiscal, NombreFiscalAndTextFormPreferTheCompanyName) {
  Cliente c = cliente("Ana", "Pérez Gil");
  EXPECT_EQ(c.nombre_fiscal(), "Ana Pérez Gil");
  c.apellidos = "";
  EXPECT_EQ(c.str(), "Ana");
  c.razon_social = "Talleres Ana S.L.";
  EXPECT_EQ(c.nombre_fiscal(), "Talleres Ana S.L.");
  EXPECT_EQ(c.str(), "Talleres Ana S.L.");
}

// The company's data is returned only if the caller asks for it and both company name and tax id
// are filled in. Otherwise the whole personal set is returned, never a mix of the two.
TEST(ClienteFiscal, DatosFiscalesUseTheCompanyOnlyWhenAskedAndComplete) {
  struct Case {
    std::string razon, nif;
    bool usar_empresa;
    bool expect_company;
  };
  // The tax id made of blanks counts as missing, just like the empty one.
  const Case cases[] = {
      {"Flotas Norte S.A.", "A12345678", true, true}, {"Flotas Norte S.A.", "A12345678", false, false},
      {"Flotas Norte S.A.", "", true, false},  // a company name without tax id
      {"Flotas Norte S.A.", "   ", true, false},      {"", "A12345678", true, false},
  };
  for (const auto& k : cases) {
    Cliente c = cliente("Luis", "Martín");
    c.nif = "12345678Z";
    c.municipio = "León";
    c.razon_social_facturacion = k.razon;
    c.nif_facturacion = k.nif;
    c.direccion_facturacion = "Pol. Ind. 4, 24001 León";
    const DatosFiscales d = c.datos_fiscales(k.usar_empresa);
    const DatosFiscales company{k.razon, k.nif, "Pol. Ind. 4, 24001 León"};
    // The personal address is built from the customer's address fields. Only the town is set, so
    // it comes out as "León".
    const DatosFiscales personal{"Luis Martín", "12345678Z", "León"};
    EXPECT_EQ(d, k.expect_company ? company : personal) << k.razon << "/" << k.nif << "/" << k.usar_empresa;
    // This property ignores the flag: in the second row it is true although personal data is
    // returned. The comparison with one literal works because the other tax ids in the table are
    // empty or blank, so a row with a new tax id needs this line changed too.
    EXPECT_EQ(c.tiene_datos_facturacion_empresa(), !k.razon.empty() && k.nif == "A12345678");
  }
}

// "Diésel" and "Diesel" share a code, which the list writes once, so four labels give three codes.
// Blanks around a label are trimmed before the lookup.
TEST(Combustibles, LabelsMapToCodesAndUnknownOnesToOtro) {
  EXPECT_EQ(combustibles_csv({"Diésel", "Diesel", "Gasolina", "Hidrógeno"}), "diesel,gasolina,otro");
  EXPECT_EQ(codigo_combustible("  Híbrido enchufable "), "hibrido_enchufable");
  EXPECT_EQ(codigo_combustible("gasolina"), "otro");  // exact, case-sensitive
  EXPECT_EQ(combustibles_csv({}), "");
  // Ties the label table to the choice list: a code added to the table alone fails here.
  for (const auto& [label, code] : COMBUSTIBLE_POR_ETIQUETA) EXPECT_TRUE(Combustible::choices().contains(code));
}

// The inventory text splits at commas. The blank before "gato" is trimmed, the empty piece is
// dropped, and so is "xyz", which is no known item.
TEST(Listas, InventoryAndFuelListsKeepOnlyTheValidPieces) {
  OrdenReparacion o;
  o.inventario_vehiculo = "documentos, gato,,xyz";
  EXPECT_EQ(o.lista_inventario(), (std::vector<std::string>{"documentos", "gato"}));
  o.inventario_vehiculo = "";
  EXPECT_TRUE(o.lista_inventario().empty());

  ModeloVehiculo m;
  // The doubled and the trailing comma produce empty pieces, which must not reach the list.
  m.combustibles = "diesel,,gasolina,";
  EXPECT_EQ(m.combustibles_lista(), (std::vector<std::string>{"diesel", "gasolina"}));
  m.combustibles = "";
  EXPECT_TRUE(m.combustibles_lista().empty());
}

// A hold without hours covers the whole day. With hours the range includes its start and excludes
// its end, so 10:00 is covered and 11:00 is already free.
TEST(BloqueoAgenda, RangeCoverageAndLabel) {
  BloqueoAgenda b;
  b.fecha = *core::Date::from_ymd(2026, 3, 5);
  EXPECT_TRUE(b.dia_completo());
  EXPECT_TRUE(b.cubre(*TimeOfDay::from_hms(18, 30)));
  EXPECT_EQ(b.str(), "Reservado 2026-03-05 · Día completo");

  b.hora_inicio = TimeOfDay::from_hms(10, 0);
  b.hora_fin = TimeOfDay::from_hms(11, 0);
  EXPECT_FALSE(b.dia_completo());
  EXPECT_TRUE(b.cubre(*TimeOfDay::from_hms(10, 0)));
  EXPECT_TRUE(b.cubre(*TimeOfDay::from_hms(10, 30)));
  EXPECT_FALSE(b.cubre(*TimeOfDay::from_hms(11, 0)));
  EXPECT_FALSE(b.cubre(*TimeOfDay::from_hms(9, 30)));
  EXPECT_EQ(b.etiqueta_rango(), "10:00–11:00");
}

// A return only changes the sign of the rounded total: 0.125 x 0.10 is 0.0125, which gives 0.01,
// or -0.01 as a return.
TEST(LineaPedidoProveedor, LineTotalRoundsHalfAwayAndNegatesReturns) {
  struct Case {
    const char* cantidad;
    const char* precio;
    bool devolucion;
    const char* expected;
  };
  const Case cases[] = {{"3", "12.50", false, "37.50"},
                        {"1", "5.00", true, "-5.00"},
                        {"0.125", "0.10", false, "0.01"},
                        {"0.125", "0.10", true, "-0.01"}};
  for (const auto& c : cases) {
    LineaPedidoProveedor l;
    l.cantidad = Decimal::from_string(c.cantidad);
    l.precio_unitario = Decimal::from_string(c.precio);
    l.es_devolucion = c.devolucion;
    // Totals are compared as text, so the two decimals count: "37.5" would fail against "37.50".
    EXPECT_EQ(l.total_linea().to_string(), c.expected) << c.cantidad << " x " << c.precio;
  }
  // A return is pending until it is marked as resolved, and a new line starts unresolved.
  LineaPedidoProveedor l;
  l.es_devolucion = true;
  EXPECT_TRUE(l.pendiente_devolucion());
  l.devolucion_resuelta = true;
  EXPECT_FALSE(l.pendiente_devolucion());
}

// Text forms that read no other record.
TEST(TextForms, OfRecordsWithoutReferences) {
  // Each case holds a function that builds its own record, so no state passes from one case to the
  // next. The functions run only in the loop at the end.
  struct Case {
    std::function<std::string()> text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[] {
         // With make and model empty the separator stays, but the blank after it is trimmed.
         Vehiculo v;
         v.matricula = "1234BCD";
         return v.str();
       },
       "1234BCD ·"},
      {[] {
         Vehiculo v;
         v.matricula = "1234BCD";
         v.marca = "Seat";
         v.modelo = "Ibiza";
         return v.str();
       },
       "1234BCD · Seat Ibiza"},
      {[] {
         OrdenReparacion o;
         o.numero = 41;
         return o.str();
       },
       "OR-41"},
      {[] {
         Presupuesto p;
         p.numero = 7;
         return p.str();
       },
       "P-7"},
      {[] {
         PedidoProveedor p;
         p.numero = 3;
         return p.str();
       },
       "PED-3"},
      {[] {
         TareaOrden t;
         t.descripcion = "Cambiar aceite";
         t.hecha = true;
         return t.str();
       },
       "[✓] Cambiar aceite"},
      {[] {
         TareaOrden t;
         t.descripcion = "Revisar frenos";
         return t.str();
       },
       "[○] Revisar frenos"},
      {[] { return FotoOrden().str(); }, "Foto de orden (sin descripcion)"},
      {[] {
         FotoPresupuesto f;
         f.descripcion = "golpe";
         return f.str();
       },
       "Foto de presupuesto (golpe)"},
      {[] {
         NotaOrden n;
         // The text is cut to 60 characters, not bytes: 58 + 3 letters lose the final "z". Since
         // "ñ" and "é" take two bytes each in UTF-8, a cut at 60 bytes would lose the "é" as well.
         n.texto = std::string(58, 'a') + "ñéz";
         return n.str();
       },
       std::string(58, 'a') + "ñé"},
      {[] {
         PuntoInspeccion p;
         p.numero = 2;
         // The record stores the choice's code, and the text form shows its label.
         p.vista = std::string(VistaInspeccion::lateral_derecho);
         return p.str();
       },
       "Punto 2: Lado derecho"},
      {[] {
         // No quantity is set, so the text shows the record's default of one, with three decimals.
         LineaDocumento l;
         l.descripcion = "Filtro";
         return l.str();
       },
       "Filtro ×1.000"},
      {[] {
         Articulo a;
         a.referencia = "F-01";
         a.descripcion = "Filtro de aceite";
         return a.str();
       },
       "F-01 · Filtro de aceite"},
      {[] {
         Serie s;
         s.codigo = "F";
         s.anio_ejercicio = 2026;
         return s.str();
       },
       "F/2026"},
      {[] {
         Factura f;
         f.numero_completo = "F-2026-00004";
         return f.str();
       },
       "F-2026-00004"},
      {[] {
         MensajeCliente m;
         m.autor = std::string(AutorMensaje::taller);
         m.texto = "Su coche está listo";
         return m.str();
       },
       "[Taller] Su coche está listo"},
      {[] {
         PerfilUsuario p;
         p.telefono_login = "+34600111222";
         p.rol = std::string(Rol::mecanico);
         return p.str();
       },
       "+34600111222 (Mecánico)"},
      {[] {
         PlantillaImportExport p;
         // Only the name is set; the direction and the entity shown come from the record's
         // defaults.
         p.nombre = "Clientes básicos";
         return p.str();
       },
       "Importar · Clientes · Clientes básicos"},
      {[] {
         AjusteInterno a;
         a.clave = "bootstrap_admin";
         // The value is clipped to 30 characters, so 30 of the 40 remain.
         a.valor = std::string(40, 'x');
         return a.str();
       },
       "bootstrap_admin=" + std::string(30, 'x')},
      {[] {
         ConsultaMatricula c;
         c.matricula = "5428GXS";
         return c.str();
       },
       "5428GXS (servicio-matricula)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text(), c.expected);
}

TEST(Properties, OfInvoicesAppointmentsAndEstimates) {
  Factura f;
  EXPECT_FALSE(f.registrada_aeat());
  f.pdf_externo = "facturas/aeat/2026/03/f4.pdf";
  EXPECT_TRUE(f.registrada_aeat());

  // The appointment's own `origen` replaces the base field.
  Cita c;
  EXPECT_EQ(c.origen.get(), "taller");
  EXPECT_EQ(c.meta().field("origen").spec.max_length, 10);
  // Compares addresses, so the field must point to the very list `choices()` returns; an equal
  // copy would fail.
  EXPECT_EQ(c.meta().field("origen").spec.choice_list, &OrigenCita::choices());
  EXPECT_TRUE(c.abierta());
  c.estado = std::string(EstadoCita::cumplida);
  EXPECT_FALSE(c.abierta());

  Presupuesto p;
  for (auto e : {EstadoPresupuesto::rechazado, EstadoPresupuesto::convertido}) {
    p.estado = std::string(e);
    EXPECT_FALSE(p.convertible());
  }
  p.estado = std::string(EstadoPresupuesto::pendiente_contactar);
  EXPECT_TRUE(p.convertible());
}

TEST(PerfilUsuario, CustomerProfileNeedsACustomer) {
  PerfilUsuario p;
  p.rol = std::string(Rol::cliente);
  // The exception is caught by hand because its messages are checked. Without the `FAIL`, a
  // `clean` that throws nothing would pass unnoticed.
  try {
    p.clean();
    FAIL() << "se esperaba un error de validación";
  } catch (const core::ValidationError& e) {
    // Asserted, not just expected, because `front()` on an empty list is undefined.
    ASSERT_EQ(e.messages("cliente").size(), 1u);
    EXPECT_EQ(e.messages("cliente").front(), "Un perfil con rol Cliente debe tener un Cliente asociado.");
  }
  // A fresh id that belongs to no stored customer is enough: the check asks for presence, not
  // existence.
  p.cliente = core::Uuid::v7();
  EXPECT_NO_THROW(p.clean());
  p.cliente = std::nullopt;
  p.rol = std::string(Rol::mecanico);
  EXPECT_NO_THROW(p.clean());
}

}  // namespace
}  // namespace recordsforms
