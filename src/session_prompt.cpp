// The Session methods that run prompts (send, stream and their attachment forms),
// ask side questions, cancel and save. Every argument is converted with the
// interpreter lock held, before the engine is called, so a bad argument leaves the
// session untouched; the lock is given up for the whole engine wait.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "events.hpp"
#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/json_bridge.hpp"
#include "py/type_builder.hpp"
#include "results.hpp"
#include "session.hpp"
#include "session/agent_session.hpp"

namespace uruz::py {

namespace {

// The history argument: absent or None gives none; anything but a list (or a
// subclass) raises TypeError naming `history`. Checked before any conversion.
PyObject* checked_history(PyObject* value) {
  // A null pointer means the argument was left out. An empty list is not treated as absent: it
  // goes on to the conversion as a history that was given.
  if (!value || value == Py_None) return nullptr;
  if (!PyList_Check(value)) conversion_error("history", value, "PyList");
  // Still a borrowed pointer: no reference is taken, so it is good only while the call's arguments
  // are alive.
  return value;
}

// A checked history list as engine messages, through its JSON text. Errors of
// json.dumps pass unchanged; a list that does not read as messages raises
// TypeError "Invalid history format: ..." with the reader's text.
std::optional<std::vector<Message>> py_list_to_messages(PyObject* list) {
  // Null becomes nullopt, the form in which the engine is told that no history was given, as
  // distinct from an empty one.
  if (!list) return std::nullopt;
  // Stands outside the try so that the handler below sees only the reader's errors and cannot
  // reword a failure of json.dumps.
  std::string text = py_to_json_text(list);
  try {
    return history_from_json_text(text);
  } catch (const std::exception& e) {
    // raise leaves by exception, which is why no return follows it.
    raise(PyExc_TypeError, fmt::format("Invalid history format: {}", e.what()));
  }
}

// The bytes of an attachment's "data": bytes, bytearray or any other sequence of
// integers 0 to 255, but not a str.
std::string attachment_bytes(PyObject* value) {
  // A str would pass the sequence test further down. Its characters would fail as non-integers
  // with a less helpful message, and an empty str would even pass as no bytes at all.
  if (PyUnicode_Check(value)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  // The size is given explicitly because binary data may contain zero bytes, at which a plain C
  // string would end.
  if (PyBytes_Check(value)) return std::string(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
  if (PyByteArray_Check(value)) {
    // Copies the content, so later changes to the bytearray do not reach the engine.
    return std::string(PyByteArray_AS_STRING(value), static_cast<size_t>(PyByteArray_GET_SIZE(value)));
  }
  if (!PySequence_Check(value)) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(value)));
  }
  // A list or tuple comes back as itself, any other sequence as a new list; the reference keeps
  // the elements alive during the loop.
  Ref items = Ref::steal(PySequence_Fast(value, "expected a sequence"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** elements = PySequence_Fast_ITEMS(items.get());
  std::string bytes;
  bytes.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* element = elements[i];
    // Tests the type before converting, so that an object with only an `__index__` method is
    // refused and none of its code runs. A bool is an int subclass and passes: True gives the byte
    // 1.
    if (!PyLong_Check(element)) {
      raise(PyExc_TypeError, fmt::format("'{}' object cannot be interpreted as an integer", type_name(element)));
    }
    long byte = PyLong_AsLong(element);
    // -1 is both a possible value and the error signal, so the error state decides. An integer too
    // large for a long raises here, while a real -1 goes on to the range test.
    if (byte == -1 && PyErr_Occurred()) throw Raised{};
    // 0 and 255 are accepted; -1 and 256 raise OverflowError.
    if (byte < 0 || byte > 255) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    // The cast keeps the bit pattern: 200 is stored as the byte 0xC8 even where char is signed and
    // reads it as -56.
    bytes.push_back(static_cast<char>(byte));
  }
  return bytes;
}

// One attachment dict: "data" and "media_type" are required, other keys ignored.
Attachment attachment_of(PyObject* dict) {
  // The lookup returns a borrowed pointer, and null both for a missing key and for a failed
  // lookup, so the error state is checked before the key is called missing. The temporary key
  // string lives until the end of the statement.
  PyObject* data = PyDict_GetItemWithError(dict, Ref::steal(PyUnicode_FromString("data")).get());
  if (!data) {
    if (PyErr_Occurred()) throw Raised{};
    raise(PyExc_ValueError, "Attachment missing 'data' field");
  }
  Ref data_ref = Ref::borrow(data);  // the dict may change while the value converts
  Attachment attachment;
  attachment.data = attachment_bytes(data);
  // Looked up only after the data has been converted, so a dict lacking both keys, or with bad
  // data as well, reports the data problem first.
  PyObject* media_type = PyDict_GetItemWithError(dict, Ref::steal(PyUnicode_FromString("media_type")).get());
  if (!media_type) {
    if (PyErr_Occurred()) throw Raised{};
    raise(PyExc_ValueError, "Attachment missing 'media_type' field");
  }
  if (!PyUnicode_Check(media_type)) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyString'", type_name(media_type)));
  }
  // Any string is taken as it stands; whether it names a known media type is not checked here.
  attachment.media_type = extract<std::string>(media_type, "media_type");
  return attachment;
}

// The attachments argument: a sequence of dicts other than a str. The elements
// are only checked here; they convert after the history has been checked.
Ref checked_attachments(PyObject* value) {
  // Must precede the sequence test, which a str would pass; an empty one would then count as no
  // attachments.
  if (PyUnicode_Check(value)) argument_error("attachments", "Can't extract `str` to `Vec`");
  if (!PySequence_Check(value)) conversion_error("attachments", value, "Sequence");
  Ref items = Ref::steal(PySequence_Fast(value, "expected a sequence"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** elements = PySequence_Fast_ITEMS(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The error names the type of the offending element: in `[{...}, 5]` it is the int that is
    // reported.
    if (!PyDict_Check(elements[i])) conversion_error("attachments", elements[i], "PyDict");
  }
  // Returns the list or tuple form together with its reference, so attachments_of can use the fast
  // item access without converting again.
  return items;
}

// Expects what checked_attachments returned: a list or tuple whose elements were found to be
// dicts. Attachments keep their order, and the first bad one raises, so no partial list comes
// back.
std::vector<Attachment> attachments_of(const Ref& items) {
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** elements = PySequence_Fast_ITEMS(items.get());
  std::vector<Attachment> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(attachment_of(elements[i]));
  return out;
}

// Flattens the engine's result and its usage record into one Python object. The values are matched
// by position, so their order must follow the members of PyAgentResult. Needs the interpreter
// lock.
Ref agent_result(const AgentResult& result) {
  return make_object(PyAgentResult{result.text, result.tool_calls_count, result.usage.prompt_tokens,
                                   result.usage.completion_tokens, result.usage.total_tokens});
}

// The run goes on by itself; only its events reach Python.
Ref event_stream(PromptStream stream) {
  stream.finished = {};
  return make_event_stream(std::move(stream.events));
}

// The braces mark where the failure's own text goes; a bare `{}` passed to block_on, as in cancel,
// adds no words to it.
constexpr const char* kSendFailure = "Agent execution failed: {}";
// The prompt methods make the engine's prompt with the interpreter lock released:
// making it copies the session's history under the history's lock.
constexpr const char* kStreamFailure = "Failed to start stream: {}";

// Works in four steps: convert the arguments, make the engine's prompt without the lock, wait for
// it, then build the Python result with the lock held again.
PyObject* send(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // The final 1 makes only the prompt required; when history is left out its pointer is null,
    // which checked_history accepts.
    static constexpr Signature<2> kSig{"send", {"prompt", "history"}, 1};
    auto [prompt_arg, history_arg] = kSig.parse(args, kwargs);
    auto prompt = extract<std::string>(prompt_arg, "prompt");
    auto history = py_list_to_messages(checked_history(history_arg));
    // The local shared pointer keeps the engine session alive through the wait, whatever other
    // threads do with the Python object meanwhile.
    std::shared_ptr<AgentSession> session = session_of(self);
    // Runs without the interpreter lock, so the lambda may touch only C++ values. This is why
    // prompt and history were fully converted above.
    auto prompted = without_gil([&] { return session->send(std::move(prompt), std::move(history)); });
    AgentResult result = block_on(std::move(prompted), kSendFailure);
    return agent_result(result);
  });
}

// Differs from send in what it waits for: block_on returns once the stream has started, and the
// events are read later through the iterator handed back.
PyObject* stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"stream", {"prompt", "history"}, 1};
    auto [prompt_arg, history_arg] = kSig.parse(args, kwargs);
    auto prompt = extract<std::string>(prompt_arg, "prompt");
    auto history = py_list_to_messages(checked_history(history_arg));
    std::shared_ptr<AgentSession> session = session_of(self);
    auto prompted = without_gil([&] { return session->stream(std::move(prompt), std::move(history)); });
    return event_stream(block_on(std::move(prompted), kStreamFailure));
  });
}

// The arguments of the attachment forms, converted in their documented order.
struct AttachmentCall {
  // All three members are plain C++ values, so the struct can be moved from while the interpreter
  // lock is released.
  std::string prompt;
  std::vector<Attachment> attachments;
  // Empty when the caller gave no history.
  std::optional<std::vector<Message>> history;
};

AttachmentCall attachment_call(const char* function, PyObject* args, PyObject* kwargs) {
  // Built on each call, unlike the static signatures of the other methods, because the function
  // name arrives as a parameter.
  const Signature<3> sig{function, {"prompt", "attachments", "history"}, 2};
  auto [prompt_arg, attachments_arg, history_arg] = sig.parse(args, kwargs);
  AttachmentCall call;
  call.prompt = extract<std::string>(prompt_arg, "prompt");
  Ref items = checked_attachments(attachments_arg);
  // Checked before any attachment is converted. A call with attachments=[{}] and history=5
  // therefore reports the wrong history type, not the missing 'data' field.
  PyObject* history = checked_history(history_arg);
  call.attachments = attachments_of(items);
  call.history = py_list_to_messages(history);
  return call;
}

// Follows the path of send, with attachment_call doing all the conversion up front.
PyObject* send_with_attachments(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto call = attachment_call("send_with_attachments", args, kwargs);
    std::shared_ptr<AgentSession> session = session_of(self);
    // The members of call are moved out here, so call must not be read after this statement.
    auto prompted = without_gil([&] {
      return session->send_with_attachments(std::move(call.prompt), std::move(call.attachments),
                                            std::move(call.history));
    });
    AgentResult result = block_on(std::move(prompted), kSendFailure);
    return agent_result(result);
  });
}

// Shares its argument handling with send_with_attachments and its result handling with stream, so
// a change to either applies to both forms.
PyObject* stream_with_attachments(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto call = attachment_call("stream_with_attachments", args, kwargs);
    std::shared_ptr<AgentSession> session = session_of(self);
    auto prompted = without_gil([&] {
      return session->stream_with_attachments(std::move(call.prompt), std::move(call.attachments),
                                              std::move(call.history));
    });
    return event_stream(block_on(std::move(prompted), kStreamFailure));
  });
}

PyObject* btw(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<1> kSig{"btw", {"question"}, 1};
    auto [question_arg] = kSig.parse(args, kwargs);
    auto question = extract<std::string>(question_arg, "question");
    std::shared_ptr<AgentSession> session = session_of(self);
    // The engine call is made with the lock still held, as in cancel and save; only the prompt
    // methods wrap theirs in without_gil.
    BtwResult result = block_on(session->btw(std::move(question)), "btw query failed: {}");
    // The question is taken from the result because the local one was moved into the call above.
    return make_object(PyBtwResult{std::move(result.question), std::move(result.answer), result.usage.prompt_tokens,
                                   result.usage.completion_tokens, result.usage.total_tokens});
  });
}

// Can be called from another Python thread while send waits, since that wait does not hold the
// interpreter lock.
PyObject* cancel(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("cancel", args, kwargs);
    std::shared_ptr<AgentSession> session = session_of(self);
    return to_py(block_on(session->cancel(), "{}"));
  });
}

PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("save", args, kwargs);
    std::shared_ptr<AgentSession> session = session_of(self);
    // The call is awaited only for its failure, which raises with the prefix shown. On success
    // Python gets None, which does not tell whether a store was configured.
    block_on(session->save(), "Save failed: {}");
    return Ref::borrow(Py_None);
  });
}

constexpr const char* kHistoryArg =
    "    history: Optional conversation history to run the prompt on instead of the\n"
    "        session's own, a list of message dicts:\n"
    "        {\"role\": \"user\" | \"assistant\", \"content\": [content blocks],\n"
    "         \"reasoning_content\": str (optional)}. The content blocks are tagged by\n"
    "        \"type\": \"text\" (\"text\"), \"image\" (\"source\"), \"tool_use\" (\"id\", \"name\",\n"
    "        \"input\") and \"tool_result\" (\"tool_use_id\", \"content\", \"is_error\").\n"
    "        With a history the session's own history is left unchanged.";

// Ends in a line break because the history text follows it directly in the two attachment docs.
constexpr const char* kAttachmentsArg =
    "    attachments: A list of dicts with \"data\" (bytes) and \"media_type\" (str),\n"
    "        for instance {\"data\": png_bytes, \"media_type\": \"image/png\"}.\n";

// The braces inside kHistoryArg survive because it is passed as an argument, not as the format. A
// literal brace added to this text itself would have to be doubled.
const std::string kSendDoc = fmt::format(
    "Send a prompt and wait for the complete response.\n\n"
    "Args:\n"
    "    prompt: The prompt; one beginning with \"/\" runs a slash command.\n{}\n\n"
    "Returns:\n"
    "    AgentResult with the final text, the number of tool calls and the token usage.",
    kHistoryArg);

const std::string kStreamDoc = fmt::format(
    "Send a prompt and get a streaming iterator of events.\n\n"
    "The run does not change the session's history.\n\n"
    "Args:\n"
    "    prompt: The prompt; one beginning with \"/\" runs a slash command.\n{}\n\n"
    "Returns:\n"
    "    EventStream, to iterate with `for` or `async for`.",
    kHistoryArg);

const std::string kSendAttachmentsDoc = fmt::format(
    "Send a prompt with image attachments and wait for the complete response.\n\n"
    "Args:\n"
    "    prompt: The prompt text.\n{}{}\n\n"
    "Returns:\n"
    "    AgentResult with the final text, the number of tool calls and the token usage.",
    kAttachmentsArg, kHistoryArg);

const std::string kStreamAttachmentsDoc = fmt::format(
    "Stream a prompt with image attachments.\n\n"
    "Args:\n"
    "    prompt: The prompt text.\n{}{}\n\n"
    "Returns:\n"
    "    EventStream, to iterate with `for` or `async for`.",
    kAttachmentsArg, kHistoryArg);

constexpr const char* kBtwDoc =
    "Ask an ephemeral side question without affecting conversation history.\n\n"
    "Args:\n"
    "    question: The question; answered from the history and what the session is doing now.\n\n"
    "Returns:\n"
    "    BtwResult with the question, the answer and the token usage.";

constexpr const char* kSaveDoc =
    "Save the session to the configured store.\n\n"
    "Returns None if no store is configured (no-op).";

constexpr const char* kCancelDoc =
    "Cancel the current ongoing operation (send/stream).\n\n"
    "A running operation stops model streaming and tool execution as soon as\n"
    "possible.\n\n"
    "Returns:\n"
    "    True when an operation was cancelled, False when none was in progress.";

}  // namespace

// The table holds bare pointers into the doc strings, so those must stay at namespace scope and
// not become locals. Four of them are built during static initialisation, so this function must
// not be called before that has finished.
std::vector<SessionMethod> session_prompt_methods() {
  return {
      {"send", send, "($self, prompt, history=None)", kSendDoc.c_str()},
      {"stream", stream, "($self, prompt, history=None)", kStreamDoc.c_str()},
      {"send_with_attachments", send_with_attachments, "($self, prompt, attachments, history=None)",
       kSendAttachmentsDoc.c_str()},
      {"stream_with_attachments", stream_with_attachments, "($self, prompt, attachments, history=None)",
       kStreamAttachmentsDoc.c_str()},
      {"btw", btw, "($self, question)", kBtwDoc},
      {"save", save, "($self)", kSaveDoc},
      {"cancel", cancel, "($self)", kCancelDoc},
  };
}

}  // namespace uruz::py
