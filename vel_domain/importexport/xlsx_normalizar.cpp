/*
 * Unpacks a workbook archive into memory, edits its parts as plain text and packs it again when an
 * edit was made. partes_de inflates and checks the parts, relativizar and compartir_en_linea
 * change their text in place, and escribir_zip computes sizes, offsets and CRCs afresh, so an edit
 * need not keep them. The string index and the new string elements are shared by the sheets and
 * must advance together, because a cell finds its text by position. Broken input ends in
 * ErrorLectura.
 */
#include "vel_domain/importexport/xlsx_normalizar.h"

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "vel_domain/importexport/lectura.h"
#include "vel_domain/importexport/zip.h"

namespace vel::domain::importexport::detalle {

namespace {

// Takes the low 16 bits of `v`, low byte first, the order in which le16 reads them back.
void pon16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8 & 0xFF);
}
// Low half first: 0x04034b50 is written as the bytes 50 4B 03 04, the "PK" mark of a local header.
void pon32(std::string& out, std::uint32_t v) {
  pon16(out, v & 0xFFFF);
  pon16(out, v >> 16);
}

// One archive entry, held whole. Its position in the vector is its position in the directory, and
// escribir_zip keeps that order.
struct Parte {
  std::string nombre;
  std::string datos;  // inflated
};

// Inflates in 64 KiB rounds, so memory follows the bytes really produced and not the size that a
// header declares. The window value -15 selects raw deflate without a zlib header, the form ZIP
// uses. z_stream has no destructor, so the error exits below call inflateEnd before they throw.
std::string inflar(std::string_view comprimido, std::size_t max_parte) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw ErrorLectura("zlib");
  std::string out;
  char buf[65536];
  // zlib's input pointer is not const by default, hence the cast; inflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(comprimido.data()));
  z.avail_in = static_cast<uInt>(comprimido.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR lands here too, so empty input is refused instead of looping without progress.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      throw ErrorLectura("parte dañada");
    }
    out.append(buf, sizeof buf - z.avail_out);
    // Tested after each round, so the output passes the limit by at most one buffer before it is
    // refused.
    if (out.size() > max_parte) {
      inflateEnd(&z);
      throw ErrorLectura("parte demasiado grande");
    }
    // Input used up with room left in the buffer means the stream lacks its final block. A full
    // buffer proves nothing, as more output may be pending, so the loop goes on.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      throw ErrorLectura("parte cortada");
    }
  }
  inflateEnd(&z);
  return out;
}

// Refuses XML that ends inside a tag, an attribute value, a comment, a
// CDATA section or a processing instruction: the spreadsheet library's
// parser reads past the end of such a part.
void comprobar_xml(std::string_view x) {
  std::size_t i = 0;
  // Moves `i` just past the next `fin`, searching from `i`; the branches below step over their own
  // opening mark first.
  const auto cerrar = [&](std::string_view fin) {
    const std::size_t f = x.find(fin, i);
    if (f == std::string_view::npos) throw ErrorLectura("XML cortado");
    i = f + fin.size();
  };
  while ((i = x.find('<', i)) != std::string_view::npos) {
    if (x.substr(i).starts_with("<!--")) {
      // Without this step the dashes of "<!-->" would count as the comment's own end.
      i += 4;
      cerrar("-->");
    } else if (x.substr(i).starts_with("<![CDATA[")) {
      i += 9;
      cerrar("]]>");
    } else if (x.substr(i).starts_with("<?")) {
      i += 2;
      cerrar("?>");
    } else {
      // A '>' inside quotes does not end the tag, as in <a b="x>y">, so quoted values are jumped
      // over: `i` lands on the closing quote and the loop steps past it. A '<' outside quotes is
      // refused, which also rejects a DOCTYPE with declarations inside it.
      for (++i;; ++i) {
        if (i >= x.size()) throw ErrorLectura("XML cortado");
        const char c = x[i];
        if (c == '>') break;
        if (c == '<') throw ErrorLectura("XML dañado");
        if (c == '"' || c == '\'') {
          const std::size_t f = x.find(c, i + 1);
          if (f == std::string_view::npos) throw ErrorLectura("XML cortado");
          i = f;
        }
      }
      ++i;
    }
  }
}

// Follows the central directory, not the local headers, for sizes, CRC and method, because a local
// header may leave sizes and CRC at zero when they follow the data.
std::vector<Parte> partes_de(std::string_view b, std::size_t max_parte) {
  const FinZip f = fin_de_zip(b);
  const std::size_t fin = f.posicion, entradas = f.entradas;
  std::size_t pos = f.inicio_dir;
  // The directory has to end exactly where the end record starts. The sum is made in 64 bits so
  // that it cannot wrap where size_t has 32.
  if (entradas == 0 || static_cast<std::uint64_t>(pos) + f.tamano_dir != fin) throw ErrorLectura("directorio dañado");
  std::vector<Parte> out;
  for (std::size_t n = 0; n < entradas; ++n) {
    // `pos` is compared before the subtraction, which would otherwise wrap; 46 is the fixed length
    // of a directory entry and keeps the field reads below in range.
    if (pos > b.size() || b.size() - pos < 46 || le32(b, pos) != 0x02014b50) throw ErrorLectura("directorio dañado");
    const std::uint16_t flags = le16(b, pos + 8), metodo = le16(b, pos + 10);
    const std::uint32_t crc = le32(b, pos + 16), comprimido = le32(b, pos + 20);
    const std::size_t largo_nombre = le16(b, pos + 28);
    const std::size_t local = le32(b, pos + 42);
    if (b.size() - pos - 46 < largo_nombre) throw ErrorLectura("directorio dañado");
    Parte p;
    p.nombre = std::string(b.substr(pos + 46, largo_nombre));
    if ((flags & 1) != 0) throw ErrorLectura("parte cifrada");
    if (local > b.size() || b.size() - local < 30 || le32(b, local) != 0x04034b50) throw ErrorLectura("parte dañada");
    // Both headers must give the same name, so a reader that goes by either sees the same part.
    if (b.substr(local + 30, le16(b, local + 26)) != p.nombre) throw ErrorLectura("parte dañada");
    // The name and extra lengths come from the local header, whose extra field can differ from the
    // directory's. A header at 0 with the name "[Content_Types].xml" (19 bytes) and no extra field
    // puts the data at 30 + 19 = 49.
    const std::size_t datos = local + 30 + le16(b, local + 26) + le16(b, local + 28);
    if (datos > b.size() || b.size() - datos < comprimido) throw ErrorLectura("parte dañada");
    const std::string_view bruto = b.substr(datos, comprimido);
    if (metodo == 0) {
      if (bruto.size() > max_parte) throw ErrorLectura("parte demasiado grande");
      p.datos = std::string(bruto);
    } else if (metodo == 8) {
      p.datos = inflar(bruto, max_parte);
    } else {
      throw ErrorLectura("compresión no admitida");
    }
    // The CRC covers the inflated bytes, so it checks the decompression as well as the stored
    // data.
    if (crc32(0, reinterpret_cast<const Bytef*>(p.datos.data()), static_cast<uInt>(p.datos.size())) != crc)
      throw ErrorLectura("parte dañada (CRC)");
    if (p.nombre.ends_with(".xml") || p.nombre.ends_with(".rels")) comprobar_xml(p.datos);
    out.push_back(std::move(p));
    // An entry is 46 bytes plus name, extra field and comment.
    pos += 46 + largo_nombre + le16(b, pos + 30) + le16(b, pos + 32);
  }
  // A directory holding more entries than the end record counts stops short of `fin` and is
  // refused.
  if (pos != fin) throw ErrorLectura("directorio dañado");
  return out;
}

// Writes the local headers and data to `out` while the directory grows beside it, to be appended
// at the end. Sizes and offsets are 32-bit fields, so the archive has to stay below 4 GiB.
std::string escribir_zip(const std::vector<Parte>& partes) {
  std::string out, directorio;
  for (const Parte& p : partes) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(p.datos.data()), static_cast<uInt>(p.datos.size())));
    const auto tamano = static_cast<std::uint32_t>(p.datos.size());
    const auto offset = static_cast<std::uint32_t>(out.size());
    // The run of fields that both header kinds share, in the same order. Stored data has equal
    // compressed and full sizes, hence `tamano` twice; the date 0x21 is 1 January 1980, the
    // earliest the format can express.
    const auto comun = [&](std::string& s) {
      for (std::uint32_t v : {20u, 0u, 0u, 0u, 0x21u}) pon16(s, v);  // version, flags, stored, time, date
      pon32(s, crc);
      pon32(s, tamano);
      pon32(s, tamano);
      pon16(s, static_cast<std::uint32_t>(p.nombre.size()));
      pon16(s, 0);
    };
    pon32(out, 0x04034b50);
    comun(out);
    out += p.nombre;
    out += p.datos;
    pon32(directorio, 0x02014b50);
    pon16(directorio, 20);
    comun(directorio);
    // Comment length, disk number and internal attributes; the 32-bit zero after them is the
    // external attributes.
    for (int i = 0; i < 3; ++i) pon16(directorio, 0);
    pon32(directorio, 0);
    pon32(directorio, offset);
    directorio += p.nombre;
  }
  const auto inicio = static_cast<std::uint32_t>(out.size());
  out += directorio;
  pon32(out, 0x06054b50);
  pon16(out, 0);
  pon16(out, 0);
  // The count is written twice, for this disk and for the whole archive; fin_de_zip refuses an
  // archive where they differ.
  pon16(out, static_cast<std::uint32_t>(partes.size()));
  pon16(out, static_cast<std::uint32_t>(partes.size()));
  pon32(out, static_cast<std::uint32_t>(directorio.size()));
  pon32(out, inicio);
  pon16(out, 0);
  return out;
}

// "xl/_rels/workbook.xml.rels" → "xl/": the folder its targets are relative to.
std::string base_de_rels(const std::string& nombre) {
  // "_rels/.rels" gives an empty base, the root of the archive.
  const auto rels = nombre.rfind("_rels/");
  return rels == std::string::npos ? std::string() : nombre.substr(0, rels);
}

// Absolute targets made relative to the part's folder.
bool relativizar(Parte& p) {
  const std::string base = base_de_rels(p.nombre);
  // The number of folders in the base, which is the number of "../" needed to climb to the root.
  std::size_t profundidad = 0;
  for (char c : base) profundidad += c == '/';
  bool cambio = false;
  std::string& s = p.datos;
  for (std::size_t i = s.find("Target=\"/"); i != std::string::npos; i = s.find("Target=\"/", i + 1)) {
    // External targets (TargetMode="External") are addresses, not parts;
    // they do not start with "/" in practice, and the reader ignores them.
    const std::size_t inicio = i + 8;
    const std::size_t fin = s.find('"', inicio);
    if (fin == std::string::npos) break;
    std::string destino = s.substr(inicio + 1, fin - inicio - 1);
    // From "xl/", "/xl/worksheets/sheet1.xml" becomes "worksheets/sheet1.xml". From
    // "xl/worksheets/", "/xl/drawings/drawing1.xml" lies outside the base and becomes
    // "../../xl/drawings/drawing1.xml".
    if (!base.empty() && destino.starts_with(base)) {
      destino.erase(0, base.size());
    } else {
      std::string subir;
      for (std::size_t k = 0; k < profundidad; ++k) subir += "../";
      destino = subir + destino;
    }
    s.replace(inicio, fin - inicio, destino);
    cambio = true;
  }
  return cambio;
}

// The inline string cells of a sheet as shared strings appended to `si`
// (the <si> elements) from index `siguiente`.
bool compartir_en_linea(Parte& p, std::string& si, std::size_t& siguiente) {
  std::string& s = p.datos;
  if (s.find("inlineStr") == std::string::npos) return false;
  std::string out;
  out.reserve(s.size());
  // `i` is the first byte of the sheet not yet copied to `out`; each branch copies up to its new
  // value or replaces what it skips.
  std::size_t i = 0;
  bool cambio = false;
  while (true) {
    // The space keeps "<col" and "<cols" from matching.
    const std::size_t c = s.find("<c ", i);
    if (c == std::string::npos) break;
    const std::size_t fin_etiqueta = s.find('>', c);
    if (fin_etiqueta == std::string::npos) break;
    const std::string_view etiqueta(s.data() + c, fin_etiqueta - c + 1);
    const std::size_t t = etiqueta.find("t=\"inlineStr\"");
    if (t == std::string_view::npos || etiqueta.ends_with("/>")) {
      out.append(s, i, fin_etiqueta + 1 - i);
      i = fin_etiqueta + 1;
      continue;
    }
    // The three marks are searched from the end of the tag, so an <is> found beyond this cell's
    // </c> belongs to a later cell; this one is then left as it was.
    const std::size_t cierre = s.find("</c>", fin_etiqueta);
    const std::size_t is = s.find("<is>", fin_etiqueta);
    const std::size_t fin_is = s.find("</is>", fin_etiqueta);
    if (cierre == std::string::npos || is == std::string::npos || fin_is == std::string::npos || is > cierre ||
        fin_is > cierre) {
      out.append(s, i, fin_etiqueta + 1 - i);
      i = fin_etiqueta + 1;
      continue;
    }
    out.append(s, i, c - i);
    std::string nueva(etiqueta);
    // 13 is the length of t="inlineStr"; the cell's other attributes stay.
    nueva.replace(t, 13, "t=\"s\"");
    out += nueva;
    // With `siguiente` at 5, a cell holding <is><t>Hola</t></is> becomes <v>5</v> and
    // <si><t>Hola</t></si> is appended. The index and the element must be added as a pair. Equal
    // texts are not merged.
    out += "<v>" + std::to_string(siguiente++) + "</v></c>";
    si += "<si>" + s.substr(is + 4, fin_is - is - 4) + "</si>";
    i = cierre + 4;
    cambio = true;
  }
  out.append(s, i, std::string::npos);
  if (cambio) s = std::move(out);
  return cambio;
}

// The pointer goes into the vector, so a push_back can invalidate it.
Parte* buscar(std::vector<Parte>& partes, std::string_view nombre) {
  for (Parte& p : partes)
    if (p.nombre == nombre) return &p;
  return nullptr;
}

// Counts matches that do not overlap. `que` must not be empty, or the search would never advance.
std::size_t contar(std::string_view s, std::string_view que) {
  std::size_t n = 0;
  for (std::size_t i = s.find(que); i != std::string_view::npos; i = s.find(que, i + que.size())) ++n;
  return n;
}

}  // namespace

std::optional<std::string> normalizar_xlsx(std::string_view zip, std::size_t max_parte) {
  // Only archives that show one of the forms are walked.
  std::vector<Parte> partes = partes_de(zip, max_parte);
  // In the loops below the call stands before `||`, so it runs for each matching part; the other
  // way round, the first change would skip the rest.
  bool cambio = false;
  for (Parte& p : partes)
    if (p.nombre.ends_with(".rels")) cambio = relativizar(p) || cambio;

  Parte* compartidas = buscar(partes, "xl/sharedStrings.xml");
  // New strings are numbered after the existing ones: with three elements present the first new
  // index is 3. Both spellings are counted because the element may carry attributes.
  std::size_t siguiente = compartidas ? contar(compartidas->datos, "<si>") + contar(compartidas->datos, "<si ") : 0;
  std::string nuevas;
  bool en_linea = false;
  for (Parte& p : partes)
    if (p.nombre.starts_with("xl/worksheets/") && p.nombre.ends_with(".xml"))
      en_linea = compartir_en_linea(p, nuevas, siguiente) || en_linea;
  if (en_linea) {
    cambio = true;
    if (compartidas != nullptr) {
      // Appending at the end keeps the indexes that existing cells already use.
      const std::size_t fin = compartidas->datos.rfind("</sst>");
      if (fin == std::string::npos) throw ErrorLectura("cadenas compartidas dañadas");
      compartidas->datos.insert(fin, nuevas);
      // A stale count would make the reader stop early: the attributes go.
      for (const char* atributo : {" count=\"", " uniqueCount=\""}) {
        const std::size_t a = compartidas->datos.find(atributo);
        const std::size_t cierre_sst = compartidas->datos.find('>');
        if (a != std::string::npos && a < cierre_sst) {
          const std::size_t fin_a = compartidas->datos.find('"', a + std::char_traits<char>::length(atributo));
          compartidas->datos.erase(a, fin_a + 1 - a);
        }
      }
    } else {
      partes.push_back({"xl/sharedStrings.xml",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst "
                        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" +
                            nuevas + "</sst>"});
      // A new part has to be declared in the workbook's relationships and in the content types to
      // be found. Both are looked up after the push_back, which may have moved the parts.
      if (Parte* rels = buscar(partes, "xl/_rels/workbook.xml.rels")) {
        const std::size_t fin = rels->datos.rfind("</Relationships>");
        if (fin != std::string::npos)
          rels->datos.insert(fin,
                             "<Relationship Id=\"rIdVelSst\" "
                             "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                             "sharedStrings\" Target=\"sharedStrings.xml\"/>");
      }
      if (Parte* tipos = buscar(partes, "[Content_Types].xml")) {
        const std::size_t fin = tipos->datos.rfind("</Types>");
        if (fin != std::string::npos)
          tipos->datos.insert(fin,
                              "<Override PartName=\"/xl/sharedStrings.xml\" "
                              "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml."
                              "sharedStrings+xml\"/>");
      }
    }
  }
  if (!cambio) return std::nullopt;
  return escribir_zip(partes);
}

}  // namespace vel::domain::importexport::detalle
