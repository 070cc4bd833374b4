// Conversion.h - the two routes of the voltage conversions, by name.
// So that tests can hold one against the other.
#pragma once

#include <cstdint>

// ADVoltage, DAVoltage and SetDAVoltage (Dravik.h) give the results of products rounded to the
// x87 extended format. Two routes compute them, to the same bit:
//
// - the exact route emulates those products in integers (ExtendedProduct.h). It depends on no
//   floating-point state and runs on every target; it is the reference and the fallback.
// - the fast route multiplies in double. A read corrects its product by a table derived at
//   compile time from the exact route, and hands itself to the exact route when the caller's
//   rounding mode is not round-to-nearest; a write hands itself to the exact route when its
//   product lies too near a half count to be sure of the rounding, in any mode. It needs
//   doubles computed in IEEE double precision, so it exists only where the target does that:
//   x86-64, and 32-bit x86 built for SSE2 arithmetic. Elsewhere (the x87 arithmetic of the
//   32-bit Windows target among them) double products depend on the caller's precision
//   control, and the exact route is the only one.
//
// The exported functions take the fast route where it exists, unless the build defines
// KM_EXACT_CONVERSION (the CMake option of that name), which keeps them on the exact route so
// that the test suite can run it in every mode.
#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2_MATH__))
#define DRAVIK_FAST_CONVERSION 1
#else
#define DRAVIK_FAST_CONVERSION 0
#endif

namespace Dravik::Conversion {

// The volts of an analog input count.
double ExactInputVolts(std::int16_t count);
// The volts of an analog output's 16 bits under a range code (0 to 255).
double ExactOutputVolts(std::uint8_t code, std::uint16_t raw);
// The 16 bits that SetDAVoltage stores for volts under a range code from 0 to 2; volts must
// not be NaN (SetDAVoltage writes nothing then).
std::uint16_t ExactOutputCount(std::uint8_t code, double volts);

#if DRAVIK_FAST_CONVERSION
double FastInputVolts(std::int16_t count);
double FastOutputVolts(std::uint8_t code, std::uint16_t raw);
std::uint16_t FastOutputCount(std::uint8_t code, double volts);
#endif

}  // namespace Dravik::Conversion
