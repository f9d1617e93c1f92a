BEGIN;
INSERT INTO "arxq"."T1_@archive" ("id", "p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9") SELECT "id", "p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9" FROM "arxq"."T1";
INSERT INTO "arxq"."table_record_archive" ("id", "tableInfo", "tableData") SELECT "id", "tableInfo", "tableData" FROM "arxq"."table_record" WHERE "tableInfo" = 'T1';
DELETE FROM "arxq"."table_record" WHERE "tableInfo" = 'T1';
DELETE FROM "arxq"."T1";
COMMIT;
