#!/usr/bin/env python3
"""Spreadsheets made and read by another tool than the server's own (openpyxl), for the tests.

  xlsx_tool.py write OUT.xlsx LAYOUT.json   LAYOUT: {"sheets": [{"name": "Sheet1", "rows": [[cell, ...], ...]}]}
      A cell is null (no cell), a text, a number, a boolean, or {"v": value, "fmt": "0.00"} with a number format,
      or {"date": "2024-01-05T08:30:00", "fmt": "yyyy-mm-dd"}. A row that is null is left out of the sheet.
  xlsx_tool.py read IN.xlsx               prints {"sheets": [{"name": ..., "rows": [[text or null, ...]]}]}
"""
import datetime
import json
import sys

import openpyxl


def write(out, spec_path):
    with open(spec_path, encoding="utf-8") as f:
        layout = json.load(f)
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for sheet in layout["sheets"]:
        ws = wb.create_sheet(sheet["name"])
        for r, row in enumerate(sheet["rows"], start=1):
            if row is None:
                continue
            for c, cell in enumerate(row, start=1):
                if cell is None:
                    continue
                fmt = None
                if isinstance(cell, dict):
                    fmt = cell.get("fmt")
                    if "date" in cell:
                        cell = datetime.datetime.fromisoformat(cell["date"])
                    else:
                        cell = cell["v"]
                target = ws.cell(row=r, column=c, value=cell)
                if fmt:
                    target.number_format = fmt
    wb.save(out)


def read(path):
    wb = openpyxl.load_workbook(path)
    sheets = []
    for ws in wb.worksheets:
        rows = []
        for row in ws.iter_rows(values_only=True):
            rows.append([None if v is None else str(v) for v in row])
        sheets.append({"name": ws.title, "rows": rows})
    print(json.dumps({"sheets": sheets}, ensure_ascii=False))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3])
    else:
        read(sys.argv[2])
