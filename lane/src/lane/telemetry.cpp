/*
 * Holds one process-wide recorder pointer that `install` sets at most once; the record functions
 * load it and forward the event, or do nothing while it is null.
 */
#include "lane/telemetry.hpp"

#include <atomic>

namespace uruz::lane::telemetry {

namespace {

// Set once and kept for the life of the process, so readers need no lock.
std::atomic<TelemetryRecorder*> g_recorder{nullptr};

}  // namespace

bool install(std::shared_ptr<TelemetryRecorder> recorder) {
  static std::shared_ptr<TelemetryRecorder> kept;
  TelemetryRecorder* expected = nullptr;
  TelemetryRecorder* wanted = recorder.get();
  // A null recorder is refused. When several threads install at once, the exchange lets one win,
  // and the winner's argument keeps the recorder alive until `kept` takes it over.
  if (!wanted || !g_recorder.compare_exchange_strong(expected, wanted, std::memory_order_acq_rel)) return false;
  kept = std::move(recorder);
  return true;
}

void record_submit(std::string_view lane_id) {
  if (auto* r = g_recorder.load(std::memory_order_acquire)) r->submitted(lane_id);
}

void record_complete(std::string_view lane_id, double seconds) {
  if (auto* r = g_recorder.load(std::memory_order_acquire)) r->completed(lane_id, seconds);
}

void record_failure(std::string_view lane_id) {
  if (auto* r = g_recorder.load(std::memory_order_acquire)) r->failed(lane_id);
}

}  // namespace uruz::lane::telemetry
