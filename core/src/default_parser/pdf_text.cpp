/*
 * Runs the PDF helper as a child process, collects its output and turns the way it ended into
 * text, no text or an error. The calling thread blocks until the child is done or the job is
 * cancelled.
 */
#include "default_parser/pdf_text.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "document_parser/document_parser.hpp"
#include "process/helper_program.hpp"
#include "process/process.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"

namespace uruz {

namespace {

enum class Outcome { Text, NoText, OverLimit };

Outcome outcome_of(const CollectedOutput& run) {
  // Checked first: past the cap the output is incomplete, however the child ended.
  if (run.over_cap) return Outcome::OverLimit;
  const int status = run.wait_status;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Outcome::Text;
    return WEXITSTATUS(status) == kPdfTextOverLimit ? Outcome::OverLimit : Outcome::NoText;
  }
  // SIGXCPU and SIGKILL end it at the CPU limit; the library aborts when an
  // allocation of its own fails. Any other end is the library failing on the file.
  const int signal = WTERMSIG(status);
  return signal == SIGXCPU || signal == SIGKILL || signal == SIGABRT ? Outcome::OverLimit : Outcome::NoText;
}

// Takes the helper path by value, since the coroutine may run after the caller's temporary is
// gone.
asio::awaitable<CollectedOutput> run_helper(std::string helper, int fd, uint64_t size) {
  ProcessSpec launch;
  launch.program = std::move(helper);
  // The file's size is added because the helper maps it: a 10 MiB file gets 522 MiB.
  launch.args = {std::to_string(kPdfMemoryBytes + size), std::to_string(kPdfCpuSeconds)};
  launch.stdin_fd = fd;
  auto child = ChildProcess::spawn(co_await asio::this_coro::executor, launch);
  co_return co_await collect_output(*child, kPdfTextCap);
}

}  // namespace

std::optional<std::string> extract_pdf_text(const DocumentFile& file) {
  std::optional<CollectedOutput> run;
  try {
    auto task = run_helper(helper_program(kPdfTextHelper).string(), file.fd(), file.size());
    auto raced = runtime::until_cancelled(std::move(task), runtime::blocking_job_token());
    run = runtime::block_on(std::move(raced));
  } catch (const std::exception& e) {
    throw DocumentParseError("failed to run the PDF text helper", e.what());
  }
  // An empty result means cancelled. Thrown outside the try, so it is not rewrapped as a failure
  // to run.
  if (!run) throw DocumentParseError("PDF parsing was cancelled");
  switch (outcome_of(*run)) {
    case Outcome::Text: return std::move(run->output);
    case Outcome::NoText: return std::nullopt;
    case Outcome::OverLimit: throw DocumentParseError(std::string(kPdfLimitText));
  }
  return std::nullopt;
}

}  // namespace uruz
