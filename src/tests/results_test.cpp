/*
 * Checks the text forms and attributes of the result objects, each built in C++ with make_object
 * and then examined through the Python runtime. Every test first calls run_python, even with an
 * empty script, and stops if that fails, before it creates an object. Where Python code has to see
 * the object, it is stored as "r" in the returned scope and read with eval_python.
 */
#include "results.hpp"

#include <gtest/gtest.h>

#include "py/type_builder.hpp"
#include "python_env.hpp"

namespace uruz::py {
namespace {

using test::repr_of;
using test::run_python;
using test::str_of;
using test::take_error;

TEST(ResultClasses, AgentResultShowsAPreviewAndStrIsTheText) {
  ASSERT_TRUE(run_python(""));
  // Eighty bytes still appear whole; the 81-byte case keeps its first 80 and gains "...".
  std::string eighty(80, 'a');
  struct Case {
    std::string text, repr;
  };
  for (const auto& [text, want] : std::vector<Case>{
           {eighty, "AgentResult(text=\"" + eighty + "\", tool_calls=2, tokens=30)"},
           {eighty + "b", "AgentResult(text=\"" + eighty + "...\", tool_calls=2, tokens=30)"},
           {"line\nfeed", "AgentResult(text=\"line\\nfeed\", tool_calls=2, tokens=30)"},
       }) {
    Ref object = make_object(PyAgentResult{text, 2, 10, 20, 30});
    EXPECT_EQ(repr_of(object.get()), want);
    EXPECT_EQ(str_of(object.get()), text);
  }
}

TEST(ResultClasses, AttributesReadBackAndCannotBeAssigned) {
  Ref scope = run_python("");
  ASSERT_TRUE(scope);
  Ref object = make_object(PyAgentResult{"done", 3, 11, 22, 33});
  PyDict_SetItemString(scope.get(), "r", object.get());
  Ref values = test::eval_python("(r.text, r.tool_calls_count, r.prompt_tokens, r.completion_tokens, r.total_tokens)",
                                 scope.get());
  EXPECT_EQ(repr_of(values.get()), "('done', 3, 11, 22, 33)");
  // The failed assignment leaves a Python error pending, which take_error fetches; the last check
  // shows that the stored text did not change.
  EXPECT_LT(PyObject_SetAttrString(object.get(), "text", Py_None), 0);
  EXPECT_TRUE(take_error().starts_with("AttributeError"));
  EXPECT_EQ(native<PyAgentResult>(object.get()).text, "done");
}

TEST(ResultClasses, BtwResultShowsTheWholeQuestionAndAnAnswerPreview) {
  ASSERT_TRUE(run_python(""));
  std::string question(100, 'q');
  std::string answer(59, 'a');
  answer.append("\xc3\xa9");  // 61 bytes
  Ref object = make_object(PyBtwResult{question, answer, 1, 2, 3});
  // The preview ends before the two-byte character instead of between its bytes, so 59 of the 61
  // bytes remain.
  EXPECT_EQ(repr_of(object.get()),
            "BtwResult(question=\"" + question + "\", answer=\"" + std::string(59, 'a') + "...\", tokens=3)");
  EXPECT_EQ(str_of(object.get()), answer);
}

TEST(ResultClasses, ToolResultShowsNameAndExitCodeButNeverTheOutput) {
  ASSERT_TRUE(run_python(""));
  for (int32_t code : {0, 1, -1}) {
    Ref object = make_object(PyToolResult{"bash", "secret output", code});
    std::string want = "ToolResult(name='bash', exit_code=" + std::to_string(code) + ")";
    EXPECT_EQ(repr_of(object.get()), want);
    EXPECT_EQ(str_of(object.get()), want);
  }
}

TEST(ResultClasses, SkillInfoKeepsQuotesUnescapedAndCutsTheDescription) {
  ASSERT_TRUE(run_python(""));
  Ref object = make_object(PySkillInfo{"review", "Don't guess" + std::string(60, '.'), "instruction"});
  // "Don't guess" is 11 bytes, so 49 dots fill the kept part up to 60 before "...".
  EXPECT_EQ(repr_of(object.get()),
            "SkillInfo(name='review', kind='instruction', description='Don't guess" + std::string(49, '.') + "...')");
}

TEST(ResultClasses, EngineTextThatIsNotUtf8ArrivesWithReplacementCharacters) {
  Ref scope = run_python("");
  ASSERT_TRUE(scope);
  Ref object = make_object(PyToolResult{"t", "bad \xff byte", 0});
  PyDict_SetItemString(scope.get(), "r", object.get());
  // The doubled backslash leaves the escape for Python to decode; the single bad byte must become
  // exactly one U+FFFD.
  Ref same = test::eval_python("r.output == 'bad \\ufffd byte'", scope.get());
  EXPECT_EQ(same.get(), Py_True);
}

}  // namespace
}  // namespace uruz::py
