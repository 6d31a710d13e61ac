/*
 * Supplies the checks made before a blocking wait and turns engine failures into Python
 * exceptions.
 */
#include "py/blocking.hpp"

#include <fmt/format.h>

#include "error.hpp"

namespace uruz::py {

void refuse_on_runtime_thread() {
  if (runtime::Runtime::on_runtime_thread() || runtime::serving_caller_first_task()) {
    raise(PyExc_RuntimeError,
          "Cannot block on the rir_uruz runtime from one of its own threads "
          "(a hook, command or queued work item must not call a blocking method)");
  }
}

void refuse_in_forked_child() {
  if (runtime::Runtime::forked_after_start()) {
    raise(PyExc_RuntimeError,
          "rir_uruz cannot be used in a process forked after its runtime started (the runtime's threads do "
          "not exist in the child); start child processes with the \"spawn\" start method, e.g. "
          "multiprocessing.get_context(\"spawn\")");
  }
}

// Adds context to a start-up failure, so the caller can tell it from an error of the operation
// itself.
runtime::Runtime& shared_runtime() {
  try {
    return runtime::Runtime::get();
  } catch (const std::exception& e) {
    throw CodeError::internal(Error::from(e).context("Failed to create the asynchronous runtime"));
  }
}

// Rethrows the stored exception to find its type, because an exception_ptr cannot be inspected
// directly.
void raise_engine_error(std::string_view failure, std::exception_ptr error) {
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const Raised&) {
    // Leaves the Python exception already set in place instead of replacing it with a
    // RuntimeError.
    throw;
  } catch (const Error& e) {
    text = e.long_text();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  // The format is known only at run time, so `failure` must be a valid format string using at most
  // one argument.
  raise(PyExc_RuntimeError, fmt::format(fmt::runtime(failure), text));
}

}  // namespace uruz::py
