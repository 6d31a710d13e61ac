/*
 * Imports rir_uruz in the embedded interpreter and checks that the import alone leaves the other
 * threads' names unchanged and the runtime not started.
 */
#include <gtest/gtest.h>

#include "py/ref.hpp"
#include "python_env.hpp"
#include "runtime/runtime.hpp"

namespace uruz::py {
namespace {

TEST(ModuleInit, ImportStartsNoThreadAndBuildsNoRuntime) {
  auto before = test::other_thread_names();
  PyObject* module = PyImport_ImportModule("rir_uruz");
  ASSERT_NE(module, nullptr) << test::take_error();
  Py_DECREF(module);
  EXPECT_EQ(test::other_thread_names(), before);
  EXPECT_FALSE(runtime::Runtime::started());
}

}  // namespace
}  // namespace uruz::py
