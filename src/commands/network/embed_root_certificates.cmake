# Writes the C++ source holding the PEM bundle: cmake -DINPUT=... -DOUTPUT=... -P this file.
file(READ "${INPUT}" pem)
if(pem STREQUAL "")
  message(FATAL_ERROR "the root certificate bundle ${INPUT} is empty")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include \"commands/network/root_certificates.h\"

namespace quelvarin::network {
namespace {
constexpr char kBundle[] = R\"pem(${pem})pem\";
}  // namespace

std::string_view built_in_root_certificates() {
  return {kBundle, sizeof(kBundle) - 1};
}

}  // namespace quelvarin::network
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
