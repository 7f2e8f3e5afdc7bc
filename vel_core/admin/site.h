#pragma once
// The administration site: generic list, change and add pages over the
// record metadata registry, for the framework's staff users.
//
//   auto site = std::make_shared<admin::AdminSite>();
//   admin::ModelAdmin& a = site->add({.name = "ClienteAdmin", .meta = &Cliente::model_meta(),
//                                     .list_display = {"__str__", "nif", "taller"},
//                                     .search_fields = {"nombre", "nif"}});
//   routes.include("admin/", admin::urls(site, engine));
//
// Pages, below the site's base path (default "/admin/"):
//   ""                              the entities the user may view
//   login/, logout/                 the site's own sign-in (staff accounts
//                                   only, throttled) and sign-out (POST)
//   <app>/<model>/                  the list: columns, filters, search (q),
//                                   date drill-down, paging (p); POST runs a
//                                   bulk action on the ticked rows
//   <app>/<model>/add/              the add form
//   <app>/<model>/<pk>/change/      the change form with its inline editors
//
// Access: an active user with the staff flag; each page then needs the
// user's view, add or change permission on the entity (auth/permission.h;
// change implies view). The site never deletes a row: there is no delete
// page and no bulk delete; entities offer the actions their admin declares.
//
// Hooks let an application route the site's queries (rows of the lists and
// forms, choices of reference fields and filters) and wrap the change and
// add views, e.g. to run them with a context of their own.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/auth/user.h"
#include "vel_core/http/router.h"
#include "vel_core/orm/orm.h"
#include "vel_core/templates/engine.h"

namespace vel::core::admin {

struct ModelAdmin;

// A computed list column; its cell is trusted markup.
struct Column {
  std::string name;
  std::string header;
  std::function<std::string(const orm::Record&)> html;
};

// A list filter on a field. Without `choices` the engine offers: yes/no for
// booleans, the labels of a field with choices, the live related rows of a
// reference (the target's default accessor), today / 7 days / month / year
// for dates, and the distinct values of any other field.
struct ListFilter {
  std::string field;
  std::function<std::vector<std::pair<std::string, std::string>>()> choices{};

  ListFilter(std::string f) : field(std::move(f)) {}  // NOLINT: a bare name is a filter
  ListFilter(const char* f) : field(f) {}             // NOLINT
  ListFilter(std::string f, std::function<std::vector<std::pair<std::string, std::string>>()> c)
      : field(std::move(f)), choices(std::move(c)) {}
};

// A bulk action over the ticked rows of a list. `permission` ("change",
// "add", "view"): only users holding it on the entity see the action, and a
// POST of anyone else changes nothing. The action reports through flash
// messages (middleware/messages.h).
struct Action {
  std::string name;
  std::string label;
  std::string permission = "change";
  std::function<void(http::Request&, const ModelAdmin&, std::vector<std::unique_ptr<orm::Record>>&)> run{};
};

// The rows of `meta` that the site shows.
using RowsHook = std::function<orm::QuerySet(const orm::Meta& meta)>;
// The offered rows of a reference field of a record being edited: `stored`
// is the stored record (change form, or the parent of an inline row), null
// on the add form; `posted` the submitted form, null on a GET.
using ChoicesHook = std::function<orm::QuerySet(const orm::FieldInfo& field, const orm::Record* stored,
                                                const http::MultiDict* posted)>;
// Runs `view` (the change or add view); `stored` is the record being changed
// (null on the add page).
using AroundViewHook = std::function<http::Response(http::Request& request, const orm::Record* stored,
                                                    const std::function<http::Response()>& view)>;

// A tabular editor of the children of the edited record: one row per child,
// no empty rows and no delete box.
struct InlineAdmin {
  std::string name;
  const orm::Meta* meta = nullptr;
  std::string fk{};  // the child's reference to the parent
  std::vector<std::string> fields{};
  std::vector<std::string> readonly_fields{};
  std::vector<std::string> ordering{};
  RowsHook rows{};
};

struct ModelAdmin {
  std::string name{};
  const orm::Meta* meta = nullptr;
  // Field names, "__str__" (the record's text) or the name of a Column.
  std::vector<std::string> list_display{"__str__"};
  std::vector<Column> columns{};
  std::vector<ListFilter> list_filter{};
  // Fields compared with icontains; "cliente__nombre" follows a reference.
  std::vector<std::string> search_fields{};
  std::string date_hierarchy{};
  // References whose rows the list reads with the page (one query each).
  std::vector<std::string> list_select_related{};
  std::vector<std::string> readonly_fields{};
  std::vector<std::string> ordering{};
  std::vector<InlineAdmin> inlines{};
  std::vector<Action> actions{};
  bool can_add = true;
  bool can_change = true;
  // More fields shown read-only on the change form of a stored record.
  std::function<std::vector<std::string>(const orm::Record& stored)> readonly_on_change{};
  RowsHook rows{};
  ChoicesHook choices{};
  AroundViewHook around_change_view{};
  int list_per_page = 100;
};

class AdminSite {
 public:
  explicit AdminSite(std::string title = "Administración del sitio", std::string base = "/admin/");

  // Registers an admin (replacing one of the same entity) and returns it.
  ModelAdmin& add(ModelAdmin admin);
  const ModelAdmin* find(std::string_view app, std::string_view model) const;
  const ModelAdmin* find(const orm::Meta& meta) const;
  const std::vector<ModelAdmin>& admins() const { return admins_; }

  // The heading of an application's entities on the index (its label when none).
  void set_app_title(const std::string& app, std::string title) { app_titles_[app] = std::move(title); }
  std::string app_title(const std::string& app) const {
    auto it = app_titles_.find(app);
    return it == app_titles_.end() ? app : it->second;
  }

  const std::string& title() const { return title_; }
  const std::string& base() const { return base_; }

  // The user may use the site: active and with the staff flag.
  static bool may_enter(const auth::User* user);
  // view, add or change permission on the entity of `admin` (view-only
  // admins refuse add and change to everyone; change implies view).
  static bool has_permission(const auth::User& user, const ModelAdmin& admin, std::string_view action);
  static bool has_permission(const auth::User& user, const orm::Meta& meta, std::string_view action);

  // "/admin/vel_domain/cliente/"
  std::string list_url(const orm::Meta& meta) const;
  std::string change_url(const orm::Meta& meta, const std::string& pk) const;

 private:
  std::string title_;
  std::string base_;
  std::vector<ModelAdmin> admins_;
  std::map<std::string, std::string> app_titles_;
};

inline constexpr std::string_view kThrottlePrefix = "admin_login_intentos:";
inline constexpr std::int64_t kMaxAttempts = 5;
inline constexpr std::int64_t kThrottleWindowSeconds = 900;
inline constexpr std::string_view kLoginError =
    "Introduzca un nombre de usuario y contraseña correctos para una cuenta de personal. "
    "Observe que ambos campos pueden ser sensibles a mayúsculas.";
inline constexpr std::string_view kThrottleError = "Demasiados intentos, espera unos minutos";

// The throttle key of a sign-in attempt: prefix + client address ("?" when
// unknown) + ":" + the user name as typed (trimmed).
std::string throttle_key(const http::Request& request, std::string_view username);

// The site's route table, to be mounted at the site's base path.
http::Routes urls(std::shared_ptr<const AdminSite> site, std::shared_ptr<const templates::Engine> engine);

}  // namespace vel::core::admin
