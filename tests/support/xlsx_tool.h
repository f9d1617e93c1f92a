// Workbooks written and read by openpyxl (tests/support/xlsx_tool.py), as another spreadsheet tool would.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace core::testing {

inline std::string XlsxToolPath() { return std::string(CORE_SOURCE_DIR) + "/tests/support/xlsx_tool.py"; }

// The distribution's interpreter, where python3-openpyxl installs (a python3 earlier on the PATH may lack it).
inline std::string XlsxPython() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Writes the workbook `layout` describes (see the script) to `path`; false when the tool failed.
inline bool WriteWorkbook(const std::string& path, const nlohmann::json& layout) {
  const std::string layout_path = path + ".layout.json";
  {
    std::ofstream f(layout_path);
    f << layout.dump();
  }
  const std::string cmd = XlsxPython() + " '" + XlsxToolPath() + "' write '" + path + "' '" + layout_path + "'";
  const int rc = std::system(cmd.c_str());
  std::remove(layout_path.c_str());
  return rc == 0;
}

// One sheet "Sheet1" of the rows.
inline bool WriteSheet(const std::string& path, const nlohmann::json& rows) {
  return WriteWorkbook(path, {{"sheets", {{{"name", "Sheet1"}, {"rows", rows}}}}});
}

// {"sheets": [{"name", "rows": [[text or null]]}]} as openpyxl reads the file; null when it could not.
inline nlohmann::json ReadWorkbook(const std::string& path) {
  const std::string cmd = XlsxPython() + " '" + XlsxToolPath() + "' read '" + path + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return nullptr;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return nullptr;
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace core::testing
