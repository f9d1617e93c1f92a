// Number text as the platform writes it: shortest round trip, no trailing ".0".
#pragma once

#include <string>

namespace core::util {

// The JSON form of a float: fixed notation, exponent form below 1e-6 and from 1e21 on ("1e+21", "1e-7").
std::string FormatJsonFloat(double v);
// The general form with the shortest precision: exponent form when the decimal exponent is below -4 or at least 6
// ("1e+06", "123456", "1e-05", "0.0001").
std::string FormatFloatG(double v);
// Fixed notation with the shortest digits that read back as the same value ("100000000000000000000", "0.1").
std::string FormatFloatF(double v);
// Exponent form with the shortest digits: one digit before the point, "E", the exponent's sign and at least two
// exponent digits ("1.5E+00", "1E+02", "1.23456E+05", "1E-03").
std::string FormatFloatE(double v);

}  // namespace core::util
