BEGIN;
DELETE FROM "arxq"."table_record" WHERE "tableInfo" = 'T1';
DELETE FROM "arxq"."T1";
COMMIT;
