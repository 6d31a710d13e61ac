/*
 * Gathers a class's slots, methods and properties in vectors, turns them into a class with
 * PyType_FromSpec, and maps the C++ exception in flight to a Python one. The configuring calls
 * return the builder, so they chain. Nothing reaches the interpreter until build() copies what was
 * gathered, so a call made after it does not change that class. Doc texts put together here go
 * through keep(), which holds them for the process.
 */
#include "py/type_builder.hpp"

#include <cstring>
#include <deque>
#include <exception>
#include <mutex>

#include "error.hpp"
#include "py/gil.hpp"

namespace uruz::py {

void set_python_error_from_current() noexcept {
  // No C++ exception: the forced unwind by which the interpreter ends a thread that
  // runs Python code after exit began (py/gil.hpp); the thread, without the lock,
  // stays here until the process ends.
  if (!std::current_exception()) detail::park_forever();
  // Rethrowing with no exception in flight would call std::terminate, hence the check above.
  // bad_alloc derives from std::exception, so its handler has to come first to give MemoryError
  // and not RuntimeError.
  try {
    throw;
  } catch (const Raised&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "an error was raised without an exception");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native error");
  }
}

// Points into tp_name and copies nothing, so the result lives only as long as that name:
// "rir_uruz.ToolResult" gives "ToolResult", and a name without a dot comes back whole.
const char* class_name(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

// The interpreter calls a setter with null for `del obj.attr`, so setters call this before they
// convert the value.
void refuse_delete(PyObject* value) {
  if (!value) raise(PyExc_AttributeError, "can't delete attribute");
}

// Adding at the end of a deque never moves its elements, so pointers handed out earlier stay
// valid, even for short texts stored inside the string object itself.
const char* keep(std::string text) {
  static std::mutex mutex;
  static std::deque<std::string> kept;
  std::lock_guard lock(mutex);
  return kept.emplace_back(std::move(text)).c_str();
}

TypeBuilder::TypeBuilder(const char* name, std::string_view doc, size_t basic_size, destructor dealloc)
    : qualified_name_(std::string("rir_uruz.") + name),
      name_(name),
      doc_(doc),
      basic_size_(basic_size),
      flags_(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION) {
  slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
}

TypeBuilder& TypeBuilder::constructor(newfunc create, const char* text_signature) {
  flags_ &= ~static_cast<unsigned>(Py_TPFLAGS_DISALLOW_INSTANTIATION);
  slots_.push_back({Py_tp_new, reinterpret_cast<void*>(create)});
  // The interpreter reads a class's __text_signature__ from the head of its doc.
  doc_ = name_ + text_signature + "\n--\n\n" + doc_;
  return *this;
}

namespace {
// Runs as a bare C slot without guard(), so it sets the error and returns null instead of throwing
// Raised.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  const char* name = std::strrchr(type->tp_name, '.');
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name ? name + 1 : type->tp_name);
  return nullptr;
}
}  // namespace

TypeBuilder& TypeBuilder::refuse_construction() {
  flags_ &= ~static_cast<unsigned>(Py_TPFLAGS_DISALLOW_INSTANTIATION);
  slots_.push_back({Py_tp_new, reinterpret_cast<void*>(refuse_new)});
  return *this;
}

TypeBuilder& TypeBuilder::method(const char* name, PyCFunction function, int flags, const char* text_signature,
                                 std::string_view doc) {
  std::string full = std::string(name) + text_signature + "\n--\n\n" + std::string(doc);
  // Only the doc is copied; `name` is stored as a bare pointer and must outlive the class, as a
  // literal does.
  methods_.push_back({name, function, flags, keep(std::move(full))});
  return *this;
}

TypeBuilder& TypeBuilder::method(const char* name, PyCFunctionWithKeywords function, const char* text_signature,
                                 std::string_view doc) {
  // The interpreter calls it with the signature METH_KEYWORDS announces.
  auto plain = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
  return method(name, plain, METH_VARARGS | METH_KEYWORDS, text_signature, doc);
}

TypeBuilder& TypeBuilder::property(const char* name, getter get, setter set, const char* doc, const char* arg) {
  properties_.push_back({name, get, set, doc, const_cast<char*>(arg)});
  return *this;
}

TypeBuilder& TypeBuilder::slot(int id, void* function) {
  slots_.push_back({id, function});
  return *this;
}

TypeBuilder& TypeBuilder::gc(traverseproc traverse, inquiry clear) {
  // dealloc<T> reads this flag to untrack the instance before its record is destroyed.
  flags_ |= Py_TPFLAGS_HAVE_GC;
  slots_.push_back({Py_tp_traverse, reinterpret_cast<void*>(traverse)});
  slots_.push_back({Py_tp_clear, reinterpret_cast<void*>(clear)});
  return *this;
}

PyTypeObject* TypeBuilder::add_to(PyObject* module) {
  PyObject* type = reinterpret_cast<PyObject*>(build());
  // On success this call takes over our reference, on failure it does not, so only the failing
  // path drops it.
  if (PyModule_AddObject(module, name_.c_str(), type) < 0) {
    Py_DECREF(type);
    throw Raised{};
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyTypeObject* TypeBuilder::build() {
  // The method and property tables stay referenced by the class object, and
  // the interpreter keeps a pointer to the PyType_Spec's name: all live for the process.
  auto* methods = new std::vector<PyMethodDef>(methods_);
  // The empty entry marks the table's end for the interpreter. It goes in before data() is taken
  // below, since push_back may move the array.
  methods->push_back({nullptr, nullptr, 0, nullptr});
  auto* properties = new std::vector<PyGetSetDef>(properties_);
  properties->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

  std::vector<PyType_Slot> slots = slots_;
  slots.push_back({Py_tp_doc, const_cast<char*>(keep(doc_))});
  slots.push_back({Py_tp_methods, methods->data()});
  slots.push_back({Py_tp_getset, properties->data()});
  slots.push_back({0, nullptr});

  PyType_Spec type_spec{keep(qualified_name_), static_cast<int>(basic_size_), 0, flags_, slots.data()};
  return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&type_spec)));
}

}  // namespace uruz::py
