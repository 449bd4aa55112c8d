/*
 * Maps a program to a string literal, so the returned view never dangles.
 */
#include "simdrive/vendor_interface.h"

namespace simdrive {

std::string_view ProgramIdentifyText(Program program) {
  switch (program) {
    case Program::Loader:
      return "Loader";
    case Program::Diagnostic:
      return "GDP";
    case Program::Sorting:
      return "RDT";
    case Program::System:
      return "";
  }
  // Reached only when the value matches none of the four enumerators.
  return "";
}

}  // namespace simdrive
