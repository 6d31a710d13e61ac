#include "process/helper_program.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace uruz {

namespace {

// The file this code was loaded from: the Python module, or the program itself
// when the engine is linked into one.
std::filesystem::path engine_file() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&helper_program), &info) != 0 && info.dli_fname && info.dli_fname[0] == '/')
    return info.dli_fname;
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

bool executable(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::filesystem::path helper_program(std::string_view name) {
  const std::filesystem::path beside = engine_file().parent_path() / name;
  if (executable(beside)) return beside;
#ifdef URUZ_HELPER_BUILD_DIR
  const std::filesystem::path built = std::filesystem::path(URUZ_HELPER_BUILD_DIR) / name;
  if (executable(built)) return built;
#endif
  throw std::system_error(ENOENT, std::generic_category(), "helper program " + std::string(name) + " not found");
}

}  // namespace uruz
