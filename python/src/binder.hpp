// The binder: one routine that binds the positional and keyword arguments of a call to the
// parameters of a callable and converts them, driven by a small table per callable. Every method,
// constructor and module function with parameters goes through it, so they all raise the same
// texts for the same mistakes.
//
//   constexpr Param kGetVectorParams[] = {{"vector_id", ArgKind::Text, Omitted::Required}};
//   constexpr Signature kGetVector{"QuarnDB.get_vector()", kGetVectorParams};
//   BoundArgs bound = bind_arguments(kGetVector, args, nargsf, kwnames);
//   const std::string& id = bound.get<std::string>(0);
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "py_ref.hpp"

namespace quarndb::py {

// ArgKind names the extraction applied to an argument (see extract.hpp).
enum class ArgKind : uint8_t {
  Text,
  Count,
  Float,
  Flag,
  Dict,
  Float32Array,
  TextList,
  SearchParams,
};

// Omitted says what a parameter is when the caller leaves it out.
enum class Omitted : uint8_t {
  // The call fails with "missing ... required positional argument".
  Required,
  // The default is None: leaving it out or passing None both mean "absent".
  None,
  // The method has a default of its own: leaving it out means "absent" (the method applies its
  // default), while an explicit None is converted like any other value, and fails.
  MethodDefault,
};

struct Param {
  const char* name;
  ArgKind kind;
  Omitted omitted;
  // With Omitted::MethodDefault, the method's default as Python writes it ("0.8", "2"); the
  // generated text signature shows it (text_signature.hpp).
  const char* default_text = nullptr;
};

inline constexpr size_t kMaxParams = 8;

// Signature is the parameter table of one callable. `callable` is the name used in binding
// errors: "QuarnDB.add_vector()", "SearchParams.__new__()", "create_database()". Signatures are
// built at compile time, which also checks the parameter count and that a method default, and only
// a method default, has a default text. The text signature is generated from the same table
// (text_signature.hpp).
struct Signature {
  consteval Signature(const char* callable_name, std::span<const Param> parameters)
      : callable(callable_name), params(parameters) {
    if (parameters.size() > kMaxParams) throw "more parameters than BoundArgs holds";
    for (const Param& param : parameters) {
      if ((param.omitted == Omitted::MethodDefault) != (param.default_text != nullptr)) {
        throw "a method default, and only a method default, has a default text";
      }
    }
  }

  const char* callable;
  std::span<const Param> params;
};

// DictArg and ArrayArg hold an accepted dict or float32 array until the method returns.
struct DictArg {
  PyRef dict;
};
struct ArrayArg {
  PyRef array;
};
// SearchParamsArg holds an accepted SearchParams object until the method returns.
struct SearchParamsArg {
  PyRef params;
};

// BoundArgs holds the converted arguments of one call, by parameter position; an absent optional
// argument holds std::monostate. Only the callable's own parameters are constructed (and later
// destroyed), each value built in its slot, and the object is never copied or moved: the binder
// returns it straight into the caller's variable. Every method call pays for this, so no slot of
// a short signature costs anything.
class BoundArgs {
 public:
  using Value = std::variant<std::monostate, std::string, uint64_t, float, bool, DictArg, ArrayArg,
                             std::vector<std::string>, SearchParamsArg>;

  BoundArgs(const BoundArgs&) = delete;
  BoundArgs& operator=(const BoundArgs&) = delete;

  bool has(size_t index) const { return value(index).index() != 0; }
  template <class T>
  const T& get(size_t index) const {
    return std::get<T>(value(index));
  }
  // get_if gives the value, or null when the argument is absent.
  template <class T>
  const T* get_if(size_t index) const {
    return std::get_if<T>(&value(index));
  }

 private:
  friend BoundArgs bind_arguments(const Signature&, PyObject* const*, Py_ssize_t, PyObject*);
  friend BoundArgs bind_arguments(const Signature&, PyObject*, PyObject*);

  // Converts the arguments bound to the parameters (`objects[i]`, null when left out).
  BoundArgs(const Signature& signature, PyObject* const* objects);

  // Storage owns the constructed values, the first `size` of them: when a conversion fails part
  // way, the values made before it are destroyed with it.
  struct Storage {
    Storage() {}
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() {
      for (size_t i = 0; i < size; ++i) std::destroy_at(&values[i]);
    }
    union {
      Value values[kMaxParams];
    };
    size_t size = 0;
  };

  const Value& value(size_t index) const { return storage_.values[index]; }

  Storage storage_;
};

// bind_arguments binds a fast call (METH_FASTCALL | METH_KEYWORDS) and converts its arguments in
// parameter order. Call-shape errors raise TypeError without an argument prefix; the first failing
// conversion raises, with the prefix when its exception is exactly TypeError.
BoundArgs bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames);
// The same for a call given as a tuple and a dict of keywords (a type's tp_new).
BoundArgs bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs);

}  // namespace quarndb::py
