// The alert settings of a lane queue: queue-depth and latency thresholds, each
// with a switch. Nothing in the engine evaluates them; they are carried for the
// owner, shared and read-only once made. Any thread.
#pragma once

#include <cstddef>

namespace uruz::lane {

struct DepthThresholds {
  size_t warning = 0;
  size_t critical = 0;
  bool enabled = false;
};

struct LatencyThresholds {
  double warning = 0;
  double critical = 0;
  bool enabled = false;
};

class AlertManager {
 public:
  // Depth alerts on at `warning` and `critical`; latency alerts off, their
  // thresholds at the largest finite value.
  static AlertManager with_queue_depth_alerts(size_t warning, size_t critical);

  const DepthThresholds& queue_depth() const { return depth_; }
  const LatencyThresholds& latency() const { return latency_; }

 private:
  DepthThresholds depth_;
  LatencyThresholds latency_;
};

}  // namespace uruz::lane
