/*
 * Exposes four small settings classes to Python: two that hold a directory, one that holds an
 * in-memory engine store and one that is empty. One template registers them all, taking the
 * constructor as a parameter: either the one that requires `dir` or the one that refuses
 * arguments. Construction parses the arguments, builds the C++ record and wraps it in a Python
 * object of the requested type. The `add_...` functions at the end tie each record to its name,
 * doc text and constructor. Nothing here opens or checks a directory.
 */
#include "stores.hpp"

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/text_form.hpp"
#include "py/type_builder.hpp"
#include "store/memory_session_store.hpp"

namespace uruz::py {

// The text has the form of a constructor call, with the directory passed through `debug_form`. It
// is built from the current field, so it follows later changes to the `dir` property.
std::string repr(const PyFileMemoryStore& store) {
  return fmt::format("FileMemoryStore(dir={})", debug_form(store.dir));
}

std::string repr(const PyFileSessionStore& store) {
  return fmt::format("FileSessionStore(dir={})", debug_form(store.dir));
}

std::string repr(const PyMemorySessionStore&) { return "MemorySessionStore()"; }

// Defined here so that the header can do with a forward declaration of `SessionStore`. It is the
// default initializer of `PyMemorySessionStore::store`, so each record made with its defaults gets
// a new store of its own.
std::shared_ptr<uruz::SessionStore> new_memory_session_store() { return std::make_shared<uruz::MemorySessionStore>(); }

std::string repr(const PyDefaultSecurityProvider&) { return "DefaultSecurityProvider()"; }

namespace {

template <class T>
PyObject* new_dir_store(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Shared by both directory classes; `T` only decides which record is built around the text.
  return guard([&] {
    // Not a static constant, because the name used for parsing comes from `type`, which is known
    // only at run time. `dir` is required.
    Signature<1> sig{class_name(type), {"dir"}, 1};
    auto [dir] = sig.parse(args, kwargs);
    // `type` is passed on so that the object is created for the class being constructed, which may
    // be a Python subclass.
    return make_object(T{extract_os_text<std::string>(dir, "dir")}, type);
  });
}

template <class T>
PyObject* new_without_arguments(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The parse call is there to reject arguments, as there is nothing to read from them. `T{}` then
  // runs the default member initializers, which for `MemorySessionStore` creates its engine store.
  return guard([&] {
    parse_no_arguments(class_name(type), args, kwargs);
    return make_object(T{}, type);
  });
}

template <class T>
void add_class_with(PyObject* module, const char* name, const char* doc, newfunc create, const char* signature) {
  // The size and the deallocator must be for the same `T` as the constructor's objects: Python
  // allocates by the one and destroys by the other.
  TypeBuilder builder(name, doc, sizeof(Object<T>), dealloc<T>);
  // CPython keeps type slots as `void*`, hence the cast of the function pointer.
  builder.constructor(create, signature).slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot<T>));
  // Decided at compile time by whether `T` has a member `dir`. The two directory stores get the
  // property, while the other two classes compile without it. The setter is the OS-text one, in
  // line with the constructor's `extract_os_text`.
  if constexpr (requires { &T::dir; }) {
    builder.property("dir", get_field<&T::dir>, set_os_text_field<&T::dir>, "Directory of the store's files.", "dir");
  }
  add_class<T>(module, builder);
}

}  // namespace

// The record type is named twice, for the class and for its constructor, and the two must agree. A
// mismatch would still compile, since `create` is a plain function pointer.
void add_file_memory_store(PyObject* module) {
  add_class_with<PyFileMemoryStore>(module, "FileMemoryStore",
                                    "File-backed long-term memory store.\n\n"
                                    "Pass to ``SessionOptions.memory_store``.\n\n"
                                    "Example::\n\n"
                                    "    opts = SessionOptions()\n"
                                    "    opts.memory_store = FileMemoryStore('./memory')\n"
                                    "    session = agent.session('.', opts)\n",
                                    new_dir_store<PyFileMemoryStore>, "(dir)");
}

// Differs from the memory store's registration only in record, name and doc. The two records stay
// separate types although both hold just a `dir`, which lets overloads such as `repr` tell them
// apart.
void add_file_session_store(PyObject* module) {
  add_class_with<PyFileSessionStore>(module, "FileSessionStore",
                                     "File-backed session store \u2014 persists sessions to disk for later "
                                     "resumption.\n\n"
                                     "Pass to ``SessionOptions.session_store``.\n\n"
                                     "Example::\n\n"
                                     "    opts = SessionOptions()\n"
                                     "    opts.session_store = FileSessionStore('./sessions')\n"
                                     "    opts.session_id = 'my-session'\n"
                                     "    opts.auto_save = True\n"
                                     "    session = agent.session('.', opts)\n",
                                     new_dir_store<PyFileSessionStore>, "(dir)");
}

// Two `MemorySessionStore()` calls give two separate stores. To share sessions, the same Python
// object has to be used in the options.
void add_memory_session_store(PyObject* module) {
  add_class_with<PyMemorySessionStore>(module, "MemorySessionStore",
                                       "In-memory (non-persistent) session store.\n\n"
                                       "Useful for tests and short-lived sessions where no disk state is needed.\n\n"
                                       "Example::\n\n"
                                       "    opts = SessionOptions()\n"
                                       "    opts.session_store = MemorySessionStore()\n",
                                       new_without_arguments<PyMemorySessionStore>, "()");
}

// The record has no fields, so the object works only as a marker of the chosen provider and has no
// settings to read or change.
void add_default_security_provider(PyObject* module) {
  add_class_with<PyDefaultSecurityProvider>(module, "DefaultSecurityProvider",
                                            "Default security provider: input taint tracking + output "
                                            "sanitisation.\n\n"
                                            "Pass to ``SessionOptions.security_provider``.\n\n"
                                            "Example::\n\n"
                                            "    opts = SessionOptions()\n"
                                            "    opts.security_provider = DefaultSecurityProvider()\n",
                                            new_without_arguments<PyDefaultSecurityProvider>, "()");
}

}  // namespace uruz::py
