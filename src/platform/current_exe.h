#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quelvarin::platform {

// The path of the running executable; the error is the system error text.
std::expected<std::filesystem::path, std::string> current_exe_path();

namespace detail {
// For the test driver, which stands in for the application executable of a bundle: every later
// current_exe_path() answers this path. The shipped programs never call it.
void set_current_exe_for_tests(std::filesystem::path path);
}  // namespace detail

}  // namespace quelvarin::platform
