// Process-wide telemetry of the lane engine: the command queue reports every
// submission, success and final failure here. Nothing is recorded until a recorder
// is installed, which can happen once per process; until then each call returns at
// once. Any thread.
#pragma once

#include <memory>
#include <string_view>

namespace uruz::lane {

// Receives the queue's counts, each with the lane as its attribute.
class TelemetryRecorder {
 public:
  virtual ~TelemetryRecorder() = default;
  virtual void submitted(std::string_view lane_id) = 0;
  virtual void completed(std::string_view lane_id, double seconds) = 0;
  virtual void failed(std::string_view lane_id) = 0;
};

namespace telemetry {

// Installs the process's recorder; false (and nothing changed) when one is set.
bool install(std::shared_ptr<TelemetryRecorder> recorder);

void record_submit(std::string_view lane_id);
void record_complete(std::string_view lane_id, double seconds);
void record_failure(std::string_view lane_id);

}  // namespace telemetry
}  // namespace uruz::lane
