// Environment variables a child process gets on top of the host's, by name.
#pragma once

#include <map>
#include <string>

namespace uruz {

using EnvMap = std::map<std::string, std::string>;

}  // namespace uruz
