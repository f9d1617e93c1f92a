#include "util/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace core::util {
namespace {

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string Scientific(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

// Decimal exponent of the shortest digits of v (v != 0).
int DecimalExponent(const std::string& sci) {
  auto e = sci.find('e');
  return std::atoi(sci.c_str() + e + 1);
}

}  // namespace

std::string FormatFloatF(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  // The shortest digits, placed around the point and padded with zeros. (to_chars in fixed form would write the
  // exact binary value of large numbers: 1e23 as 99999999999999991611392 instead of 1 and 23 zeros.)
  std::string sci = Scientific(v);
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  auto e = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  int dp = DecimalExponent(sci) + 1;  // digits before the point
  auto n = static_cast<int>(digits.size());
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= n) {
    out += digits;
    out.append(static_cast<size_t>(dp - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string FormatJsonFloat(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = Scientific(v);
    // "e-07" becomes "e-7"; positive exponents keep two digits ("e+21").
    auto n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return FormatFloatF(v);
}

std::string FormatFloatG(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string sci = Scientific(v);
  int exp = DecimalExponent(sci);
  if (exp < -4 || exp >= 6) return sci;  // to_chars already writes at least two exponent digits, like Go
  return FormatFloatF(v);
}

std::string FormatFloatE(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  std::string s = Scientific(v);  // "1.5e+00": to_chars writes at least two exponent digits
  auto e = s.find('e');
  if (e != std::string::npos) s[e] = 'E';
  return s;
}

}  // namespace core::util
