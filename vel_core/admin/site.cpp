/*
 * Builds the staff administration pages from registered ModelAdmin descriptions: sign-in, index,
 * filtered lists with actions, and add or change forms with inline rows. urls() wires the routes;
 * apart from login and logout, each goes through a guard that sends visitors without staff access
 * to sign in, and the view then checks its own permission. List views narrow one QuerySet step by
 * step from the query string, while form views load a record, bind the posted data and save parent
 * and inline rows in one transaction. Rendered views finish in pagina(), which adds the shared
 * context, and completed posts answer with a redirect.
 */
#include "vel_core/admin/site.h"

#include <algorithm>
#include <any>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "vel_core/auth/auth.h"
#include "vel_core/auth/permission.h"
#include "vel_core/auth/throttle.h"
#include "vel_core/datetime.h"
#include "vel_core/db/transaction.h"
#include "vel_core/errors.h"
#include "vel_core/forms/model_form.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/middleware/messages.h"
#include "vel_core/orm/convert.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"

namespace vel::core::admin {

namespace http = core::http;
using nlohmann::json;
using orm::FieldInfo;
using orm::Kind;
using orm::Meta;
using orm::QuerySet;
using orm::Record;
using orm::Value;

namespace {

// Changes a plain ASCII first letter only. A word that starts with an accented letter begins with
// a UTF-8 lead byte, which is outside a to z and stays as it is.
std::string capitalizar(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// For running text: "Vehículo" reads "vehículo" inside a sentence.
std::string minuscula(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string etiqueta(const FieldInfo& f) { return capitalizar(f.label()); }

// Runs of blanks count as one separator and no empty word comes out, which matters because each
// word becomes a search condition.
std::vector<std::string> palabras(const std::string& s) {
  std::vector<std::string> out;
  std::string actual;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      if (!actual.empty()) out.push_back(std::move(actual));
      actual.clear();
    } else {
      actual.push_back(ch);
    }
  }
  if (!actual.empty()) out.push_back(std::move(actual));
  return out;
}

bool en(const std::vector<std::string>& v, std::string_view x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Kinds the generic form edits; the others are shown read-only.
bool editable_en_formulario(const FieldInfo& f) {
  // Keys and fields marked as not editable are out before the kind is looked at.
  if (f.spec.is_primary_key || !f.spec.is_editable) return false;
  switch (f.spec.kind) {
    case Kind::instant:
    case Kind::uuid:
    case Kind::json_list:
    case Kind::json_object:
    case Kind::file:
    case Kind::image:
    case Kind::auto_id:
      return false;
    default:
      return true;
  }
}

// Text of a stored value for read-only display. Null gives a dash, and so does empty text unless
// the field has a choice list, whose label is looked up first so that an empty choice can show its
// own name. Instants are shown in Madrid time.
std::string texto_valor(const FieldInfo& f, const Value& v) {
  if (v.is_null()) return "-";
  if (v.is<bool>()) return v.as<bool>() ? "Sí" : "No";
  if (v.is<Date>()) {
    const Date& d = v.as<Date>();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d.day(), d.month(), d.year());
    return buf;
  }
  if (v.is<Instant>()) return format_madrid(v.as<Instant>(), "%d/%m/%Y %H:%M");
  if (v.is<nlohmann::json>()) return v.as<nlohmann::json>().dump();
  std::string t = orm::convert::to_text(f, v);
  if (f.spec.choice_list != nullptr) return f.spec.choice_list->label(t);
  if (t.empty()) return "-";
  return t;
}

// The texts of the rows a page references, one query per reference field.
using TextosRef = std::map<std::string, std::map<std::string, std::string>>;

// Collects the distinct ids of each reference field over the page and reads their rows in one
// query per field, so 100 rows pointing at 8 customers cost one query. Ids are compared and stored
// in their text form, which texto_campo() uses for the lookup.
TextosRef leer_referencias(const std::vector<const FieldInfo*>& refs,
                           const std::vector<std::unique_ptr<Record>>& rows) {
  TextosRef out;
  for (const FieldInfo* f : refs) {
    std::vector<Value> ids;
    std::set<std::string> vistos;
    for (const auto& r : rows) {
      const Value v = r->get_value(f->name);
      if (v.is_null()) continue;
      if (vistos.insert(orm::convert::to_text(*f, v)).second) ids.push_back(v);
    }
    // The entry is made even when there are no ids, so the result has one map for each field asked
    // for.
    auto& m = out[f->name];
    if (ids.empty()) continue;
    for (const auto& t : QuerySet::todos(f->target()).filter({orm::Lookup("pk", ids)}).all())
      m[orm::convert::to_text(t->meta().pk(), t->pk_value())] = t->str();
  }
  return out;
}

// Uses the texts read in advance when given, else queries for the one row. A reference whose row
// cannot be found shows its id, so a dangling reference still displays something.
std::string texto_campo(const Record& r, const FieldInfo& f, const TextosRef* refs) {
  const Value v = r.get_value(f.name);
  if (f.is_ref() && !v.is_null()) {
    const std::string id = orm::convert::to_text(f, v);
    if (refs != nullptr) {
      if (auto it = refs->find(f.name); it != refs->end()) {
        if (auto jt = it->second.find(id); jt != it->second.end()) return jt->second;
      }
    }
    auto t = QuerySet::todos(f.target()).filter({{"pk", v}}).first();
    return t ? t->str() : id;
  }
  return texto_valor(f, v);
}

std::string pk_texto(const Record& r) { return orm::convert::to_text(r.meta().pk(), r.pk_value()); }

// Gives none both for text that does not convert and for text that converts to null. Callers read
// that as no value: a filter is not applied, a selected id is dropped and a key in the address
// ends in NotFound.
std::optional<Value> leer_valor(const FieldInfo& f, std::string_view texto) {
  try {
    Value v = orm::convert::from_text(f, texto);
    if (v.is_null()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Builds a link from the current query with some parameters replaced, or removed when the value is
// none. The page number is dropped first, because page 7 of one filter may not exist under
// another; the pager puts its own p back through cambios.
std::string url_con(const http::MultiDict& base, const std::vector<std::pair<std::string, std::optional<std::string>>>& cambios,
                    std::string_view path) {
  http::MultiDict q = base;
  q.remove("p");
  for (const auto& [k, v] : cambios) {
    q.remove(k);
    if (v) q.add(k, *v);
  }
  const std::string s = q.urlencode();
  return std::string(path) + (s.empty() ? "" : "?" + s);
}

// Changes `name="x"` and `id="id_x"` of a control's markup to the prefixed
// name, so several rows of one inline can share a page.
std::string con_prefijo(std::string html, const std::string& campo, const std::string& prefijo) {
  // Continues the search after the inserted text, so a replacement is never scanned again. The
  // closing quote in each pattern keeps a field called nombre from matching nombre_corto.
  auto cambiar = [&](const std::string& de, const std::string& a) {
    for (std::size_t pos = html.find(de); pos != std::string::npos; pos = html.find(de, pos + a.size()))
      html.replace(pos, de.size(), a);
  };
  cambiar("name=\"" + campo + "\"", "name=\"" + prefijo + campo + "\"");
  cambiar("id=\"id_" + campo + "\"", "id=\"id_" + prefijo + campo + "\"");
  cambiar("for=\"id_" + campo + "\"", "for=\"id_" + prefijo + campo + "\"");
  return html;
}

struct Contexto {
  std::shared_ptr<const AdminSite> site;
  std::shared_ptr<const templates::Engine> engine;
};

// Accepts the setting with or without slashes: static/ becomes /static/, so the address does not
// depend on the depth of the current page.
std::string url_estaticos() {
  std::string url = settings().str("STATIC_URL", "static/");
  if (!url.starts_with("/")) url = "/" + url;
  if (!url.ends_with("/")) url += '/';
  return url;
}

// Adds what the layouts share and renders. The token and the messages are left out when their
// calls throw logic_error, so a page can still be drawn. The user and the logout link appear only
// for someone who may enter, which keeps them off the sign-in page shown to a user without staff
// access.
http::Response pagina(const Contexto& c, http::Request& request, std::string_view plantilla, json ctx, int status = 200) {
  ctx["site_title"] = c.site->title();
  ctx["base_url"] = c.site->base();
  ctx["css_url"] = url_estaticos() + "admin/css/admin.css";
  try {
    ctx["csrf_token"] = middleware::csrf_token(request);
  } catch (const std::logic_error&) {
  }
  if (const auth::User* u = auth::current_user(request); u != nullptr && AdminSite::may_enter(u)) {
    ctx["usuario"] = u->username.get();
    ctx["logout_url"] = c.site->base() + "logout/";
  }
  json mensajes = json::array();
  try {
    for (const auto& m : middleware::messages(request)) mensajes.push_back({{"tag", m.tag()}, {"texto", m.text}});
  } catch (const std::logic_error&) {
  }
  ctx["con_mensajes"] = !mensajes.empty();
  ctx["mensajes"] = mensajes;
  templates::Rendered rendered = c.engine->render_page(plantilla, std::move(ctx), std::any(&request));
  http::Response response = http::Response::html(std::move(rendered.html), status);
  // The context and template name travel with the response as attributes, apart from the body that
  // is sent.
  response.attributes.set("context", std::move(rendered.context));
  response.attributes.set("template", std::move(rendered.template_name));
  return response;
}

// Carries the address asked for, query included, as next. It is encoded as one parameter, so its
// own ? and & do not mix with those of the login address.
http::Response a_login(const Contexto& c, const http::Request& request) {
  std::string destino = request.path;
  if (!request.query_string.empty()) destino += "?" + request.query_string;
  return http::Response::redirect(c.site->base() + "login/?" + http::MultiDict{{"next", destino}}.urlencode());
}

QuerySet filas(const ModelAdmin& a, const Meta& meta) { return a.rows ? a.rows(meta) : QuerySet::objects(meta); }

QuerySet filas_inline(const InlineAdmin& i) { return i.rows ? i.rows(*i.meta) : QuerySet::objects(*i.meta); }

QuerySet ordenar(QuerySet q, const std::vector<std::string>& orden) {
  return orden.empty() ? std::move(q) : q.order_by(orden);
}

// A malformed key and a key without a row both end in NotFound, so callers get a record that is
// never null.
std::unique_ptr<Record> obtener(const QuerySet& q, const std::string& pk_txt) {
  const auto pk = leer_valor(q.meta().pk(), pk_txt);
  if (!pk) throw NotFound();
  auto r = q.filter({{"pk", *pk}}).first();
  if (!r) throw NotFound();
  return r;
}

// Sets the rows each reference control offers, and has to run before the form is validated or
// drawn. The choices callback also gets the stored record and the posted data, so one field's
// options can depend on another's value.
void ofrecer_referencias(forms::ModelForm& form, const ModelAdmin& a, const Record* stored,
                         const http::MultiDict* posted) {
  for (const std::string& nombre : form.field_names()) {
    const FieldInfo* f = form.meta().find(nombre);
    if (f == nullptr || !f->is_ref()) continue;
    form.reference(nombre).set_query(a.choices ? a.choices(*f, stored, posted) : QuerySet::objects(f->target()));
  }
}

// ------------------------------------------------------------------ list

json filtro_contexto(const ModelAdmin& a, const ListFilter& lf, const http::Request& request, QuerySet& q) {
  // Does two jobs: it narrows q to the option chosen in the address and returns the option links
  // for the sidebar. A filter on an unknown field gives null and leaves q alone; changelist() then
  // leaves it out.
  const Meta& meta = *a.meta;
  const FieldInfo* f = meta.find(lf.field);
  json opciones = json::array();
  const std::string& path = request.path;
  const http::MultiDict& params = request.query;
  if (f == nullptr) return nullptr;
  auto opcion = [&](const std::string& texto, bool activa, const std::string& url) {
    opciones.push_back({{"texto", texto}, {"activa", activa}, {"url", url}});
  };
  if (f->spec.kind == Kind::date || f->spec.kind == Kind::instant) {
    const std::string k_desde = f->name + "__gte", k_hasta = f->name + "__lt";
    const auto desde = params.get(k_desde), hasta = params.get(k_hasta);
    const Date hoy = today_local();
    const Date mes = *Date::from_ymd(hoy.year(), hoy.month(), 1);
    // In December the next month is January of the following year.
    const Date mes_sig = hoy.month() == 12 ? *Date::from_ymd(hoy.year() + 1, 1, 1)
                                           : *Date::from_ymd(hoy.year(), hoy.month() + 1, 1);
    // Each range includes its first day and excludes its last, which is why today ends tomorrow.
    // On 10 March, the last 7 days run from 4 March up to, but not including, 11 March.
    const std::vector<std::tuple<std::string, Date, Date>> rangos = {
        {"Hoy", hoy, hoy.add_days(1)},
        {"Últimos 7 días", hoy.add_days(-6), hoy.add_days(1)},
        {"Este mes", mes, mes_sig},
        {"Este año", *Date::from_ymd(hoy.year(), 1, 1), *Date::from_ymd(hoy.year() + 1, 1, 1)}};
    opcion("Cualquier fecha", !desde && !hasta, url_con(params, {{k_desde, std::nullopt}, {k_hasta, std::nullopt}}, path));
    // An option is marked active when both limits in the address equal its own, so yesterday's
    // link for today is no longer marked once the date changes, although its limits still apply.
    for (const auto& [texto, d, h] : rangos)
      opcion(texto, desde == d.iso() && hasta == h.iso(), url_con(params, {{k_desde, d.iso()}, {k_hasta, h.iso()}}, path));
    const auto d = desde ? Date::parse_iso(*desde) : std::nullopt;
    const auto h = hasta ? Date::parse_iso(*hasta) : std::nullopt;
    // Instants are compared with midnight in Madrid, not in UTC, so a record made just after local
    // midnight falls on the day the staff would expect.
    auto limite = [&](const Date& x) -> Value {
      if (f->spec.kind == Kind::date) return Value(x);
      return Value(from_madrid(x, TimeOfDay{}));
    };
    if (d) q = q.filter({{f->name + "__gte", limite(*d)}});
    if (h) q = q.filter({{f->name + "__lt", limite(*h)}});
  } else {
    const auto elegido = params.get(f->name);
    // The option list comes from the first source that applies: the filter's own callback, yes or
    // no for booleans, the field's choices, the referenced rows, and last the distinct values in
    // use.
    std::vector<std::pair<std::string, std::string>> valores;
    if (lf.choices) {
      valores = lf.choices();
    } else if (f->spec.kind == Kind::boolean) {
      valores = {{"True", "Sí"}, {"False", "No"}};
    } else if (f->spec.choice_list != nullptr) {
      for (const auto& it : f->spec.choice_list->items()) valores.emplace_back(it.value, it.label);
    } else if (f->is_ref()) {
      for (const auto& r : QuerySet::objects(f->target()).all()) valores.emplace_back(pk_texto(*r), r->str());
    } else {
      // Groups over the base rows and not over q, so picking another filter does not make values
      // vanish from this list.
      for (const auto& g : filas(a, meta).values({f->name}).count()) {
        if (g.keys.empty() || g.keys[0].is_null()) continue;
        const std::string t = orm::convert::to_text(*f, g.keys[0]);
        valores.emplace_back(t, t.empty() ? "(vacío)" : t);
      }
    }
    opcion("Todos", !elegido, url_con(params, {{f->name, std::nullopt}}, path));
    for (const auto& [valor, texto] : valores)
      opcion(texto, elegido == valor, url_con(params, {{f->name, valor}}, path));
    if (elegido) {
      // Text kinds compare with the given string as it stands, so the empty option still filters.
      // Through leer_valor() a null or failed conversion would mean no filter at all.
      if (f->spec.kind == Kind::text || f->spec.kind == Kind::long_text || f->spec.kind == Kind::slug ||
          f->spec.kind == Kind::email) {
        q = q.filter({{f->name, *elegido}});
      } else if (const auto v = leer_valor(*f, *elegido)) {
        q = q.filter({{f->name, *v}});
      }
    }
  }
  return {{"titulo", "Por " + f->label()}, {"opciones", opciones}};
}

const char* const kMeses[] = {"enero", "febrero", "marzo",      "abril",   "mayo",      "junio",
                              "julio", "agosto",  "septiembre", "octubre", "noviembre", "diciembre"};

// Drills down from years to months to days, narrowing q to the level chosen and offering links
// only for periods that have rows. It gets q after the filters and the search, so the links
// reflect them as well.
json jerarquia_fechas(const ModelAdmin& a, const http::Request& request, QuerySet& q) {
  const FieldInfo* f = a.meta->find(a.date_hierarchy);
  if (f == nullptr) return nullptr;
  const http::MultiDict& params = request.query;
  const std::string ky = f->name + "__year", km = f->name + "__month", kd = f->name + "__day";
  auto entero = [&](const std::string& k, int lo, int hi) -> std::optional<int> {
    const auto t = params.get(k);
    // Digits only and at most four of them, so std::stoi can neither throw nor overflow; anything
    // else counts as not given.
    if (!t || t->empty() || t->size() > 4 || t->find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    const int v = std::stoi(*t);
    if (v < lo || v > hi) return std::nullopt;
    return v;
  };
  // A month counts only with a valid year, and a day only with a valid month. The year stops at
  // 9998 because the upper limit of a year is 1 January of the next one.
  const auto y = entero(ky, 1, 9998);
  const auto m = y ? entero(km, 1, 12) : std::nullopt;
  const auto d = m ? entero(kd, 1, 31) : std::nullopt;
  auto limite = [&](const Date& x) -> Value {
    if (f->spec.kind == Kind::date) return Value(x);
    return Value(from_madrid(x, TimeOfDay{}));
  };
  auto rango = [&](const QuerySet& base, const Date& lo, const Date& hi) {
    return base.filter({{f->name + "__gte", limite(lo)}, {f->name + "__lt", limite(hi)}});
  };
  auto sig_mes = [](int yy, int mm) {
    return mm == 12 ? *Date::from_ymd(yy + 1, 1, 1) : *Date::from_ymd(yy, mm + 1, 1);
  };
  const std::string& path = request.path;
  json enlaces = json::array();
  json atras = nullptr;
  // The rows before this level narrows them; each range below is taken from this copy, so ranges
  // do not pile up on one another.
  const QuerySet base = q;
  if (d) {
    // A day that the month lacks, such as 31 February, has no date: the rows stay unnarrowed by
    // the hierarchy and only the link back is shown.
    const auto dia = Date::from_ymd(*y, *m, *d);
    if (dia) q = rango(base, *dia, dia->add_days(1));
    atras = {{"texto", "‹ " + std::string(kMeses[*m - 1]) + " " + std::to_string(*y)},
             {"url", url_con(params, {{kd, std::nullopt}}, path)}};
    if (dia) enlaces.push_back({{"texto", std::to_string(*d) + " de " + kMeses[*m - 1]}, {"url", ""}, {"activa", true}});
  } else if (m) {
    q = rango(base, *Date::from_ymd(*y, *m, 1), sig_mes(*y, *m));
    atras = {{"texto", "‹ " + std::to_string(*y)}, {"url", url_con(params, {{km, std::nullopt}, {kd, std::nullopt}}, path)}};
    for (int dd = 1; dd <= 31; ++dd) {
      const auto dia = Date::from_ymd(*y, *m, dd);
      // The first day that does not exist ends the month, so April stops after 30 and February
      // after 28 or 29.
      if (!dia) break;
      if (rango(base, *dia, dia->add_days(1)).exists())
        enlaces.push_back({{"texto", std::to_string(dd) + " de " + kMeses[*m - 1]},
                           {"url", url_con(params, {{kd, std::to_string(dd)}}, path)}});
    }
  } else if (y) {
    q = rango(base, *Date::from_ymd(*y, 1, 1), *Date::from_ymd(*y + 1, 1, 1));
    atras = {{"texto", "‹ Todas las fechas"},
             {"url", url_con(params, {{ky, std::nullopt}, {km, std::nullopt}, {kd, std::nullopt}}, path)}};
    for (int mm = 1; mm <= 12; ++mm) {
      if (rango(base, *Date::from_ymd(*y, mm, 1), sig_mes(*y, mm)).exists())
        enlaces.push_back({{"texto", capitalizar(kMeses[mm - 1]) + " " + std::to_string(*y)},
                           {"url", url_con(params, {{km, std::to_string(mm)}}, path)}});
    }
  } else {
    auto anio = [&](const Value& v) -> std::optional<int> {
      if (v.is<Date>()) return v.as<Date>().year();
      if (v.is<Instant>()) return local_date(v.as<Instant>()).year();
      return std::nullopt;
    };
    // The oldest and newest values bound the years to try, and each year in between is checked for
    // rows, so gaps show no link. Without rows there is no minimum and the list stays empty.
    const auto lo = anio(base.min(f->name)), hi = anio(base.max(f->name));
    if (lo && hi) {
      for (int yy = *lo; yy <= *hi && yy <= 9998; ++yy) {
        if (rango(base, *Date::from_ymd(yy, 1, 1), *Date::from_ymd(yy + 1, 1, 1)).exists())
          enlaces.push_back({{"texto", std::to_string(yy)}, {"url", url_con(params, {{ky, std::to_string(yy)}}, path)}});
      }
    }
  }
  return {{"atras", atras}, {"enlaces", enlaces}};
}

// Checks against the entity's own permissions and not through the ModelAdmin, so can_add and
// can_change do not hide an action, and an action may ask for delete although the ModelAdmin check
// refuses it.
std::vector<const Action*> acciones_visibles(const ModelAdmin& a, const auth::User& user) {
  std::vector<const Action*> out;
  for (const Action& ac : a.actions)
    if (AdminSite::has_permission(user, *a.meta, ac.permission)) out.push_back(&ac);
  return out;
}

// A POST runs an action on the ticked rows and goes back to the same address; any other method
// draws the list. The drawing order matters: filters, search and date hierarchy narrow q first,
// then it is sorted, counted and cut to one page, so the total and the pages describe the narrowed
// rows.
http::Response changelist(const Contexto& c, http::Request& request, const ModelAdmin& a) {
  const auth::User& user = *auth::current_user(request);
  const Meta& meta = *a.meta;
  if (!AdminSite::has_permission(user, a, "view")) throw PermissionDenied("No tiene permiso para ver esta página.");
  const std::vector<const Action*> acciones = acciones_visibles(a, user);

  if (request.method == "POST") {
    std::string volver = request.path;
    if (!request.query_string.empty()) volver += "?" + request.query_string;
    const std::string nombre = request.form.get("action", "");
    // The name is looked up among the actions this user may run, so a posted name that was not
    // offered is treated like no choice.
    const auto it = std::find_if(acciones.begin(), acciones.end(), [&](const Action* x) { return x->name == nombre; });
    if (it == acciones.end()) {
      middleware::warning(request, "No se ha seleccionado ninguna acción.");
      return http::Response::redirect(volver);
    }
    std::vector<Value> ids;
    for (const std::string& t : request.form.get_all("_selected_action"))
      if (const auto v = leer_valor(meta.pk(), t)) ids.push_back(*v);
    if (ids.empty()) {
      middleware::warning(request,
                          "Se deben seleccionar elementos para poder realizar acciones sobre estos. "
                          "No se ha modificado ningún elemento.");
      return http::Response::redirect(volver);
    }
    // The ids are looked up within the admin's base rows, so those outside them drop out and the
    // action may get fewer records than were ticked, or none.
    auto seleccion = ordenar(filas(a, meta).filter({orm::Lookup("pk", ids)}), a.ordering).all();
    (*it)->run(request, a, seleccion);
    return http::Response::redirect(volver);
  }

  QuerySet q = filas(a, meta);
  json filtros = json::array();
  for (const ListFilter& lf : a.list_filter) {
    json f = filtro_contexto(a, lf, request, q);
    if (!f.is_null()) filtros.push_back(std::move(f));
  }
  const std::string busqueda = text::strip(request.query.get("q", ""));
  if (!busqueda.empty() && !a.search_fields.empty()) {
    // Every word has to appear in at least one search field, not necessarily the same one: a
    // search for ana 600 finds a record with Ana in the name and 600 in the phone.
    for (const std::string& palabra : palabras(busqueda)) {
      orm::Q alguna;
      for (const std::string& campo : a.search_fields)
        alguna = alguna | orm::Q(orm::Lookup(campo + "__icontains", palabra));
      q = q.filter(alguna);
    }
  }
  json fechas = a.date_hierarchy.empty() ? json(nullptr) : jerarquia_fechas(a, request, q);
  // A stable order for paging: the admin's, else the record type's, else newest key first.
  q = ordenar(q, !a.ordering.empty() || !meta.ordering.empty() ? a.ordering : std::vector<std::string>{"-pk"});

  const std::int64_t total = q.count();
  // At least one row per page, which keeps the division below from dividing by zero.
  const std::int64_t por_pagina = std::max(1, a.list_per_page);
  // Rounds up: 101 rows at 100 per page give (101 + 99) / 100 = 2 pages. An empty list still has
  // one page, so the clamp of p always has a valid range.
  const std::int64_t paginas = std::max<std::int64_t>(1, (total + por_pagina - 1) / por_pagina);
  std::int64_t p = 1;
  {
    const std::string t = request.query.get("p", "1");
    // Fewer than ten digits always fit, so std::stoll cannot overflow. Other text leaves page 1,
    // and a number beyond the end becomes the last page.
    if (!t.empty() && t.size() < 10 && t.find_first_not_of("0123456789") == std::string::npos) p = std::stoll(t);
    p = std::clamp<std::int64_t>(p, 1, paginas);
  }
  auto rows = q.slice((p - 1) * por_pagina, p * por_pagina).all();

  // Columns, and the references the page reads in one query each.
  std::vector<const FieldInfo*> refs;
  for (const std::string& nombre : a.list_display) {
    const FieldInfo* f = meta.find(nombre);
    // A field named in both lists is added once, so its rows are not read twice.
    if (f != nullptr && f->is_ref() && std::find(refs.begin(), refs.end(), f) == refs.end()) refs.push_back(f);
  }
  for (const std::string& nombre : a.list_select_related) {
    const FieldInfo* f = meta.find(nombre);
    if (f != nullptr && f->is_ref() && std::find(refs.begin(), refs.end(), f) == refs.end()) refs.push_back(f);
  }
  const TextosRef textos = leer_referencias(refs, rows);

  json cabeceras = json::array();
  for (const std::string& nombre : a.list_display) {
    // A name is matched to a custom column first, then to the record's own text, then to a field.
    // The cells below follow the same order, so header and content stay in step; a name that
    // matches none heads an empty column.
    auto col = std::find_if(a.columns.begin(), a.columns.end(), [&](const Column& x) { return x.name == nombre; });
    if (col != a.columns.end()) cabeceras.push_back(col->header);
    else if (nombre == "__str__") cabeceras.push_back(capitalizar(meta.verbose));
    else if (const FieldInfo* f = meta.find(nombre)) cabeceras.push_back(etiqueta(*f));
    else cabeceras.push_back(nombre);
  }
  json filas_ctx = json::array();
  for (const auto& r : rows) {
    json celdas = json::array();
    bool primera = true;
    for (const std::string& nombre : a.list_display) {
      // Only the first cell of a row links to the change form; the others carry an empty address.
      json celda = {{"enlace", primera ? c.site->change_url(meta, pk_texto(*r)) : ""}};
      auto col = std::find_if(a.columns.begin(), a.columns.end(), [&](const Column& x) { return x.name == nombre; });
      if (col != a.columns.end()) celda["html"] = col->html(*r);
      else if (nombre == "__str__") celda["texto"] = r->str();
      else if (const FieldInfo* f = meta.find(nombre)) celda["texto"] = texto_campo(*r, *f, &textos);
      celdas.push_back(std::move(celda));
      primera = false;
    }
    filas_ctx.push_back({{"pk", pk_texto(*r)}, {"celdas", celdas}});
  }
  json acciones_ctx = json::array();
  for (const Action* ac : acciones) acciones_ctx.push_back({{"nombre", ac->name}, {"etiqueta", ac->label}});

  json paginacion = nullptr;
  if (paginas > 1) {
    json numeros = json::array();
    for (std::int64_t i = 1; i <= paginas; ++i) {
      // Long pagers keep the first two pages, the last two and two on each side of the current
      // one. With 20 pages and page 10 open they show 1, 2, a gap, 8 to 12, a gap, 19 and 20.
      if (paginas > 12 && i > 2 && i < paginas - 1 && std::abs(i - p) > 2) {
        // A run of skipped pages adds a single gap mark, because the last entry already being one
        // stops a second.
        if (numeros.empty() || !numeros.back().value("hueco", false)) numeros.push_back({{"hueco", true}});
        continue;
      }
      numeros.push_back(
          {{"numero", i}, {"actual", i == p}, {"url", url_con(request.query, {{"p", std::to_string(i)}}, request.path)}});
    }
    paginacion = {{"numeros", numeros}};
  }

  // The search keeps the filters and the date chosen.
  json ocultos = json::array();
  for (const auto& [k, v] : request.query.items())
    if (k != "q" && k != "p") ocultos.push_back({{"nombre", k}, {"valor", v}});
  const bool puede_anadir = AdminSite::has_permission(user, a, "add");
  json ctx = {
      {"titulo", "Escoja " + minuscula(meta.verbose) + " a modificar"},
      {"entidad", capitalizar(meta.verbose_plural)},
      {"lista_url", c.site->list_url(meta)},
      {"anadir_url", puede_anadir ? c.site->list_url(meta) + "add/" : ""},
      {"anadir_texto", "Añadir " + minuscula(meta.verbose)},
      {"con_busqueda", !a.search_fields.empty()},
      {"q", busqueda},
      {"ocultos", ocultos},
      {"filtros", filtros},
      {"con_filtros", !filtros.empty()},
      {"fechas", fechas},
      {"cabeceras", cabeceras},
      {"filas", filas_ctx},
      {"acciones", acciones_ctx},
      {"con_acciones", !acciones_ctx.empty()},
      {"total", total},
      {"total_texto", std::to_string(total) + " " + minuscula(total == 1 ? meta.verbose : meta.verbose_plural)},
      {"paginacion", paginacion},
      {"accion_url", request.path + (request.query_string.empty() ? "" : "?" + request.query_string)},
  };
  return pagina(c, request, "admin/change_list.html", std::move(ctx));
}

// ------------------------------------------------------------------ forms

struct FilaInline {
  // The form keeps working on this record after it is moved in here, since moving a unique_ptr
  // leaves the record at the same address.
  std::unique_ptr<Record> registro;
  std::unique_ptr<forms::ModelForm> form;  // null when read-only
  std::string prefijo;
};

// The rows of one inline together with the fields that may be edited in them. When editables is
// empty, no row has a form and the block is shown as text.
struct BloqueInline {
  const InlineAdmin* admin = nullptr;
  std::vector<std::string> editables;
  std::vector<FilaInline> filas;
};

// Gives an inline form just its own posted values under their plain names. The prefix ends in a
// dash after the key, so the values of row 12 are not taken for those of row 1.
http::MultiDict sin_prefijo(const http::MultiDict& data, const std::string& prefijo) {
  http::MultiDict out;
  for (const auto& [k, v] : data.items())
    if (k.starts_with(prefijo)) out.add(k.substr(prefijo.size()), v);
  return out;
}

// Loads the rows of each inline the user may view. Editing them needs both edit rights on the
// parent form and the change permission of the inline's own entity. With posted data the forms are
// bound here, ready for formulario() to validate.
std::vector<BloqueInline> preparar_inlines(const ModelAdmin& a, const auth::User& user, Record& padre, bool editar,
                                           const http::MultiDict* posted) {
  std::vector<BloqueInline> out;
  for (const InlineAdmin& in : a.inlines) {
    const bool ver = AdminSite::has_permission(user, *in.meta, "view");
    if (!ver) continue;
    BloqueInline b;
    b.admin = &in;
    const bool cambiar = editar && AdminSite::has_permission(user, *in.meta, "change");
    if (cambiar) {
      for (const std::string& n : in.fields) {
        const FieldInfo* f = in.meta->find(n);
        // The field that points to the parent stays out of the form, so an edit cannot move the
        // row to another parent.
        if (f != nullptr && !en(in.readonly_fields, n) && editable_en_formulario(*f) && n != in.fk)
          b.editables.push_back(n);
      }
    }
    auto q = ordenar(filas_inline(in).filter({{in.fk, padre.pk_value()}}), in.ordering);
    for (auto& r : q.all()) {
      FilaInline fila;
      fila.prefijo = in.name + "-" + pk_texto(*r) + "-";
      if (!b.editables.empty()) {
        fila.form = std::make_unique<forms::ModelForm>(*in.meta, b.editables);
        fila.form->set_instance(*r);
        ofrecer_referencias(*fila.form, a, &padre, posted);
        // Bound only on a POST; unbound forms show the stored values.
        if (posted != nullptr) fila.form->bind(sin_prefijo(*posted, fila.prefijo));
      }
      fila.registro = std::move(r);
      b.filas.push_back(std::move(fila));
    }
    out.push_back(std::move(b));
  }
  return out;
}

json inlines_contexto(std::vector<BloqueInline>& bloques) {
  json out = json::array();
  for (BloqueInline& b : bloques) {
    const Meta& m = *b.admin->meta;
    json cab = json::array();
    for (const std::string& n : b.admin->fields)
      if (const FieldInfo* f = m.find(n)) cab.push_back(etiqueta(*f));
    json filas = json::array();
    for (FilaInline& fila : b.filas) {
      json celdas = json::array();
      for (const std::string& n : b.admin->fields) {
        const FieldInfo* f = m.find(n);
        if (f == nullptr) continue;
        // Only fields in editables have a control in the form; asking for another would name a
        // field that the form was not built with, so the rest are shown as text.
        if (fila.form && en(b.editables, n)) {
          json bf = (*fila.form)[n].context();
          const json errores = bf.value("errors", json::array());
          celdas.push_back({{"html", con_prefijo(bf.value("widget", ""), n, fila.prefijo)},
                            {"errores", errores},
                            {"con_errores", !errores.empty()}});
        } else {
          celdas.push_back({{"texto", texto_campo(*fila.registro, *f, nullptr)}, {"con_errores", false}});
        }
      }
      json errores = json::array();
      if (fila.form)
        for (const auto& e : fila.form->non_field_errors()) errores.push_back(e);
      filas.push_back({{"texto", fila.registro->str()}, {"celdas", celdas}, {"errores", errores},
                       {"con_errores", !errores.empty()}});
    }
    out.push_back({{"titulo", capitalizar(m.verbose_plural)}, {"cabeceras", cab}, {"filas", filas},
                   {"vacio", b.filas.empty()}});
  }
  return out;
}

// A null record means adding. The same function draws the form, checks a submission and redraws it
// with its errors; only a completed save leaves with a redirect. Permissions are settled before
// anything else: adding needs add, opening needs view, and a POST also needs change.
http::Response formulario(const Contexto& c, http::Request& request, const ModelAdmin& a,
                          std::unique_ptr<Record> stored) {
  const auth::User& user = *auth::current_user(request);
  const Meta& meta = *a.meta;
  const bool anadir = stored == nullptr;
  bool editar = false;
  if (anadir) {
    if (!AdminSite::has_permission(user, a, "add")) throw PermissionDenied("No tiene permiso para añadir.");
    editar = true;
  } else {
    if (!AdminSite::has_permission(user, a, "view")) throw PermissionDenied("No tiene permiso para ver esta página.");
    editar = AdminSite::has_permission(user, a, "change");
  }
  const bool post = request.method == "POST";
  if (post && !editar) throw PermissionDenied("No tiene permiso para modificar.");

  // Starts as a copy, so what readonly_on_change() adds for this one record does not stay in the
  // shared ModelAdmin.
  std::vector<std::string> solo_lectura = a.readonly_fields;
  if (!anadir && a.readonly_on_change)
    for (const std::string& n : a.readonly_on_change(*stored))
      if (!en(solo_lectura, n)) solo_lectura.push_back(n);
  std::vector<std::string> campos;
  std::vector<std::string> mostrados_solo;  // shown as text, in order
  for (const FieldInfo& f : meta.fields) {
    // Fields marked as not editable are skipped here and appear only when the admin lists them as
    // read-only, through the loop further down. For a user who may only view, every remaining
    // field goes to the text list.
    if (f.spec.is_primary_key || !f.spec.is_editable) continue;
    if (editar && !en(solo_lectura, f.name) && editable_en_formulario(f)) campos.push_back(f.name);
    else if (!en(solo_lectura, f.name)) mostrados_solo.push_back(f.name);
  }
  for (const std::string& n : solo_lectura)
    if (meta.find(n) != nullptr && !en(mostrados_solo, n)) mostrados_solo.push_back(n);

  forms::ModelForm form(meta, campos);
  if (stored) form.set_instance(*stored);
  ofrecer_referencias(form, a, stored.get(), post ? &request.form : nullptr);
  std::vector<BloqueInline> bloques;
  // Inline rows need the parent's key, so a record being added has none until it has been saved.
  if (stored) bloques = preparar_inlines(a, user, *stored, editar, post ? &request.form : nullptr);

  std::vector<std::string> errores_generales;
  if (post) {
    form.bind(request.form, request.files);
    // The inline forms are validated even when the main form has already failed, so that one reply
    // shows the errors of all of them.
    bool validos = form.is_valid();
    for (auto& b : bloques)
      for (auto& fila : b.filas)
        if (fila.form && !fila.form->is_valid()) validos = false;
    if (validos) {
      // Ownership moves for the save and goes back after a failed one. The record keeps its
      // address, so the form's reference to it stays valid.
      std::unique_ptr<Record> registro = stored ? std::move(stored) : meta.make();
      try {
        // The parent and its inline rows share one transaction, so an error in any row also undoes
        // the parent.
        db::atomic(db::alias_for(meta.label, db::Operation::write), [&] {
          form.save_to(*registro);
          registro->save();
          for (auto& b : bloques) {
            for (auto& fila : b.filas) {
              if (!fila.form) continue;
              // The row is compared before and after the form is copied into it, and saved only
              // when something differs, so opening and saving a form does not rewrite every inline
              // row.
              const json antes = fila.registro->to_json();
              fila.form->save_to(*fila.registro);
              if (fila.registro->to_json() != antes) fila.registro->save();
            }
          }
        });
        const std::string nombre = registro->str();
        middleware::success(request, "Se " + std::string(anadir ? "añadió" : "modificó") + " con éxito " +
                                         minuscula(meta.verbose) + " «" + nombre + "».");
        if (request.form.contains("_continue"))
          return http::Response::redirect(c.site->change_url(meta, pk_texto(*registro)));
        return http::Response::redirect(c.site->list_url(meta));
      } catch (const ValidationError& e) {
        // Errors raised while saving go next to the field when the form has it. Those for a field
        // that is not on the form join the general list with the field's name in front, or they
        // would not be seen.
        for (const std::string& campo : e.fields())
          for (const std::string& m : e.messages(campo)) {
            if (form.has_field(campo)) form.add_error(campo, m);
            else errores_generales.push_back(campo == ValidationError::kNonField ? m : campo + ": " + m);
          }
      } catch (const DomainError& e) {
        errores_generales.push_back(e.what());
      }
      // The drawing below needs the record again; when adding, stored stays null so the page keeps
      // treating it as new.
      if (!anadir) stored = std::move(registro);
    }
  }

  json campos_ctx = json::array();
  for (const FieldInfo& f : meta.fields) {
    if (en(campos, f.name)) {
      json bf = form[f.name].context();
      campos_ctx.push_back({{"etiqueta", bf.value("label", etiqueta(f))},
                            {"id", bf.value("id", "")},
                            {"html", bf.value("widget", "")},
                            {"errores", bf.value("errors", json::array())},
                            {"con_errores", !bf.value("errors", json::array()).empty()},
                            {"ayuda", f.help},
                            {"requerido", bf.value("required", false)},
                            {"es_checkbox", bf.value("is_checkbox", false)}});
    }
  }
  json solo_ctx = json::array();
  for (const std::string& n : mostrados_solo) {
    const FieldInfo& f = meta.field(n);
    // A record being added has no stored values yet, so its read-only fields show a dash.
    solo_ctx.push_back({{"etiqueta", etiqueta(f)}, {"texto", stored ? texto_campo(*stored, f, nullptr) : "-"}});
  }
  for (const auto& e : form.non_field_errors()) errores_generales.push_back(e);
  // A submission that saved has been redirected: one shown here failed.
  const bool con_errores = !errores_generales.empty() || post;
  json ctx = {
      {"titulo", (anadir ? "Añadir " : (editar ? "Modificar " : "Ver ")) + minuscula(meta.verbose)},
      {"entidad", capitalizar(meta.verbose_plural)},
      {"lista_url", c.site->list_url(meta)},
      {"objeto", stored ? stored->str() : ""},
      {"campos", campos_ctx},
      {"solo_lectura", solo_ctx},
      {"inlines", inlines_contexto(bloques)},
      {"editable", editar},
      {"errores", errores_generales},
      {"con_errores", con_errores},
      {"accion_url", request.path},
  };
  return pagina(c, request, "admin/change_form.html", std::move(ctx), 200);
}

// Loads the record within the admin's base rows and hands drawing to formulario(), through the
// admin's wrapper if there is one. The wrapper may run vista once only, because vista gives the
// record away, and must not use visto after that. When adding, visto is null.
http::Response vista_formulario(const Contexto& c, http::Request& request, const ModelAdmin& a,
                                const std::optional<std::string>& pk) {
  std::unique_ptr<Record> stored;
  if (pk) stored = obtener(filas(a, *a.meta), *pk);
  const Record* visto = stored.get();
  std::function<http::Response()> vista = [&]() { return formulario(c, request, a, std::move(stored)); };
  if (a.around_change_view) return a.around_change_view(request, visto, vista);
  return vista();
}

// ------------------------------------------------------------------ sign-in

http::Response login_view(const Contexto& c, http::Request& request) {
  const auth::User* actual = auth::current_user(request);
  json ctx = {{"titulo", "Iniciar sesión"}};
  // The field of the posted form carries the destination from the first page to the sign-in; a
  // value that fails the check below is replaced by the base address.
  const std::string next = request.method == "POST" ? request.form.get("next", "") : request.query.get("next", "");
  // Only paths of this site are followed after sign-in.
  const bool next_ok = next.starts_with(c.site->base()) && next.find("//") == std::string::npos &&
                       next.find('\\') == std::string::npos;
  ctx["next"] = next_ok ? next : "";
  if (request.method != "POST") {
    if (actual != nullptr && AdminSite::may_enter(actual)) return http::Response::redirect(c.site->base());
    if (actual != nullptr)
      ctx["error"] = "Está autenticado como " + actual->username.get() +
                     ", pero no está autorizado a acceder a esta página. ¿Desea autenticarse con una cuenta diferente?";
    return pagina(c, request, "admin/login.html", std::move(ctx));
  }
  const std::string usuario = text::strip(request.form.get("username", ""));
  const std::string password = request.form.get("password", "");
  ctx["username"] = usuario;
  const std::string clave = throttle_key(request, usuario);
  // The attempt is counted before the password is looked at. Past kMaxAttempts the password is not
  // tried and the count is taken back, so refused tries do not keep adding to it.
  if (auth::count_attempt(clave, std::chrono::seconds(kThrottleWindowSeconds)) > kMaxAttempts) {
    auth::uncount_attempt(clave);
    ctx["error"] = kThrottleError;
    return pagina(c, request, "admin/login.html", std::move(ctx));
  }
  std::optional<auth::User> user = auth::authenticate(usuario, password);
  // A wrong password and an account without staff access get the same message, so the reply does
  // not tell which of them it was. Both leave the attempt counted.
  if (!user || !AdminSite::may_enter(&*user)) {
    ctx["error"] = kLoginError;
    return pagina(c, request, "admin/login.html", std::move(ctx));
  }
  // A successful sign-in starts the count afresh, so earlier typing mistakes do not add up over
  // the day.
  auth::clear_attempts(clave);
  auth::login(request, *user);
  return http::Response::redirect(next_ok ? next : c.site->base());
}

http::Response logout_view(const Contexto& c, http::Request& request) {
  auth::logout(request);
  return http::Response::redirect(c.site->base() + "login/");
}

// Lists the entities the user may view, grouped by application. The grouping compares each entry
// only with the last group, so it depends on the sort by application that comes first.
http::Response index_view(const Contexto& c, http::Request& request) {
  const auth::User& user = *auth::current_user(request);
  std::vector<const ModelAdmin*> visibles;
  for (const ModelAdmin& a : c.site->admins())
    if (AdminSite::has_permission(user, a, "view")) visibles.push_back(&a);
  std::sort(visibles.begin(), visibles.end(), [](const ModelAdmin* x, const ModelAdmin* y) {
    if (x->meta->app != y->meta->app) return x->meta->app < y->meta->app;
    // Names are compared without accents, since by bytes an accented first letter would sort after
    // z.
    return text::strip_accents(x->meta->verbose_plural) < text::strip_accents(y->meta->verbose_plural);
  });
  json apps = json::array();
  for (const ModelAdmin* a : visibles) {
    if (apps.empty() || apps.back()["app"] != a->meta->app) apps.push_back({{"app", a->meta->app}, {"titulo", c.site->app_title(a->meta->app)}, {"entidades", json::array()}});
    apps.back()["entidades"].push_back({{"nombre", capitalizar(a->meta->verbose_plural)},
                                        {"url", c.site->list_url(*a->meta)},
                                        {"anadir_url", AdminSite::has_permission(user, *a, "add")
                                                           ? c.site->list_url(*a->meta) + "add/"
                                                           : ""}});
  }
  return pagina(c, request, "admin/index.html", {{"titulo", c.site->title()}, {"apps", apps}, {"vacio", apps.empty()}});
}

}  // namespace

// ------------------------------------------------------------------ site

AdminSite::AdminSite(std::string title, std::string base) : title_(std::move(title)), base_(std::move(base)) {}

// Registering an entity again replaces its earlier description in the same place, so find() cannot
// meet two for one entity.
ModelAdmin& AdminSite::add(ModelAdmin admin) {
  if (admin.meta == nullptr) throw std::invalid_argument("ModelAdmin sin entidad");
  for (ModelAdmin& a : admins_) {
    if (a.meta == admin.meta) {
      a = std::move(admin);
      return a;
    }
  }
  admins_.push_back(std::move(admin));
  return admins_.back();
}

const ModelAdmin* AdminSite::find(std::string_view app, std::string_view model) const {
  // The stored model name is lowered but the one asked for is not, so an address matches only in
  // lower case, the form in which list_url() writes it.
  for (const ModelAdmin& a : admins_)
    if (a.meta->app == app && text::lower(a.meta->model_name) == model) return &a;
  return nullptr;
}

const ModelAdmin* AdminSite::find(const orm::Meta& meta) const {
  // Compares addresses and not names: the caller has to pass the same Meta object that was
  // registered.
  for (const ModelAdmin& a : admins_)
    if (a.meta == &meta) return &a;
  return nullptr;
}

// Accepts null, so callers can pass the result of current_user() directly; null, inactive and
// non-staff users are all refused.
bool AdminSite::may_enter(const auth::User* user) {
  return user != nullptr && user->is_active.get() && user->is_staff.get();
}

// The change permission also grants view, because a form that can be edited has to be seen. Having
// view alone never grants change.
bool AdminSite::has_permission(const auth::User& user, const orm::Meta& meta, std::string_view action) {
  if (!may_enter(&user)) return false;
  if (auth::has_perm(user, auth::permission_name(meta, action))) return true;
  return action == "view" && auth::has_perm(user, auth::permission_name(meta, "change"));
}

// The switches of the ModelAdmin can only take rights away; what they let through still needs the
// user's permission. Delete is refused here for everyone, whatever permissions they hold.
bool AdminSite::has_permission(const auth::User& user, const ModelAdmin& admin, std::string_view action) {
  if (action == "add" && !admin.can_add) return false;
  if (action == "change" && !admin.can_change) return false;
  if (action == "delete") return false;
  return has_permission(user, *admin.meta, action);
}

std::string AdminSite::list_url(const orm::Meta& meta) const {
  return base_ + meta.app + "/" + text::lower(meta.model_name) + "/";
}

std::string AdminSite::change_url(const orm::Meta& meta, const std::string& pk) const {
  // The key is encoded as one path component, so a slash inside it does not split the route.
  return list_url(meta) + text::percent_encode_component(pk) + "/change/";
}

// Counts per address and name together, so failures from one address do not lock the same user
// elsewhere. Requests without an address share the ? mark, and the name is trimmed so that added
// blanks do not start a new count.
std::string throttle_key(const http::Request& request, std::string_view username) {
  const std::string direccion = request.remote_addr.empty() ? "?" : request.remote_addr;
  return std::string(kThrottlePrefix) + direccion + ":" + text::strip(username);
}

http::Routes urls(std::shared_ptr<const AdminSite> site, std::shared_ptr<const templates::Engine> engine) {
  // Each handler holds a share of this context, so the site and the engine live as long as the
  // routes do.
  auto c = std::make_shared<Contexto>(Contexto{std::move(site), std::move(engine)});
  http::Routes r("admin");
  // Wraps a view so that it runs only for a user who may enter; inside it current_user() is
  // therefore not null, which the views rely on when they dereference it.
  auto guardada = [c](auto vista) -> http::Handler {
    return [c, vista](http::Request& request) -> http::Response {
      if (!AdminSite::may_enter(auth::current_user(request))) return a_login(*c, request);
      return vista(request);
    };
  };
  // Called inside the guarded views, so an unknown entity gives NotFound only to signed-in staff,
  // while others are sent to the login page first.
  auto admin_de = [c](const http::Request& request) -> const ModelAdmin& {
    const ModelAdmin* a = c->site->find(request.route.params.get("app"), request.route.params.get("model"));
    if (a == nullptr) throw NotFound();
    return *a;
  };
  r.add("", http::require_methods({"GET", "HEAD"}, guardada([c](http::Request& q) { return index_view(*c, q); })),
        "index");
  // Left outside the guard, which redirects here: guarding it would send a visitor round in
  // circles.
  r.add("login/", http::require_methods({"GET", "HEAD", "POST"}, [c](http::Request& q) { return login_view(*c, q); }),
        "login");
  // Accepts POST only, so following a plain link or loading an image cannot end the session.
  r.add("logout/", http::require_methods({"POST"}, [c](http::Request& q) { return logout_view(*c, q); }), "logout");
  r.add("<str:app>/<str:model>/", http::require_methods({"GET", "HEAD", "POST"}, guardada([c, admin_de](http::Request& q) {
          return changelist(*c, q, admin_de(q));
        })),
        "changelist");
  r.add("<str:app>/<str:model>/add/",
        http::require_methods({"GET", "HEAD", "POST"}, guardada([c, admin_de](http::Request& q) {
          return vista_formulario(*c, q, admin_de(q), std::nullopt);
        })),
        "add");
  r.add("<str:app>/<str:model>/<str:pk>/change/",
        http::require_methods({"GET", "HEAD", "POST"}, guardada([c, admin_de](http::Request& q) {
          return vista_formulario(*c, q, admin_de(q), q.route.params.get("pk"));
        })),
        "change");
  return r;
}

}  // namespace vel::core::admin
