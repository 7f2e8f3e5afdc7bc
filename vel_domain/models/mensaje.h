#pragma once
// The single message thread between the workshop and one customer.
#include <string>
#include <string_view>

#include "vel_domain/models/base.h"
#include "vel_domain/models/cliente.h"

namespace vel::domain {

struct AutorMensaje {
  static constexpr std::string_view cliente = "cliente";
  static constexpr std::string_view taller = "taller";
  static const orm::Choices& choices();
};

class MensajeCliente : public orm::Model<MensajeCliente, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "MensajeCliente",
            .verbose = "Mensaje",
            .verbose_plural = "Mensajes",
            .ordering = {"creado_en"},
            .indexes = {{.name = "idx_mensaje_cliente_creado", .fields = {"cliente", "creado_en"}},
                        {.name = "idx_mensaje_leido_taller", .fields = {"taller", "leido_taller"}, .live_only = true}}};
  }

  orm::Ref<Cliente> cliente{this, "cliente", orm::ref(orm::OnDelete::protect).related_name("mensajes")};
  orm::Field<std::string> texto{this, "texto", orm::long_text()};
  orm::Field<std::string> autor{this, "autor", orm::text(10).choices(AutorMensaje::choices())};
  orm::Field<bool> leido_taller{this, "leido_taller", orm::boolean(), false};
  orm::Field<bool> leido_cliente{this, "leido_cliente", orm::boolean(), false};

  // ValidationError on `texto` when it is empty or only blanks.
  void clean() const override;

  // "[{label of autor}] {first 60 characters of texto}".
  std::string str() const override;

 protected:
  // On first store with neither flag set, the author has read the message.
  void before_save(const orm::SaveOptions& options) override;
};

}  // namespace vel::domain
