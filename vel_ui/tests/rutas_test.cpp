// The staff route table against the rows it must have: every registered
// route is a row with its path and URL name, and every row is registered or
// still pending.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vel_core/http/router.h"
#include "vel_ui/tests/rutas_staff_tabla.h"
#include "vel_ui/urls.h"

namespace {

using namespace vel;
namespace http = core::http;

std::string patron(const http::Routes::Entry& e) {
  std::string out;
  for (const auto& s : e.segments) {
    switch (s.kind) {
      case http::Routes::Segment::Kind::literal: out += s.text; break;
      case http::Routes::Segment::Kind::uuid: out += "<uuid:" + s.text + ">"; break;
      case http::Routes::Segment::Kind::slug: out += "<slug:" + s.text + ">"; break;
      case http::Routes::Segment::Kind::str: out += "<str:" + s.text + ">"; break;
      case http::Routes::Segment::Kind::integer: out += "<int:" + s.text + ">"; break;
      case http::Routes::Segment::Kind::path: out += "<path:" + s.text + ">"; break;
    }
  }
  return out;
}

TEST(RutasStaff, RegisteredRoutesAreRowsAndTheRestIsPending) {
  std::map<std::string, uitest::FilaRuta> filas;
  for (const auto& f : uitest::RUTAS_STAFF()) ASSERT_TRUE(filas.emplace(f.path, f).second) << f.path;
  ASSERT_EQ(filas.size(), 187u);
  for (const auto& p : uitest::PENDIENTES()) EXPECT_TRUE(filas.contains(p)) << "pendiente sin fila: " << p;

  const http::Routes tabla = ui::urls(nullptr);
  std::map<std::string, std::string> registradas;
  for (const auto& e : tabla.entries()) {
    const std::string path = patron(e);
    EXPECT_TRUE(registradas.emplace(path, e.name).second) << "ruta repetida: " << path;
    const auto fila = filas.find(path);
    if (fila == filas.end()) {
      ADD_FAILURE() << "ruta sin fila: " << path;
      continue;
    }
    EXPECT_EQ(e.name, fila->second.name) << path;
    EXPECT_FALSE(uitest::PENDIENTES().contains(path)) << "registrada pero pendiente: " << path;
  }
  for (const auto& [path, fila] : filas) {
    if (!registradas.contains(path)) {
      EXPECT_TRUE(uitest::PENDIENTES().contains(path)) << "ni registrada ni pendiente: " << path;
    }
  }
}

}  // namespace
