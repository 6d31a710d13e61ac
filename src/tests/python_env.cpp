/*
 * Hosts the embedded interpreter for the tests and gives them helpers to run code, evaluate
 * expressions and turn objects or errors into text. A test usually gets a namespace from
 * run_python and passes it on to eval_python. Python failures are reported as test failures
 * through take_error, which leaves no exception pending.
 */
#include "python_env.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "py/convert.hpp"

extern "C" PyObject* PyInit_rir_uruz();

namespace uruz::test {

std::string take_error() {
  if (!PyErr_Occurred()) return "";
  PyObject *type, *value, *traceback;
  // Fetching clears the pending error and hands over three references, released below. Normalizing
  // then makes value a real exception instance, so its str() is the message.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (value) text += ": " + str_of(value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

py::Ref run_python(const std::string& code) {
  PyObject* scope = PyDict_New();
  PyDict_SetItemString(scope, "__builtins__", PyEval_GetBuiltins());
  std::string full = "import rir_uruz\n" + code;
  // One dict serves as globals and locals, so functions defined in the code can see its top-level
  // names.
  PyObject* result = PyRun_String(full.c_str(), Py_file_input, scope, scope);
  if (!result) {
    ADD_FAILURE() << "Python failed: " << take_error() << "\n" << code;
    Py_DECREF(scope);
    return {};
  }
  Py_DECREF(result);
  return py::Ref::steal(scope);
}

py::Ref eval_python(const std::string& expression, PyObject* scope) {
  PyObject* result = PyRun_String(expression.c_str(), Py_eval_input, scope, scope);
  if (!result) {
    ADD_FAILURE() << "Python failed: " << take_error() << "\n" << expression;
    return {};
  }
  return py::Ref::steal(result);
}

namespace {
// Takes over the reference to text; null means the str() or repr() call before it failed.
std::string text_of(PyObject* text) {
  if (!text) return "<error: " + take_error() + ">";
  const char* utf8 = PyUnicode_AsUTF8(text);
  std::string out = utf8 ? utf8 : "<not utf-8>";
  Py_DECREF(text);
  return out;
}
}  // namespace

std::string str_of(PyObject* object) { return text_of(PyObject_Str(object)); }
std::string repr_of(PyObject* object) { return text_of(PyObject_Repr(object)); }

std::vector<std::string> other_thread_names() {
  std::vector<std::string> names;
  std::string self = std::to_string(syscall(SYS_gettid));
  DIR* dir = opendir("/proc/self/task");
  // Linux lists one entry per thread here, named by thread id.
  while (dirent* entry = readdir(dir)) {
    std::string id = entry->d_name;
    if (id == "." || id == ".." || id == self) continue;
    std::ifstream comm("/proc/self/task/" + id + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

}  // namespace uruz::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The built-in module table has to be extended before the interpreter is initialized.
  PyImport_AppendInittab("rir_uruz", PyInit_rir_uruz);
  Py_Initialize();
  int status = RUN_ALL_TESTS();
  // The runtime's threads outlive the tests; leave without finalising.
  std::fflush(nullptr);
  _exit(status);
}
