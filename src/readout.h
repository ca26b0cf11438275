// readout.h - the format of the timing read-out, the one line that the
// "Show timing details" button writes into the "status" text:
//
//   Build V | host NAME | button time T | last render T | last identity T
//   | output A..B | instance A..B | used A..B | zoom FACTOR
//
// (one line; "instance range unavailable" without timeline bounds). A part
// that cannot be worked out is replaced by its error message after the
// separator. Numbers are written as printf's "%.12g" writes them, NaN as
// "nan". The plug-in writes the line with these pieces and tools read the
// range in use and the factor back with them, so that the format is
// changed in one place. Depends on nothing.
#pragma once

namespace tov::readout {

inline constexpr char separator[] = " | ";
inline constexpr char build[] = "Build ";
inline constexpr char host[] = " | host ";
inline constexpr char buttonTime[] = " | button time ";
inline constexpr char lastRender[] = " | last render ";
inline constexpr char lastIdentity[] = " | last identity ";
inline constexpr char output[] = " | output ";
inline constexpr char instance[] = " | instance ";
inline constexpr char noInstanceRange[] = " | instance range unavailable";
inline constexpr char used[] = " | used ";
inline constexpr char zoom[] = " | zoom ";
// Between the two ends of a range: "0..99".
inline constexpr char through[] = "..";
inline constexpr char notANumber[] = "nan";
// Significant digits of every number, as "%.12g".
inline constexpr int digits = 12;

}  // namespace tov::readout
