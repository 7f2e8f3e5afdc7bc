#pragma once
// File transfer of the desktop: the bytes of the registry's file fields
// (vel_api/ficheros.h) travel through addresses the cloud signs for one key.
//
//   upload:   an explicit queue (FileOutboxEntry) filled when a row with a
//             file is saved on the desktop, in the same transaction, drained
//             by every pass; an entry never becomes muerto;
//   download: no queue; the absence of the file in the local storage is the
//             state. The missing keys of a workshop are swept once and kept
//             in a list in memory until a row of a registry model of that
//             workshop is saved.
//
// A key that would leave the media folder ("..", an absolute path, a drive
// letter, a backslash) is never read, written or asked for.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vel_api/transporte.h"
#include "vel_core/uuid.h"

namespace vel::api {

inline constexpr std::string_view kCapturaFotosPostSave = "vel_api__captura_fotos_post_save";
inline constexpr std::string_view NOTA_FICHERO_AUSENTE = "Fichero local ausente; nada que subir.";
inline constexpr std::string_view ERROR_CLAVE_INSEGURA = "Clave de fichero fuera de la carpeta de medios; rechazada.";

// Whether a storage key stays inside the media folder.
bool clave_local_segura(std::string_view key);

// Connects the upload capture to the post-save signal of every sender
// (connecting again changes nothing).
void conectar_captura_fotos();
void desconectar_captura_fotos();

// Drops the cached download list of the workshop.
void olvidar_descargas(const core::Uuid& taller_id);
// The cached download list of the workshop, sweeping when there is none.
std::vector<std::string> claves_por_descargar(const core::Uuid& taller_id);

struct ResultadoFicheros {
  std::int64_t hechos = 0;
  std::int64_t fallidos = 0;
};

// Uploads every pending or failed file entry of the workshop, oldest first.
ResultadoFicheros subir_archivos(Transporte& transporte, const core::Uuid& taller_id);
// Downloads every missing file of the workshop's rows; a download is stored
// only when complete, under exactly its key.
ResultadoFicheros descargar_archivos(Transporte& transporte, const core::Uuid& taller_id);

}  // namespace vel::api
