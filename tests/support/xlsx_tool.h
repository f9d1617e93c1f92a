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

// A workbook whose one sheet ("<sheet>") inflates to 1 GiB of one cell while the file stays about a megabyte:
// a zip bomb for the readers' bounds. False when the script failed.
inline bool WriteInflatingWorkbook(const std::string& path, const std::string& sheet) {
  const std::string script = R"(import sys, zipfile
parts = {
 "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
 "_rels/.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
 "xl/workbook.xml": '<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="' + sys.argv[2] + '" sheetId="1" r:id="rId1"/></sheets></workbook>',
 "xl/_rels/workbook.xml.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
}
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for k, v in parts.items():
        z.writestr(k, v)
    with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as f:
        f.write(b'<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>')
        chunk = b"a" * (1 << 20)
        for _ in range(1024):
            f.write(chunk)
        f.write(b"</t></is></c></row></sheetData></worksheet>")
)";
  const std::string script_path = path + ".py";
  {
    std::ofstream f(script_path);
    f << script;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests run it from their one thread.
  const int rc = std::system((XlsxPython() + " '" + script_path + "' '" + path + "' '" + sheet + "'").c_str());
  std::remove(script_path.c_str());
  return rc == 0;
}

}  // namespace core::testing
