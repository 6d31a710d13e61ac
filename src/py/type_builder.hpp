// Building the module's classes on PyType_FromSpec. Each class is a plain class
// (its only base is `object`) whose instances carry one native C++ record; the
// builder assembles the slots, the methods with their text signatures, and the
// properties, and registers the class under its name on the module. The slot
// wrappers turn C++ exceptions into Python exceptions at the C-API boundary.
// Use only with the interpreter lock held.
#pragma once

#include <Python.h>

#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/convert.hpp"
#include "py/ref.hpp"

namespace uruz::py {

// The layout of an instance: the object header, then the native record.
template <class T>
struct Object {
  PyObject_HEAD T value;
};

template <class T>
T& native(PyObject* self) {
  return reinterpret_cast<Object<T>*>(self)->value;
}

// The class object registered for the native record T (null before import).
template <class T>
PyTypeObject*& type_of() {
  static PyTypeObject* type = nullptr;
  return type;
}

// The record of `object` when it is an instance of T's class, else null.
template <class T>
T* native_if(PyObject* object) {
  PyTypeObject* type = type_of<T>();
  if (!type || !PyObject_TypeCheck(object, type)) return nullptr;
  return &native<T>(object);
}

// A new instance of T's class holding `value`.
template <class T>
Ref make_object(T value, PyTypeObject* type = nullptr) {
  if (!type) type = type_of<T>();
  if (!type) raise(PyExc_RuntimeError, "rir_uruz is not initialised");
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  new (&native<T>(self.get())) T(std::move(value));
  return self;
}

// The records held by value (ValueRecord, py/convert.hpp): copied in on
// assignment and out on reading.
template <ValueRecord T>
void from_py(PyObject* value, const char* arg, T& out) {
  T* record = native_if<T>(value);
  if (!record) conversion_error(arg, value, ValueClass<T>::name);
  out = *record;
}

template <ValueRecord T>
Ref to_py(const T& value) {
  return make_object(value);
}

template <class T>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(self);
  native<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// Reports the exception escaping `body` as a Python exception.
void set_python_error_from_current() noexcept;

// Runs `body` (returning a Ref) and hands its reference to the interpreter, or
// null with the exception set.
template <class F>
PyObject* guard(F&& body) noexcept {
  try {
    return std::forward<F>(body)().release();
  } catch (...) {
    set_python_error_from_current();
    return nullptr;
  }
}

// Runs `body` (returning nothing): 0, or -1 with the exception set.
template <class F>
int guard_status(F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return 0;
  } catch (...) {
    set_python_error_from_current();
    return -1;
  }
}

// The repr slot of a record with a `repr(const T&)` overload.
template <class T>
PyObject* repr_slot(PyObject* self) {
  return guard([&] { return to_py(repr(native<T>(self))); });
}

// The same with the text form named: for an engine record, whose namespace does
// not hold the module's repr overloads, `repr_slot_of<T, repr>`.
template <class T, std::string (*Repr)(const T&)>
PyObject* repr_slot_of(PyObject* self) {
  return guard([&] { return to_py(Repr(native<T>(self))); });
}

// The class's name without its module ("StdioTransport").
const char* class_name(PyTypeObject* type);

// Raises AttributeError "can't delete attribute" when a setter is given null.
void refuse_delete(PyObject* value);

template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Record = C;
  using Field = F;
};

// Getter and setter of a plain field: converted with to_py / from_py; the
// property's closure is the argument name that conversion errors report.
template <auto Member>
PyObject* get_field(PyObject* self, void*) {
  using Record = typename MemberOf<decltype(Member)>::Record;
  return guard([&] { return to_py(native<Record>(self).*Member); });
}

template <auto Member>
int set_field(PyObject* self, PyObject* value, void* arg) {
  using Record = typename MemberOf<decltype(Member)>::Record;
  using Field = typename MemberOf<decltype(Member)>::Field;
  return guard_status([&] {
    refuse_delete(value);
    native<Record>(self).*Member = extract<Field>(value, static_cast<const char*>(arg));
  });
}

// set_field for a text, or texts, that the system hands to the OS (refuse_nul).
template <auto Member>
int set_os_text_field(PyObject* self, PyObject* value, void* arg) {
  using Record = typename MemberOf<decltype(Member)>::Record;
  using Field = typename MemberOf<decltype(Member)>::Field;
  return guard_status([&] {
    refuse_delete(value);
    native<Record>(self).*Member = extract_os_text<Field>(value, static_cast<const char*>(arg));
  });
}

class TypeBuilder {
 public:
  // `name` is the class's name in the module ("AgentResult"); `doc` its doc text.
  TypeBuilder(const char* name, std::string_view doc, size_t basic_size, destructor dealloc);

  // The constructor and its text signature ("(dir)"). A class without one
  // cannot be instantiated from Python.
  TypeBuilder& constructor(newfunc create, const char* text_signature);
  // A class made only by the module: calling it raises TypeError
  // "No constructor defined for {name}".
  TypeBuilder& refuse_construction();

  // `text_signature` as Python shows it, "($self, name)" for instance methods.
  TypeBuilder& method(const char* name, PyCFunction function, int flags, const char* text_signature,
                      std::string_view doc);
  // A method taking positional and keyword arguments (parsed with Signature).
  TypeBuilder& method(const char* name, PyCFunctionWithKeywords function, const char* text_signature,
                      std::string_view doc);
  TypeBuilder& property(const char* name, getter get, setter set, const char* doc, const char* arg = "value");
  TypeBuilder& slot(int id, void* function);
  // Instances hold references to other Python objects.
  TypeBuilder& gc(traverseproc traverse, inquiry clear);

  // Creates the class, adds it to `module` and returns it (borrowed: the module
  // keeps it alive). Raises on failure.
  PyTypeObject* add_to(PyObject* module);
  // Creates a class that is no module's attribute (a new reference). Raises on failure.
  PyTypeObject* build();

 private:
  std::string qualified_name_;
  std::string name_;
  std::string doc_;
  size_t basic_size_;
  unsigned flags_;
  std::vector<PyType_Slot> slots_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> properties_;
};

// Registers the class built by `builder` as T's class. The class object is kept
// for the process's life, so type_of<T>() stays valid even if the import fails.
template <class T>
void add_class(PyObject* module, TypeBuilder& builder) {
  PyTypeObject* type = builder.add_to(module);
  Py_INCREF(type);
  type_of<T>() = type;
}

// A copy of `text` kept for the process's life (class names, docs and
// signatures must outlive their class objects).
const char* keep(std::string text);

}  // namespace uruz::py
