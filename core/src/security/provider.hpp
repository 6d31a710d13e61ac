// A watcher of the text that flows through a run: it takes note of sensitive data
// entering with the user's input and masks sensitive data in what leaves. Shared by
// every run that holds it; implementations must be safe to call from several
// threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace uruz {

class HookEngine;

class SecurityProvider {
 public:
  virtual ~SecurityProvider() = default;
  // Records sensitive data found in an input.
  virtual void taint_input(std::string_view text) = 0;
  // The text with sensitive data masked.
  virtual std::string sanitize_output(std::string_view text) = 0;
  // Forgets every recorded taint.
  virtual void wipe() = 0;
  // Lets the provider add hooks of its own to a session's engine.
  virtual void register_hooks(HookEngine& engine) = 0;
  // Releases whatever the provider holds beyond its own lifetime; nothing by default.
  virtual void teardown() {}
};

using SecurityProviderPtr = std::shared_ptr<SecurityProvider>;

}  // namespace uruz
