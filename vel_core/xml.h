#pragma once
// A small, strict reader of XML answers from outside services. It reads no
// document type definition: a DOCTYPE declaration is skipped unread, so no
// entity it declares is ever expanded (nor any external file or address
// fetched), and a reference to any entity other than the five predefined
// ones (and character references) makes the document malformed.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel::core::xml {

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of the first element, in document order and the root included,
// whose local name (any namespace prefix stripped) is `local_name` and whose
// text is not empty. An element's text is its character data (references
// and CDATA sections decoded) before its first child element. None when no
// element qualifies; ParseError when the document is not well formed.
std::optional<std::string> first_element_text(std::string_view document, std::string_view local_name);

// The direct children of an element: (local name, text) in document order.
using Children = std::vector<std::pair<std::string, std::string>>;

// For every element whose local name is `local_name`, in the order they
// close, the local names and texts of its direct child elements (the
// records of a listing: each <Contents> with its <Key>, <Size>, ...).
// ParseError when the document is not well formed.
std::vector<Children> elements_children(std::string_view document, std::string_view local_name);

}  // namespace vel::core::xml
