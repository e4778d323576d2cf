-- Yield views over zimflash_runs, the table zimflash-ship fills (and
-- creates: load this file once it has run). Only updates count: a verify
-- or a read-out is not a unit made. Days are UTC days of the run's start.
-- psql -d zimflash -f /usr/share/zimflash/sql/zimflash_views.sql

-- Per image (SHA-256; null for schema 1 records, which have none), station,
-- port and day: the runs, each result, and the duration's median and 95th
-- percentile in milliseconds (interpolated, as percentile_cont does).
CREATE OR REPLACE VIEW zimflash_runs_daily AS
SELECT image_sha256,
       station,
       port,
       (started AT TIME ZONE 'UTC')::date AS day,
       count(*) AS runs,
       count(*) FILTER (WHERE result = 'ok') AS ok,
       count(*) FILTER (WHERE result = 'failed') AS failed,
       count(*) FILTER (WHERE result = 'refused') AS refused,
       count(*) FILTER (WHERE result = 'interrupted') AS interrupted,
       percentile_cont(0.5) WITHIN GROUP (ORDER BY duration_ms) AS median_ms,
       percentile_cont(0.95) WITHIN GROUP (ORDER BY duration_ms) AS p95_ms
FROM zimflash_runs
WHERE mode = 'update'
GROUP BY 1, 2, 3, 4;

-- The runs that did not end ok, by the failure's word ('unknown' for a
-- schema 1 record, which names none), per image, station, port and day.
CREATE OR REPLACE VIEW zimflash_failures_daily AS
SELECT image_sha256,
       station,
       port,
       (started AT TIME ZONE 'UTC')::date AS day,
       coalesce(failure, 'unknown') AS failure,
       count(*) AS runs
FROM zimflash_runs
WHERE mode = 'update' AND result <> 'ok'
GROUP BY 1, 2, 3, 4, 5;

-- Each unit's first update: the unit by --unit, else by the USB serial;
-- runs that name neither are no unit's. Ties in time go by run id, byte
-- by byte.
CREATE OR REPLACE VIEW zimflash_first_runs AS
SELECT DISTINCT ON (coalesce(unit, usb_serial))
       coalesce(unit, usb_serial) AS unit_key,
       run_id,
       image_sha256,
       station,
       port,
       (started AT TIME ZONE 'UTC')::date AS day,
       result = 'ok' AS passed
FROM zimflash_runs
WHERE mode = 'update' AND coalesce(unit, usb_serial) IS NOT NULL
ORDER BY coalesce(unit, usb_serial), started, run_id COLLATE "C";

-- First-pass yield per image and station of the first run: the share of
-- units whose first update was ok.
CREATE OR REPLACE VIEW zimflash_first_pass_yield AS
SELECT image_sha256,
       station,
       count(*) AS units,
       count(*) FILTER (WHERE passed) AS passed_first,
       round(count(*) FILTER (WHERE passed)::numeric / count(*), 4) AS first_pass_yield
FROM zimflash_first_runs
GROUP BY 1, 2;
