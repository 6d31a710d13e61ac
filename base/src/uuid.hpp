// Random version-4 UUIDs. Safe from any thread.
#pragma once

#include <string>

namespace uruz {

// A new random version-4 UUID, hyphenated lower-case text.
std::string new_uuid();

}  // namespace uruz
