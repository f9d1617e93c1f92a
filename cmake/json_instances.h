// The nlohmann/json instantiations every unit would otherwise compile for itself (the document type, its parser over
// texts and character pointers, its serializer): declared here, after the library, and compiled once in
// json_instances.cpp, which every target links. Inline members may still be inlined where they are called.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace nlohmann {
extern template class basic_json<>;
namespace detail {
extern template class serializer<json>;
extern template class lexer<json, iterator_input_adapter<const char*>>;
extern template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<json, iterator_input_adapter<const char*>>;
extern template class parser<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class json_sax_dom_parser<json>;
extern template class json_sax_dom_callback_parser<json>;
}  // namespace detail
}  // namespace nlohmann
