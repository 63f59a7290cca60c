// Text signatures generated at compile time from a callable's parameter table, so that what
// inspect.signature shows and what the binder accepts are one fact. The interpreter reads a
// callable's __text_signature__ from the front of its doc: "name(params)\n--\n\n" then the
// summary that becomes __doc__.
//
//   constexpr Param kGetParams[] = {
//       {"vector_id", ArgKind::Text, Omitted::Required},
//       {"max_hops", ArgKind::Count, Omitted::MethodDefault, "2"},
//       {"relationship_types", ArgKind::TextList, Omitted::None},
//   };
//   constexpr Signature kGet{"QuarnDB.get_connected_vectors()", kGetParams};
//   signature_doc<kGet, "Get connected vectors">
//       == "get_connected_vectors($self, vector_id, max_hops=2, relationship_types=None)\n--\n\n"
//          "Get connected vectors"
//
// The callable's name in the table decides its kind: "Class.method()" is a method (with $self),
// "Class.__new__()" the class itself (its constructor's parameters, no $self), "function()" a
// module function. A callable without parameters has a table of none. tests/python/
// text_signature_check.cpp holds the cases.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "binder.hpp"

namespace quarndb::py {

// SummaryText carries a string literal as a template argument.
template <size_t N>
struct SummaryText {
  consteval SummaryText(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
  char chars[N];
};

namespace text_signature_detail {

// TextSink counts what is written, and copies it when it has somewhere to put it.
struct TextSink {
  char* out = nullptr;
  size_t size = 0;
  constexpr void put(std::string_view text) {
    for (char c : text) {
      if (out != nullptr) out[size] = c;
      ++size;
    }
  }
};

// The name as Python knows it: "add_vector" for "QuarnDB.add_vector()", "QuarnDB" for
// "QuarnDB.__new__()", "version" for "version()".
constexpr std::string_view python_name(const Signature& signature) {
  std::string_view callable = signature.callable;
  if (!callable.ends_with("()")) throw "a callable's name ends with ()";
  callable.remove_suffix(2);
  const size_t dot = callable.find('.');
  if (dot == std::string_view::npos) return callable;
  if (callable.substr(dot + 1) == "__new__") return callable.substr(0, dot);
  return callable.substr(dot + 1);
}

constexpr bool is_method(const Signature& signature) {
  const std::string_view callable = signature.callable;
  return callable.find('.') != std::string_view::npos && !callable.ends_with(".__new__()");
}

constexpr void write_doc(const Signature& signature, std::string_view summary, TextSink& sink) {
  sink.put(python_name(signature));
  sink.put("(");
  bool first = true;
  if (is_method(signature)) {
    sink.put("$self");
    first = false;
  }
  for (const Param& param : signature.params) {
    if (!first) sink.put(", ");
    first = false;
    sink.put(param.name);
    switch (param.omitted) {
      case Omitted::Required:
        break;
      case Omitted::None:
        sink.put("=None");
        break;
      case Omitted::MethodDefault:
        sink.put("=");
        sink.put(param.default_text);
        break;
    }
  }
  sink.put(")\n--\n\n");
  sink.put(summary);
}

// Null-terminated texts in static storage, made once per callable.
template <const Signature& kSignature, SummaryText kSummary>
constexpr auto doc_chars() {
  constexpr size_t size = [] {
    TextSink sink;
    write_doc(kSignature, kSummary.view(), sink);
    return sink.size;
  }();
  std::array<char, size + 1> chars{};
  TextSink sink{chars.data()};
  write_doc(kSignature, kSummary.view(), sink);
  return chars;
}

template <const Signature& kSignature>
constexpr auto name_chars() {
  constexpr std::string_view name = python_name(kSignature);
  std::array<char, name.size() + 1> chars{};
  std::copy(name.begin(), name.end(), chars.begin());
  return chars;
}

template <const Signature& kSignature, SummaryText kSummary>
inline constexpr auto kDocChars = doc_chars<kSignature, kSummary>();
template <const Signature& kSignature>
inline constexpr auto kNameChars = name_chars<kSignature>();

}  // namespace text_signature_detail

// signature_doc is the doc of a callable: its text signature, then its summary.
template <const Signature& kSignature, SummaryText kSummary>
inline constexpr const char* signature_doc =
    text_signature_detail::kDocChars<kSignature, kSummary>.data();

// python_name_of is the name under which the callable is registered ("add_vector").
template <const Signature& kSignature>
inline constexpr const char* python_name_of = text_signature_detail::kNameChars<kSignature>.data();

}  // namespace quarndb::py
